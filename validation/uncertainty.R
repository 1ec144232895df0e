## Uncertainty: how often the Monte Carlo adjusted profile interval covers
## the truth, with and without its widening, on moth data sets simulated at
## known parameters; and particle MCMC chains on one of them.
## Writes validation/uncertainty.md.  Run by make validate.
suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
})
out_dir <- normalizePath(Sys.getenv("VALIDATE_DIR", "validation"))
workers <- as.integer(Sys.getenv("VALIDATE_WORKERS", "8"))
old_plan <- plan(multicore, workers = workers)
on.exit(plan(old_plan), add = TRUE)
started <- Sys.time()

m <- budmoth_model()
truth <- m$params
years <- 40
focal <- "growth_mean"
nuisance <- c(abundance_obs_sdlog = 0.05, attack_median = 0.05)
grid <- truth[[focal]] * exp(seq(-0.35, 0.35, length.out = 11))
n_sets <- 20

## Data sets, each from its own stream.
set.seed(20261224)
sets <- lapply(seq_len(n_sets), function(i)
  simulate(m, times = seq_len(years)))

## Nuisance parameters start away from the truth.
starts <- data.frame(abundance_obs_sdlog = truth[["abundance_obs_sdlog"]] * c(0.6, 1.6),
                     attack_median = truth[["attack_median"]] * c(1.5, 0.7))
set.seed(1)
profiles <- lapply(seq_len(n_sets), function(i)
  likelihood_profile(m, data = sets[[i]], focal = focal, grid = grid,
                     Np = 400, iterations = 25, sd = nuisance,
                     cooling = 0.3, cooling_after = 25, starts = starts,
                     nsim = 5))
profile_time <- as.numeric(difftime(Sys.time(), started, units = "secs"))

row <- function(pr, i) {
  ci <- pr$ci
  if (is.null(ci))
    return(data.frame(set = i, estimate = NA, lower = NA, upper = NA,
                      covers = NA, lower_stat = NA, upper_stat = NA,
                      covers_stat = NA, se_stat = NA, se_mc = NA))
  t <- truth[[focal]]
  ## An open side (NA) reaches beyond the grid, which holds the truth.
  covers <- function(lo, hi) (is.na(lo) || lo <= t) && (is.na(hi) || t <= hi)
  data.frame(set = i, estimate = ci$estimate, lower = ci$lower,
             upper = ci$upper, covers = covers(ci$lower, ci$upper),
             lower_stat = ci$lower_stat, upper_stat = ci$upper_stat,
             covers_stat = covers(ci$lower_stat, ci$upper_stat),
             se_stat = ci$se_stat, se_mc = ci$se_mc)
}
cover <- do.call(rbind, Map(row, profiles, seq_along(profiles)))

## Particle MCMC on the first data set: four chains from dispersed starts,
## weakly informative priors on the natural scale.
sampled <- c("growth_mean", "abundance_obs_sdlog")
prior <- function(p)
  stats::dlnorm(p[["growth_mean"]], log(15), 1, log = TRUE) +
  stats::dlnorm(p[["abundance_obs_sdlog"]], log(0.3), 1, log = TRUE)
chain_starts <- data.frame(growth_mean = c(10, 14, 22, 28),
                           abundance_obs_sdlog = c(0.2, 0.5, 0.25, 0.4))
set.seed(2)
t_mcmc <- system.time(
  ch <- pmmh(m, data = sets[[1]], params = chain_starts, Np = 300,
             proposal = c(growth_mean = 0.1, abundance_obs_sdlog = 0.1),
             prior = prior, n_iter = 4000, adapt = c(200, 2000), nsim = 4)
)[["elapsed"]]
ml <- coda::as.mcmc.list(ch)
rhat <- coda::gelman.diag(ml)$psrf[, 1L]
ess <- coda::effectiveSize(ml)
post <- summary(ch)$parameters
post$truth <- truth[post$parameter]
post$inside <- post$lower_95 <= post$truth & post$truth <= post$upper_95
post$rhat <- rhat[post$parameter]
post$ess <- ess[post$parameter]

png(file.path(out_dir, "profile.png"), 800, 520)
plot(profiles[[1]])
title(sprintf("Profile of %s, data set 1 (truth %g)", focal, truth[[focal]]))
abline(v = truth[[focal]], lty = 4)
dev.off()
png(file.path(out_dir, "pmmh.png"), 800, 700)
plot(ch)
dev.off()

fmt <- function(df) {
  num <- vapply(df, is.numeric, TRUE)
  df[num] <- lapply(df[num], function(v) signif(v, 4))
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
lines <- c(
  "# Uncertainty: profile intervals and particle MCMC",
  "",
  sprintf("Measured on %s, %d cores, %d workers (forked), R %s; %s. Total %.0f s.",
          format(Sys.Date()), parallel::detectCores(), workers,
          getRversion(), "`make validate` (validation/uncertainty.R)", elapsed),
  "",
  "## Coverage of the 95% profile interval",
  "",
  sprintf("The moth model at its default parameters, %d data sets of %d years. Profile of `%s` over %d values from %.1f to %.1f; at each value IF2 (400 particles, 25 iterations, two starts) maximises over %s, and 5 filters of 400 particles score each search's end. %.0f s for the %d profiles.",
          n_sets, years, focal, length(grid), min(grid), max(grid),
          paste0("`", names(nuisance), "`", collapse = " and "), profile_time, n_sets),
  "",
  sprintf("**The widened interval covers the truth (%g) in %d of %d data sets; the unwidened chi-square interval in %d of %d.** A well-calibrated 95%% interval covers about 9.5 in 10; 20 data sets cannot tell 0.90 from 0.95: `coverage.md` runs the same settings on 200, and 100 pertussis ones.",
          truth[[focal]], sum(cover$covers, na.rm = TRUE), sum(!is.na(cover$covers)),
          sum(cover$covers_stat, na.rm = TRUE), sum(!is.na(cover$covers_stat))),
  "",
  sprintf("The Monte Carlo standard error of the maximiser is small against the statistical one here (medians %.3g and %.3g), so the widening moves the interval's ends by %.1f%% of its width on the median data set: with 5 scoring filters of 400 particles per search the profile points are nearly free of Monte Carlo noise. It matters when they are not (fewer particles, fewer searches, a rougher profile); the closed-form and calibration checks of the widening are in the host's tests.",
          stats::median(cover$se_mc, na.rm = TRUE), stats::median(cover$se_stat, na.rm = TRUE),
          100 * stats::median(((cover$upper - cover$lower) - (cover$upper_stat - cover$lower_stat)) /
                                (cover$upper_stat - cover$lower_stat), na.rm = TRUE)),
  "",
  fmt(cover),
  "",
  "![profile of data set 1](profile.png)",
  "",
  "## Particle MCMC",
  "",
  sprintf("Data set 1; %s sampled, lognormal priors (median 15, log-sd 1; median 0.3, log-sd 1), the rest at the truth. Four chains from dispersed starts, 4000 iterations each, adaptation from 200 to 2000, 300 particles; posterior from iterations 2001 to 4000. Wall time %.0f s on %d workers.",
          paste0("`", sampled, "`", collapse = " and "), t_mcmc, workers),
  "",
  sprintf("Acceptance after adaptation: %s. R-hat below 1.1 for every parameter: %s. Truth inside the central 95%% posterior interval: %s.",
          paste(sprintf("%.2f", ch$acceptance), collapse = ", "),
          if (all(rhat < 1.1)) "yes" else "no",
          paste(sprintf("%s %s", post$parameter, ifelse(post$inside, "yes", "no")), collapse = ", ")),
  "",
  fmt(post),
  "",
  "![chains](pmmh.png)"
)
writeLines(lines, file.path(out_dir, "uncertainty.md"))
cat(lines, sep = "\n")

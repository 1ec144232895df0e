## Simulation-based calibration of pmmh() (see sbc-lib.R): the moth model,
## and the linear-Gaussian test model (oskelLinear, from host/tests/linear,
## built for the run when it is not installed).  Writes validation/sbc.md and one
## figure per case, sbc-<case>.png.
##   make calibrate   CALIBRATE_WORKERS (6), CALIBRATE_SCRATCH
##                    (/tmp/oskel-calibration), SBC_CASES (moth,linear)
## Another model: add a case below, or source sbc-lib.R and call run_sbc()
## with the model value, its prior sampler and its prior density.
suppressPackageStartupMessages(library(oskelHost))
out_dir <- normalizePath(Sys.getenv("VALIDATE_DIR", "validation"))
workers <- as.integer(Sys.getenv("CALIBRATE_WORKERS", "6"))
scratch <- Sys.getenv("CALIBRATE_SCRATCH", "/tmp/oskel-calibration")
wanted <- strsplit(Sys.getenv("SBC_CASES", "moth,linear"), ",")[[1]]
source(file.path(out_dir, "resumable.R"))
source(file.path(out_dir, "sbc-lib.R"))
source(file.path(out_dir, "linear-package.R"))
load_start <- trimws(system("uptime", intern = TRUE))
started <- Sys.time()

## Independent priors given by a sampler and a log density over the
## sampled parameters (natural scale).
lognormal_prior <- function(median, sdlog) list(
  draw = function() stats::setNames(exp(stats::rnorm(length(median),
                                                     log(median), sdlog)),
                                    names(median)),
  logdensity = function(p) sum(stats::dlnorm(p[names(median)], log(median),
                                             sdlog, log = TRUE)),
  text = paste(sprintf("`%s` lognormal, median %s, log-sd %s", names(median),
                       format(median), format(sdlog)), collapse = "; "))

cases <- list()
cases$moth <- function() {
  ## Wide against the posterior of 30 years (sd about 6% and 15%), narrow
  ## enough that every draw gives data the moth filter can follow.
  prior <- lognormal_prior(c(growth_mean = 18, abundance_obs_sdlog = 0.3),
                           c(0.15, 0.3))
  list(model = budmoth_model(), prior = prior, times = 1:30, Np = 200L,
       proposal = c(growth_mean = 0.05, abundance_obs_sdlog = 0.1),
       n_iter = 2900L, adapt = c(100L, 1000L), thin = 100L, n_sets = 300L,
       seed = 27300L)
}
if ("linear" %in% wanted) linear_package(file.path(out_dir, ".."))
cases$linear <- function() {
    ## The AR(1) coefficient and the observation noise of the
    ## linear-Gaussian model; its filter is exact in the limit, so any
    ## departure from uniform ranks is the sampler's.
    prior <- list(
      draw = function() c(phi = stats::rbeta(1, 8, 2),
                          tau = exp(stats::rnorm(1, 0, 0.3))),
      logdensity = function(p) stats::dbeta(p[["phi"]], 8, 2, log = TRUE) +
        stats::dlnorm(p[["tau"]], 0, 0.3, log = TRUE),
      text = "`phi` Beta(8, 2); `tau` lognormal, median 1, log-sd 0.3")
    list(model = oskelLinear::linear_model(), prior = prior, times = 1:100,
         Np = 200L, proposal = c(phi = 0.2, tau = 0.1), n_iter = 2900L,
         adapt = c(100L, 1000L), thin = 100L, n_sets = 600L, seed = 27400L)
  }
wanted <- intersect(wanted, names(cases))
bins <- 20L

f <- function(v, k = 3) formatC(signif(v, k), format = "fg", digits = k)
section <- function(name) {
  cs <- cases[[name]]()
  res <- run_sbc(name, cs$model, prior_draw = cs$prior$draw,
                 prior_logdensity = cs$prior$logdensity, times = cs$times,
                 Np = cs$Np, proposal = cs$proposal, n_iter = cs$n_iter,
                 adapt = cs$adapt, thin = cs$thin, n_sets = cs$n_sets,
                 seed = cs$seed, scratch_dir = scratch, workers = workers)
  png_name <- sprintf("sbc-%s.png", name)
  sbc_plot(res, bins, file.path(out_dir, png_name))
  d <- res$rows
  ok <- !is.na(d$rank)
  L <- d$L[ok][1L]
  per_set <- d[d$parameter == res$sampled[1L], ]
  c(sprintf("## %s model: %s", cs$model$name,
            paste0("`", res$sampled, "`", collapse = " and ")), "",
    sprintf("Priors: %s; the other parameters at their defaults. %d observation times per data set. Chain: %d iterations, %d particles, adaptive proposal from iteration %d to %d (starting sds %s on the estimation scale), then fixed; of the %d iterations after adaptation every %dth kept, L = %d draws, so ranks 0..%d, pooled into %d bins for the histogram and the chi-square test (%d degrees of freedom).",
            cs$prior$text, length(cs$times), cs$n_iter, cs$Np, cs$adapt[1],
            cs$adapt[2], paste(format(cs$proposal), collapse = " and "),
            cs$n_iter - cs$adapt[2], cs$thin, L, L, bins, bins - 1L), "",
    "Wall time and load of each run that computed data sets:", "",
    paste0("- ", res$log), "",
    sprintf("%d data sets; %d failed. Median acceptance after adaptation %s; effective sample size of the %d kept iterations, median over data sets: %s. Median time of one chain: %.0f s.",
            length(unique(d$set)),
            sum(!ok) / length(res$sampled),
            f(stats::median(per_set$acceptance, na.rm = TRUE), 2),
            cs$n_iter - cs$adapt[2],
            paste(sprintf("%s %s", res$sampled, vapply(res$sampled, function(p)
              f(stats::median(d$ess[d$parameter == p], na.rm = TRUE)), "")),
              collapse = ", "),
            stats::median(per_set$secs, na.rm = TRUE)), "",
    "| parameter | chi-square p-value | counts per bin |", "|---|---|---|",
    vapply(res$sampled, function(p) {
      t <- sbc_test(d$rank[ok & d$parameter == p], L, bins)
      sprintf("| %s | %s | %s |", p, f(t$p, 2), paste(t$counts, collapse = " "))
    }, ""),
    "", sprintf("![rank histograms, %s](%s)", name, png_name), "")
}
body <- unlist(lapply(wanted, section))
load_end <- trimws(system("uptime", intern = TRUE))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
writeLines(c(
  "# Simulation-based calibration of `pmmh`", "",
  sprintf("Written by `make calibrate` (`validation/sbc.R`, `validation/sbc-lib.R`); %s cores, worker processes forked, one data set each; R %s. The last invocation: %.1f minutes, load at start `%s`, at end `%s`; each study below lists the runs that computed it.",
          parallel::detectCores(), getRversion(), elapsed, load_start, load_end), "",
  "For each data set the sampled parameters are drawn from the prior, data are simulated at them, one chain is run from an independent prior draw, and the rank of the drawn value among thinned posterior draws is recorded (Talts et al. 2018). If `pmmh` samples the posterior, each rank 0..L is equally likely; a posterior too narrow piles ranks at both ends, a biased one at one end, one too wide in the middle. In each figure the solid line is the uniform count per bin, the dashed lines its 99% binomial band.", "",
  body), file.path(out_dir, "sbc.md"))
message("done: ", file.path(out_dir, "sbc.md"))

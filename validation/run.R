## Validation studies of the fitting functions: measurements, not tests.
## From data simulated at known parameters (and one real series), each
## study fits and writes its table to results.md beside this file.
##
##   make validate        (VALIDATE_WORKERS sets the number of workers, 8
##                         by default; VALIDATE_STUDIES a comma-separated
##                         subset of: moth, pertussis, trajmatch, real, path)

suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
})
dir <- normalizePath(Sys.getenv("VALIDATE_DIR", "validation"))
workers <- as.integer(Sys.getenv("VALIDATE_WORKERS", "8"))
studies <- strsplit(Sys.getenv("VALIDATE_STUDIES",
                               "moth,pertussis,trajmatch,real,path"), ",")[[1]]
## VALIDATE_QUICK=1 shrinks particles and iterations twentyfold: a check
## that the script runs, not a measurement.
quick <- Sys.getenv("VALIDATE_QUICK") == "1"
small <- function(n) if (quick) max(2L, as.integer(n) %/% 20L) else as.integer(n)
plan(multisession, workers = workers)
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

fmt <- function(v, digits = 3) formatC(v, format = "fg", digits = digits,
                                       flag = "#")
## Four significant digits, but two decimals for numbers of 100 or more
## (log-likelihoods), and whole numbers as they are.
fmt_cell <- function(v)
  ifelse(abs(v) >= 100, formatC(v, format = "f", digits = 2, big.mark = ","),
         fmt(v, 4))
md_table <- function(df) {
  df[] <- lapply(df, function(v)
    if (is.numeric(v) && all(v == round(v) & abs(v) < 1e6)) format(v)
    else if (is.numeric(v)) fmt_cell(v) else v)
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
sig <- function(v, digits = 3) format(signif(v, digits))
## Log-uniform draws between lo and hi.
runif_log <- function(n, lo, hi) exp(stats::runif(n, log(lo), log(hi)))
sections <- list()
section <- function(name, lines) {
  sections[[name]] <<- lines
  saveRDS(sections, file.path(dir, "results.rds"))
  write_results()
}
write_results <- function() {
  cpu <- tryCatch(trimws(sub("^[^:]*:", "", grep("^model name",
                  readLines("/proc/cpuinfo"), value = TRUE)[1])),
                  error = function(e) "unknown")
  load <- tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                   error = function(e) rep(NA, 3))
  head <- c("# Validation results", "",
            "Measurements, not tests: written by `make validate`",
            "(`validation/run.R`). Every fit starts from `set.seed`, so a",
            "rerun on the same machine gives the same numbers. Particle",
            "counts and iterations are scaled so that the whole run stays",
            "near 25 minutes on 8 workers: enough to show what each study's",
            "data identify, fewer particles than a careful fit of a real",
            "data set would use. Monte Carlo standard errors of",
            "log-likelihoods are the jackknife's over the filters.", "",
            sprintf("Machine: %s, %d cores shared with other work, %d workers (future multisession); load average %s when this file was last written (%s); %s. Each study states its own wall time.",
                    cpu, parallel::detectCores(), workers,
                    paste(load, collapse = " "),
                    format(Sys.time(), "%Y-%m-%d %H:%M %Z"), R.version.string),
            "")
  writeLines(c(head, unlist(sections[intersect(c("moth", "pertussis",
                                                 "trajmatch", "real", "path"),
                                               names(sections))])),
             file.path(dir, "results.md"))
}
## Keeps the sections of studies not run this time.
if (file.exists(file.path(dir, "results.rds")))
  sections <- readRDS(file.path(dir, "results.rds"))
pfilter_n <- function(..., nsim) pfilter(..., nsim = nsim)
## Kept between runs (outside the repository): the pertussis searches.
scratch <- Sys.getenv("VALIDATE_SCRATCH", "/tmp/oskel-validate")
dir.create(scratch, recursive = TRUE, showWarnings = FALSE)

## ---------------------------------------------------------------------
## Moth: IF2 from dispersed starts on simulated data sets.
if ("moth" %in% studies) local({
  say("moth: IF2 recovery")
  m <- budmoth_model()
  truth <- m$params
  est <- c("growth_mean", "attack_median", "abundance_obs_sdlog",
           "parasitism_obs_sd")
  n_sets <- 12L; n_years <- 60L; n_starts <- 3L
  Np <- small(2000); iterations <- small(80); Np_score <- small(5000)
  nsim_score <- 10L
  set.seed(101)
  sets <- lapply(seq_len(n_sets), function(i)
    subset(simulate(m, times = seq_len(n_years)), select = -replicate))
  box <- list(growth_mean = c(9, 36), attack_median = c(0.1, 0.4),
              abundance_obs_sdlog = c(0.15, 0.6),
              parasitism_obs_sd = c(0.2, 0.8))
  starts <- lapply(seq_len(n_sets), function(i)
    as.data.frame(lapply(box, function(b) runif_log(n_starts, b[1], b[2]))))
  one <- function(i) {
    fit <- if2(m, data = sets[[i]], Np = Np, iterations = iterations,
               sd = stats::setNames(rep(0.02, length(est)), est),
               cooling = 0.5, cooling_after = 50, starts = starts[[i]])
    tab <- loglik_at_estimates(fit, Np = Np_score, nsim = nsim_score)
    best <- which.max(tab$loglik)
    pf <- pfilter_n(m, truth, data = sets[[i]], Np = Np_score, nsim = nsim_score)
    list(estimate = fit$estimates[best, est], loglik = tab$loglik[best],
         se = tab$loglik_se[best], truth_loglik = pf$estimate,
         truth_se = pf$se_jackknife)
  }
  t0 <- Sys.time()
  res <- future.apply::future_lapply(seq_len(n_sets), one, future.seed = TRUE)
  mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
  E <- do.call(rbind, lapply(res, `[[`, "estimate"))
  ll <- vapply(res, `[[`, 0, "loglik"); se <- vapply(res, `[[`, 0, "se")
  llt <- vapply(res, `[[`, 0, "truth_loglik")
  set_ <- vapply(res, `[[`, 0, "truth_se")
  reached <- ll >= llt - 2 * sqrt(se^2 + set_^2)
  tab <- data.frame(parameter = est, truth = truth[est],
                    mean_estimate = colMeans(E),
                    sd_estimate = apply(E, 2, stats::sd),
                    mean_rel_error = colMeans(abs(sweep(E, 2, truth[est], "/") - 1)))
  per <- data.frame(set = seq_len(n_sets), loglik_estimate = ll, se = se,
                    loglik_truth = llt, se_truth = set_,
                    reached = ifelse(reached, "yes", "no"))
  section("moth", c(
    "## Moth model: IF2 recovery on simulated data", "",
    sprintf("%d data sets of %d years simulated at the default parameters; %d estimated parameters, each search from %d log-uniform starts in a box about 2x around the truth (growth_mean 9-36, attack_median 0.1-0.4, abundance_obs_sdlog 0.15-0.6, parasitism_obs_sd 0.2-0.8). IF2 with %d particles, %d iterations, sd 0.02 per observation on the log scale, cooling to 0.5 after 50 iterations. Each search's estimate is scored by `pfilter` (%d filters of %d particles); the best of the %d is the data set's estimate. %.1f minutes.",
            n_sets, n_years, length(est), n_starts, Np, iterations,
            nsim_score, Np_score, n_starts, mins), "",
    md_table(tab), "",
    sprintf("The `pfilter` log-likelihood at the estimate is at least that at the truth minus 2 s.e. (the two jackknife s.e. combined) in **%d of %d** data sets:",
            sum(reached), n_sets), "",
    md_table(per), ""))
})

## ---------------------------------------------------------------------
## Pertussis: 10 years of weekly negbin reports, 8 dispersed starts.
## What the pertussis study's data identify, in words, from its numbers.
identified <- function(fit, tab, cmp, ridge, ci, truth, gamma_mu) {
  good <- tab$loglik >= max(tab$loglik) - 3
  e <- fit$estimates[good, , drop = FALSE]
  rng <- function(p) sprintf("%s to %s", fmt(min(e[, p]), 3), fmt(max(e[, p]), 3))
  prod <- ridge$R0 * ridge$fraction_1
  near <- ridge$loglik >= max(ridge$loglik) - 2
  paste0(
    sprintf("**What these data identify.** The %d searches that end within 3 log-likelihood units of the best agree on reporting (%s; truth %s), overdispersion (%s; truth %s) and noise intensity (%s; truth %s). ",
            sum(good), rng("reporting"), format(truth[["reporting"]]),
            rng("overdispersion"), format(truth[["overdispersion"]]),
            rng("noise_intensity"), format(truth[["noise_intensity"]])),
    sprintf("The other %d (started at overdispersion %s) stopped moving too, at overdispersion %s, %.1f to %.1f log-likelihood units below the best: settled is not the same as converged, and only the comparison of starts shows it. ",
            sum(!good), paste(fmt(fit$starts[!good, "overdispersion"], 2), collapse = ", "),
            paste(fmt(fit$estimates[!good, "overdispersion"], 2), collapse = ", "),
            max(tab$loglik) - max(tab$loglik[!good]),
            max(tab$loglik) - min(tab$loglik[!good]))[sum(!good) > 0],
    sprintf("Transmission is not identified by itself: along its profile the initial susceptible fraction falls as R0 rises, their product staying near %s (%s to %s where the profile is within 2 units of its top): the data fix how far the epidemic starts from its threshold more than either; the points within 2 log-likelihood units of the top (%s apart at most) span R0 %s to %s. ",
            fmt(stats::median(prod[near]), 2), fmt(min(prod[near]), 2),
            fmt(max(prod[near]), 2),
            fmt(max(ridge$loglik[near]) - min(ridge$loglik[near]), 2),
            fmt(min(ridge$R0[near]), 3), fmt(max(ridge$R0[near]), 3)),
    sprintf("Its 95%% interval, [%s, %s] (truth %s), says what the data allow; the IF2 point estimate (%s) is one point on that ridge, not a recovery of the truth.",
            if (ci$lower_open) "open" else fmt(ci$lower, 4),
            if (ci$upper_open) "open" else fmt(ci$upper, 4),
            format(round(truth[["transmission"]], 1)),
            fmt(cmp$best_estimate[cmp$parameter == "transmission"], 4)),
    if (ci$noise_sd > 1) sprintf(" The profile's points scatter by %s about its smooth, above the 1 at which `profile_ci` warns that the interval under-covers (`profile-noise.md`): its limits are approximate.",
                                  fmt(ci$noise_sd, 2)) else "")
}

if ("pertussis" %in% studies) local({
  say("pertussis: IF2 from 6 starts, then a profile of transmission")
  m <- pertussis_model("negbin")
  truth <- m$params
  est <- c("reporting", "transmission", "overdispersion", "noise_intensity")
  gamma_mu <- truth[["recovery_rate"]] + truth[["death_rate"]]
  ## Settings that settle: with 520 observations a per-observation sd s
  ## moves a parameter by about s sqrt(520) per iteration, 0.11 for
  ## s = 0.005 (the earlier 0.02 gave 0.46, and after 40 iterations with
  ## cooling to 0.5 every 20 still 0.11, too hot for a swarm mean to stop
  ## moving).  Cooling to 0.5 every 10 iterations over 60 ends at 1/64 of
  ## that.  A pilot search (500 particles, from R0 10) reached the others'
  ## values within 20 iterations and held them; transmission still drifted
  ## along a ridge, which the profile below measures.
  Np <- small(1000); iterations <- small(60); n_starts <- 6L
  sd_obs <- 0.005; sd_ivp <- 0.05; cooling_after <- 10L
  Np_score <- small(2000); nsim_score <- 8L
  set.seed(202)
  weeks <- (1:520) * 7 / 365
  data <- subset(simulate(m, times = weeks), select = c(time, reports))
  starts <- data.frame(reporting = runif_log(n_starts, 0.04, 0.25),
                       transmission = runif_log(n_starts, 8, 25) * gamma_mu,
                       overdispersion = runif_log(n_starts, 0.01, 0.25),
                       noise_intensity = runif_log(n_starts, 0.01, 0.25))
  ## The searches and their scores are kept in the scratch directory, so
  ## that a rerun that changes only the profile below does not repeat them.
  key <- list(Np, iterations, n_starts, sd_obs, sd_ivp, cooling_after,
              Np_score, nsim_score, starts, data)
  cached <- file.path(scratch, "pertussis-if2.rds")
  got <- if (file.exists(cached)) readRDS(cached)
  if (!is.null(got) && identical(got$key, key)) {
    say("pertussis: the searches from ", cached)
    list2env(got[c("fit", "tab", "pf", "mins")], environment())
  } else {
    t0 <- Sys.time()
    fit <- if2(m, data = data, Np = Np, iterations = iterations,
               sd = stats::setNames(rep(sd_obs, 4), est),
               sd_init = c(fraction_1 = sd_ivp, fraction_5 = sd_ivp),
               cooling = 0.5, cooling_after = cooling_after, starts = starts)
    tab <- loglik_at_estimates(fit, Np = Np_score, nsim = nsim_score)
    pf <- pfilter_n(m, truth, data = data, Np = Np_score, nsim = nsim_score)
    mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
    saveRDS(list(key = key, fit = fit, tab = tab, pf = pf, mins = mins), cached)
  }
  best <- which.max(tab$loglik)
  grDevices::png(file.path(dir, "pertussis-trace.png"), 1000, 700)
  plot(fit)
  grDevices::dev.off()
  ## Settled: how far each swarm mean moved over the last 10 iterations,
  ## against its spread over the starts at the end.
  tr <- fit$trace
  last <- tr[tr$iteration == iterations, ]
  before <- tr[tr$iteration == iterations - 10L, ]
  moved <- vapply(est, function(p)
    stats::median(abs(log(last[[p]] / before[[p]]))), 0)
  spread <- vapply(est, function(p) stats::sd(log(last[[p]])), 0)
  cmp <- data.frame(parameter = est, truth = truth[est],
                    best_estimate = fit$estimates[best, est],
                    median_over_starts = apply(fit$estimates[, est], 2, stats::median),
                    moved_last_10 = moved, spread_over_starts = spread)

  ## The profile of transmission, the weakly identified parameter: every
  ## other estimated parameter (and the initial fractions 1 and 5)
  ## maximised at each value, from the ends of the two best searches.  A
  ## first profile over R0 11 to 23 stayed high to its upper end, so the
  ## grid reaches R0 33.
  grid <- gamma_mu * seq(11, 33, by = 2)
  Np_prof <- small(500); it_prof <- small(30); Np_prof_score <- small(1000)
  nsim_prof <- 6L
  nuis <- setdiff(est, "transmission")
  free <- c(nuis, "fraction_1", "fraction_5")
  top2 <- order(tab$loglik, decreasing = TRUE)[1:2]
  prof_starts <- as.data.frame(fit$estimates[top2, free, drop = FALSE])
  t1 <- Sys.time()
  pr <- likelihood_profile(m, fit$estimates[best, ], data = data,
                           focal = "transmission", grid = grid,
                           Np = Np_prof, iterations = it_prof,
                           sd = stats::setNames(rep(sd_obs, length(nuis)), nuis),
                           sd_init = c(fraction_1 = sd_ivp, fraction_5 = sd_ivp),
                           cooling = 0.5, cooling_after = cooling_after,
                           starts = prof_starts, Np_eval = Np_prof_score,
                           nsim = nsim_prof)
  mins_prof <- as.numeric(difftime(Sys.time(), t1, units = "mins"))
  grDevices::png(file.path(dir, "pertussis-profile.png"), 900, 560)
  plot(pr)
  graphics::abline(v = truth[["transmission"]], lty = 4)
  graphics::title(sprintf("Profile of transmission (truth %s, dotted-dashed)",
                          format(truth[["transmission"]])))
  grDevices::dev.off()
  ci <- pr$ci
  ridge <- pr$points[c("transmission", "fraction_1", "reporting",
                       "overdispersion", "noise_intensity", "loglik",
                       "loglik_se")]
  ridge$R0 <- ridge$transmission / gamma_mu
  ridge <- ridge[c("transmission", "R0", setdiff(names(ridge), c("transmission", "R0")))]
  lim <- function(v, open) if (open) "open" else fmt(v, 4)
  tab_out <- tab
  names(tab_out) <- sub("^start_", "s.", names(tab_out))
  section("pertussis", c(
    "## Pertussis model: what 10 years of weekly reports identify", "",
    sprintf("520 weekly negative binomial reports simulated at the default parameters (daily steps). IF2 estimating %s (sd %s per observation) and the initial fractions 1 and 5 (sd %s at the start of each iteration), %d particles, %d iterations, cooling to 0.5 every %d iterations, from %d log-uniform starts (reporting 0.04-0.25, R0 8-25, overdispersion and noise 0.01-0.25). How the settings were chosen: a per-observation sd s moves a parameter by about s sqrt(520) per iteration; the earlier study's 0.02 (0.46 per iteration, still 0.11 after 40 iterations) never let the swarm means settle, while 0.005 (0.11 at the start, 1/64 of that at the end) let a pilot search from R0 10 reach the other parameters' values within 20 iterations and hold them. Each estimate scored by %d filters of %d particles. %.1f minutes. The trace of every search: `pertussis-trace.png`.",
            paste(est, collapse = ", "), format(sd_obs), format(sd_ivp), Np,
            iterations, cooling_after, n_starts, nsim_score, Np_score, mins), "",
    md_table(cmp), "",
    "`moved_last_10` is the median over starts of how far each swarm mean moved (on the log scale) in the last 10 iterations; `spread_over_starts` the sd of the log estimates across the starts at the end.", "",
    sprintf("`pfilter` log-likelihood at the truth: **%s** (jackknife s.e. %s); at the best estimate: **%s** (jackknife s.e. %s).",
            fmt(pf$estimate, 6), fmt(pf$se_jackknife, 2), fmt(tab$loglik[best], 6),
            fmt(tab$loglik_se[best], 2)), "",
    "Every start, its estimate and the log-likelihood there (`loglik_se` the jackknife's, `loglik_se_delta` the delta method's):", "",
    md_table(tab_out), "",
    "### Profile of transmission", "",
    sprintf("Transmission fixed at each of %d values (R0 %s to %s), the other estimated parameters and the initial fractions 1 and 5 maximised by IF2 (%d particles, %d iterations, the same sds and cooling) from the ends of the two best searches, each end scored by %d filters of %d particles, the better kept. %.1f minutes. Figure: `pertussis-profile.png`.",
            length(grid), format(min(grid) / gamma_mu), format(max(grid) / gamma_mu),
            Np_prof, it_prof, nsim_prof, Np_prof_score, mins_prof), "",
    sprintf("**95%% interval for transmission: [%s, %s]** (estimate %s; truth %s), R0 [%s, %s]; points' scatter about the smooth %s.",
            lim(ci$lower, ci$lower_open), lim(ci$upper, ci$upper_open),
            fmt(ci$estimate, 4), format(truth[["transmission"]]),
            lim(ci$lower / gamma_mu, ci$lower_open),
            lim(ci$upper / gamma_mu, ci$upper_open), fmt(ci$noise_sd, 2)), "",
    "Along the profile (the best search at each value):", "",
    md_table(ridge), "",
    identified(fit, tab, cmp, ridge, ci, truth, gamma_mu), ""))
})

## ---------------------------------------------------------------------
## Trajectory matching: data made from the deterministic trajectory plus
## measurement noise.
if ("trajmatch" %in% studies) local({
  say("trajectory matching")
  noisy <- function(m, p, times) {
    tr <- trajectory(m, p, times = times)
    obs <- t(vapply(seq_len(nrow(tr)), function(i)
      call_rmeasure(callback(m, "rmeasure"), unlist(tr[i, m$state]), p)[m$obs],
      numeric(length(m$obs))))
    out <- data.frame(time = times)
    out[m$obs] <- as.data.frame(matrix(obs, nrow(tr)))
    out
  }
  cases <- list(
    list(model = budmoth_model(), times = 1:40, n_starts = 4L,
         est = c("growth_mean", "quality_effect", "quality_obs_sdlog",
                 "abundance_obs_sdlog", "parasitism_obs_sd")),
    list(model = pertussis_model("negbin"), times = (1:520) * 7 / 365,
         n_starts = 1L,
         est = c("reporting", "transmission", "overdispersion",
                 "seasonal_amplitude")))
  n_sets <- 8L
  lines <- c("## Trajectory matching: recovery from trajectory plus measurement noise", "")
  for (cs in cases) {
    m <- cs$model
    truth <- m$params
    set.seed(303)
    sets <- lapply(seq_len(n_sets), function(i) noisy(m, truth, cs$times))
    ## Each search starts with the estimated parameters 30% off at random;
    ## the moth map's trajectory likelihood has several local maxima, so
    ## its data sets get several starts and keep the best fit.
    starts <- lapply(seq_len(n_sets), function(i) lapply(seq_len(cs$n_starts),
      function(k) replace(truth, cs$est,
                          truth[cs$est] * exp(stats::rnorm(length(cs$est), 0, 0.3)))))
    t0 <- Sys.time()
    fits <- future.apply::future_lapply(seq_len(n_sets), function(i) {
      f <- lapply(starts[[i]], function(s)
        trajmatch(m, s, data = sets[[i]], estimate = cs$est,
                  control = list(reltol = 1e-10)))
      f[[which.max(vapply(f, `[[`, 0, "loglik"))]]
    }, future.seed = TRUE)
    mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
    E <- do.call(rbind, lapply(fits, function(f) coef(f)[cs$est]))
    conv <- vapply(fits, `[[`, 0L, "convergence")
    lt <- vapply(seq_len(n_sets), function(i)
      trajectory_loglik(m, truth, data = sets[[i]]), 0)
    lf <- vapply(fits, function(f) f$loglik, 0)
    tab <- data.frame(parameter = cs$est, truth = truth[cs$est],
                      mean_estimate = colMeans(E),
                      sd_estimate = apply(E, 2, stats::sd),
                      mean_rel_error = colMeans(abs(sweep(E, 2, truth[cs$est], "/") - 1)))
    lines <- c(lines, sprintf("### %s (%d observations, %d data sets, %d %s each, %.1f minutes)",
                              m$name, length(cs$times), n_sets, cs$n_starts,
                              if (cs$n_starts == 1L) "start" else "starts (the best kept)",
                              mins), "",
               md_table(tab), "",
               sprintf("optim converged in %d of %d fits; the log-likelihood at the estimate is at least that at the truth in %d of %d (mean gain %s).",
                       sum(conv == 0), n_sets, sum(lf >= lt - 1e-6), n_sets,
                       fmt(mean(lf - lt), 3)), "")
  }
  section("trajmatch", lines)
})

## ---------------------------------------------------------------------
## A real series: yearly pertussis reports of Massachusetts, 1938-55.
if ("real" %in% studies) local({
  say("real data: Massachusetts pertussis 1938-55")
  e <- new.env()
  utils::data("us_contagious_diseases", package = "dslabs", envir = e)
  dd <- e$us_contagious_diseases
  d <- subset(dd, disease == "Pertussis" & state == "Massachusetts" &
                year >= 1938 & year <= 1955)
  d <- d[order(d$year), ]
  m <- pertussis_model("negbin")
  ## Reports of year Y are the cases of [Y, Y + 1): time Y + 1 - 1938.
  data <- data.frame(time = d$year + 1 - 1938, reports = d$count)
  params <- replace(m$params, "population", round(mean(d$population)))
  est <- c("reporting", "transmission", "overdispersion", "noise_intensity")
  Np <- small(1000); iterations <- small(40); Np_score <- small(2000)
  gamma_mu <- params[["recovery_rate"]] + params[["death_rate"]]
  set.seed(404)
  starts <- data.frame(reporting = runif_log(4, 0.02, 0.3),
                       transmission = runif_log(4, 8, 25) * gamma_mu,
                       overdispersion = runif_log(4, 0.01, 0.3),
                       noise_intensity = runif_log(4, 0.02, 0.3))
  t0 <- Sys.time()
  fit <- if2(m, params, data = data, Np = Np, iterations = iterations,
             sd = stats::setNames(rep(0.05, 4), est),
             sd_init = stats::setNames(rep(0.2, 5), paste0("fraction_", 1:5)),
             cooling = 0.5, cooling_after = 20, starts = starts)
  tab <- loglik_at_estimates(fit, Np = Np_score, nsim = 8)
  best <- which.max(tab$loglik)
  pf <- pfilter_n(m, fit$estimates[best, ], data = data, Np = Np_score, nsim = 8)
  first <- apply(pf$cond_loglik, 2, function(v) v[1L])
  lme <- function(v) { mx <- max(v); mx + log(mean(exp(v - mx))) }
  model_cond <- pf$estimate - lme(first)
  mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
  ## Benchmarks by maximum likelihood, negative binomial throughout.
  y <- d$count; yr <- d$year - 1938
  nb0 <- MASS::glm.nb(y ~ 1)
  nb1 <- MASS::glm.nb(y ~ yr)
  lag <- log(y[-length(y)])
  nbar <- MASS::glm.nb(y[-1L] ~ lag)
  bench <- data.frame(
    model = c("pertussis model, IF2 estimate (pfilter)",
              "  the same, years 1939-55 given 1938",
              "negative binomial, constant mean",
              "negative binomial, linear trend in log mean",
              "log-linear AR(1): log mean = a + b log(last year's count), 1939-55 given 1938"),
    parameters = c(length(est) + 4L, length(est) + 4L, 2L, 3L, 3L),
    loglik = c(pf$estimate, model_cond, as.numeric(logLik(nb0)),
               as.numeric(logLik(nb1)), as.numeric(logLik(nbar))))
  bench$AIC <- -2 * bench$loglik + 2 * bench$parameters
  r0 <- fit$estimates[best, "transmission"] / gamma_mu
  ## The model's full likelihood against the full benchmarks, its
  ## conditional one against the conditional AR(1).
  mine <- c(pf$estimate, pf$estimate, model_cond)
  other <- bench$loglik[3:5]
  names(other) <- c("the constant mean", "the linear trend", "the AR(1)")
  beats <- names(other)[mine > other]
  loses <- names(other)[mine <= other]
  grDevices::png(file.path(dir, "real-trace.png"), 1000, 700)
  plot(fit)
  grDevices::dev.off()
  tab_out <- tab
  names(tab_out) <- sub("^start_", "s.", names(tab_out))
  section("real", c(
    "## A real series: pertussis reports of Massachusetts, 1938-1955", "",
    sprintf("Yearly reported cases from `us_contagious_diseases` (Debian's r-cran-dslabs), 18 years, %s to %s a year. The pertussis model with negative binomial reports, population fixed at the mean of the years (%s), daily steps from 1 January 1938. IF2 estimating %s (sd 0.05 per observation) and the five initial fractions (sd 0.2 at the start of each iteration; four free numbers), %d particles, %d iterations from 4 starts, cooling to 0.5 every 20 iterations; scored by 8 filters of %d particles. %.1f minutes.",
            min(y), max(y), format(params[["population"]], big.mark = ","),
            paste(est, collapse = ", "), Np, iterations, Np_score, mins), "",
    md_table(tab_out), "",
    md_table(bench), "",
    sprintf("Best estimate: reporting %s, R0 %s, overdispersion %s, noise intensity %s, initial susceptible fraction %s.",
            fmt(fit$estimates[best, "reporting"]), fmt(r0),
            fmt(fit$estimates[best, "overdispersion"]),
            fmt(fit$estimates[best, "noise_intensity"]),
            fmt(fit$estimates[best, "fraction_1"])), "",
    paste("Where the model loses and why: reports fell about fourfold from the early 1940s to the mid-1950s, as vaccination spread. The model has no vaccination and constant parameters, so on its attractor the mean number of cases is flat.",
          if (r0 < 10 && fit$estimates[best, "fraction_1"] > 0.2)
            sprintf("The fit follows the decline instead as a transient: it starts from a susceptible fraction of %s with an R0 of %s, far below the 10 to 17 usually estimated for pertussis, so its parameters describe the trend, not the disease.",
                    sig(fit$estimates[best, "fraction_1"]), sig(r0))
          else sprintf("The fit (R0 %s, initial susceptible fraction %s) cannot follow the decline.",
                       sig(r0), sig(fit$estimates[best, "fraction_1"])),
          sprintf("On log-likelihood the model (%d parameters) %s; it loses to %s. The searches from different starts end at different estimates, with log-likelihoods up to %s apart: 18 yearly counts identify little. A fair comparison needs a vaccination covariate (the library's covariate slots are empty) or a time-varying transmission rate.",
                  bench$parameters[1],
                  if (length(beats)) paste("beats", paste(beats, collapse = " and "))
                  else "beats none of the benchmarks",
                  if (length(loses)) paste(loses, collapse = " and ") else "none of them",
                  sig(diff(range(tab$loglik)), 2))), ""))
})

## ---------------------------------------------------------------------
## The moth drivers from fully observed 500-year paths, by the transition
## density.
if ("path" %in% studies) local({
  say("moth drivers from 500-year paths")
  m <- budmoth_model()
  truth <- m$params
  est <- c("weight_mean", "weight_sd", "growth_mean", "growth_sd",
           "attack_median", "attack_sdlog")
  n_paths <- 20L
  set.seed(505)
  t0 <- Sys.time()
  fits <- future.apply::future_lapply(seq_len(n_paths), function(i) {
    sim <- simulate(m, times = 1:500)
    path <- rbind(data.frame(time = 0, as.list(m$init(truth))),
                  sim[c("time", m$state)])
    start <- replace(truth, est, truth[est] * exp(stats::rnorm(length(est), 0, 0.3)))
    start[["weight_mean"]] <- min(start[["weight_mean"]], 0.9)
    fit <- fit_path(m, start, path = path, estimate = est,
                    control = list(reltol = 1e-12))
    c(coef(fit)[est], convergence = fit$convergence,
      gain = fit$loglik - path_logdensity(m, truth, path))
  }, future.seed = TRUE)
  mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
  E <- do.call(rbind, fits)
  tab <- data.frame(parameter = est, truth = truth[est],
                    mean_estimate = colMeans(E[, est]),
                    sd_estimate = apply(E[, est], 2, stats::sd))
  tab$z_of_mean <- (tab$mean_estimate - tab$truth) /
    (tab$sd_estimate / sqrt(n_paths))
  section("path", c(
    "## Moth drivers from fully observed 500-year paths", "",
    sprintf("%d paths of 500 years simulated at the default parameters (500 transitions each, from the initial state), the six driver parameters estimated by maximising the path's log density under `budmoth_density` (`fit_path`, Nelder-Mead on the estimation scale, starts 30%% off at random). optim converged in %d of %d; the log density at the estimate exceeds that at the truth in %d of %d. %.1f minutes.",
            n_paths, sum(E[, "convergence"] == 0), n_paths,
            sum(E[, "gain"] >= 0), n_paths, mins), "",
    md_table(tab), "",
    "`z_of_mean` is the mean estimate's distance from the truth in standard errors of the mean over paths: the density scores the simulator's own draws, so the maximum-likelihood estimates centre on the truth.", ""))
})

write_results()
say("done: ", file.path(dir, "results.md"))

## Coverage of likelihood_profile()'s 95% interval on data simulated at
## known parameters: a moth parameter and a pertussis one, each data set a
## full profile (IF2 over the nuisance parameters at every grid value,
## every search scored by particle filters).  Measurements, not tests.
## Writes validation/coverage.md.
##
##   make calibrate     CALIBRATE_WORKERS (6), CALIBRATE_SCRATCH (a
##                      directory outside the repository, by default
##                      /tmp/oskel-calibration), COVERAGE_CASES (moth,pertussis)
##
## Resumable: each data set's row is saved to the scratch directory as it
## finishes, and a rerun computes only the missing ones.  Every data set
## has its own seed, so the rows do not depend on the order they ran in.
suppressPackageStartupMessages(library(oskelHost))
out_dir <- normalizePath(Sys.getenv("VALIDATE_DIR", "validation"))
workers <- as.integer(Sys.getenv("CALIBRATE_WORKERS", "6"))
scratch <- Sys.getenv("CALIBRATE_SCRATCH", "/tmp/oskel-calibration")
cases_run <- strsplit(Sys.getenv("COVERAGE_CASES", "moth,pertussis"), ",")[[1]]
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)
source(file.path(out_dir, "resumable.R"))

cases <- list(
  moth = local({
    m <- budmoth_model()
    truth <- m$params
    list(model = m, truth = truth, focal = "growth_mean", n_sets = 200L,
         seed = 27100L, times = 1:40,
         grid = truth[["growth_mean"]] * exp(seq(-0.35, 0.35, length.out = 11)),
         sd = c(abundance_obs_sdlog = 0.05, attack_median = 0.05),
         starts = function() data.frame(
           abundance_obs_sdlog = truth[["abundance_obs_sdlog"]] * c(0.6, 1.6),
           attack_median = truth[["attack_median"]] * c(1.5, 0.7)),
         Np = 400L, iterations = 25L, cooling = 0.3, cooling_after = 25L,
         Np_eval = 400L, nsim = 5L,
         what = "40 years at the default parameters. Grid: 11 values of `growth_mean` from 12.7 to 25.5 (the truth times exp(-0.35 to 0.35), about 6 standard errors each side). At each value IF2 maximises over `abundance_obs_sdlog` and `attack_median` (400 particles, 25 iterations, sd 0.05 per observation, cooling to 0.3 over 25 iterations) from two starts away from the truth (0.6 and 1.6 times, 1.5 and 0.7 times); each search's end scored by 5 filters of 400 particles, the better search kept. The settings of `validation/uncertainty.R`, whose 20 data sets this study extends.")
  }),
  pertussis = local({
    m <- pertussis_model("negbin")
    truth <- m$params
    list(model = m, truth = truth, focal = "reporting", n_sets = 100L,
         seed = 27200L, times = (1:260) * 7 / 365,
         grid = truth[["reporting"]] * exp(seq(-0.09, 0.09, length.out = 9)),
         sd = c(overdispersion = 0.02),
         starts = function() data.frame(
           overdispersion = truth[["overdispersion"]] *
             exp(stats::runif(1, log(0.6), log(1.6)))),
         Np = 200L, iterations = 12L, cooling = 0.1, cooling_after = 12L,
         Np_eval = 600L, nsim = 3L,
         what = "5 years of weekly negative binomial reports (260) at the default parameters, daily steps. Grid: 9 values of `reporting` from 0.0914 to 0.109 (the truth times exp(-0.09 to 0.09), about 4 standard errors each side: a slice of the likelihood on one data set gave s.e. 0.0022). At each value IF2 maximises over `overdispersion` (200 particles, 12 iterations, sd 0.02 per observation, cooling to 0.1 over the 12; a pilot with 8 iterations cooling to 0.3 left searches where they started) from one start drawn log-uniformly between 0.6 and 1.6 times the truth; its end scored by 3 filters of 600 particles. The other parameters are held at the truth: transmission and the initial state form a ridge (see `results.md`) that a coverage study of this size cannot search at every point.")
  }))

one_set <- function(cs, i) {
  set.seed(cs$seed + i)
  data <- simulate(cs$model, params = cs$truth, times = cs$times)
  data <- data[c("time", cs$model$obs)]
  t0 <- Sys.time()
  warned <- character()
  pr <- withCallingHandlers(
    likelihood_profile(cs$model, cs$truth, data = data, focal = cs$focal,
                       grid = cs$grid, Np = cs$Np, iterations = cs$iterations,
                       sd = cs$sd, cooling = cs$cooling,
                       cooling_after = cs$cooling_after, starts = cs$starts(),
                       Np_eval = cs$Np_eval, nsim = cs$nsim),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  secs <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  ci <- pr$ci
  t <- cs$truth[[cs$focal]]
  if (is.null(ci))
    return(data.frame(set = i, estimate = NA, lower = NA, upper = NA,
                      lower_open = NA, upper_open = NA, covers = NA,
                      covers_stat = NA, se_stat = NA, se_mc = NA,
                      noise_sd = NA, median_loglik_se = NA,
                      median_loglik_se_delta = NA, noisy = NA, secs = secs))
  covers <- function(lo, hi) (is.na(lo) || lo <= t) && (is.na(hi) || t <= hi)
  data.frame(set = i, estimate = ci$estimate, lower = ci$lower,
             upper = ci$upper, lower_open = ci$lower_open,
             upper_open = ci$upper_open, covers = covers(ci$lower, ci$upper),
             covers_stat = covers(ci$lower_stat, ci$upper_stat),
             se_stat = ci$se_stat, se_mc = ci$se_mc, noise_sd = ci$noise_sd,
             median_loglik_se = stats::median(pr$searches$loglik_se),
             median_loglik_se_delta = stats::median(pr$searches$loglik_se_delta),
             noisy = any(grepl("scatter about the smooth", warned)),
             secs = secs)
}

run_case <- function(name) {
  cs <- cases[[name]]
  got <- run_resumable(file.path(scratch, paste0("coverage-", name)),
                       cs$n_sets, function(i) one_set(cs, i), workers)
  list(case = cs, rows = do.call(rbind, got$rows), fresh = got$fresh,
       log = got$log)
}

load_start <- trimws(system("uptime", intern = TRUE))
started <- Sys.time()
res <- lapply(stats::setNames(cases_run, cases_run), run_case)
load_end <- trimws(system("uptime", intern = TRUE))

binom_line <- function(k, n) {
  ci <- stats::binom.test(k, n, 0.95)
  sprintf("%d of %d = %.3f (95%% binomial interval %.3f to %.3f; P(X <= %d | n = %d, p = 0.95) = %.3f)",
          k, n, k / n, ci$conf.int[1], ci$conf.int[2], k, n,
          stats::pbinom(k, n, 0.95))
}
f <- function(v, d = 4) ifelse(is.na(v), "NA", formatC(signif(v, d), format = "fg", digits = d))
section <- function(name, r) {
  d <- r$rows
  cs <- r$case
  ok <- !is.na(d$covers)
  n_open <- sum(d$lower_open | d$upper_open, na.rm = TRUE)
  c(sprintf("## %s: `%s` (truth %s)", cs$model$name, cs$focal,
            format(cs$truth[[cs$focal]])), "",
    cs$what, "",
    sprintf("%d data sets; the median data set took %.0f s of one worker. Wall time and load of each run that computed data sets:",
            nrow(d), stats::median(d$secs)), "",
    paste0("- ", r$log), "",
    "| interval | covers the truth |", "|---|---|",
    sprintf("| widened (reported) | %s |", binom_line(sum(d$covers[ok]), sum(ok))),
    sprintf("| unwidened chi-square | %s |", binom_line(sum(d$covers_stat[ok]), sum(ok))),
    "",
    sprintf("No interval in %d data sets; open on a side in %d (an open side counts as covering: the truth is inside the grid). Median standard errors: statistical %s, Monte Carlo %s. Points' scatter about the smooth (`noise_sd`): median %s, above the warning's 1 in %d data sets. Scoring filters' Monte Carlo s.e. of a search's log-likelihood, median over searches and data sets: jackknife %s, delta method %s.",
            sum(!ok), n_open, f(stats::median(d$se_stat, na.rm = TRUE), 3),
            f(stats::median(d$se_mc, na.rm = TRUE), 3),
            f(stats::median(d$noise_sd, na.rm = TRUE), 3),
            sum(d$noisy, na.rm = TRUE),
            f(stats::median(d$median_loglik_se, na.rm = TRUE), 3),
            f(stats::median(d$median_loglik_se_delta, na.rm = TRUE), 3)), "",
    sprintf("Coverage among data sets whose points scatter by at most 1: %s.",
            if (any(ok & !d$noisy)) binom_line(sum(d$covers[ok & !d$noisy]), sum(ok & !d$noisy)) else "none"),
    "",
    "<details><summary>Every data set</summary>", "",
    "| set | estimate | lower | upper | covers | se_stat | se_mc | noise_sd |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %d | %s | %s | %s | %s | %s | %s | %s |", d$set, f(d$estimate),
            ifelse(d$lower_open %in% TRUE, "open", f(d$lower)),
            ifelse(d$upper_open %in% TRUE, "open", f(d$upper)),
            ifelse(d$covers, "yes", "no"), f(d$se_stat, 3), f(d$se_mc, 3),
            f(d$noise_sd, 3)),
    "", "</details>", "")
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
md <- file.path(out_dir, "coverage.md")
writeLines(c(
  "# Coverage of the profile interval", "",
  sprintf("Written by `make calibrate` (`validation/coverage.R`); %s cores, worker processes forked, one data set each; R %s. The last invocation: %.1f minutes, load at start `%s`, at end `%s`; each study below lists the runs that computed it.",
          parallel::detectCores(), getRversion(), elapsed, load_start, load_end), "",
  "Each data set is simulated from its own seed at the model's default parameters; the interval is `likelihood_profile()`'s (the points smoothed, the chi-square cutoff widened by the Monte Carlo error of the maximiser, see `?profile_ci`). A well-calibrated 95% interval covers in 95% of data sets; the binomial interval says how far from that the count could be by chance.", "",
  unlist(Map(section, names(res), res))), md)
say("done: ", md)

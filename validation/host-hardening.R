## Measurements of the host's behaviour on inputs that used to go wrong:
## a trajectory the integrator cannot finish in its default steps, the
## generator kind after a call in an unseeded session, the delay before
## an interrupt acts inside one long observation interval, and the cost of
## a filter whose callbacks warn at every step against a clean one.
##
##   Rscript validation/host-hardening.R [what]
## what: all (default), trajectory, rngkind, interrupt, warnings.  Run
## with R_LIBS naming the library that holds the packages to measure.
args <- commandArgs(trailingOnly = TRUE)
what <- if (length(args)) args[[1]] else "all"
suppressPackageStartupMessages(library(oskelHost))
rscript <- file.path(R.home("bin"), "Rscript")
libs <- paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))
pert <- pertussis_model()

if (what %in% c("all", "trajectory")) {
  short <- tryCatch(suppressWarnings(trajectory(pert, times = 20))$cases,
                    error = conditionMessage)
  long <- trajectory(pert, times = 20, maxsteps = 1e6)$cases
  cat(sprintf("trajectory to t = 20, cases: default %s; maxsteps = 1e6 %.0f\n",
              if (is.numeric(short)) sprintf("%.0f", short) else sQuote(short, FALSE),
              long))
}

if (what %in% c("all", "rngkind")) {
  code <- paste("suppressPackageStartupMessages(library(oskelHost))",
                "s <- simulate(budmoth_model(), times = 1:2)",
                "cat(RNGkind()[1], { set.seed(1); runif(1) })", sep = "; ")
  out <- system2(rscript, c("--vanilla", "-e", shQuote(code)), stdout = TRUE,
                 env = libs)
  cat(sprintf("after one simulate in an unseeded session: kind, set.seed(1); runif(1): %s\n",
              out))
}

if (what %in% c("all", "interrupt")) {
  ## One 3-year interval, 20,000 particles: SIGINT two seconds in, then
  ## the time until the process has gone.
  code <- paste("suppressPackageStartupMessages(library(oskelHost))",
                "m <- pertussis_model()",
                "d <- data.frame(time = 3, reports = 100)",
                "cat('started\\n')",
                "pf <- pfilter(m, data = d, Np = 20000)", sep = "; ")
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  p <- pipe(sprintf("%s %s --vanilla %s & echo $!; wait", libs, rscript, f))
  open(p, "r")
  pid <- readLines(p, n = 1)
  readLines(p, n = 1)          # started
  Sys.sleep(2)
  t0 <- Sys.time()
  system2("kill", c("-INT", pid))
  close(p)
  cat(sprintf("interrupt latency, one 3-year interval, 20,000 particles: %.3f s\n",
              as.double(Sys.time() - t0, units = "secs")))
}

if (what %in% c("all", "warnings")) {
  ## Death and waning rates whose sum overflows: every step warns once per
  ## particle (the sampler's running total of rates is not finite), while
  ## the states stay finite.
  warn <- replace(pert$params, c("death_rate", "waning_rate"), 1e308)
  weeks <- (1:52) / 52
  set.seed(1)
  data <- simulate(pert, times = weeks)
  time_it <- function(params) {
    set.seed(2)
    n <- 0
    el <- system.time(withCallingHandlers(
      pf <- pfilter(pert, params, data = data, Np = 400),
      warning = function(w) {
        n <<- n + 1
        invokeRestart("muffleWarning")
      }))[["elapsed"]]
    list(elapsed = el, warnings = n, loglik = pf$loglik)
  }
  clean <- time_it(pert$params)
  noisy <- time_it(warn)
  cat(sprintf("pfilter, 52 weeks, 400 particles: clean %.2f s (%d warnings); warning case %.2f s (%d warnings reach the user); ratio %.1f\n",
              clean$elapsed, clean$warnings, noisy$elapsed, noisy$warnings,
              noisy$elapsed / clean$elapsed))
}

if (what %in% c("all", "mcse")) {
  ## A poor fit: a year of weekly reports scored at a reporting rate half
  ## the one that made them, 12 filters of 50 particles, the whole call
  ## repeated 12 times.  The spread of the combined estimates over the
  ## repeats is what a standard error should say.
  set.seed(3)
  data <- subset(simulate(pert, times = (1:52) / 52), replicate == 1)
  poor <- replace(pert$params, "reporting", 0.05)
  set.seed(4)
  runs <- lapply(1:12, function(k)
    suppressWarnings(pfilter(pert, poor, data = data, Np = 50, nsim = 12)))
  est <- vapply(runs, `[[`, 0, "estimate")
  cat(sprintf("poor fit, 12 calls of 12 filters x 50 particles: sd of the combined estimate %.2f; reported s.e. by the delta method: mean %.2f, largest %.2f; by the jackknife: mean %.2f; per-filter sd: mean %.2f\n",
              stats::sd(est), mean(vapply(runs, `[[`, 0, "se")),
              max(vapply(runs, `[[`, 0, "se")),
              mean(vapply(runs, `[[`, 0, "se_jackknife")),
              mean(vapply(runs, `[[`, 0, "sd"))))
}

## How far the Monte Carlo widening of profile_ci() can be trusted: exact
## quadratic profiles whose maximiser is drawn as the statistical theory
## says, with normal noise of known sd added to every point, and the
## coverage of the widened interval counted.  Measurements, not tests.
## Writes validation/profile-noise.md and profile-noise.png.
##   make calibrate   (CALIBRATE_WORKERS, 6 by default)
suppressPackageStartupMessages(library(oskelHost))
out_dir <- normalizePath(Sys.getenv("VALIDATE_DIR", "validation"))
workers <- as.integer(Sys.getenv("CALIBRATE_WORKERS", "6"))
load_start <- trimws(system("uptime", intern = TRUE))
started <- Sys.time()

## loglik(theta) = -a (theta - m)^2 + noise, m ~ N(0, 1 / (2 a)), truth 0:
## with no noise the 95% interval covers the truth 95% of the time.
settings <- list(
  list(name = "curvature 1, 15 points on [-3, 3]", a = 1, n = 15, half = 3),
  list(name = "curvature 1, 25 points on [-3, 3]", a = 1, n = 25, half = 3),
  list(name = "curvature 0.25, 15 points on [-6, 6]", a = 0.25, n = 15, half = 6))
noise <- c(0, 0.5, 1, 1.5, 2, 2.5, 3)
reps <- 2000L

one_setting <- function(s, sd, seed) {
  set.seed(seed)
  theta <- seq(-s$half, s$half, length.out = s$n)
  r <- t(vapply(seq_len(reps), function(k) {
    m <- stats::rnorm(1, 0, 1 / sqrt(2 * s$a))
    ll <- -s$a * (theta - m)^2 + stats::rnorm(s$n, 0, sd)
    ci <- suppressWarnings(profile_ci(theta, ll))
    lo_ok <- ci$lower_open || ci$lower <= 0
    hi_ok <- ci$upper_open || ci$upper >= 0
    lo_ok_s <- is.na(ci$lower_stat) || ci$lower_stat <= 0
    hi_ok_s <- is.na(ci$upper_stat) || ci$upper_stat >= 0
    c(covers = lo_ok && hi_ok, covers_stat = lo_ok_s && hi_ok_s,
      open = ci$lower_open || ci$upper_open, estimate = ci$estimate,
      se_mc = ci$se_mc, noise_sd = ci$noise_sd,
      maximiser = if (is.na(ci$quadratic[["a"]])) NA else
        ci$estimate + ci$quadratic[["b"]] / (2 * ci$quadratic[["a"]]))
  }, numeric(7)))
  ## The statistical part of the maximiser's spread, removed to compare the
  ## Monte Carlo part with se_mc: sd of (estimate - m) is not available
  ## after the fact, so the noise-free spread is subtracted in quadrature.
  data.frame(setting = s$name, noise_sd = sd,
             coverage = mean(r[, "covers"]),
             cov_lo = stats::binom.test(sum(r[, "covers"]), reps)$conf.int[1],
             cov_hi = stats::binom.test(sum(r[, "covers"]), reps)$conf.int[2],
             coverage_unwidened = mean(r[, "covers_stat"]),
             open_share = mean(r[, "open"]),
             median_noise_estimate = stats::median(r[, "noise_sd"]),
             sd_estimate = stats::sd(r[, "estimate"]),
             median_se_mc = stats::median(r[, "se_mc"], na.rm = TRUE))
}
jobs <- expand.grid(s = seq_along(settings), k = seq_along(noise))
res <- parallel::mclapply(seq_len(nrow(jobs)), function(j)
  one_setting(settings[[jobs$s[j]]], noise[jobs$k[j]], 1000 + j),
  mc.cores = workers, mc.preschedule = FALSE)
tab <- do.call(rbind, res)
tab <- tab[order(match(tab$setting, vapply(settings, `[[`, "", "name")),
                 tab$noise_sd), ]
## The noise-free spread of the estimate is the statistical part; what
## the noise adds is compared with se_mc.
base <- tapply(tab$sd_estimate[tab$noise_sd == 0],
               tab$setting[tab$noise_sd == 0], identity)
tab$sd_noise_part <- sqrt(pmax(0, tab$sd_estimate^2 - base[tab$setting]^2))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
load_end <- trimws(system("uptime", intern = TRUE))

png(file.path(out_dir, "profile-noise.png"), 800, 520)
cols <- c("black", "steelblue", "firebrick")
plot(range(noise), c(0.75, 1), type = "n", xlab = "noise sd of each point (log-likelihood units)",
     ylab = "coverage of the widened 95% interval",
     main = sprintf("profile_ci on synthetic quadratic profiles (%d per point, 95%% binomial intervals)", reps))
abline(h = 0.95, lty = 2, col = "grey50")
for (i in seq_along(settings)) {
  d <- tab[tab$setting == settings[[i]]$name, ]
  x <- d$noise_sd + (i - 2) * 0.04
  lines(x, d$coverage, col = cols[i], type = "b", pch = 16)
  arrows(x, d$cov_lo, x, d$cov_hi, angle = 90, code = 3, length = 0.03, col = cols[i])
}
legend("bottomleft", bty = "n", col = cols, lty = 1, pch = 16,
       legend = vapply(settings, `[[`, "", "name"))
dev.off()

f <- function(v, d = 3) formatC(v, format = "f", digits = d)
rows <- sprintf("| %s | %s | %s [%s, %s] | %s | %s | %s | %s | %s | %s |",
                tab$setting, f(tab$noise_sd, 1), f(tab$coverage), f(tab$cov_lo),
                f(tab$cov_hi), f(tab$coverage_unwidened), f(tab$open_share),
                f(tab$median_noise_estimate, 2), f(tab$sd_noise_part, 2),
                f(tab$median_se_mc, 2), f(tab$sd_estimate, 2))
writeLines(c(
  "# Profile intervals from noisy points: when the widening stops working", "",
  sprintf("Written by `make calibrate` (`validation/profile-noise.R`); %d worker process(es) (forked); R %s. Wall time %.0f s.",
          workers, getRversion(), elapsed),
  sprintf("Load at start: `%s`; at end: `%s`.", load_start, load_end), "",
  sprintf("Each synthetic profile is an exact quadratic `-a (theta - m)^2` with its maximiser drawn as `m ~ N(0, 1 / (2 a))` (so with no noise the 95%% interval covers the truth 0 in 95%% of profiles), plus independent normal noise of the given sd at each point, as the Monte Carlo error of profile points from particle filters. %d profiles per row; `profile_ci()` with its defaults (span 0.75). An open side counts as covering (the truth is inside the grid).", reps), "",
  "| setting | noise sd | coverage [95% binomial interval] | unwidened | open | median noise_sd reported | spread added by noise | median se_mc | sd of estimate |",
  "|---|---|---|---|---|---|---|---|---|",
  rows, "",
  "`spread added by noise` is the sd of the estimate beyond its noise-free sd (subtracted in quadrature); the widening uses `se_mc` for it. `median noise_sd reported` is the points' scatter about the smooth that `profile_ci()` reports.", "",
  "![coverage against noise](profile-noise.png)"),
  file.path(out_dir, "profile-noise.md"))
print(tab)

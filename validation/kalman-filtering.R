## The filter's recorded filtering distribution and smoothed paths against
## the exact answer: on the linear-Gaussian model (oskelLinear, the test
## package in host/tests/linear) the Kalman filter gives the filtering and
## predictive means and variances, and its smoother the smoothed ones.  As
## Np grows the particle values must converge to them, at about 1/sqrt(Np)
## for the filtering distribution; the smoothed paths, traced through the
## ancestors, converge too but, degenerate, slowly far from the end.
## Writes kalman-filtering.md and kalman-filtering.png beside this file.
##
##   Rscript validation/kalman-filtering.R
##     (VALIDATE_WORKERS, default 4; VALIDATE_QUICK=1 for a check that it
##      runs)

suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
})
dir <- normalizePath(Sys.getenv("VALIDATE_DIR", "validation"))
workers <- as.integer(Sys.getenv("VALIDATE_WORKERS", "4"))
quick <- Sys.getenv("VALIDATE_QUICK") == "1"
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

source(file.path(dir, "linear-package.R"))
linear_package(file.path(dir, ".."))
plan(multisession, workers = workers)

m <- oskelLinear::linear_model()
p <- m$params
n <- if (quick) 30L else 100L
set.seed(20240611)
sim <- simulate(m, times = seq_len(n))
data <- data.frame(time = sim$time, y = sim$y)
kf <- oskelLinear::linear_kalman(p, data$y, t0 = 0)$steps
sm <- oskelLinear::linear_smoother(p, data$y, t0 = 0)

probs <- c(0.05, 0.5, 0.95)
Nps <- if (quick) c(100L, 400L) else c(100L, 300L, 1000L, 3000L, 10000L, 30000L)
n_filters <- if (quick) 3L else 10L
max_paths <- 2000L
early <- seq_len(n %/% 2)                    # far from the end
late <- seq.int(n - 9L, n)                   # the last ten

rms <- function(v) sqrt(mean(v^2))
rows <- list()
for (Np in Nps) {
  k <- min(Np, max_paths)
  say(sprintf("Np = %d: %d filters, %d paths each", Np, n_filters, k))
  t_start <- Sys.time()
  set.seed(Np)
  pf <- pfilter(m, data = data, Np = Np, nsim = n_filters, probs = probs,
                paths = k)
  secs <- as.numeric(difftime(Sys.time(), t_start, units = "secs"))
  per <- lapply(seq_len(n_filters), function(r) {
    at <- function(d) d[d$replicate == r, , drop = FALSE]
    fm <- at(pf$filter_mean)$x; fv <- at(pf$filter_var)$x
    pm <- at(pf$pred_mean)$x; pv <- at(pf$pred_var)$x
    q <- at(pf$filter_quantiles)
    q05 <- q$x[q$prob == 0.05]; q95 <- q$x[q$prob == 0.95]
    paths <- at(pf$paths)
    X <- matrix(paths$x, n)                     # a column per path
    s_mean <- rowMeans(X)
    s_var <- rowMeans((X - s_mean)^2)
    sd_f <- sqrt(kf$filter_var); sd_p <- sqrt(kf$pred_var); sd_s <- sqrt(sm$var)
    c(filter_mean = rms((fm - kf$filter_mean) / sd_f),
      filter_var = rms(fv / kf$filter_var - 1),
      pred_mean = rms((pm - kf$pred_mean) / sd_p),
      pred_var = rms(pv / kf$pred_var - 1),
      quantiles = rms(c(q05 - (kf$filter_mean + stats::qnorm(0.05) * sd_f),
                        q95 - (kf$filter_mean + stats::qnorm(0.95) * sd_f)) /
                      c(sd_f, sd_f)),
      smooth_mean_early = rms(((s_mean - sm$mean) / sd_s)[early]),
      smooth_mean_late = rms(((s_mean - sm$mean) / sd_s)[late]),
      smooth_var_early = rms((s_var / sm$var - 1)[early]),
      smooth_var_late = rms((s_var / sm$var - 1)[late]),
      ancestors_at_1 = length(unique(X[1L, ])))
  })
  E <- do.call(rbind, per)
  rows[[length(rows) + 1L]] <- data.frame(Np = Np, paths = k,
                                          t(colMeans(E)), seconds = secs)
}
tab <- do.call(rbind, rows)

## Table and figure.
fmt <- function(v) formatC(v, format = "fg", digits = 3, flag = "#")
cols <- c("filter_mean", "filter_var", "pred_mean", "pred_var", "quantiles",
          "smooth_mean_early", "smooth_mean_late", "smooth_var_early",
          "smooth_var_late")
md <- tab
md[cols] <- lapply(md[cols], fmt)
md$ancestors_at_1 <- formatC(md$ancestors_at_1, format = "f", digits = 1)
md$seconds <- formatC(md$seconds, format = "f", digits = 1)
md_table <- c(paste0("| ", paste(names(md), collapse = " | "), " |"),
              paste0("|", paste(rep("---", ncol(md)), collapse = "|"), "|"),
              apply(md, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
slope <- function(col) unname(stats::coef(stats::lm(log(tab[[col]]) ~ log(tab$Np)))[2])

grDevices::png(file.path(dir, "kalman-filtering.png"), 1000, 560, res = 110)
op <- graphics::par(mfrow = c(1, 2), mar = c(4.2, 4.5, 2.4, 1))
show <- list(
  "Filtering distribution" = c(filter_mean = "filtering mean", filter_var = "filtering variance",
                               pred_mean = "predictive mean", pred_var = "predictive variance",
                               quantiles = "5% and 95% quantiles"),
  "Smoothed paths" = c(smooth_mean_early = "mean, first half", smooth_mean_late = "mean, last ten",
                       smooth_var_early = "variance, first half", smooth_var_late = "variance, last ten"))
pal <- grDevices::hcl.colors(5, "Dark 3")
for (panel in names(show)) {
  what <- show[[panel]]
  yr <- range(unlist(tab[names(what)]), 1 / sqrt(max(tab$Np)), 1 / sqrt(min(tab$Np)))
  graphics::plot(tab$Np, tab[[names(what)[1]]], log = "xy", type = "n", ylim = yr,
                 xlab = "particles (Np)", ylab = "RMS error (sds, or relative)",
                 main = panel)
  graphics::lines(tab$Np, 1 / sqrt(tab$Np), lty = 2, col = "grey50")
  for (i in seq_along(what))
    graphics::lines(tab$Np, tab[[names(what)[i]]], type = "b", pch = 19, cex = 0.7,
                    col = pal[i], lwd = 1.5)
  graphics::legend("bottomleft", c(what, "1 / sqrt(Np)"), col = c(pal[seq_along(what)], "grey50"),
                   lty = c(rep(1, length(what)), 2), pch = c(rep(19, length(what)), NA),
                   cex = 0.75, bg = "#FFFFFFCC", box.col = NA)
}
graphics::par(op)
grDevices::dev.off()

writeLines(c(
  "# The filtering distribution and smoothed paths against the Kalman filter", "",
  "Written by `validation/kalman-filtering.R`: a measurement, not a test.",
  sprintf("The linear-Gaussian model of `oskelLinear` (`host/tests/linear`) at its defaults (%s), one simulated series of %d daily observations from the known initial state; the exact filtering and predictive means and variances by `linear_kalman()`, the smoothed ones by `linear_smoother()`.",
          paste(sprintf("%s = %g", names(p), p), collapse = ", "), n),
  sprintf("For each particle count, %d independent filters (`pfilter(..., nsim = %d, probs = c(0.05, 0.5, 0.95), paths = min(Np, %d))`), each compared with the exact values over all %d times; the table gives the mean over the filters of each filter's RMS error.",
          n_filters, n_filters, max_paths, n),
  "Means and quantiles are in units of the exact standard deviation at each time; variances as relative errors (`var / exact - 1`). The 5% and 95% quantiles are compared with the Gaussian's, `mean +- 1.645 sd`.",
  "The smoothed mean and variance are those of the filter's paths at each time, in the first half of the series (`early`) and over its last ten times (`late`); `ancestors_at_1` is the number of distinct states among a filter's paths at the first time: the degeneracy of the traced paths.", "",
  md_table, "",
  sprintf("Slopes of log error on log Np: filtering mean %.2f, filtering variance %.2f, predictive mean %.2f, quantiles %.2f (-0.5 is the Monte Carlo rate); smoothed mean, last ten times %.2f, first half %.2f.",
          slope("filter_mean"), slope("filter_var"), slope("pred_mean"),
          slope("quantiles"), slope("smooth_mean_late"), slope("smooth_mean_early")),
  "", "![errors against Np](kalman-filtering.png)", ""),
  file.path(dir, "kalman-filtering.md"))
say("written: ", file.path(dir, "kalman-filtering.md"))
plan(sequential)

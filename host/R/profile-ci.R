## Confidence intervals from Monte Carlo likelihood profiles.
##
## Each profile point is a maximised log-likelihood estimated by particle
## filters, so it carries Monte Carlo noise as well as the statistical
## curvature.  The interval is read off a smooth of the points, and the
## usual chi-square cutoff is widened by the Monte Carlo uncertainty of
## the maximiser, estimated from a weighted quadratic near the maximum.
## Everything is fitted on theta centred and scaled to [-1, 1], so that a
## profile far from 0 is as well conditioned as one near it.

#' Confidence interval from a Monte Carlo likelihood profile
#'
#' Builds a confidence interval for one parameter from profile points: the
#' values `theta` of the focal parameter and, at each, a log-likelihood
#' maximised over the other parameters and estimated by Monte Carlo (for
#' instance particle filters at the end of each search).  The interval
#' comes from the points as a whole, not from a single noisy maximum:
#'
#' 1. the points are smoothed by a local quadratic regression
#'    ([stats::loess()] with `span`) and the smooth's maximum on a fine
#'    grid is the estimate;
#' 2. near it, a quadratic `c + b d - a d^2` in `d = theta - estimate` is
#'    fitted by weighted least squares, with the tricube weights of the
#'    smooth centred at the estimate; its curvature gives the statistical
#'    standard error `se_stat = 1 / sqrt(2 a)`, and the covariance of its
#'    coefficients, through the delta method on the maximiser
#'    `estimate + b / (2 a)`, the Monte Carlo standard error `se_mc`;
#' 3. the cutoff below the smooth's maximum is `a (z se_total)^2` with
#'    `se_total = sqrt(se_stat^2 + se_mc^2)` and `z` the normal quantile of
#'    the level, so that the interval's half-width is `z se_total`.  With no
#'    Monte Carlo error it is the usual `qchisq(level, 1) / 2`.
#'
#' `theta` is centred and scaled before any fit, so only its spacing
#' matters, not its distance from 0.
#'
#' The interval is the stretch of the grid around the estimate where the
#' smooth lies within the cutoff of its maximum.
#'
#' **Open and one-sided intervals.** When the smooth stays within the
#' cutoff up to an end of the grid, the profile does not reach far enough
#' to find that limit: the interval is *open* on that side (`lower_open` or
#' `upper_open`), its limit there is `NA` (it lies somewhere beyond the
#' grid's end), and a warning says so.  The standard errors of a quadratic
#' then say nothing about the interval and are `NA` too.  When the smooth
#' peaks at an end of the grid (`maximum_at_end`), the maximum may lie
#' beyond it: the estimate is that end, the interval is one-sided (open on
#' that side, closed on the other where the smooth drops by the cutoff),
#' and when the points show no curvature near the maximum the cutoff is the
#' unwidened chi-square one.  `print` and `plot` mark open ends.
#'
#' **Noisy points.** The widening accounts for the Monte Carlo error of the
#' maximiser only, and `se_mc` estimates that error at about half its
#' size once the points are noisy.  On synthetic profiles (an exact
#' quadratic, 15 points, independent normal noise on each;
#' `validation/profile-noise.md`) the widened 95% interval covers 0.95
#' without noise, 0.94 at a noise sd of 1 log-likelihood unit, 0.92 at 1.5,
#' 0.90 at 2 and 0.83 at 3, whatever the curvature; 25 points hold 0.93
#' to a noise sd of 2.  So above a scatter of 1 the interval is not to be
#' trusted: the points' scatter about the smooth, `noise_sd` (the smooth's
#' residual standard error, which estimates the noise sd closely there),
#' is reported, and above 1 a warning says so.  The remedy is less noise
#' per point: more particles or more filters per search, or more searches.
#'
#' @param theta values of the focal parameter, at least 5 distinct.
#' @param loglik profile log-likelihoods, one per value of `theta`, finite.
#' @param level confidence level.
#' @param span the smooth's span, the share of the points each local fit
#'   uses (see [stats::loess()]).
#' @param n_grid number of grid points over the range of `theta` on which
#'   the smooth is evaluated.
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.
#' @return An object of class `oskel_profile_ci`: `points` (a data frame of
#'   `theta` and `loglik`), `smooth` (a data frame of the grid and the
#'   smoothed profile), `estimate`, `lower`, `upper` (`NA` on an open
#'   side), `lower_open` and `upper_open` (logical: the smooth stays within
#'   the cutoff up to that end of the grid), `maximum_at_end` (logical: the
#'   smooth peaks at an end of the grid), `se_stat`, `se_mc`, `se_total`
#'   (`NA` when the interval is open or the points show no curvature;
#'   `se_mc` is kept for an open interval when there is curvature),
#'   `cutoff` (the widened one), `cutoff_stat` (the unwidened
#'   `qchisq(level, 1) / 2`), `lower_stat` and `upper_stat` (the interval
#'   that cutoff gives, `NA` on a side where it is open), `noise_sd` (the
#'   points' residual standard error about the smooth, in log-likelihood
#'   units), `quadratic` (the local quadratic's `a`, `b`, `c` in
#'   `d = theta - estimate`, `NA` when it is not concave), `level` and
#'   `span`.
#' @examples
#' set.seed(1)
#' theta <- seq(-2, 2, length.out = 25)
#' loglik <- -3 * theta^2 + rnorm(25, sd = 0.5)
#' ci <- profile_ci(theta, loglik)
#' ci
#' plot(ci)
#' ## A profile still rising at the grid's end: a one-sided interval.
#' ci <- suppressWarnings(profile_ci(theta, -3 * (theta - 2.5)^2))
#' ci
#' @export
profile_ci <- function(theta, loglik, level = 0.95, span = 0.75,
                       n_grid = 1000, ...) {
  refuse_unknown(list(...), formal_names(profile_ci))
  theta <- as_doubles(theta, "theta")
  loglik <- as_doubles(loglik, "loglik")
  if (length(loglik) != length(theta))
    refuse("loglik", "has %d values, theta has %d", length(loglik),
           length(theta))
  if (!all(is.finite(theta)))
    refuse("theta", "entry %d is %s; expected finite values",
           which(!is.finite(theta))[1L], format(theta[!is.finite(theta)][1L]))
  if (!all(is.finite(loglik)))
    refuse("loglik", "entry %d is %s; drop failed points or score them again",
           which(!is.finite(loglik))[1L],
           format(loglik[!is.finite(loglik)][1L]))
  if (length(unique(theta)) < 5L)
    refuse("theta", "has %d distinct values; a profile needs at least 5",
           length(unique(theta)))
  settings <- check_ci_settings(level, span, length(theta))
  level <- settings$level
  span <- settings$span
  n_grid <- check_count(n_grid, "n_grid", "grid points")
  if (n_grid < 3L) refuse("n_grid", "is %d; at least 3 are needed", n_grid)
  check_size(4 * as.double(n_grid), "n_grid",
             "the grid and the smooth on it")

  points <- data.frame(theta = theta, loglik = loglik)
  mid <- (min(theta) + max(theta)) / 2
  half <- (max(theta) - min(theta)) / 2
  u <- (theta - mid) / half
  ## Direct evaluation, not the interpolated surface: a profile that is
  ## exactly quadratic is then reproduced exactly.
  fit <- stats::loess(loglik ~ u, data = data.frame(u = u, loglik = loglik),
                      span = span, degree = 2, family = "gaussian",
                      control = stats::loess.control(surface = "direct"))
  grid <- seq(min(theta), max(theta), length.out = n_grid)
  grid_u <- (grid - mid) / half
  smooth <- as.vector(stats::predict(fit, data.frame(u = grid_u)))
  top <- which.max(smooth)
  estimate <- grid[top]
  at_end <- top == 1L || top == n_grid

  quad <- local_quadratic(u, loglik, grid_u[top], span)
  z <- stats::qnorm(1 - (1 - level) / 2)
  cutoff_stat <- z^2 / 2
  if (quad$concave) {
    ## Back from u to theta: d = half * (u - u_top).
    a <- quad$a / half^2
    se_stat <- 1 / sqrt(2 * a)
    se_mc <- half * quad$se_mc
    se_total <- sqrt(se_stat^2 + se_mc^2)
    cutoff <- a * (z * se_total)^2
    quadratic <- c(a = a, b = quad$b / half, c = quad$c)
  } else {
    se_stat <- se_mc <- se_total <- NA_real_
    cutoff <- cutoff_stat
    quadratic <- c(a = NA_real_, b = NA_real_, c = NA_real_)
  }
  adj <- stretch_within(grid, smooth, top, cutoff)
  unadj <- stretch_within(grid, smooth, top, cutoff_stat)
  if (adj$lower_open || adj$upper_open) {
    se_stat <- se_total <- NA_real_
    side <- if (adj$lower_open && adj$upper_open) "both ends"
            else if (adj$lower_open) "its lower end" else "its upper end"
    warning("profile_ci: the smoothed profile ",
            if (at_end) "peaks at an end of theta's range and " else "",
            "stays within the cutoff up to ", side,
            "; the interval is open there: extend the profile", call. = FALSE)
  }
  noise_sd <- fit$s
  if (is.finite(noise_sd) && noise_sd > noise_trust_sd)
    warning(sprintf("profile_ci: the points scatter about the smooth with sd %s log-likelihood units; above %s the interval under-covers: score each point with more particles or filters",
                    format(signif(noise_sd, 2)), format(noise_trust_sd)),
            call. = FALSE)

  structure(list(points = points,
                 smooth = data.frame(theta = grid, loglik = smooth),
                 estimate = estimate, lower = adj$lower, upper = adj$upper,
                 lower_open = adj$lower_open, upper_open = adj$upper_open,
                 maximum_at_end = at_end,
                 se_stat = se_stat, se_mc = se_mc, se_total = se_total,
                 cutoff = cutoff, cutoff_stat = cutoff_stat,
                 lower_stat = unadj$lower, upper_stat = unadj$upper,
                 noise_sd = noise_sd, quadratic = quadratic,
                 level = level, span = span),
            class = "oskel_profile_ci")
}

## The interval's level and span, checked before any point is made; and,
## given the number of points n, that each local quadratic of the smooth
## has a few points beyond its three coefficients, or it interpolates the
## noise.
check_ci_settings <- function(level, span, n = NULL) {
  level <- check_fraction(level, "level")
  span <- check_fraction(span, "span", upper_closed = TRUE)
  if (!is.null(n) && floor(span * n) < 5L)
    refuse("span", "%s of %d points is %d; each local quadratic needs at least 5: give a span of at least %s or more points",
           format(span), n, as.integer(floor(span * n)),
           format(ceiling(500 / n) / 100))
  list(level = level, span = span)
}

## Point scatter (log-likelihood units) above which the widened interval
## under-covers on synthetic profiles (validation/profile-noise.md).
noise_trust_sd <- 1

flat_tolerance <- sqrt(.Machine$double.eps)

## Weighted quadratic c + b d - a d^2 in d = u - centre, with the loess
## tricube weights centred there, and the delta-method standard error of
## its maximiser centre + b / (2 a) from the coefficients' covariance.
## concave is FALSE when the points show no curvature there.
local_quadratic <- function(u, loglik, centre, span) {
  n <- length(u)
  d <- u - centre
  ad <- abs(d)
  ## As loess does: the distance to the nearest span * n points.
  reach <- sort(ad)[max(3L, floor(span * n))]
  w <- (1 - pmin(ad / reach, 1)^3)^3
  if (sum(w > 0) < 4L)
    refuse("span", "is %s: fewer than 4 points near the maximum carry weight; give a larger span",
           format(span))
  fit <- stats::lm.wfit(cbind(1, d, d^2), loglik, w)
  cf <- fit$coefficients
  ## Curvature below rounding of the points' spread counts as none: a
  ## straight profile fits a vanishing quadratic term of either sign.
  if (anyNA(cf) || !(-cf[[3L]] > flat_tolerance * diff(range(loglik))))
    return(list(concave = FALSE))
  a <- -cf[[3L]]
  b <- cf[[2L]]
  df <- sum(w > 0) - 3L
  rss <- sum(w * fit$residuals^2)
  V <- if (df > 0) {
    R <- chol2inv(fit$qr$qr[1:3, 1:3, drop = FALSE])
    rss / df * R[2:3, 2:3]
  } else matrix(0, 2, 2)
  ## The maximiser m = -b / (2 c2), c2 = -a: its gradient in (b, c2) is
  ## (-1 / (2 c2), b / (2 c2^2)).
  g <- c(1 / (2 * a), b / (2 * a^2))
  se_mc <- sqrt(max(0, drop(t(g) %*% V %*% g)))
  list(concave = TRUE, a = a, b = b, c = cf[[1L]], se_mc = se_mc)
}

## The grid stretch around index top where the smooth lies within cutoff
## of its value there; an end that reaches the grid's end is open (NA).
stretch_within <- function(grid, smooth, top, cutoff) {
  inside <- smooth >= smooth[top] - cutoff
  lo <- top
  while (lo > 1L && inside[lo - 1L]) lo <- lo - 1L
  hi <- top
  while (hi < length(grid) && inside[hi + 1L]) hi <- hi + 1L
  lower_open <- lo == 1L
  upper_open <- hi == length(grid)
  list(lower = if (lower_open) NA_real_ else grid[lo],
       upper = if (upper_open) NA_real_ else grid[hi],
       lower_open = lower_open, upper_open = upper_open)
}

## "[l, u]" with an open side shown as "open below g" / "open above g",
## g the grid's end the interval reaches.
interval_text <- function(lower, upper, lower_open, upper_open, range, f) {
  sprintf("%s, %s", if (lower_open) sprintf("(open: below %s", f(range[1L]))
                    else sprintf("[%s", f(lower)),
          if (upper_open) sprintf("open: above %s)", f(range[2L]))
          else sprintf("%s]", f(upper)))
}

#' @export
print.oskel_profile_ci <- function(x, digits = 4, ...) {
  range <- range(x$smooth$theta)
  ## Enough digits to resolve the grid's width far from 0.
  shown <- digits + max(0, floor(log10(max(abs(range)) / diff(range))))
  at <- function(v) format(signif(v, shown))
  f <- function(v) format(signif(v, digits))
  cat(sprintf("<profile confidence interval: %d points, level %s>\n",
              nrow(x$points), format(x$level)))
  cat(sprintf("  estimate %s%s, interval %s\n", at(x$estimate),
              if (x$maximum_at_end) " (the grid's end: the maximum may lie beyond)"
              else "",
              interval_text(x$lower, x$upper, x$lower_open, x$upper_open,
                            range, at)))
  if (x$lower_open || x$upper_open)
    cat("  open: the smoothed profile stays within the cutoff to the grid's end; extend the profile\n")
  if (is.na(x$se_stat))
    cat(sprintf("  standard errors: none (%s), Monte Carlo %s\n",
                if (is.na(x$quadratic[["a"]])) "no curvature near the maximum"
                else "an open interval, which a quadratic does not describe",
                if (is.na(x$se_mc)) "none" else f(x$se_mc)))
  else
    cat(sprintf("  standard errors: statistical %s, Monte Carlo %s, combined %s\n",
                f(x$se_stat), f(x$se_mc), f(x$se_total)))
  cat(sprintf("  cutoff %s below the smoothed maximum (%s without the Monte Carlo widening: %s)\n",
              f(x$cutoff), f(x$cutoff_stat),
              interval_text(x$lower_stat, x$upper_stat, is.na(x$lower_stat),
                            is.na(x$upper_stat), range, at)))
  cat(sprintf("  points' scatter about the smooth: sd %s%s\n", f(x$noise_sd),
              if (is.finite(x$noise_sd) && x$noise_sd > noise_trust_sd)
                sprintf(" (above %s: the interval under-covers)", format(noise_trust_sd))
              else ""))
  invisible(x)
}

#' Plot a profile confidence interval
#'
#' The profile points, the smooth through them and the cutoff below its
#' maximum that makes the interval (with the Monte Carlo widening; the
#' chi-square cutoff without it dotted), the interval's limits as red
#' lines and the estimate as a dashed blue line, each named in the legend
#' with its value.  An open side, where the smooth stays above the cutoff
#' to the grid's end, is an arrow out of the grid marked "open".
#'
#' @param x a result of [profile_ci()].
#' @param xlab,ylab axis labels.
#' @param main the title; by default it states the level.
#' @param truth a known value of the parameter, drawn as a dashed black
#'   line; or `NULL`.
#' @param ... passed to the first `plot()` call (for instance `xlim`).
#' @return `x`, invisibly.
#' @examples
#' theta <- seq(10, 26, by = 2)
#' set.seed(1)
#' ci <- profile_ci(theta, -0.05 * (theta - 18)^2 + rnorm(9, 0, 0.2))
#' plot(ci, xlab = "growth_mean", truth = 18)
#' @export
plot.oskel_profile_ci <- function(x, xlab = "parameter value",
                                  ylab = "profile log-likelihood",
                                  main = NULL, truth = NULL, ...) {
  draw_profile(x, xlab, ylab, main, truth, NULL, ...)
  invisible(x)
}

## The profile plot of an interval; `more` draws beneath the points
## (every search of a profile) and returns its legend rows.
draw_profile <- function(x, xlab, ylab, main, truth, more, ...) {
  if (!is.null(truth)) check_number(truth, "truth")
  top <- max(x$smooth$loglik)
  pct <- sprintf("%g%%", 100 * x$level)
  if (is.null(main)) main <- sprintf("Profile likelihood, %s interval", pct)
  ylim <- range(x$points$loglik, top - 2 * x$cutoff, top)
  ## Room above the curve for the legend.
  ylim[2L] <- ylim[2L] + 0.6 * diff(ylim)
  graphics::plot(x$points$theta, x$points$loglik, type = "n", xlab = xlab,
                 ylab = ylab, ylim = ylim, main = main, las = 1,
                 xlim = range(x$points$theta, truth), ...)
  more_rows <- if (!is.null(more)) more()
  graphics::points(x$points$theta, x$points$loglik, pch = 16, col = "grey30")
  graphics::lines(x$smooth$theta, x$smooth$loglik, col = "steelblue", lwd = 2)
  graphics::abline(h = top - x$cutoff, col = "firebrick", lty = 2)
  graphics::abline(h = top - x$cutoff_stat, col = "grey55", lty = 3)
  ## A closed limit is a line; an open side an arrow out of the grid's end
  ## at the cutoff, labelled, since the limit lies somewhere beyond.
  closed <- c(x$lower, x$upper)[!is.na(c(x$lower, x$upper))]
  if (length(closed)) graphics::abline(v = closed, col = "firebrick")
  range <- range(x$smooth$theta)
  usr <- graphics::par("usr")
  reach <- 0.06 * (usr[2L] - usr[1L])
  y <- top - x$cutoff
  if (x$lower_open) {
    graphics::arrows(range[1L] + reach, y, range[1L], y, col = "firebrick",
                     lwd = 2, length = 0.1)
    graphics::text(range[1L], y, "open", pos = 1, col = "firebrick", cex = 0.8)
  }
  if (x$upper_open) {
    graphics::arrows(range[2L] - reach, y, range[2L], y, col = "firebrick",
                     lwd = 2, length = 0.1)
    graphics::text(range[2L], y, "open", pos = 1, col = "firebrick", cex = 0.8)
  }
  graphics::abline(v = x$estimate, col = "steelblue", lty = 2, lwd = 1.4)
  if (!is.null(truth)) graphics::abline(v = truth, col = "black", lty = 2, lwd = 1.4)
  digits <- 3L + max(0L, as.integer(floor(log10(max(abs(range)) / diff(range)))))
  f <- function(v) format(signif(v, digits))
  rows <- c(list(list(text = "profile points", pch = 16, col = "grey30")), more_rows,
            list(line_entry("smooth through them", "steelblue", 2),
                 list(text = sprintf("estimate %s%s", f(x$estimate),
                                     if (x$maximum_at_end) " (grid's end)" else ""),
                      col = "steelblue", lwd = 1.4, lty = 2),
                 line_entry(sprintf("%s interval %s", pct,
                                    interval_text(x$lower, x$upper, x$lower_open,
                                                  x$upper_open, range, f)),
                            "firebrick", 1),
                 list(text = "cutoff, with Monte Carlo widening", col = "firebrick",
                      lwd = 1, lty = 2),
                 list(text = "chi-square cutoff", col = "grey55", lwd = 1, lty = 3)),
            if (!is.null(truth)) list(list(text = sprintf("truth %s", f(truth)),
                                           col = "black", lwd = 1.4, lty = 2)))
  legend_rows(rows, where = "top", ncol = 2L)
}

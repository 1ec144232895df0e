## Confidence intervals from Monte Carlo likelihood profiles.
##
## Each profile point is a maximised log-likelihood estimated by particle
## filters, so it carries Monte Carlo noise as well as the statistical
## curvature.  The interval is read off a smooth of the points, and the
## usual chi-square cutoff is widened by the Monte Carlo uncertainty of
## the maximiser, estimated from a weighted quadratic near the maximum.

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
#' 2. near it, a quadratic `c + b theta - a theta^2` is fitted by weighted
#'    least squares, with the tricube weights of the smooth centred at the
#'    estimate; its curvature gives the statistical standard error
#'    `se_stat = 1 / sqrt(2 a)`, and the covariance of its coefficients,
#'    through the delta method on the maximiser `b / (2 a)`, the Monte Carlo
#'    standard error `se_mc`;
#' 3. the cutoff below the smooth's maximum is `a (z se_total)^2` with
#'    `se_total = sqrt(se_stat^2 + se_mc^2)` and `z` the normal quantile of
#'    the level, so that the interval's half-width is `z se_total`.  With no
#'    Monte Carlo error it is the usual `qchisq(level, 1) / 2`.
#'
#' The interval is the stretch of the grid around the estimate where the
#' smooth lies within the cutoff of its maximum.  An end of the grid inside
#' that stretch means the profile does not reach far enough: the interval is
#' then open on that side, which a warning says.
#'
#' @param theta values of the focal parameter, at least 5 distinct.
#' @param loglik profile log-likelihoods, one per value of `theta`, finite.
#' @param level confidence level.
#' @param span the smooth's span, the share of the points each local fit
#'   uses (see [stats::loess()]).
#' @param n_grid number of grid points over the range of `theta` on which
#'   the smooth is evaluated.
#' @return An object of class `oskel_profile_ci`: `points` (a data frame of
#'   `theta` and `loglik`), `smooth` (a data frame of the grid and the
#'   smoothed profile), `estimate`, `lower`, `upper`, `se_stat`, `se_mc`,
#'   `se_total`, `cutoff` (the widened one), `cutoff_stat` (the unwidened
#'   `qchisq(level, 1) / 2`), `lower_stat` and `upper_stat` (the interval
#'   that cutoff gives), `quadratic` (the coefficients `a`, `b`, `c`),
#'   `level` and `span`.
#' @examples
#' set.seed(1)
#' theta <- seq(-2, 2, length.out = 25)
#' loglik <- -3 * theta^2 + rnorm(25, sd = 0.5)
#' ci <- profile_ci(theta, loglik)
#' ci
#' plot(ci)
#' @export
profile_ci <- function(theta, loglik, level = 0.95, span = 0.75,
                       n_grid = 1000) {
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
  ## Direct evaluation, not the interpolated surface: a profile that is
  ## exactly quadratic is then reproduced exactly.
  fit <- stats::loess(loglik ~ theta, data = points, span = span,
                      degree = 2, family = "gaussian",
                      control = stats::loess.control(surface = "direct"))
  grid <- seq(min(theta), max(theta), length.out = n_grid)
  smooth <- as.vector(stats::predict(fit, data.frame(theta = grid)))
  top <- which.max(smooth)
  estimate <- grid[top]

  quad <- local_quadratic(theta, loglik, estimate, span)
  z <- stats::qnorm(1 - (1 - level) / 2)
  se_stat <- 1 / sqrt(2 * quad$a)
  se_total <- sqrt(se_stat^2 + quad$se_mc^2)
  cutoff <- quad$a * (z * se_total)^2
  cutoff_stat <- z^2 / 2
  adj <- stretch_within(grid, smooth, top, cutoff)
  unadj <- stretch_within(grid, smooth, top, cutoff_stat)
  if (adj$open)
    warning("profile_ci: the smoothed profile stays within the cutoff up to ",
            "an end of theta's range; the interval is open there: extend ",
            "the profile", call. = FALSE)

  structure(list(points = points,
                 smooth = data.frame(theta = grid, loglik = smooth),
                 estimate = estimate, lower = adj$lower, upper = adj$upper,
                 se_stat = se_stat, se_mc = quad$se_mc, se_total = se_total,
                 cutoff = cutoff, cutoff_stat = cutoff_stat,
                 lower_stat = unadj$lower, upper_stat = unadj$upper,
                 quadratic = c(a = quad$a, b = quad$b, c = quad$c),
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

## Weighted quadratic c + b theta - a theta^2 near the estimate, with the
## loess tricube weights centred there, and the delta-method standard error
## of its maximiser b / (2 a) from the coefficients' covariance.
local_quadratic <- function(theta, loglik, centre, span) {
  n <- length(theta)
  d <- abs(theta - centre)
  ## As loess does: the distance to the nearest span * n points.
  reach <- sort(d)[max(3L, floor(span * n))]
  w <- (1 - pmin(d / reach, 1)^3)^3
  if (sum(w > 0) < 4L)
    refuse("span", "is %s: fewer than 4 points near the maximum carry weight; give a larger span",
           format(span))
  fit <- stats::lm.wfit(cbind(1, theta, theta^2), loglik, w)
  cf <- fit$coefficients
  if (anyNA(cf) || !(cf[[3L]] < 0))
    refuse("loglik", "the profile is not concave near its maximum at %s; extend or refine the profile",
           format(centre))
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
  list(a = a, b = b, c = cf[[1L]], se_mc = se_mc)
}

## The grid stretch around index top where the smooth lies within cutoff
## of its value there.
stretch_within <- function(grid, smooth, top, cutoff) {
  inside <- smooth >= smooth[top] - cutoff
  lo <- top
  while (lo > 1L && inside[lo - 1L]) lo <- lo - 1L
  hi <- top
  while (hi < length(grid) && inside[hi + 1L]) hi <- hi + 1L
  list(lower = grid[lo], upper = grid[hi],
       open = lo == 1L || hi == length(grid))
}

#' @export
print.oskel_profile_ci <- function(x, digits = 4, ...) {
  f <- function(v) format(signif(v, digits))
  cat(sprintf("<profile confidence interval: %d points, level %s>\n",
              nrow(x$points), format(x$level)))
  cat(sprintf("  estimate %s, interval [%s, %s]\n", f(x$estimate),
              f(x$lower), f(x$upper)))
  cat(sprintf("  standard errors: statistical %s, Monte Carlo %s, combined %s\n",
              f(x$se_stat), f(x$se_mc), f(x$se_total)))
  cat(sprintf("  cutoff %s below the smoothed maximum (%s without the Monte Carlo widening: [%s, %s])\n",
              f(x$cutoff), f(x$cutoff_stat), f(x$lower_stat),
              f(x$upper_stat)))
  invisible(x)
}

#' @export
plot.oskel_profile_ci <- function(x, xlab = "theta",
                                  ylab = "profile log-likelihood", ...) {
  top <- max(x$smooth$loglik)
  ylim <- range(x$points$loglik, top - 2 * x$cutoff, top)
  graphics::plot(x$points$theta, x$points$loglik, xlab = xlab, ylab = ylab,
                 ylim = ylim, pch = 16, col = "grey40", ...)
  graphics::lines(x$smooth$theta, x$smooth$loglik, col = "steelblue", lwd = 2)
  graphics::abline(h = top - x$cutoff, col = "firebrick", lty = 2)
  graphics::abline(h = top - x$cutoff_stat, col = "grey60", lty = 3)
  graphics::abline(v = c(x$lower, x$upper), col = "firebrick")
  graphics::abline(v = x$estimate, col = "steelblue", lty = 2)
  graphics::legend("bottom", bty = "n", cex = 0.8, horiz = TRUE,
                   lty = c(1, 2, 3), col = c("steelblue", "firebrick", "grey60"),
                   legend = c("smooth", "cutoff with Monte Carlo widening",
                              "chi-square cutoff"))
  invisible(x)
}

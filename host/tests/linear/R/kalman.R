## Exact references for the linear model: the Kalman filter, the
## Rauch-Tung-Striebel smoother, the maximum likelihood estimate and a
## posterior by quadrature on a grid.  The exported functions check their
## arguments once; loops run on kalman_filter(), which checks nothing.

#' Kalman filter of the linear model
#'
#' The exact likelihood of observations `y` at times `t0 + 1, ..., t0 + n`
#' (steps of 1), the state starting at `x_init` at time `t0` with no
#' spread, as [linear_model()] has it.  A missing observation (`NA`) skips
#' the update and adds 0 to the log-likelihood.
#'
#' @param params a named vector of natural-scale parameters; the ones not
#'   given take their defaults (`linear_model()$params`).
#' @param y the observations, a numeric vector: finite values or `NA`.
#' @param t0 the time of the initial state.
#' @return A list: `loglik`, the log-likelihood; `steps`, a data frame with
#'   one row per observation: `time`, `y`, `cond_loglik` (the log density
#'   of `y` given the earlier observations), `pred_mean`, `pred_var` (the
#'   moments of `x` given the earlier observations) and `filter_mean`,
#'   `filter_var` (given these and `y`).
#' @examples
#' linear_kalman(c(phi = 0.5), c(0.3, NA, -1.2))$loglik
#' @export
linear_kalman <- function(params, y, t0 = 0) {
  p <- complete_params(params)
  y <- check_series(y)
  t0 <- check_t0(t0)
  kf <- kalman_filter(p, y)
  list(loglik = kf$loglik,
       steps = data.frame(time = t0 + seq_along(y), y = y,
                          kf[setdiff(names(kf), "loglik")]))
}

#' Smoothed state of the linear model
#'
#' The moments of `x` at each observation time given every observation
#' (the Rauch-Tung-Striebel recursion on [linear_kalman()]).
#'
#' @inheritParams linear_kalman
#' @return A data frame: `time`, `mean`, `var`.
#' @examples
#' linear_smoother(c(phi = 0.5), c(0.3, NA, -1.2))
#' @export
linear_smoother <- function(params, y, t0 = 0) {
  p <- complete_params(params)
  y <- check_series(y)
  t0 <- check_t0(t0)
  s <- kalman_filter(p, y)
  phi <- p[["phi"]]
  mean <- s$filter_mean
  var <- s$filter_var
  for (i in rev(seq_len(max(length(y) - 1L, 0L)))) {
    ahead <- s$pred_var[i + 1L]
    ## With no spread ahead (sigma 0 and a known state) nothing is learnt
    ## backwards.
    gain <- if (ahead > 0) phi * s$filter_var[i] / ahead else 0
    mean[i] <- s$filter_mean[i] + gain * (mean[i + 1L] - s$pred_mean[i + 1L])
    var[i] <- s$filter_var[i] + gain^2 * (var[i + 1L] - ahead)
  }
  data.frame(time = t0 + seq_along(y), mean = mean, var = var)
}

#' Maximum likelihood estimate of the linear model
#'
#' Maximises the Kalman log-likelihood over the parameters `estimate`, the
#' others held at `params`, with [stats::optim()] (BFGS) on the estimation
#' scales of [linear_model()] (`phi` logit, `sigma` and `tau` log).
#'
#' @inheritParams linear_kalman
#' @param estimate the names of the parameters to estimate.
#' @param params the start of the search and the values of the others.
#' @return A list: `params` (all of them, natural scale), `loglik`,
#'   `convergence` (optim's code, 0 when it converged) and `evaluations`.
#' @examples
#' y <- c(0.3, 1.1, 0.4, -0.2, -1.2, -0.5)
#' linear_mle(y, "mu")$params
#' @export
linear_mle <- function(y, estimate, params = linear_model()$params) {
  p <- complete_params(params)
  y <- check_series(y)
  check_names(estimate, "estimate", names(p))
  scales <- linear_model()$scales[estimate]
  at <- function(z) replace(p, estimate, from_estimation(z, scales))
  fit <- stats::optim(to_estimation(p[estimate], scales),
                      function(z) kalman_filter(at(z), y)$loglik,
                      method = "BFGS",
                      control = list(fnscale = -1, reltol = 1e-12,
                                     maxit = 1000L))
  list(params = at(fit$par), loglik = fit$value,
       convergence = fit$convergence,
       evaluations = fit$counts[["function"]])
}

#' Posterior of the linear model on a grid
#'
#' The posterior of one or two parameters, the others held at `params`,
#' by quadrature: the Kalman likelihood times the prior at every point of
#' an evenly spaced grid on the natural scale, normalised over the grid
#' (the midpoint rule).  Moments weighted by `weight` approximate the
#' posterior's to within the grid's resolution, provided the grid covers
#' its mass.
#'
#' @inheritParams linear_mle
#' @param grid a named list of one or two increasing, evenly spaced
#'   vectors of natural-scale values.
#' @param log_prior a function of the complete named natural-scale
#'   parameter vector returning the log prior density (up to a constant),
#'   `-Inf` outside its support; flat by default.
#' @return A data frame with one row per grid point: the grid's
#'   parameters, `loglik`, `log_prior`, `weight` (summing to 1) and
#'   `density` (`weight` over the area of a grid cell).
#' @examples
#' y <- c(0.3, 1.1, 0.4, -0.2, -1.2, -0.5)
#' post <- linear_posterior_grid(y, list(mu = seq(-3, 3, by = 0.05)))
#' sum(post$mu * post$weight)
#' @export
linear_posterior_grid <- function(y, grid, params = linear_model()$params,
                                  log_prior = function(p) 0) {
  p <- complete_params(params)
  y <- check_series(y)
  if (!is.list(grid) || !length(grid) %in% 1:2)
    stop("grid: expected a named list of one or two vectors", call. = FALSE)
  check_names(names(grid), "grid", names(p))
  for (nm in names(grid)) check_grid(grid[[nm]], sprintf("grid$%s", nm))
  if (!is.function(log_prior))
    stop("log_prior: expected a function", call. = FALSE)
  points <- expand.grid(grid, KEEP.OUT.ATTRS = FALSE)
  loglik <- lp <- numeric(nrow(points))
  for (i in seq_len(nrow(points))) {
    q <- replace(p, names(grid), unlist(points[i, ]))
    loglik[i] <- kalman_filter(q, y)$loglik
    lp[i] <- log_prior(q)
    if (!is.numeric(lp[i]) || length(lp[i]) != 1L || is.na(lp[i]) ||
        lp[i] == Inf)
      stop("log_prior: returned ", format(lp[i]), "; expected one number, ",
           "-Inf outside the support", call. = FALSE)
  }
  post <- loglik + lp
  if (!any(is.finite(post)))
    stop("grid: the posterior is zero at every point", call. = FALSE)
  w <- exp(post - max(post))
  w <- w / sum(w)
  cell <- prod(vapply(grid, function(g) g[[2L]] - g[[1L]], 0))
  cbind(points, loglik = loglik, log_prior = lp, weight = w,
        density = w / cell)
}

## The filter, on checked arguments: the log-likelihood and the columns
## of linear_kalman()'s steps after time and y.
kalman_filter <- function(p, y) {
  mu <- p[["mu"]]
  phi <- p[["phi"]]
  q <- p[["sigma"]]^2
  r <- p[["tau"]]^2
  n <- length(y)
  cond <- pred_mean <- pred_var <- filter_mean <- filter_var <- numeric(n)
  m <- p[["x_init"]]
  v <- 0
  for (i in seq_len(n)) {
    m <- mu + phi * (m - mu)
    v <- phi^2 * v + q
    pred_mean[i] <- m
    pred_var[i] <- v
    if (!is.na(y[i])) {
      f <- v + r
      cond[i] <- stats::dnorm(y[i], m, sqrt(f), log = TRUE)
      ## f is 0 only when v is: then the state is known and stays.
      if (f > 0) {
        m <- m + v / f * (y[i] - m)
        v <- v * r / f
      }
    }
    filter_mean[i] <- m
    filter_var[i] <- v
  }
  list(loglik = sum(cond), cond_loglik = cond, pred_mean = pred_mean,
       pred_var = pred_var, filter_mean = filter_mean,
       filter_var = filter_var)
}

## The defaults, replaced by name.
complete_params <- function(params) {
  defaults <- linear_model()$params
  nm <- names(params)
  if (!is.numeric(params) || is.null(nm) || anyNA(nm) || !all(nzchar(nm)))
    stop("params: expected a named numeric vector", call. = FALSE)
  check_names(nm, "params", names(defaults))
  if (!all(is.finite(params)))
    stop(sprintf("params: %s is not finite", nm[!is.finite(params)][[1L]]),
         call. = FALSE)
  replace(defaults, nm, params)
}

## Distinct names, each one of `known`.
check_names <- function(v, arg, known) {
  if (!is.character(v) || !length(v) || anyNA(v))
    stop(arg, ": expected parameter names", call. = FALSE)
  bad <- setdiff(v, known)
  if (length(bad))
    stop(sprintf("%s: unknown parameter '%s'; the linear model's parameters are %s",
                 arg, bad[[1L]], paste(known, collapse = ", ")), call. = FALSE)
  if (anyDuplicated(v))
    stop(sprintf("%s: '%s' is given twice", arg, v[anyDuplicated(v)]),
         call. = FALSE)
}

## Observations: finite or NA (a NaN or an infinity is no observation).
check_series <- function(y) {
  if (!is.numeric(y))
    stop("y: expected a numeric vector", call. = FALSE)
  bad <- which(!is.finite(y) & !(is.na(y) & !is.nan(y)))
  if (length(bad))
    stop(sprintf("y: entry %d is %s; expected a finite value or NA",
                 bad[[1L]], format(y[[bad[[1L]]]])), call. = FALSE)
  as.double(y)
}

check_t0 <- function(t0) {
  if (!is.numeric(t0) || length(t0) != 1L || !is.finite(t0))
    stop("t0: expected one finite number", call. = FALSE)
  as.double(t0)
}

check_grid <- function(g, arg) {
  if (!is.numeric(g) || length(g) < 2L || !all(is.finite(g)))
    stop(arg, ": expected at least two finite values", call. = FALSE)
  h <- diff(g)
  if (any(h <= 0) || max(abs(h - h[[1L]])) > 1e-9 * max(abs(g)))
    stop(arg, ": expected increasing, evenly spaced values", call. = FALSE)
}

## Each parameter to and from its estimation scale.
scale_maps <- list(none = list(to = identity, from = identity),
                   log = list(to = log, from = exp),
                   logit = list(to = stats::qlogis, from = stats::plogis))

to_estimation <- function(v, scales)
  vapply(names(v), function(nm) scale_maps[[scales[[nm]]]]$to(v[[nm]]), 0)

from_estimation <- function(z, scales)
  vapply(names(z), function(nm) scale_maps[[scales[[nm]]]]$from(z[[nm]]), 0)

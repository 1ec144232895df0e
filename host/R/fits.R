## A fit feeds the next step: every runner takes, in place of a model
## value, a fit (if2, trajmatch, fit_path, pmmh), whose model and
## estimate stand for the model and its parameters.

#' Fits in place of models
#'
#' `simulate`, `pfilter`, `trajectory`, `trajectory_loglik`, `trajmatch`,
#' `likelihood_profile`, `pmmh` and `if2` take a fit where they take a
#' model: its model value, with the fit's estimate as the parameters.
#' `params`, when given, overrides the estimate by name (the others stay
#' at the estimate), so `pfilter(fit, params = c(growth_sd = 0.1), ...)` moves
#' one parameter.  Data, times, `t0`, `dt` and `x0` are given as with a
#' model: a fit's own are not taken.
#'
#' The estimate of each kind of fit:
#' * [trajmatch()], [fit_path()]: `coef(fit)`.
#' * [if2()] with one search: its estimate, `coef(fit)`.  With several the
#'   search must be chosen: `if2_searches(fit, i)` keeps search `i` (a
#'   number, or the name in the `search` column of [loglik_at_estimates()]
#'   and `summary(fit)`), e.g. the best scored one:
#'   `s <- loglik_at_estimates(fit)`;
#'   `if2_searches(fit, s$search[which.max(s$loglik)])`.
#' * [pmmh()]: the posterior median of each sampled parameter, over the
#'   iterations after the adaptation phase of every chain pooled (the
#'   `median` column of `summary(chain)`); the parameters not sampled at
#'   the chain's values.  For a posterior draw give `params =` a row of
#'   `chain$chains[[k]]`.
#'
#' Two calls continue a fit instead of starting from it: `if2(fit,
#' iterations = k)` with an IF2 fit and `pmmh(chain, n_iter = k)` with a
#' chain (see [checkpoints]), and `likelihood_profile(profile, ...)` adds
#' to a profile.
#' @name fits
NULL

fit_classes <- c("oskel_if2", "oskel_fit", "oskel_pmmh")

## The model and parameters a runner takes from its first argument `x`: a
## model value as given (params, or its defaults when `given` is FALSE),
## or a fit's model with its estimate, overridden by params by name.
taken_from <- function(x, params, given, arg = "model") {
  if (!inherits(x, fit_classes))
    return(list(model = x, params = if (given) params
                                    else if (is.list(x)) x[["params"]]))
  est <- fit_estimate(x, arg)
  if (!given) return(list(model = x$model, params = est))
  if (is.data.frame(params)) {
    for (nm in setdiff(names(est), names(params))) params[[nm]] <- est[[nm]]
  } else if (is.numeric(params) && !is.null(names(params)) &&
             !anyNA(names(params))) {
    params <- c(est[setdiff(names(est), names(params))], params)
  }
  list(model = x$model, params = params)
}

## The natural-scale parameters a fit stands for.
fit_estimate <- function(x, arg = "model") {
  if (inherits(x, "oskel_fit")) return(x$estimate)
  if (inherits(x, "oskel_if2")) {
    n <- nrow(x$estimates)
    if (n != 1L)
      refuse(arg, "the IF2 fit holds %d searches; choose one with if2_searches(fit, i) (a number or a name of summary(fit)$search), e.g. the best scored: s <- loglik_at_estimates(fit); if2_searches(fit, s$search[which.max(s$loglik)])",
             n)
    return(x$estimates[1L, ])
  }
  med <- summary(x)$parameters
  replace(x$params, med$parameter, med$median)
}

## The names of an IF2 fit's searches: the row names of its starts when
## the user gave them, else their numbers.
search_names <- function(starts, n) {
  nm <- if (is.data.frame(starts)) row.names(starts)
  if (is.null(nm) || length(nm) != n || anyDuplicated(nm) ||
      identical(nm, as.character(seq_len(n))))
    nm <- as.character(seq_len(n))
  nm
}

#' Searches of an IF2 fit
#'
#' Keeps the searches `i` of an [if2()] fit (numbers, or names of the
#' `search` column of `summary(fit)` and [loglik_at_estimates()]), with
#' their traces and their states, so that they can feed the next step or
#' be continued.
#' @param x an [if2()] fit.
#' @param i search numbers or names.
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.
#' @return An `oskel_if2` fit of those searches.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:15)
#' fit <- if2(m, data = d, Np = 50, iterations = 2,
#'            sd = c(growth_mean = 0.05),
#'            starts = data.frame(growth_mean = c(12, 20)))
#' s <- loglik_at_estimates(fit, nsim = 2)
#' best <- if2_searches(fit, s$search[which.max(s$loglik)])
#' pf <- pfilter(best, data = d, Np = 100)
#' @export
if2_searches <- function(x, i, ...) {
  refuse_unknown(list(...), formal_names(if2_searches))
  if (!inherits(x, "oskel_if2"))
    refuse("x", "expected the result of if2(), got %s", describe(x))
  nm <- rownames(x$estimates)
  if (is.character(i)) {
    bad <- setdiff(i, nm)
    if (length(bad))
      refuse("i", "no search named %s; the fit's are %s", quote_all(bad),
             quote_all(nm))
    i <- match(i, nm)
  } else {
    if (!is.numeric(i) || anyNA(i) || any(i != trunc(i)) || any(i < 1) ||
        any(i > length(nm)) || !length(i))
      refuse("i", "expected search numbers in 1..%d or names, got %s",
             length(nm), describe(i))
    i <- as.integer(i)
  }
  out <- unclass(x)
  out$estimates <- x$estimates[i, , drop = FALSE]
  out$starts <- x$starts[i, , drop = FALSE]
  number <- x$run$search_number
  if (is.null(number)) number <- seq_along(nm)
  out$trace <- x$trace[unlist(lapply(number[i], function(s)
    which(x$trace$start == s))), , drop = FALSE]
  rownames(out$trace) <- NULL
  out$state <- x$state[i]
  out$run$starts <- out$starts
  out$run$search_number <- number[i]
  out$run$search_names <- nm[i]
  structure(out, class = class(x))
}

#' Simulations from a fit
#'
#' [simulate()] from a fit's model at its estimate (see [fits]); the
#' arguments are those of [simulate.oskel_model()].
#' @param object a fit: [if2()] (one search), [trajmatch()], [fit_path()]
#'   or [pmmh()].
#' @param nsim,seed,params,... as for [simulate.oskel_model()].
#' @return As [simulate.oskel_model()].
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:20)
#' fit <- trajmatch(m, data = d, estimate = "abundance_obs_sdlog")
#' sim <- simulate(fit, times = 1:20, nsim = 2, seed = 3)
#' @export
simulate.oskel_if2 <- function(object, nsim = 1, seed = NULL, params, ...) {
  taken <- taken_from(object, if (!missing(params)) params, !missing(params),
                      "object")
  simulate.oskel_model(taken$model, nsim = nsim, seed = seed,
                       params = taken$params, ...)
}

#' @rdname simulate.oskel_if2
#' @export
simulate.oskel_fit <- simulate.oskel_if2

#' @rdname simulate.oskel_if2
#' @export
simulate.oskel_pmmh <- simulate.oskel_if2

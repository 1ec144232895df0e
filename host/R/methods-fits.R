## The stats generics on the fits: coef (the estimated parameters only),
## logLik with the number estimated as df and the observation times as
## nobs (so AIC and BIC work), vcov and confint where the fit has a
## curvature or a posterior, as.data.frame and summary.

#' @importFrom stats coef logLik nobs vcov confint window
NULL

## The column names of a confidence table, as stats::confint writes them.
interval_names <- function(level)
  paste(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE,
               scientific = FALSE, digits = 3), "%")

check_level <- function(level)
  check_number(level, "level", 0, 1, open = "both",
               what = "a probability in (0, 1)")

## The rows of parm (names, or numbers of the estimated parameters).
chosen_parameters <- function(parm, est) {
  if (missing(parm) || is.null(parm)) return(est)
  if (is.numeric(parm) && all(parm %in% seq_along(est))) return(est[parm])
  if (is.character(parm) && all(parm %in% est)) return(parm)
  refuse("parm", "expected names or numbers of the estimated parameters (%s), got %s",
         quote_all(est), describe(parm))
}

## A generic a result cannot answer, said with what can.
not_for <- function(what, why) refuse("object", "%s: %s", what, why)

# ---- IF2 ---------------------------------------------------------------

#' Methods for IF2 fits
#'
#' `coef()` gives the estimated parameters (natural scale), named: for one
#' search a vector; for several a data frame with a row per search, named
#' by search, or with `which` the vector of one search: a number, a name,
#' or `"best"`, the search with the highest log-likelihood in `scores`
#' (a [loglik_at_estimates()] table) or, without `scores`, the highest
#' perturbed log-likelihood at the last iteration (a rough guide only).
#'
#' `logLik()` scores the chosen search (`which`, by default the best) by
#' particle filter: from `scores` when given, else by running
#' [loglik_at_estimates()] with `Np` and `nsim` (which draws from R's
#' stream).  `df` is the number of estimated parameters and `nobs` the
#' number of observation times, so `AIC()` and `BIC()` apply; attribute
#' `"se"` is the Monte Carlo standard error (jackknife).  An IF2 fit has
#' no curvature of the likelihood: `vcov()` and `confint()` are refused
#' with a pointer to [likelihood_profile()].
#'
#' `as.data.frame()` gives the table of searches (the default) or the
#' trace; `summary()` the table of searches (a data frame with a
#' printed header); `nobs()` the number of observation times.
#'
#' @param object,x the result of [if2()].
#' @param which `NULL`, `"best"`, or a search (number or name).
#' @param scores a [loglik_at_estimates()] table of the fit.
#' @param Np,nsim the scoring filters of `logLik()` when `scores` is not
#'   given (see [loglik_at_estimates()]).
#' @param what `"searches"` or `"trace"`.
#' @param parm,level ignored (the refusal says why).
#' @param row.names,optional ignored (part of the generic).
#' @param ... nothing else: an unknown argument is refused.
#' @return `coef()`: a named vector or a data frame; `logLik()`: a
#'   `"logLik"` object; `as.data.frame()`, `summary()`: data frames.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:15)
#' fit <- if2(m, data = d, Np = 50, iterations = 2,
#'            estimate = c("growth_mean", "abundance_obs_sdlog"), sd = 0.05,
#'            starts = data.frame(growth_mean = c(12, 20)))
#' coef(fit)
#' s <- loglik_at_estimates(fit, nsim = 2)
#' coef(fit, which = "best", scores = s)
#' AIC(logLik(fit, scores = s))
#' summary(fit)
#' @name if2-methods
NULL

## The search `which` names, by number: "best" by the scores, else by
## the perturbed log-likelihood of the last iteration.
chosen_search <- function(object, which, scores) {
  nm <- rownames(object$estimates)
  if (identical(which, "best")) {
    if (is.null(scores)) {
      last <- object$trace[object$trace$iteration == object$iterations, ]
      return(which.max(last$loglik))
    }
    if (!is.data.frame(scores) || !all(c("search", "loglik") %in% names(scores)))
      refuse("scores", "expected the table of loglik_at_estimates(), got %s",
             describe(scores))
    best <- scores$search[which.max(scores$loglik)]
    if (!length(best) || !best %in% nm)
      refuse("scores", "its best search '%s' is not one of the fit's (%s)",
             format(best), quote_all(nm))
    return(match(best, nm))
  }
  if (is.character(which) && length(which) == 1L && which %in% nm)
    return(match(which, nm))
  if (is.numeric(which) && length(which) == 1L && which %in% seq_along(nm))
    return(as.integer(which))
  refuse("which", "expected \"best\", a search number in 1..%d or a name (%s), got %s",
         length(nm), quote_all(nm), describe(which))
}

#' @rdname if2-methods
#' @export
coef.oskel_if2 <- function(object, which = NULL, scores = NULL, ...) {
  refuse_unknown(list(...), c("object", "which", "scores"))
  est <- object$estimated
  E <- object$estimates[, est, drop = FALSE]
  if (is.null(which) && nrow(E) == 1L) return(stats::setNames(E[1L, ], est))
  if (is.null(which))
    return(data.frame(E, row.names = rownames(E), check.names = FALSE))
  stats::setNames(E[chosen_search(object, which, scores), ], est)
}

#' @rdname if2-methods
#' @export
logLik.oskel_if2 <- function(object, which = "best", scores = NULL,
                             Np = object$Np, nsim = 10, ...) {
  refuse_unknown(list(...), c("object", "which", "scores", "Np", "nsim"))
  if (is.null(scores)) scores <- loglik_at_estimates(object, Np = Np, nsim = nsim)
  if (!is.data.frame(scores) || !all(c("search", "loglik") %in% names(scores)))
    refuse("scores", "expected the table of loglik_at_estimates(), got %s",
           describe(scores))
  k <- chosen_search(object, which, scores)
  row <- match(rownames(object$estimates)[k], scores$search)
  if (is.na(row))
    refuse("scores", "has no row for search '%s'", rownames(object$estimates)[k])
  structure(scores$loglik[[row]], df = length(object$estimated),
            nobs = nobs(object), se = scores$loglik_se[[row]],
            class = "logLik")
}

#' @rdname if2-methods
#' @export
nobs.oskel_if2 <- function(object, ...) length(object$data_times)

#' @rdname if2-methods
#' @export
vcov.oskel_if2 <- function(object, ...)
  not_for("vcov", "an IF2 fit has no curvature of the likelihood; likelihood_profile() gives a parameter's interval")

#' @rdname if2-methods
#' @export
confint.oskel_if2 <- function(object, parm, level = 0.95, ...)
  not_for("confint", "an IF2 fit has no curvature of the likelihood; likelihood_profile() gives a parameter's interval")

#' @rdname if2-methods
#' @export
as.data.frame.oskel_if2 <- function(x, row.names = NULL, optional = FALSE,
                                    what = c("searches", "trace"), ...) {
  what <- match.arg(what)
  if (what == "trace") return(x$trace)
  search_table(x)
}

#' @rdname if2-methods
#' @export
summary.oskel_if2 <- function(object, ...) {
  refuse_unknown(list(...), "object")
  structure(search_table(object), class = c("summary.oskel_if2", "data.frame"),
            model = object$model$name, iterations = object$iterations,
            Np = object$Np, nobs = nobs(object))
}

#' @export
print.summary.oskel_if2 <- function(x, digits = 4, ...) {
  cat(sprintf("IF2, model %s: %d search%s of %d iterations, %d particles, %d observations\n",
              attr(x, "model"), nrow(x), if (nrow(x) == 1L) "" else "es",
              attr(x, "iterations"), attr(x, "Np"), attr(x, "nobs")))
  cat("perturbed_loglik is the perturbed filter's, not the model's: see loglik_at_estimates()\n\n")
  print(structure(x, class = "data.frame"), digits = digits, row.names = FALSE)
  invisible(x)
}

# ---- trajectory matching and fit_path ----------------------------------

#' Methods for maximum-likelihood fits (trajmatch, fit_path)
#'
#' `coef()` gives the estimated parameters (natural scale), named;
#' `logLik()` the maximised log-likelihood with `df` the number estimated
#' and `nobs` the number of observation times (transitions for
#' [fit_path()]), so `AIC()` and `BIC()` apply.
#'
#' `vcov()` is the inverse of the Hessian of the negative log-likelihood
#' on the estimation scale (see [to_estimation()]; by
#' `stats::optimHess` at the optimum), mapped to the natural scale by the
#' delta method, `J H^-1 J'` with `J` the Jacobian of the map to the
#' natural scale (by central differences); `scale = "estimation"` gives
#' `H^-1` itself.  `confint()` gives Wald intervals on the estimation
#' scale, `z +- q sqrt(diag(H^-1))`, each end mapped back to the natural
#' scale (so a log-scale parameter's interval is never negative).  Both
#' assume the log-likelihood is near quadratic on the estimation scale;
#' a profile ([likelihood_profile()]) checks it.  A Hessian that is not
#' positive definite (a flat or unidentified direction) is refused.
#'
#' `as.data.frame()` gives a row per estimated parameter: its start and
#' estimate; `summary()` adds the standard errors and the Wald
#' intervals, with the log-likelihood, AIC and the optimiser's outcome.
#'
#' @param object,x the result of [trajmatch()] or [fit_path()].
#' @param scale `"natural"` (the default) or `"estimation"`.
#' @param parm names or numbers of estimated parameters (all by default).
#' @param level the confidence level.
#' @param row.names,optional ignored (part of the generic).
#' @param ... nothing else: an unknown argument is refused.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:30)
#' fit <- trajmatch(m, data = d, estimate = c("abundance_obs_sdlog",
#'                                          "quality_obs_sdlog"))
#' coef(fit)
#' AIC(fit)
#' vcov(fit)
#' confint(fit)
#' summary(fit)
#' @name fit-methods
NULL

#' @rdname fit-methods
#' @export
coef.oskel_fit <- function(object, ...) {
  refuse_unknown(list(...), "object")
  object$estimate[object$estimated]
}

#' @rdname fit-methods
#' @export
logLik.oskel_fit <- function(object, ...) {
  refuse_unknown(list(...), "object")
  structure(object$loglik, df = length(object$estimated),
            nobs = nobs(object), class = "logLik")
}

#' @rdname fit-methods
#' @export
nobs.oskel_fit <- function(object, ...)
  if (is.null(object$nobs)) NA_integer_ else object$nobs

## The curvature at the optimum: H^-1 on the estimation scale, refused
## where H is not positive definite.
fit_curvature <- function(object) {
  if (is.null(object$objective))
    refuse("object", "this fit keeps no objective to take the curvature of")
  est <- object$estimated
  z <- object$z
  zhat <- apply_scales(object$model, object$estimate, "to_estimation",
                       object$codes)[est]
  H <- stats::optimHess(zhat, object$objective)
  dimnames(H) <- list(est, est)
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R) || !all(is.finite(H)))
    refuse("object", "the Hessian of the negative log-likelihood at the estimate is not positive definite (a flat or unidentified direction); profile the parameters instead")
  V <- chol2inv(R)
  dimnames(V) <- list(est, est)
  list(V = V, zhat = zhat, z = replace(z, est, zhat))
}

## The natural-scale estimated parameters at estimation-scale values zz.
natural_at <- function(object, z, zz) {
  est <- object$estimated
  apply_scales(object$model, replace(z, est, zz), "to_natural",
               object$codes)[est]
}

#' @rdname fit-methods
#' @export
vcov.oskel_fit <- function(object, scale = c("natural", "estimation"), ...) {
  refuse_unknown(list(...), c("object", "scale"))
  scale <- match.arg(scale)
  cv <- fit_curvature(object)
  if (scale == "estimation") return(cv$V)
  k <- length(cv$zhat)
  J <- matrix(0, k, k, dimnames = dimnames(cv$V))
  for (j in seq_len(k)) {
    h <- 1e-5 * max(1, abs(cv$zhat[[j]]))
    up <- replace(cv$zhat, j, cv$zhat[[j]] + h)
    down <- replace(cv$zhat, j, cv$zhat[[j]] - h)
    J[, j] <- (natural_at(object, cv$z, up) - natural_at(object, cv$z, down)) / (2 * h)
  }
  J %*% cv$V %*% t(J)
}

#' @rdname fit-methods
#' @export
confint.oskel_fit <- function(object, parm, level = 0.95, ...) {
  refuse_unknown(list(...), c("object", "parm", "level"))
  level <- check_level(level)
  p <- chosen_parameters(if (!missing(parm)) parm, object$estimated)
  cv <- fit_curvature(object)
  q <- stats::qnorm((1 + level) / 2)
  out <- matrix(NA_real_, length(p), 2L, dimnames = list(p, interval_names(level)))
  for (nm in p) {
    se <- sqrt(cv$V[nm, nm])
    ends <- vapply(c(-q, q), function(s)
      natural_at(object, cv$z, replace(cv$zhat, nm, cv$zhat[[nm]] + s * se))[[nm]], 0)
    out[nm, ] <- sort(ends)
  }
  out
}

#' @rdname fit-methods
#' @export
as.data.frame.oskel_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  est <- x$estimated
  data.frame(parameter = est, start = unname(x$start[est]),
             estimate = unname(x$estimate[est]))
}

#' @rdname fit-methods
#' @export
summary.oskel_fit <- function(object, level = 0.95, ...) {
  refuse_unknown(list(...), c("object", "level"))
  tab <- as.data.frame(object)
  ci <- tryCatch(list(se = sqrt(diag(vcov(object))), ci = confint(object, level = level)),
                 oskel_refusal = function(e) NULL)
  tab$std_error <- if (is.null(ci)) NA_real_ else unname(ci$se)
  tab$lower <- if (is.null(ci)) NA_real_ else unname(ci$ci[, 1L])
  tab$upper <- if (is.null(ci)) NA_real_ else unname(ci$ci[, 2L])
  structure(list(parameters = tab, loglik = object$loglik,
                 df = length(object$estimated), nobs = nobs(object),
                 aic = stats::AIC(logLik(object)), level = level,
                 convergence = object$convergence, message = object$message,
                 method = object$method, model = object$model$name),
            class = "summary.oskel_fit")
}

#' @export
print.summary.oskel_fit <- function(x, digits = 4, ...) {
  cat(sprintf("Maximum likelihood, model %s: %d parameter%s by %s, %s observations\n",
              x$model, x$df, if (x$df == 1L) "" else "s", x$method,
              format(x$nobs)))
  cat(sprintf("log-likelihood %s, AIC %s; optim %s\n",
              format(x$loglik, digits = digits + 2), format(x$aic, digits = digits + 2),
              if (x$convergence == 0) "converged"
              else sprintf("did not converge (code %d)", x$convergence)))
  cat(sprintf("std_error by the delta method; lower, upper: %s%% Wald interval on the estimation scale, mapped back\n\n",
              format(100 * x$level)))
  print(x$parameters, digits = digits, row.names = FALSE)
  invisible(x)
}

# ---- PMMH --------------------------------------------------------------

#' Methods for PMMH chains
#'
#' Every method reads the kept iterations: by default those after the
#' adaptation phase, or from `burn + 1` on, or those `window()` kept.
#' `coef()` gives the posterior medians of the sampled parameters (natural
#' scale), named; `vcov()` their posterior covariance; `confint()` the
#' posterior quantile intervals (equal tails, `level` inside), all over
#' the kept iterations of every chain pooled.  A chain has no maximised
#' likelihood: `logLik()` is refused (score a point with [pfilter()]).
#'
#' `window(x, start, end, thin)` keeps iterations `start`, `start + thin`,
#' ... up to `end` for every method, and for [coda::as.mcmc.list()]
#' (burn-in and thinning); `summary(x, burn = )` and `as.mcmc.list(x,
#' burn = )` drop the first `burn` iterations instead.  [coda::as.mcmc()]
#' takes a result of one chain; with several it is refused with a pointer
#' to `coda::as.mcmc.list()`.
#'
#' `as.data.frame()` gives every iteration of every chain (`chain`,
#' `iteration`, the sampled parameters, `loglik`, `log_prior`, `accepted`
#' and `kept`); `summary()` the posterior table and each chain's median
#' log-likelihood and acceptance.
#'
#' @param object,x the result of [pmmh()].
#' @param burn `NULL` (the adaptation phase), or the number of first
#'   iterations to drop.
#' @param start,end,thin the first and last iterations kept and the step
#'   between kept iterations.
#' @param parm names or numbers of sampled parameters (all by default).
#' @param level the probability inside each interval.
#' @param row.names,optional ignored (part of the generic).
#' @param ... nothing else: an unknown argument is refused.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:10)
#' prior <- function(p) dnorm(log(p[["growth_mean"]]), log(18), 0.5, log = TRUE)
#' ch <- pmmh(m, data = d, Np = 50, estimate = "growth_mean", proposal = 0.1,
#'            prior = prior, iterations = 60, adapt = NULL)
#' kept <- window(ch, start = 21, thin = 2)
#' coef(kept)
#' confint(kept)
#' summary(ch, burn = 20)
#' @name pmmh-methods
NULL

#' @rdname pmmh-methods
#' @export
coef.oskel_pmmh <- function(object, burn = NULL, ...) {
  refuse_unknown(list(...), c("object", "burn"))
  tab <- summary(object, burn = burn)$parameters
  stats::setNames(tab$median, tab$parameter)
}

## The kept samples of every chain, pooled: a matrix, a column per
## sampled parameter.
pooled_samples <- function(x, burn = NULL) {
  keep <- kept_iterations(x, burn)
  do.call(rbind, lapply(x$chains, function(f)
    as.matrix(f[keep, x$parameters, drop = FALSE])))
}

#' @rdname pmmh-methods
#' @export
vcov.oskel_pmmh <- function(object, burn = NULL, ...) {
  refuse_unknown(list(...), c("object", "burn"))
  stats::cov(pooled_samples(object, burn))
}

#' @rdname pmmh-methods
#' @export
confint.oskel_pmmh <- function(object, parm, level = 0.95, burn = NULL, ...) {
  refuse_unknown(list(...), c("object", "parm", "level", "burn"))
  level <- check_level(level)
  p <- chosen_parameters(if (!missing(parm)) parm, object$parameters)
  S <- pooled_samples(object, burn)
  out <- t(vapply(p, function(nm)
    stats::quantile(S[, nm], c((1 - level) / 2, (1 + level) / 2), names = FALSE),
    numeric(2)))
  dimnames(out) <- list(p, interval_names(level))
  out
}

#' @rdname pmmh-methods
#' @export
logLik.oskel_pmmh <- function(object, ...)
  not_for("logLik", "a chain samples the posterior and maximises no likelihood; score a point with pfilter(chain, data = , Np = ) (at the posterior median)")

#' @rdname pmmh-methods
#' @export
nobs.oskel_pmmh <- function(object, ...) length(object$run$times)

#' @rdname pmmh-methods
#' @export
window.oskel_pmmh <- function(x, start = NULL, end = NULL, thin = 1, ...) {
  refuse_unknown(list(...), c("x", "start", "end", "thin"))
  n <- x$n_iter
  if (is.null(start)) start <- if (is.null(x$adapt)) 1L else x$adapt[[2L]] + 1L
  start <- check_count(start, "start", "iterations")
  if (start > n) refuse("start", "is %d; the chains have %d iterations", start, n)
  if (is.null(end)) end <- n
  end <- check_count(end, "end", "iterations")
  if (end < start || end > n)
    refuse("end", "is %d; expected an iteration in %d..%d", end, start, n)
  thin <- check_count(thin, "thin", "iterations")
  x$window <- seq.int(start, end, by = thin)
  x
}

#' @rdname pmmh-methods
#' @export
as.data.frame.oskel_pmmh <- function(x, row.names = NULL, optional = FALSE, ...) {
  keep <- kept_iterations(x, NULL)
  do.call(rbind, lapply(seq_along(x$chains), function(k) {
    f <- x$chains[[k]]
    cbind(data.frame(chain = k), f, kept = f$iteration %in% keep)
  }))
}

## coda's mcmc of a one-chain result; several chains need an mcmc.list.
#' @rdname pmmh-methods
#' @exportS3Method coda::as.mcmc
as.mcmc.oskel_pmmh <- function(x, burn = NULL, ...) {
  refuse_unknown(list(...), c("x", "burn"))
  if (length(x$chains) != 1L)
    refuse("x", "holds %d chains; coda::as.mcmc() takes one: use coda::as.mcmc.list(x) (or window() first)",
           length(x$chains))
  as.mcmc.list.oskel_pmmh(x, burn = burn)[[1L]]
}

# ---- likelihood profiles -----------------------------------------------

#' Methods for likelihood profiles
#'
#' `confint()` gives the profile's interval (its `ci`, from
#' [profile_ci()]; at another `level` the points' interval at that
#' level, by [profile_ci()] with the profile's span); an end the profile
#' left open (see [profile_ci()]) is `NA`.  `coef()` gives the best point:
#' the focal value there and the other estimated parameters' estimates
#' (the smoothed estimate of the focal parameter is `x$ci$estimate`).
#' `logLik()` is the best point's log-likelihood, with `df` the number
#' of estimated parameters (the focal one included) and `nobs` the number
#' of observation times; attribute `"se"` is its Monte Carlo standard
#' error.  `vcov()` is refused: the profile's interval is its answer.
#'
#' `as.data.frame()` gives the points (the best search per grid value, the
#' default) or every search; `summary()` the points and the interval.
#'
#' @param object,x the result of [likelihood_profile()].
#' @param parm the focal parameter (the only one).
#' @param level the confidence level; by default the profile's.
#' @param what `"points"` or `"searches"`.
#' @param row.names,optional ignored (part of the generic).
#' @param ... nothing else: an unknown argument is refused.
#' @examples
#' \donttest{
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:15)
#' pr <- likelihood_profile(m, data = d, focal = "growth_mean",
#'                          grid = seq(12, 26, length.out = 9), Np = 100,
#'                          iterations = 3, estimate = "abundance_obs_sdlog",
#'                          sd = 0.05, nsim_eval = 2)
#' confint(pr)
#' coef(pr)
#' summary(pr)
#' }
#' @name profile-methods
NULL

profile_estimated <- function(x)
  c(x$focal, names(x$run$sd), names(x$run$sd_init))

best_point <- function(x) {
  if (!any(is.finite(x$points$loglik)))
    refuse("object", "every search of the profile failed; there is no best point")
  x$points[which.max(x$points$loglik), , drop = FALSE]
}

#' @rdname profile-methods
#' @export
coef.oskel_profile <- function(object, ...) {
  refuse_unknown(list(...), "object")
  best <- best_point(object)
  est <- profile_estimated(object)
  est <- param_names(object$model)[param_names(object$model) %in% est]
  vapply(est, function(nm) best[[nm]][[1L]], 0)
}

#' @rdname profile-methods
#' @export
logLik.oskel_profile <- function(object, ...) {
  refuse_unknown(list(...), "object")
  best <- best_point(object)
  structure(best$loglik[[1L]], df = length(profile_estimated(object)),
            nobs = nobs(object), se = best$loglik_se[[1L]], class = "logLik")
}

#' @rdname profile-methods
#' @export
nobs.oskel_profile <- function(object, ...) length(object$run$times)

#' @rdname profile-methods
#' @export
confint.oskel_profile <- function(object, parm, level = NULL, ...) {
  refuse_unknown(list(...), c("object", "parm", "level"))
  if (!missing(parm) && !identical(parm, object$focal) && !identical(parm, 1))
    refuse("parm", "a profile has one parameter, '%s'; got %s", object$focal,
           describe(parm))
  ci <- object$ci
  if (!is.null(level) && !isTRUE(all.equal(check_level(level), object$run$level))) {
    ok <- is.finite(object$points$loglik)
    ci <- profile_ci(object$points[[object$focal]][ok], object$points$loglik[ok],
                     level = level, span = object$run$span)
  }
  if (is.null(ci)) refuse("object", "the profile made no interval: %s",
                          object$no_interval)
  matrix(c(ci$lower, ci$upper), 1L,
         dimnames = list(object$focal, interval_names(ci$level)))
}

#' @rdname profile-methods
#' @export
vcov.oskel_profile <- function(object, ...)
  not_for("vcov", "a profile gives an interval, not a curvature; confint(profile) is its interval")

#' @rdname profile-methods
#' @export
as.data.frame.oskel_profile <- function(x, row.names = NULL, optional = FALSE,
                                        what = c("points", "searches"), ...) {
  what <- match.arg(what)
  x[[what]]
}

#' @rdname profile-methods
#' @export
summary.oskel_profile <- function(object, ...) {
  refuse_unknown(list(...), "object")
  structure(list(points = object$points, ci = object$ci,
                 no_interval = object$no_interval, focal = object$focal,
                 searches = nrow(object$searches), model = object$model$name),
            class = "summary.oskel_profile")
}

#' @export
print.summary.oskel_profile <- function(x, digits = 4, ...) {
  cat(sprintf("Likelihood profile of %s, model %s: %d values, %d searches\n",
              x$focal, x$model, nrow(x$points), x$searches))
  if (is.null(x$ci)) cat(sprintf("no interval: %s\n", x$no_interval))
  else print(x$ci, digits = digits)
  cat("\n")
  keep <- intersect(c(x$focal, "search", "loglik", "loglik_se"), names(x$points))
  print(x$points[keep], digits = digits, row.names = FALSE)
  invisible(x)
}

# ---- profile_ci --------------------------------------------------------

#' @rdname profile_ci
#' @param object,x the result of `profile_ci()`.
#' @param parm ignored (one parameter).
#' @export
confint.oskel_profile_ci <- function(object, parm, level = NULL, ...) {
  refuse_unknown(list(...), c("object", "parm", "level"))
  if (!is.null(level) && !isTRUE(all.equal(check_level(level), object$level)))
    refuse("level", "is %s; this interval is at level %s: call profile_ci() again",
           format(level), format(object$level))
  matrix(c(object$lower, object$upper), 1L,
         dimnames = list("theta", interval_names(object$level)))
}

#' @rdname profile_ci
#' @export
coef.oskel_profile_ci <- function(object, ...) c(theta = object$estimate)

#' @rdname profile_ci
#' @param row.names,optional ignored (part of the generic).
#' @export
as.data.frame.oskel_profile_ci <- function(x, row.names = NULL,
                                           optional = FALSE, ...) x$points

## Its print is the summary.
#' @rdname profile_ci
#' @export
summary.oskel_profile_ci <- function(object, ...) {
  refuse_unknown(list(...), "object")
  object
}

## Likelihoods that need no particles, maximised with optim on the
## estimation scale: the data given the deterministic trajectory
## (trajectory matching), and a fully observed path of states under the
## transition density.

#' Log-likelihood of data given the deterministic trajectory.
#'
#' The sum, over the observation times, of the log measurement density
#' of each observation given the state of [trajectory()] at that time.
#'
#' @inheritParams pfilter
#' @param ... passed to [trajectory()] (and so to `deSolve::ode`).
#' @return One number.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:10)
#' trajectory_loglik(m, data = d)
#' @export
trajectory_loglik <- function(model, params = model$params, data, t0 = 0,
                              dt = model$step_size, x0 = NULL, ...) {
  taken <- taken_from(model, if (!missing(params)) params, !missing(params))
  model <- check_model(taken$model); params <- taken$params
  check_ode_arguments(model, list(...), formal_names(trajectory_loglik))
  if (missing(data)) refuse("data", "missing; give a data frame of observations")
  run <- prepare_run(model, params, t0, dt, x0, c("skeleton", "dmeasure"),
                     data = data)
  check_trajectory(run, "data$time")
  traj_loglik(run, ...)
}

## The log-likelihood of a prepared run's data given its trajectory.
traj_loglik <- function(run, ...) {
  states <- trajectory_states(run, ...)
  address <- resolve_callbacks(run$model, "dmeasure")$dmeasure
  ss <- seq_len(ncol(states)) - 1L
  ps <- seq_along(run$params) - 1L
  os <- seq_len(nrow(run$y)) - 1L
  ll <- 0
  for (i in seq_along(run$times))
    ll <- ll + .Call(C_host_dmeasure, address, run$y[, i], states[i, ],
                     run$params, 1L, os, ss, ps)
  ll
}

## A prepared run at other natural-scale parameters: the initial state
## made again from them unless it was given.  Parameters the model takes
## must give a usable state; at a point it cannot take (an estimate swept
## out of the domains) the state is what init makes, NaN where it makes
## nothing, for the filter to score as nothing explained.
at_params <- function(run, p) {
  run$params <- p
  if (run$x0_given) return(run)
  m <- run$model
  d <- model_domains(m)[names(p), , drop = FALSE]
  run$x0 <- if (all(in_domain(p, d))) initial_state(m, NULL, p)
            else unusable_state(m, p)
  run
}

unusable_state <- function(model, p) {
  x <- tryCatch(as.double(model$init(p)[model$state]), error = function(e) NULL)
  if (length(x) != length(model$state)) x <- rep(NaN, length(model$state))
  stats::setNames(x, model$state)
}

#' Trajectory matching: maximum likelihood for the deterministic model.
#'
#' Maximises [trajectory_loglik()] over the parameters named in
#' `estimate`, with `stats::optim` on the estimation scale (see
#' [to_estimation()]); the other parameters stay at `params`.  The
#' likelihood ignores process noise: it is the likelihood of a model whose
#' state follows the skeleton exactly.
#'
#' Progress is reported through `progressr`: a step per evaluation of
#' the likelihood, up to the number optim is likely to make (`maxit` for
#' Nelder-Mead, `maxit` times `2 d + 1` for the others with `d`
#' parameters), and the rest when it stops.
#'
#' @inheritParams trajectory_loglik
#' @param params named natural-scale parameters: the start of the search
#'   and the values of the parameters not estimated.
#' @param estimate names of the parameters to estimate.
#' @param method,control passed to `stats::optim`; by default BFGS for
#'   one parameter and Nelder-Mead for several.
#' @return An object of class `oskel_fit`: `estimate` (the full natural
#'   parameter vector), `estimated`, `loglik`, `convergence` and `message`
#'   (from `optim`; 0 is success), `counts`, `start`, `model`, `params`
#'   (the start and the values of the parameters not estimated) and `data`
#'   (the observations, a row per time).  `coef()` gives the estimated
#'   parameters; `logLik()`, `vcov()` (from the Hessian on the estimation
#'   scale, by the delta method), `confint()` (Wald on the estimation
#'   scale, mapped back) and `summary()` apply: see [fit-methods].
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:20)
#' fit <- trajmatch(m, data = d, estimate = c("abundance_obs_sdlog",
#'                                          "quality_obs_sdlog"))
#' fit
#' @export
trajmatch <- function(model, params = model$params, data, t0 = 0,
                      dt = model$step_size, x0 = NULL, estimate,
                      method = if (length(estimate) == 1L) "BFGS"
                               else "Nelder-Mead",
                      control = list(), ...) {
  taken <- taken_from(model, if (!missing(params)) params, !missing(params))
  model <- check_model(taken$model); params <- taken$params
  check_ode_arguments(model, list(...), formal_names(trajmatch))
  if (missing(data)) refuse("data", "missing; give a data frame of observations")
  if (missing(estimate)) refuse("estimate", "missing; name the parameters to estimate")
  estimate <- check_estimated(model, estimate, "estimate", x0)
  ## Everything is checked once, before the search; the objective runs
  ## on the prepared run.
  run <- prepare_run(model, params, t0, dt, x0, c("skeleton", "dmeasure"),
                     data = data)
  check_trajectory(run, "data$time")
  params <- run$params
  check_domain(model, params, "params", estimate)
  codes <- run_codes(model, params, estimate)
  ## The integrator's own refusals (of its arguments or of the start)
  ## are the user's to see; in the search they only make a point worse.
  traj_loglik(run, ...)
  z0 <- apply_scales(model, params, "to_estimation", codes)
  objective <- function(z) {
    p <- apply_scales(model, replace(z0, estimate, z), "to_natural", codes)
    ll <- tryCatch(suppressWarnings(traj_loglik(at_params(run, p), ...)),
                   error = function(e) -Inf)
    if (is.finite(ll)) -ll else Inf
  }
  fit <- fit_result(model, params, estimate, z0, objective, method, control,
                    codes)
  fit$params <- params
  fit$data <- data_frame_of(run)
  fit$nobs <- length(run$times)
  ## What plot() needs to draw the trajectory at the estimate over the data.
  fit$t0 <- t0
  fit$dt <- dt
  fit$x0 <- x0
  fit
}

#' Log density of a path of states under the transition density.
#'
#' The sum, over successive rows of `path`, of the model's transition
#' density from the state in one row to the state in the next.  Only
#' models with a transition density (the moth model) have one.
#'
#' @param model a model value with a transition density (see
#'   [model_contract]).
#' @param params named natural-scale parameters.
#' @param path a data frame with a column `time` (increasing) and one per
#'   state variable, a row per time: a fully observed path, such as one
#'   replicate of `simulate` (other columns are ignored).
#' @return One number.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' path <- simulate(m, times = 1:50)
#' path_logdensity(m, path = path)
#' @export
path_logdensity <- function(model, params = model$params, path) {
  model <- check_model(model)
  params <- check_params(model, params)
  check_domain(model, params, "params")
  pth <- check_path(model, path)
  path_ll(model, params, pth, resolve_callbacks(model, "density")$density)
}

path_ll <- function(model, params, pth, address) {
  ss <- seq_along(model$state) - 1L
  ps <- seq_along(params) - 1L
  ll <- 0
  for (i in seq_len(ncol(pth$x) - 1L))
    ll <- ll + .Call(C_host_density, address, pth$x[, i], pth$x[, i + 1L],
                     pth$times[i], pth$times[i + 1L], params, ss, ps)
  ll
}

check_path <- function(model, path) {
  if (!"density" %in% names(model$callbacks))
    refuse("model", "the %s model has no transition density", model$name)
  if (missing(path)) refuse("path", "missing; give a data frame of states")
  if (!is.data.frame(path))
    refuse("path", "expected a data frame with columns time and %s, got %s",
           paste(model$state, collapse = ", "), describe(path))
  missing <- setdiff(c("time", model$state), names(path))
  if (length(missing))
    refuse("path", "has no column %s", paste0("'", missing, "'", collapse = ", "))
  if ("replicate" %in% names(path) && length(unique(path$replicate)) > 1L)
    refuse("path", "holds %d replicates; pass one", length(unique(path$replicate)))
  if (nrow(path) < 2L) refuse("path", "needs at least two rows, one transition")
  x <- t(as.matrix(path[model$state]))
  if (!is.numeric(x) || !all(is.finite(x)) || !is.numeric(path$time) ||
      !all(is.finite(path$time)))
    refuse("path", "times and states must be finite numbers")
  if (any(diff(path$time) <= 0)) refuse("path", "times must increase strictly")
  storage.mode(x) <- "double"
  list(times = as.double(path$time), x = unname(x))
}

#' Maximum likelihood from a fully observed path.
#'
#' Maximises [path_logdensity()] over the parameters named in `estimate`
#' (for the moth model the driver parameters `weight_mean`, `weight_sd`,
#' `growth_mean`, `growth_sd`, `attack_median`, `attack_sdlog`), with
#' `stats::optim` on the estimation scale.  Progress as for
#' [trajmatch()].
#'
#' @inheritParams path_logdensity
#' @inheritParams trajmatch
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.
#' @return An object of class `oskel_fit`, as for [trajmatch()] (no
#'   `data`; `nobs` is the number of transitions).
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' path <- simulate(m, times = 1:200)
#' fit <- fit_path(m, path = path, estimate = c("growth_mean", "growth_sd"))
#' coef(fit)[c("growth_mean", "growth_sd")]
#' @export
fit_path <- function(model, params = model$params, path, estimate,
                     method = if (length(estimate) == 1L) "BFGS"
                              else "Nelder-Mead",
                     control = list(), ...) {
  refuse_unknown(list(...), formal_names(fit_path))
  model <- check_model(model)
  params <- check_params(model, params)
  pth <- check_path(model, path)
  if (missing(estimate)) refuse("estimate", "missing; name the parameters to estimate")
  estimate <- check_estimated(model, estimate, "estimate")
  check_domain(model, params, "params", estimate)
  codes <- run_codes(model, params, estimate)
  z0 <- apply_scales(model, params, "to_estimation", codes)
  address <- resolve_callbacks(model, "density")$density
  objective <- function(z) {
    p <- apply_scales(model, replace(z0, estimate, z), "to_natural", codes)
    ll <- path_ll(model, p, pth, address)
    if (is.finite(ll)) -ll else Inf
  }
  fit <- fit_result(model, params, estimate, z0, objective, method, control,
                    codes)
  fit$params <- params
  fit$nobs <- ncol(pth$x) - 1L
  fit
}

fit_result <- function(model, params, estimate, z0, objective, method,
                       control, codes) {
  if (!is.finite(objective(z0[estimate])))
    refuse("params", "the log-likelihood at the starting parameters is not finite")
  ## optim's default of 500 Nelder-Mead evaluations is too few beyond
  ## two or three parameters.
  if (identical(method, "Nelder-Mead") && is.null(control$maxit))
    control$maxit <- 500L * length(estimate)
  ## Progress: a step per evaluation up to the number optim is likely to
  ## make, the rest when it stops (so the steps declared are the steps
  ## signalled).
  budget <- evaluation_budget(method, control, length(estimate))
  progress <- progressr::progressor(steps = budget)
  said <- 0L
  opt <- stats::optim(z0[estimate], function(z) {
    if (said < budget - 1L) {
      said <<- said + 1L
      progress()
    }
    objective(z)
  }, method = method, control = control)
  progress(amount = budget - said)
  est <- apply_scales(model, replace(z0, estimate, opt$par), "to_natural",
                      codes)
  structure(list(estimate = est, estimated = estimate, loglik = -opt$value,
                 convergence = opt$convergence,
                 message = opt$message, counts = opt$counts, method = method,
                 start = params, model = model, z = z0,
                 objective = objective, codes = codes),
            class = "oskel_fit")
}

#' @export
print.oskel_fit <- function(x, ...) {
  cat(sprintf("<maximum likelihood, model %s: %d parameter%s by %s>\n",
              x$model$name, length(x$estimated),
              if (length(x$estimated) == 1L) "" else "s", x$method))
  cat(sprintf("  log-likelihood %.4f; optim %s after %d evaluations\n",
              x$loglik, if (x$convergence == 0) "converged"
                        else sprintf("did not converge (code %d)", x$convergence),
              x$counts[[1L]]))
  print(rbind(start = x$start[x$estimated], estimate = x$estimate[x$estimated]))
  invisible(x)
}

## About how many objective evaluations optim makes: Nelder-Mead counts
## them in maxit; the other methods count iterations, each a numerical
## gradient (two evaluations per parameter) and a line search.
evaluation_budget <- function(method, control, d) {
  nm <- identical(method, "Nelder-Mead")
  maxit <- if (is.null(control$maxit)) (if (nm) 500L else 100L)
           else as.integer(control$maxit)
  max(1L, if (nm) maxit else maxit * (2L * d + 1L))
}

#' Plot a maximum likelihood fit
#'
#' The trajectory at the estimate of a [trajmatch()] fit over its data:
#' for each observable its expected value along the trajectory (for
#' pertussis the mean report; for the moth model the median observation)
#' with the data as points, then the model's main state variables, as
#' [plot.oskel_trajectory()] draws them.  A [fit_path()] fit holds no data:
#' give the path as `data` to see the trajectory at its estimate against
#' the path's states.
#'
#' @param x a result of [trajmatch()] or [fit_path()].
#' @param states the state variables to draw; by default the model's main
#'   ones.
#' @param data the observations (or states) to draw; by default the fit's
#'   data.
#' @param ... passed to the first `plot()` call of each panel.
#' @return `x`, invisibly.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:20)
#' fit <- trajmatch(m, data = d, estimate = c("abundance_obs_sdlog",
#'                                          "quality_obs_sdlog"))
#' plot(fit)
#' @export
plot.oskel_fit <- function(x, states = NULL, data = x$data, ...) {
  if (is.null(data))
    refuse("data", "the fit holds no data (a fit of a path); give the data or path to draw the trajectory over")
  overlay_data(x$model, data, NULL)   # refused here, before the run
  tr <- trajectory(x, times = sort(unique(data$time)),
                   t0 = if (is.null(x$t0)) 0 else x$t0,
                   dt = if (is.null(x$dt)) x$model$step_size else x$dt, x0 = x$x0)
  draw_trajectory(tr, x$model, x$estimate, states, data, "trajectory at the estimate", ...)
  invisible(x)
}

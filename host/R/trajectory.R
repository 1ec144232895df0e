## The deterministic counterpart of simulate: the skeleton iterated as a
## map (moth model) or integrated as a vector field (pertussis).

#' Deterministic trajectory of a model
#'
#' The moth model's skeleton is a map: it is applied once per unit step
#' from `t0`.  The pertussis skeleton is a vector field, integrated with
#' `deSolve::ode` (method "lsoda" unless `...` says otherwise, at most
#' `dt` per integrator step so that no calendar period of the forcing is
#' stepped over), the derivatives coming from `pertussis_sveirr_skel`
#' through the host.
#'
#' As in `simulate`, the accumulators count from the start of each
#' observation interval: `cases` at an observation time is the number of
#' new infectious cases since the previous one (since `t0` for the
#' first).
#'
#' A trajectory is returned only when the integrator reached every
#' requested time; otherwise the error says where it stopped.  By default
#' it may take ten times the steps of length `dt` the longest observation
#' interval needs (`maxsteps`).
#'
#' @param model a model value (see [model_contract]), such as
#'   `budmoth_model()` or `pertussis_model()`; or a fit, whose model and
#'   estimate are taken (see [fits]).
#' @inheritParams simulate.oskel_model
#' @param dt largest integrator step for the vector field (one day by
#'   default); exactly 1 for the moth model.
#' @param ... passed to `deSolve::ode()` (for instance `rtol`, `atol`,
#'   `method`, `maxsteps`); a name it does not know is refused, and the
#'   moth model's map takes nothing here.
#' @return A data frame of class `oskel_trajectory` with columns `time` and
#'   one per state variable, with attributes `"model"` and `"params"`; it
#'   has a [plot()][plot.oskel_trajectory] method.
#' @examples
#' pert <- pertussis_model()
#' weeks <- seq(7, 2 * 365, by = 7) / 365
#' det <- trajectory(pert, times = weeks)
#' head(det[c("time", "susceptible", "infectious", "cases")])
#' trajectory(budmoth_model(), times = 1:5)
#' @export
trajectory <- function(model, params = model$params, times, t0 = 0,
                       dt = model$step_size, x0 = NULL, ...) {
  taken <- taken_from(model, if (!missing(params)) params, !missing(params))
  model <- check_model(taken$model); params <- taken$params
  check_ode_arguments(model, list(...))
  if (missing(times)) refuse("times", "missing; give the observation times")
  run <- prepare_run(model, params, t0, dt, x0, "skeleton", times = times)
  check_trajectory(run, "times")
  out <- data.frame(time = run$times)
  out[model$state] <- as.data.frame(trajectory_states(run, ...))
  result_frame(out, "oskel_trajectory", run)
}

## Arguments for the integrator: refused by name where the model's
## skeleton is a map, or where deSolve does not know them; the tolerances,
## step limits and step count, which deSolve would refuse in a message of
## its own, checked here.
check_ode_arguments <- function(model, dots,
                                known = c("model", "params", "times", "t0",
                                          "dt", "x0")) {
  if (identical(model$skeleton_type, "vectorfield"))
    known <- c(known, ode_arguments())
  refuse_unknown(dots, known)
  for (a in intersect(names(dots), c("rtol", "atol"))) {
    v <- dots[[a]]
    if (!is.numeric(v) || is.factor(v) || !length(v) ||
        !all(is.finite(v) & v >= 0))
      refuse(a, "expected tolerances of at least 0 (one, or one per state variable), got %s",
             shown(v))
  }
  for (a in intersect(names(dots), c("hmax", "hmin", "hini")))
    check_number(dots[[a]], a, 0, what = "a step length of at least 0")
  if ("maxsteps" %in% names(dots))
    check_count(dots$maxsteps, "maxsteps", "integrator steps")
  invisible()
}

## A trajectory's limits: the skeleton is called from R, at least once per
## step of dt, and the states are a row per time.
check_trajectory <- function(run, times_arg) {
  check_r_calls(sum(as.double(run$sched$n)),
                blamed_for_steps(run$model, run$dt, times_arg),
                "skeleton calls (at least one per step of dt)")
  check_size(as.double(length(run$times)) * length(run$model$state), times_arg,
             "the states at the observation times")
}

## The states of a prepared run along the skeleton, a row per time.
trajectory_states <- function(run, ...) {
  address <- resolve_callbacks(run$model, "skeleton")$skeleton
  x <- run$x0
  x[run$accumulators + 1L] <- 0
  switch(run$model$skeleton_type,
         map = iterate_map(address, x, run),
         vectorfield = integrate_field(address, x, run, ...))
}

## The map applied sched$n[i] times in interval i; the accumulators (none
## in the library's map models) zeroed at the start of every interval.
iterate_map <- function(address, x, run) {
  s <- run$sched
  ss <- seq_along(x) - 1L
  ps <- seq_along(run$params) - 1L
  out <- matrix(NA_real_, length(run$times), length(x))
  for (i in seq_along(run$times)) {
    x[run$accumulators + 1L] <- 0
    for (k in seq_len(s$n[i]))
      x <- .Call(C_host_skeleton, address, x, x, run$params, ss, ps,
                 s$start[i] + (k - 1) * s$h[i])
    out[i, ] <- x
  }
  out
}

## The vector field integrated from t0 through the observation times.  The
## accumulators are integrated from 0 at t0 and reported as their increase
## over each observation interval.
integrate_field <- function(address, x, run, ...) {
  fill <- rep(NA_real_, length(x))
  ss <- seq_along(x) - 1L
  ps <- seq_along(run$params) - 1L
  dt <- run$dt
  field <- function(t, y, parms)
    list(.Call(C_host_skeleton, address, fill, y, run$params, ss, ps, t))
  at <- unique(c(run$t0, run$times))
  steps <- 10 * ceiling(max(diff(c(at, at[length(at)]))) / dt)
  args <- utils::modifyList(list(rtol = 1e-8, atol = 1e-6, hmax = dt,
                                 maxsteps = max(5000, steps)),
                            list(...))
  said <- character(0)
  sol <- withCallingHandlers(
    do.call(deSolve::ode, c(list(y = x, times = at, func = field,
                                 parms = NULL), args)),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  ## lsoda and its kind return the rows they reached and a negative
  ## return flag when they give up; the last row is then not the time it
  ## is labelled with.
  flag <- attr(sol, "istate")[1L]
  reached <- nrow(sol) == length(at) && identical(unname(sol[, 1L]), at) &&
    !anyNA(sol[, -1L]) && (is.null(flag) || is.na(flag) || flag >= 0)
  if (!reached) {
    stopped <- attr(sol, "rstate")[3L]
    if (is.null(stopped) || !is.finite(stopped)) stopped <- max(sol[, 1L])
    ## Not a refused argument: the integrator gave up on the arguments it
    ## had.
    stop(sprintf("trajectory: the integrator stopped at time %s, before the requested %s (%s); give a larger maxsteps (now %s), or looser rtol and atol",
                 format(stopped, digits = 6),
                 format(at[length(at)], digits = 15),
                 if (length(said)) said[1L] else "no message",
                 format(args$maxsteps)), call. = FALSE)
  }
  for (m in said) warning(m, call. = FALSE)
  states <- unname(sol[, -1L, drop = FALSE])
  acc <- run$accumulators + 1L
  if (length(acc) && nrow(states) > 1L)
    states[-1L, acc] <- diff(states[, acc, drop = FALSE])
  ## The row of t0 is dropped unless t0 is itself an observation time.
  if (length(at) > length(run$times)) states <- states[-1L, , drop = FALSE]
  states
}

## The names deSolve::ode passes on to its integrators.
ode_arguments <- function()
  setdiff(unique(c(names(formals(deSolve::ode)), names(formals(deSolve::lsoda)),
                   names(formals(deSolve::lsode)), names(formals(deSolve::rk)))),
          c("y", "times", "func", "parms", "..."))

## Simulation of a model: states and observations at the observation times,
## nsim replicates spread over the workers of the current future plan.

##' Simulate a model.
##'
##' For objects that are not models of this package, `simulate` is
##' `stats::simulate`.
##' @export
simulate <- function(model, ...) UseMethod("simulate")

##' @export
simulate.default <- function(model, ...) {
  ## Objects with a method of stats (fitted models) get it; anything else
  ## is refused here, since stats::simulate would dispatch back to this
  ## default.
  for (cls in if (is.object(model)) class(model)) {
    method <- utils::getS3method("simulate", cls, optional = TRUE,
                                 envir = asNamespace("stats"))
    if (!is.null(method)) return(method(model, ...))
  }
  as_model(model)
}

##' @export
simulate.character <- function(model, ...)
  simulate(as_model(model), ...)

##' Simulate states and observations of a model.
##'
##' From the initial state `x0` at time `t0`, each replicate runs through
##' the observation times: at the start of every observation interval the
##' model's accumulators (the pertussis `cases`, `noise` and `steps`) are
##' zeroed, the one-step simulator is called in equal whole steps of at
##' most `dt` (exactly 1 for the moth model), and at the observation time
##' the measurement simulator draws the observations.
##'
##' The replicates are spread with `future.apply::future_lapply` over the
##' workers of the current `future::plan()`, each with its own random
##' stream derived from R's current one (`future.seed = TRUE`): after
##' `set.seed(s)` the result is the same whatever the plan.  A call leaves
##' `RNGkind()` as it found it: `.Random.seed` moves on as future.apply
##' moves it, and a session that had none (never seeded) is left without
##' one, instead of switched to L'Ecuyer-CMRG for good.  After an error or
##' an interrupt `.Random.seed` is as it was before the call.  The
##' callbacks' warnings are given as one warning with their count.
##'
##' @param model a model (`budmoth_model()`, `pertussis_model()`) or its name.
##' @param params named natural-scale parameter vector, every parameter of
##'   the model, in any order; by default the model's defaults.
##' @param times observation times: finite, strictly increasing, none
##'   before `t0`.
##' @param t0 time of the initial state.
##' @param nsim number of replicates.
##' @param dt largest step length; for pertussis one day (1/365 year) by
##'   default.
##' @param x0 named initial state, every state variable; by default
##'   `model$init(params)`.
##' @param ... nothing: an argument not listed here is refused rather
##'   than ignored.
##' @return A data frame with columns `time`, `replicate`, one column per
##'   state variable and one per observable, a row per time and replicate.
##' @export
simulate.oskel_model <- function(model, params = model$params, times,
                                 t0 = 0, nsim = 1, dt = model$step_size,
                                 x0 = NULL, ...) {
  refuse_unknown(list(...), c("model", "params", "times", "t0", "nsim",
                              "dt", "x0"))
  nsim <- check_count(nsim, "nsim", "replicates")
  run <- prepare_run(model, params, times, t0, dt, x0, "rmeasure",
                     copies = nsim)
  n <- length(run$times)
  check_size(as.double(n) * nsim * (length(run$x0) + run$ny), "nsim",
             "the simulated states and observations")
  reps <- keep_stream(replicate_lapply(nsim, simulate_counted, run = run))
  reps <- report_warnings("simulate", reps)
  states <- do.call(cbind, lapply(reps, `[[`, "states"))
  obs <- do.call(cbind, lapply(reps, `[[`, "obs"))
  out <- data.frame(time = rep(run$times, nsim),
                    replicate = rep(seq_len(nsim), each = n))
  out[run$model$state] <- as.data.frame(t(states))
  out[run$model$obs] <- as.data.frame(t(obs))
  attr(out, "model") <- run$model$name
  out
}

## Everything a replicate needs, checked once: the model, its parameters
## and initial state in layout order, the slots, the accumulators and the
## schedule of steps; `measure` names the model's measurement callback the
## run uses ("rmeasure" or "dmeasure"), NULL for a run that measures
## nothing; `copies` is how many particles and replicates will run it.
## Only callback names travel to the workers.
prepare_run <- function(model, params, times, t0, dt, x0, measure = NULL,
                        times_arg = "times", copies = 1) {
  model <- as_model(model)
  if (missing(times))
    refuse("times", "missing; give the observation times")
  params <- model_params(model, params)
  times <- check_times(times, t0, times_arg)
  dt <- check_dt(model, dt)
  x0 <- model_state(model, x0, params)
  sched <- step_schedule(model, times, t0, dt, times_arg)
  check_work(model, sched, dt, copies, times_arg)
  ny <- length(model$obs)
  list(model = model, params = params, times = times, t0 = as.double(t0),
       x0 = x0, sched = sched,
       measure = if (!is.null(measure)) model[[measure]],
       state_slots = seq_along(model$state) - 1L,
       param_slots = seq_along(model$param_names) - 1L,
       obs_slots = seq_len(ny) - 1L, ny = ny,
       accumulators = match(model$accumulators, model$state) - 1L)
}

check_count <- function(n, arg, what) {
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n != trunc(n))
    refuse(arg, "expected a whole number of %s, got %s", what,
           if (is.numeric(n) && length(n) == 1L) format(n) else describe(n))
  if (n < 1) refuse(arg, "is %s; at least 1 is needed", format(n))
  if (n > .Machine$integer.max) refuse(arg, "%s is too large", format(n))
  as.integer(n)
}

## A replicate with its warnings counted, not shown (collect_warnings).
simulate_counted <- function(i, run) collect_warnings(simulate_replicate(i, run))

## One replicate, from the stream as it stands.
simulate_replicate <- function(i, run) {
  step <- callback(run$model$step)
  measure <- callback(run$measure)
  s <- run$sched
  .Call(C_host_simulate, step$address, measure$address, run$x0, run$params,
        run$state_slots, run$param_slots, run$obs_slots, run$accumulators,
        s$start, s$n, s$h, run$ny)
}

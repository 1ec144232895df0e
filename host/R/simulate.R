## Simulation of a model: states and observations at the observation times,
## nsim replicates spread over the workers of the current future plan.

#' Simulate states and observations of a model
#'
#' The method of [stats::simulate()] for the library's models.  From the
#' initial state `x0` at time `t0`, each replicate runs through the
#' observation times: at the start of every observation interval the
#' model's accumulators (the pertussis `cases`, `noise` and `steps`) are
#' zeroed, the one-step simulator is called in equal whole steps of at
#' most `dt` (exactly 1 for the moth model), and at the observation time
#' the measurement simulator draws the observations.
#'
#' The replicates are spread over the workers of the current
#' `future::plan()`, each with its own random
#' stream derived from R's current one (`future.seed = TRUE`): after
#' `set.seed(s)`, or with `seed = s`, the result is the same whatever the
#' plan.  Progress is reported through `progressr`, one step per
#' replicate, and shown only when the user asks for it (with
#' `progressr::handlers(global = TRUE)` or inside
#' `progressr::with_progress()`; outside an interactive session progressr
#' also wants `options(progressr.enable = TRUE)`).
#'
#' A call leaves `RNGkind()` as it found it: `.Random.seed` moves on as
#' future.apply moves it, and a session that had none (never seeded) is
#' left without one, instead of switched to L'Ecuyer-CMRG for good (its
#' result's `"seed"` attribute is then `NULL`).  After an error or an
#' interrupt `.Random.seed` is as it was before the call.  The callbacks'
#' warnings are given as one warning with their count.
#'
#' @param object a model value (see [model_contract]), such as
#'   `budmoth_model()` or `pertussis_model()`.
#' @param nsim number of independent replicates.
#' @param seed `NULL` to use R's random stream as it stands, or one number
#'   given to [set.seed()] first; the stream is then put back as it was
#'   after the run, as [stats::simulate()] documents.
#' @param params named natural-scale parameters overriding the model's
#'   defaults (`object$params`) by name, in any order; names the model does
#'   not have are refused.
#' @param times observation times in the model's time unit (years for both
#'   models), finite and strictly increasing, none before `t0`; or `Date`s,
#'   converted to model time (see [model_time()]).
#' @param t0 time of the initial state: a number, or a `Date` when the
#'   observation times (`times`, or the `time` column of `data`) are dates.
#' @param dt largest step length; one day (1/365 year) by default for
#'   pertussis, exactly 1 for the moth model.
#' @param x0 named initial state, every state variable; by default the
#'   state the model's `init` makes from the parameters (`init(params)`).
#' @param checkpoint `NULL`, or a directory where each finished replicate
#'   is saved, so that the same call run again computes only what is
#'   missing (see [checkpoints]).
#' @param ... nothing else is accepted: an argument the method does not
#'   know is refused rather than ignored.
#' @return A data frame of class `oskel_simulation` with columns `time`,
#'   `replicate`, one column per state variable and one per observable, a
#'   row per time and replicate.  Its attribute `"seed"` is, as for
#'   [stats::simulate()], the value of `.Random.seed` before the run, or
#'   `seed` with the generator's kind; attributes `"model"` and `"params"`
#'   hold what made it.  It has a [plot()][plot.oskel_simulation] method.
#' @seealso [trajectory()] for the deterministic counterpart, [pfilter()]
#'   to score data.
#' @examples
#' moth <- budmoth_model()
#' sim <- simulate(moth, nsim = 3, seed = 1, times = 1:30)
#' head(sim)
#' # the same seed, the same numbers
#' identical(sim, simulate(moth, nsim = 3, seed = 1, times = 1:30))
#' # one parameter overridden, the others at their defaults
#' sim2 <- simulate(moth, seed = 2, params = c(handling = 0.25), times = 1:30)
#' @importFrom stats simulate
#' @export
simulate.oskel_model <- function(object, nsim = 1, seed = NULL,
                                 params = object$params, times, t0 = 0,
                                 dt = object$step_size, x0 = NULL, ...,
                                 checkpoint = NULL) {
  object <- check_model(object, "object")
  refuse_unknown(list(...), c("object", "nsim", "seed", "params", "times",
                              "t0", "dt", "x0", "checkpoint"))
  nsim <- check_count(nsim, "nsim", "replicates")
  if (missing(times)) refuse("times", "missing; give the observation times")
  run <- prepare_run(object, params, t0, dt, x0, c("step", "rmeasure"),
                     times = times, copies = nsim)
  n <- length(run$times)
  check_size(as.double(n) * nsim * (length(run$x0) + length(object$obs)),
             "nsim", "the simulated states and observations")
  rng <- seed_stream(seed)
  restore <- attr(rng, "restore")
  if (!is.null(restore)) on.exit(restore())
  reps <- run_replicates("simulate", nsim, simulate_replicate, run,
                         checkpoint = checkpoint)
  states <- do.call(cbind, lapply(reps, `[[`, "states"))
  obs <- do.call(cbind, lapply(reps, `[[`, "obs"))
  out <- data.frame(time = rep(run$times, nsim),
                    replicate = rep(seq_len(nsim), each = n))
  out[object$state] <- as.data.frame(t(states))
  out[object$obs] <- as.data.frame(t(obs))
  if (!is.null(rng)) attr(rng, "restore") <- NULL
  result_frame(out, "oskel_simulation", run, seed = rng)
}

## The seed handling of stats::simulate: NULL leaves the stream as it is
## and reports where it stood; a number seeds it, and the stream is put
## back by the returned "restore" function when the caller is done.
seed_stream <- function(seed) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  before <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  if (is.null(seed)) return(before)
  check_number(seed, "seed", what = "for set.seed() (or NULL)")
  set.seed(seed)
  structure(seed, kind = as.list(RNGkind()), restore = function() {
    if (had) assign(".Random.seed", before, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
  })
}

## A runner's data frame with its class and what made it.
result_frame <- function(out, class, run, ...) {
  attr(out, "model") <- run$model
  attr(out, "params") <- run$params
  if (!is.null(run$origin)) attr(out, "origin") <- run$origin
  extra <- list(...)
  for (a in names(extra)) attr(out, a) <- extra[[a]]
  class(out) <- c(class, "data.frame")
  out
}

## Rows or columns of a result keep what made it, so that a subset still
## plots and says its origin.
#' @export
`[.oskel_simulation` <- function(x, ...) keep_made_with(NextMethod(), x)

#' @export
`[.oskel_trajectory` <- function(x, ...) keep_made_with(NextMethod(), x)

keep_made_with <- function(out, x) {
  if (!is.data.frame(out)) return(out)
  for (a in c("model", "params", "origin", "seed")) attr(out, a) <- attr(x, a)
  out
}

## One replicate, from the stream as it stands.
simulate_replicate <- function(i, run, progress = function(...) NULL) {
  out <- .Call(C_host_simulate,
               compiled_run(run, n_obs = length(run$model$obs)))
  progress()
  out
}

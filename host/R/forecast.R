## What happens next: simulations forward from a filter's final weighted
## particles, or from a fit by filtering its data first; the quantiles of
## the simulated states and observations at each future time.

#' Forecast states and observations beyond the data
#'
#' Simulates `nsim` replicates forward from the filtering distribution at
#' the last observation.  Each replicate starts from one particle drawn by
#' weight from the filter's final particles (kept by [pfilter()] with
#' `final = TRUE`, before the last resampling) and is simulated through
#' the future times as [simulate()][simulate.oskel_model] does:
#' accumulators zeroed at the start of every interval, steps of at most
#' `dt`, the observations drawn at each time.
#'
#' With several filters their particles are pooled, each filter's weights
#' (summing to 1) multiplied by its likelihood estimate: the mixture that
#' matches the combined log-likelihood estimate, in which a filter that
#' failed weighs nothing.  A replicate draws one uniform `u` and starts
#' from the first pooled particle whose running sum of weights
#' (`cumsum()`) reaches `u` times their total.
#'
#' From a fit, [pfilter()] is run first, at the fit's estimate (see
#' [fits]; `params` overrides it by name), on `data` with `Np` particles,
#' and `t0`, `dt`, `x0` as given (a fit's own data and settings are not
#' taken).  The filter and the replicates both draw from R's stream, so
#' `set.seed()` makes the whole forecast reproducible.
#'
#' The replicates are spread over the current `future::plan()` with a
#' stream each (`future.seed = TRUE`): after `set.seed(s)` the numbers do
#' not depend on the plan.
#'
#' @param object the result of [pfilter()] with `final = TRUE`, or a fit
#'   (of [if2()] with one search, [trajmatch()], [fit_path()] or [pmmh()]).
#' @param h number of future observation times, spaced as the last two
#'   observations (as the first observation and `t0` for one).
#' @param times the future observation times instead of `h`: increasing,
#'   all after the last observation; `Date`s when the data's times were.
#' @param nsim number of simulated replicates.
#' @param probs probabilities of the quantiles reported at each future
#'   time.
#' @param sims `TRUE` to keep the simulated replicates themselves.
#' @param params,data,Np,t0,dt,x0 for a fit only: what [pfilter()] takes,
#'   the parameters by default the fit's estimate; `data` and `Np` are
#'   needed.
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.
#' @return An object of class `oskel_forecast`: `quantiles` (a data frame:
#'   `time`, `prob` and a column per state variable and observable: the
#'   quantiles of the `nsim` replicates, [stats::quantile()]'s default
#'   type), `sims` (with `sims = TRUE`: a data frame like a simulation's,
#'   `time`, `replicate`, the states and the observations; else `NULL`),
#'   `start` (the pooled particle each replicate started from), `times`
#'   (the future times), `from` (the last observation time), `probs`,
#'   `nsim`, and what it was made from: `filter` (the filter's result),
#'   `model`, `params` and `origin`.  It has a
#'   [plot()][plot.oskel_forecast] method.
#' @seealso [pfilter()] for the filtering distribution up to the last
#'   observation; [predictive_check()] for simulations over the data.
#' @examples
#' moth <- budmoth_model()
#' set.seed(1)
#' data <- simulate(moth, times = 1:30)
#' pf <- pfilter(moth, data = data, Np = 500, final = TRUE,
#'               probs = c(0.05, 0.5, 0.95))
#' fc <- forecast(pf, h = 8, nsim = 200)
#' head(fc$quantiles)
#' plot(fc)
#' @export
forecast <- function(object, h = NULL, times = NULL, nsim = 1000,
                     probs = c(0.05, 0.25, 0.5, 0.75, 0.95), sims = FALSE,
                     params = NULL, data = NULL, Np = NULL, t0 = NULL,
                     dt = NULL, x0 = NULL, ...) {
  refuse_unknown(list(...), formal_names(forecast))
  nsim <- check_count(nsim, "nsim", "replicates")
  probs <- check_probs(probs, "probs")
  sims <- check_flag(sims, "sims")
  if (is.null(h) == is.null(times))
    refuse(if (is.null(h)) "h" else "times",
           "give either h (a number of future times) or times, not %s",
           if (is.null(h)) "neither" else "both")
  if (!is.null(h)) h <- check_count(h, "h", "future observation times")
  pf <- forecast_filter(object, params, data, Np, t0, dt, x0)
  model <- pf$model
  fin <- pf$final
  if (is.null(fin))
    refuse("object", "the filter kept no final particles; run pfilter() with final = TRUE")
  if (!any(is.finite(pf$loglik)))
    refuse("object", "every filter failed, so there are no final particles to start from")
  weight <- fin$weight * exp(pf$loglik[fin$replicate] - max(pf$loglik))
  last <- pf$times[length(pf$times)]
  future <- future_times(pf, h, times, last)
  n <- length(future)
  check_size(as.double(nsim) * n * (length(model$state) + length(model$obs)),
             "nsim", "the forecast's replicates")
  start <- fin$states[which(weight > 0)[1L], ]
  ## Times made here from the data's, or from dates, are what they are:
  ## no warning that whole numbers might be weeks.
  made <- !is.null(h) || inherits(times, "Date")
  run <- withCallingHandlers(
    prepare_run(model, pf$params, last, pf$run$dt, start,
                c("step", "rmeasure"), times = future, copies = nsim),
    warning = function(w)
      if (made && grepl("whole-numbered times", conditionMessage(w)))
        invokeRestart("muffleWarning"))
  run$particles <- fin$states
  run$running <- cumsum(weight)
  reps <- run_replicates("forecast", nsim, forecast_replicate, run)
  states <- do.call(cbind, lapply(reps, `[[`, "states"))
  obs <- do.call(cbind, lapply(reps, `[[`, "obs"))
  out <- data.frame(time = rep(future, nsim),
                    replicate = rep(seq_len(nsim), each = n))
  out[model$state] <- as.data.frame(t(states))
  out[model$obs] <- as.data.frame(t(obs))
  structure(list(quantiles = sim_quantiles(out, c(model$state, model$obs), probs),
                 sims = if (sims) out,
                 start = vapply(reps, `[[`, 0L, "start"),
                 times = future, from = last, probs = probs, nsim = nsim,
                 filter = pf, model = model, params = pf$params,
                 origin = pf$origin),
            class = "oskel_forecast")
}

## The filter a forecast starts from: the object itself, or a filter run
## at a fit's estimate (see ?fits) on the data given.
forecast_filter <- function(object, params, data, Np, t0, dt, x0) {
  given <- list(params = params, data = data, Np = Np, t0 = t0, dt = dt,
                x0 = x0)
  given <- given[!vapply(given, is.null, TRUE)]
  if (inherits(object, "oskel_pfilter")) {
    if (length(given))
      refuse(names(given)[1L], "is for a fit; a filter's final particles were made with its own settings (run pfilter() again to change them)")
    return(object)
  }
  if (!inherits(object, fit_classes))
    refuse("object", "expected the result of pfilter() with final = TRUE, or a fit (of if2(), trajmatch(), fit_path() or pmmh()), got %s",
           if (is.object(object)) class(object)[1L] else describe(object))
  fit_estimate(object, "object")             # a fit that stands for one
  if (is.null(data))
    refuse("data", "missing; give the data to filter up to the forecast (a fit's own are not taken)")
  if (is.null(Np))
    refuse("Np", "missing; give the number of particles of the filter run at the fit")
  do.call(pfilter, c(list(object), given, list(final = TRUE)))
}

## Observations (a row per observable) as a data frame with its times.
obs_frame <- function(model, times, y) {
  out <- data.frame(time = times)
  out[model$obs] <- as.data.frame(t(matrix(y, length(model$obs))))
  out
}

## The forecast's times: `times` as given (dates in the data's origin),
## or h times on from the last at its spacing.
future_times <- function(pf, h, times, last) {
  if (!is.null(h)) {
    n <- length(pf$times)
    step <- if (n > 1L) pf$times[n] - pf$times[n - 1L] else pf$times[1L] - pf$run$t0
    if (!(step > 0))
      refuse("h", "the data have no spacing to go on (one observation at t0); give times")
    return(last + seq_len(h) * step)
  }
  if (inherits(times, "Date")) {
    if (is.null(pf$origin))
      refuse("times", "are dates, but the data's times were not")
    times <- as.double(model_time(pf$model, times,
                                  as.POSIXlt(pf$origin)$year + 1900L))
  }
  times <- check_times(times, last, "times")
  if (times[1L] <= last)
    refuse("times", "entry 1 (%s) is not after the last observation (%s)",
           format(times[1L], digits = 15), format(last, digits = 15))
  times
}

## One replicate: a start drawn by weight, then the simulation from it.
forecast_replicate <- function(i, run, progress = function(...) NULL) {
  running <- run$running
  j <- findInterval(stats::runif(1L) * running[length(running)], running,
                    left.open = TRUE) + 1L
  run$x0 <- run$particles[j, ]
  out <- .Call(C_host_simulate,
               compiled_run(run, n_obs = length(run$model$obs)))
  progress()
  c(out, list(start = j))
}

## Quantiles over replicates at each time, a row per time and
## probability, a column per variable; sims has a row per time and
## replicate, times varying fastest.
sim_quantiles <- function(sims, vars, probs) {
  times <- unique(sims$time)
  out <- data.frame(time = rep(times, each = length(probs)),
                    prob = rep(probs, length(times)))
  for (v in vars)
    out[[v]] <- as.vector(apply(matrix(sims[[v]], length(times)), 1L,
                                stats::quantile, probs = probs, names = FALSE,
                                na.rm = TRUE))
  out
}

#' @export
print.oskel_forecast <- function(x, ...) {
  cat(sprintf("<forecast, model %s: %d replicates over %d future times, %s to %s, from the filter's particles at %s>\n",
              x$model$name, x$nsim, length(x$times), format(x$times[1L]),
              format(x$times[length(x$times)]), format(x$from)))
  med <- x$quantiles[x$quantiles$prob == x$probs[ceiling(length(x$probs) / 2)], ]
  cat(sprintf("  quantile %g of %s:\n", med$prob[1L],
              paste(x$model$obs, collapse = ", ")))
  print(med[c("time", x$model$obs)], row.names = FALSE)
  invisible(x)
}

## The likelihood of data under a model and a parameter set, estimated by a
## bootstrap particle filter whose loop runs in the host's glue.

#' Particle-filter log-likelihood
#'
#' A bootstrap particle filter with `Np` particles, all starting at `x0`
#' at time `t0`.  For each observation interval every particle's
#' accumulators are zeroed and the particle is stepped as in `simulate`;
#' it is weighted by the measurement density of the observation (on the
#' log scale; a weight that is not finite counts as zero); the log of the
#' mean weight is added to the log-likelihood; then the particles are
#' resampled systematically.  The filter's likelihood estimate (the
#' exponential of its log-likelihood) is unbiased.
#'
#' With `nsim` > 1 independent filters are run, spread over the workers
#' of the current `future::plan()`, each on its own stream (those of
#' `future.seed = TRUE`), so that after `set.seed(s)`
#' the numbers do not depend on the plan.  Their combined estimate is the
#' log of the mean likelihood.  Two Monte Carlo standard errors are given:
#' `se`, by the delta method, and `se_jackknife`, the jackknife over the
#' filters.  Trust the jackknife, and the spread of the filters `sd`: the
#' delta method's figure cannot exceed about 1 however far apart the
#' filters are, so in a poor fit it understates the error many times
#' over.  When `se_jackknife` is large, use more particles.
#'
#' If at some observation every particle has weight zero, that filter
#' stops there: its log-likelihood is `-Inf`, `failures` names the
#' replicate, the observation and its time, and a warning says so.
#'
#' A filter that goes on is not always a fit.  When at an observation
#' every particle scores only the density's floor (the case-report
#' densities never go below 1e-20), no particle explains it: `floored`
#' records it and a warning says so.  So is a collapse of the effective
#' sample size below 1% of `Np` or 5 particles, whichever is more (but at
#' most half of `Np`): `collapsed`.  `print` shows both.
#'
#' Observations are checked before anything runs: a report must be a
#' whole number of at least 0, or `NA` (missing: it scores 1); the moth
#' model's needle length and abundance must be finite and above 0 and its
#' parasitism strictly between 0 and 1, and none may be missing (the moth
#' density has no value for a missing observable: drop the row).
#'
#' Callbacks' warnings (the Euler-multinomial sampler's) are counted and
#' given as one warning per call, with the count and the first message.
#'
#' Progress is reported through `progressr`, and shown only when the
#' user asks for it: one step per filter when there are 20 or more, else
#' a step per chunk of observations (20 chunks for one filter), so that a
#' single long filter shows how far it has got.  Progress changes no
#' number and draws nothing.
#'
#' @section The filtering distribution:
#' With `probs` given, each filter also records, at every observation
#' and for every state variable, its filtering distribution (the
#' particles weighted by the observation, before resampling): the
#' weighted variance and the weighted quantiles at `probs`; and the
#' predictive distribution (the particles stepped to the observation,
#' before weighting, all weighing the same): its mean and variance.
#' A variance is that of the particle distribution itself: the weighted
#' mean of the squared distances from the (weighted) mean, with no
#' small-sample correction.  The weighted quantile at probability `p` is
#' the inverse of the weighted distribution function: the particles of
#' positive weight are ranked by value (ties, and `NaN`s, which rank
#' last, by particle number), the weights (relative to the largest) are
#' summed in that order, and the quantile is the value of the first
#' ranked particle whose running sum reaches `p` times the total, or of
#' the last one.  So `p = 0` gives the smallest value and `p = 1` the
#' largest, and every quantile is the value of some particle.  Recording
#' draws nothing and changes no other number; it costs a sort of the
#' particles per state variable and observation.
#'
#' @section Smoothed paths:
#' With `paths = k`, each filter draws `k` paths from its particle
#' approximation of the smoothing distribution (the states at every
#' observation time given all the data): `k` particles at the last
#' observation are picked by weight (systematically, one more uniform
#' draw after the last resampling), and each is traced back through the
#' resamplings to its ancestor at every earlier observation.  For that the
#' filter keeps every particle's state at every observation and the
#' ancestors picked by every resampling: `T x Np x (nx + 1/2)` doubles for
#' `T` observations and `nx` state variables (a filter of 1000 particles
#' over 500 weekly pertussis reports keeps about 38 MB).  A call that would
#' need more than `2^30` doubles is refused.  This simple smoother is
#' degenerate: going back in time, resampling merges the ancestral lines,
#' so that far from the last observation all `k` paths often descend from
#' one or a few particles; their spread there understates the smoothing
#' distribution's, and their mean is noisy.  Trust the paths near the end
#' of the data, more particles further back, and the filtering
#' distribution for what the data up to each time say.
#'
#' @section Final particles:
#' With `final = TRUE`, each filter keeps its particles and their weights
#' at the last observation, before resampling: what [forecast()] starts
#' from.
#'
#' @param model a model value (see [model_contract]), such as
#'   `budmoth_model()` or `pertussis_model()`; or a fit, whose model and
#'   estimate are taken (see [fits]).
#' @inheritParams simulate.oskel_model
#' @param data a data frame with a column `time` and a column for each of
#'   the model's observables (`reports` for pertussis; `quality_obs`,
#'   `abundance_obs`, `parasitism_obs` for the moth model); other columns
#'   are ignored, so the output of `simulate` (one replicate) serves.  Its
#'   `time` column may hold `Date`s (see [model_time()]).
#' @param Np number of particles.
#' @param nsim number of independent filters.
#' @param probs `NULL` (the default) or probabilities in `[0, 1]` (sorted
#'   and without repeats here): record the filtering distribution, its
#'   weighted quantiles at `probs` (none for `numeric(0)`) with the
#'   filtering variance and the predictive mean and variance.
#' @param paths number of smoothed paths each filter draws (0, the
#'   default: none).
#' @param final `TRUE` to keep each filter's particles and weights at the
#'   last observation (for [forecast()]).
#' @param checkpoint `NULL`, or a directory where each finished filter is
#'   saved, so that the same call run again computes only what is missing
#'   (see [checkpoints]).
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.
#' @return An object of class `oskel_pfilter`: `loglik` (one per filter),
#'   `estimate` (the combined log-likelihood), `se_jackknife` and `se`
#'   (its Monte Carlo standard errors by the jackknife and by the delta
#'   method), `sd` (the standard deviation of `loglik`), `cond_loglik`,
#'   `ess`, `floored` and `collapsed` (data frames with columns `time`,
#'   `replicate` and the value: the log-likelihood of each observation
#'   given the earlier ones, the effective sample size after weighting,
#'   and the two flags), `filter_mean` (a data frame: time, replicate and
#'   the filtered mean of each state variable), `failures` (replicate,
#'   observation and time of every filter that failed), `times`, `Np`,
#'   `nsim`, and what the filter was run on: `model`, `params` (complete),
#'   `data` (the observations, a row per time), `origin` (the date of
#'   time 0 when the times were dates) and `run` (the settings: times, t0,
#'   dt, x0 and schedule).  With `probs`: `probs`, `filter_var`,
#'   `pred_mean` and `pred_var` (data frames like `filter_mean`) and
#'   `filter_quantiles` (time, replicate, `prob` and a column per state
#'   variable).  With `paths`: `paths` (time, replicate, `path` and a
#'   column per state variable).  With `final`: `final`, a list of
#'   `states` (a matrix, a row per particle of every filter, a column per
#'   state variable), `weight` (each filter's weights, summing to 1; 0 for
#'   a filter that failed) and `replicate` (the filter of each row).  Each
#'   is `NULL` when not asked for.  Methods: [summary()][summary.oskel_pfilter], [logLik()],
#'   [as.data.frame()][as.data.frame.oskel_pfilter] and
#'   [plot()][plot.oskel_pfilter].
#' @examples
#' moth <- budmoth_model()
#' data <- simulate(moth, seed = 1, times = 1:20)
#' pf <- pfilter(moth, data = data, Np = 200, nsim = 2)
#' pf
#' logLik(pf)
#' head(as.data.frame(pf))
#' # the filtering distribution and ten smoothed paths
#' pf <- pfilter(moth, data = data, Np = 500, probs = c(0.05, 0.5, 0.95),
#'               paths = 10)
#' head(pf$filter_quantiles)
#' plot(pf)
#' @export
pfilter <- function(model, params = model$params, data, t0 = 0,
                    dt = model$step_size, x0 = NULL, Np, nsim = 1,
                    probs = NULL, paths = 0, final = FALSE,
                    checkpoint = NULL, ...) {
  refuse_unknown(list(...), formal_names(pfilter))
  taken <- taken_from(model, if (!missing(params)) params, !missing(params))
  model <- check_model(taken$model); params <- taken$params
  if (missing(data)) refuse("data", "missing; give a data frame of observations")
  if (missing(Np)) refuse("Np", "missing; give the number of particles")
  Np <- check_count(Np, "Np", "particles")
  nsim <- check_count(nsim, "nsim", "filters")
  if (!is.null(probs)) probs <- check_probs(probs, "probs")
  paths <- check_count(paths, "paths", "smoothed paths", least = 0)
  final <- check_flag(final, "final")
  nx <- length(model$state)
  check_size(2 * as.double(Np) * (nx + 1), "Np", "the particles of one filter")
  run <- prepare_run(model, params, t0, dt, x0, c("step", "dmeasure"),
                     data = data, copies = as.double(Np) * nsim)
  n <- length(run$times)
  check_size(as.double(nsim) * n * (nx + 3), "nsim", "the filters' results")
  if (!is.null(probs))
    check_size(as.double(nsim) * n * nx * (length(probs) + 3), "probs",
               "the filtering distributions")
  if (paths > 0) {
    check_size(as.double(n) * Np * (nx + 0.5), "paths",
               sprintf("keeping every particle's state at every observation (%d observations x %d particles)",
                       n, Np))
    check_size(as.double(nsim) * paths * n * nx, "paths",
               "the smoothed paths")
  }
  if (final) check_size(as.double(nsim) * Np * (nx + 2), "final",
                        "the final particles")
  run$Np <- Np
  ## The records join the run only when asked for, so that a plain
  ## filter's run (and the checkpoint fingerprint made of it) is as before.
  run$probs <- probs
  if (paths > 0) run$paths <- paths
  if (final) run$final <- TRUE
  chunks <- progress_chunks(n, nsim, as.double(Np) * sum(run$sched$n))
  collect_filters(run_replicates("pfilter", nsim,
                                 chunked_filter(chunks), run,
                                 steps = nsim * chunks,
                                 checkpoint = checkpoint, what = "filters"),
                  run)
}

## Progress steps per filter: one when there are many filters, else
## chunks of observations, so that even one long filter shows about
## `progress_steps` steps.  A filter of fewer particle steps than
## `progress_least_work` (a few milliseconds) is one step: it is over
## before a chunk could be seen, and each signal costs more than its
## chunk.
progress_steps <- 20L
progress_least_work <- 1e5
progress_chunks <- function(n_obs, nsim, work = Inf) {
  if (work < progress_least_work) return(1L)
  k <- max(1L, min(n_obs, ceiling(progress_steps / nsim)))
  as.integer(ceiling(n_obs / ceiling(n_obs / k)))
}

## The replicate function of a filter of `chunks` progress steps (made
## here, so that it carries nothing but the count to a worker).
chunked_filter <- function(chunks) {
  ## Forced, or the promise would carry pfilter's whole frame (the data,
  ## the run) into every future.
  force(chunks)
  function(i, run, progress) pfilter_replicate(i, run, progress, chunks)
}

## One filter, from the stream as it stands; the optional records as the
## run asks (none when it does not say).
## With `chunks` > 1 the filter signals a progress step after each chunk
## of observations, from the compiled loop, and here the steps it did not
## reach (all but one when it ran to the end).
pfilter_replicate <- function(i, run, progress = function(...) NULL,
                              chunks = 1L) {
  ## A signal from a worker may draw (the relay's own business): the
  ## filter's stream is kept as it was around it.
  said <- 0L
  tick <- if (chunks > 1L) function() {
    said <<- said + 1L
    env <- globalenv()
    seed <- get(".Random.seed", envir = env)
    on.exit(assign(".Random.seed", seed, envir = env))
    progress()
  }
  n <- length(run$times)
  out <- .Call(C_host_pfilter,
               compiled_run(run, y = run$y, Np = run$Np,
                            log_floor = log(run$model$likelihood_floor),
                            probs = run$probs,
                            paths = if (isTRUE(run$paths > 0)) run$paths,
                            final = if (isTRUE(run$final)) 1L,
                            progress = tick,
                            progress_every = if (chunks > 1L)
                              as.integer(ceiling(n / chunks))))
  left <- chunks - said
  if (left == 1L) progress() else if (left > 1L) progress(amount = left)
  out
}

## The effective sample size below which a filter counts as collapsed: 1%
## of the particles or 5 of them, whichever is more, but never more than
## half of them (with a handful of particles the ESS says little).
collapse_share <- 0.01
collapse_least <- 5
collapse_below <- function(Np)
  min(max(collapse_share * Np, collapse_least), Np / 2)

## log(mean(exp(ll))) and its delta-method standard error.
log_mean_exp <- function(ll) {
  m <- max(ll)
  if (!is.finite(m)) return(c(estimate = m, se = NA_real_))
  w <- exp(ll - m)
  n <- length(ll)
  se <- if (n > 1L) stats::sd(w) / (sqrt(n) * mean(w)) else NA_real_
  c(estimate = m + log(mean(w)), se = se)
}

## The jackknife standard error of log(mean(exp(ll))), from the estimates
## left without each filter in turn.  Unlike the delta method's it grows
## with the spread of the filters when one of them dominates the mean.
jackknife_se <- function(ll) {
  n <- length(ll)
  if (n < 2L || !all(is.finite(ll))) return(NA_real_)
  loo <- vapply(seq_len(n), function(i) log_mean_exp(ll[-i])[["estimate"]], 0)
  sqrt((n - 1) / n * sum((loo - mean(loo))^2))
}

collect_filters <- function(reps, run) {
  times <- run$times
  n <- length(times)
  nsim <- length(reps)
  loglik <- vapply(reps, `[[`, 0, "loglik")
  failed <- vapply(reps, `[[`, 0L, "failed")
  ## As data.frame() makes it, without its cost.
  failures <- structure(list(replicate = which(failed > 0),
                             observation = failed[failed > 0],
                             time = times[failed[failed > 0]]),
                        class = "data.frame",
                        row.names = .set_row_names(sum(failed > 0)))
  if (nrow(failures)) {
    where <- sprintf("observation %d (time %s)", failures$observation,
                     format(failures$time, digits = 15))
    if (nsim == 1L) {
      msg <- sprintf("every particle had likelihood zero at %s; the log-likelihood is -Inf",
                     where)
    } else {
      shown <- utils::head(sprintf("replicate %d at %s", failures$replicate,
                                   where), 5L)
      msg <- sprintf("every particle had likelihood zero in %d of %d filters (%s%s); their log-likelihood is -Inf",
                     nrow(failures), nsim, paste(shown, collapse = ", "),
                     if (nrow(failures) > 5L) ", ..." else "")
    }
    warning("pfilter: ", msg, call. = FALSE)
  }
  floored <- matrix(vapply(reps, `[[`, logical(n), "floored"), n, nsim)
  ess <- matrix(vapply(reps, `[[`, numeric(n), "ess"), n, nsim)
  collapsed <- !is.na(ess) & ess < collapse_below(run$Np)
  flag_filters("pfilter", floored, collapsed, times, nsim, run$Np)
  ## Every per-observation output is a long data frame keyed by time and
  ## replicate, in the same row order; made directly (data.frame() and its
  ## assignment methods cost more than a small filter), with the
  ## attributes in the order those gave them.
  key <- list(time = rep(times, nsim), replicate = rep(seq_len(nsim), each = n))
  rows <- .set_row_names(n * nsim)
  per_obs <- function(what) flags(what, vapply(reps, `[[`, numeric(n), what))
  flags <- function(what, m) {
    out <- c(key, list(as.vector(m)))
    names(out)[3L] <- what
    structure(out, row.names = rows, class = "data.frame")
  }
  state <- run$model$state
  ## A state record of every filter (nx x n each) as a keyed data frame.
  per_state <- function(what) {
    values <- t(do.call(cbind, lapply(reps, function(r)
      matrix(r[[what]], length(state)))))
    out <- c(unname(key), lapply(seq_along(state), function(j) values[, j]))
    attr(out, "row.names") <- rows
    names(out) <- c(names(key), state)
    class(out) <- "data.frame"
    out
  }
  filter_mean <- per_state("filter_mean")
  recorded <- !is.null(run$probs)
  est <- log_mean_exp(loglik)
  structure(list(loglik = loglik, estimate = est[["estimate"]],
                 se = est[["se"]], se_jackknife = jackknife_se(loglik),
                 sd = if (nsim > 1L) stats::sd(loglik) else NA_real_,
                 cond_loglik = per_obs("cond_loglik"), ess = per_obs("ess"),
                 floored = flags("floored", floored),
                 collapsed = flags("collapsed", collapsed),
                 filter_mean = filter_mean, failures = failures,
                 times = times, Np = run$Np, nsim = nsim,
                 model = run$model, params = run$params,
                 data = structure(t(run$y), dimnames = list(NULL, run$model$obs)),
                 origin = run$origin,
                 probs = run$probs,
                 filter_var = if (recorded) per_state("filter_var"),
                 pred_mean = if (recorded) per_state("pred_mean"),
                 pred_var = if (recorded) per_state("pred_var"),
                 filter_quantiles = if (recorded) quantile_frame(reps, run),
                 paths = if (isTRUE(run$paths > 0)) path_frame(reps, run),
                 final = if (isTRUE(run$final)) final_frame(reps, run, loglik),
                 run = run[c("times", "t0", "dt", "origin", "x0", "x0_given",
                             "sched", "roles", "accumulators")]),
            class = "oskel_pfilter")
}

## The filters' weighted quantiles (nq x nx x n each): a row per time,
## filter and probability.
quantile_frame <- function(reps, run) {
  n <- length(run$times)
  nq <- length(run$probs)
  nx <- length(run$model$state)
  out <- data.frame(time = rep(rep(run$times, each = nq), length(reps)),
                    replicate = rep(seq_along(reps), each = n * nq),
                    prob = rep(run$probs, n * length(reps)))
  values <- do.call(rbind, lapply(reps, function(r)
    matrix(aperm(array(r$filter_quantiles, c(nq, nx, n)), c(1L, 3L, 2L)),
           nq * n, nx)))
  out[run$model$state] <- as.data.frame(values)
  out
}

## The smoothed paths (nx x n x k each): a row per time, path and filter.
path_frame <- function(reps, run) {
  n <- length(run$times)
  k <- run$paths
  nx <- length(run$model$state)
  out <- data.frame(time = rep(run$times, k * length(reps)),
                    replicate = rep(seq_along(reps), each = n * k),
                    path = rep(rep(seq_len(k), each = n), length(reps)))
  values <- do.call(rbind, lapply(reps, function(r)
    matrix(aperm(array(r$paths, c(nx, n, k)), c(2L, 3L, 1L)), n * k, nx)))
  out[run$model$state] <- as.data.frame(values)
  out
}

## Each filter's particles at the last observation (a row each), with
## their weights summing to 1 in each filter; a filter that failed weighs 0.
final_frame <- function(reps, run, loglik) {
  Np <- run$Np
  weight <- unlist(lapply(seq_along(reps), function(f) {
    v <- reps[[f]]$final_weights
    if (is.finite(loglik[f])) v / sum(v) else rep(0, Np)
  }))
  states <- t(do.call(cbind, lapply(reps, function(r)
    matrix(r$final_states, length(run$model$state), Np))))
  colnames(states) <- run$model$state
  list(states = states, weight = weight,
       replicate = rep(seq_along(reps), each = Np))
}

## Where a logical matrix (a row per time, a column per filter) holds.
where_flagged <- function(m, times) {
  rows <- which(rowSums(m, na.rm = TRUE) > 0)
  sprintf("%d observation(s), first at time %s%s", length(rows),
          format(times[rows[1L]], digits = 15),
          if (ncol(m) > 1L) sprintf(", in %d of %d filters",
                                    sum(colSums(m, na.rm = TRUE) > 0), ncol(m))
          else "")
}

## One warning each for floored observations and collapsed filters.
flag_filters <- function(who, floored, collapsed, times, nsim, Np) {
  if (any(floored, na.rm = TRUE))
    warning(sprintf("%s: every particle scored only the density's floor at %s; no particle explains those data, so the log-likelihood is not a fit",
                    who, where_flagged(floored, times)), call. = FALSE)
  if (any(collapsed))
    warning(sprintf("%s: the effective sample size fell below %s of %d particles at %s; use more particles",
                    who, format(collapse_below(Np)), Np,
                    where_flagged(collapsed, times)), call. = FALSE)
}


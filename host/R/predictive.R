## Do simulations from a fit look like the data?  The data's place among
## replicates simulated at the fit, time by time and by a few summary
## statistics, each with a two-sided tail probability.

#' Predictive check of a fit against its data
#'
#' Simulates `nsim` replicates of the model at a parameter set, from `t0`
#' through the data's times as [simulate()][simulate.oskel_model] does (not
#' conditioned on the data), and compares each observable with them.
#'
#' Per time: the central `level` band of the replicates and their median
#' ([stats::quantile()]'s default type), whether the datum lies inside the
#' band, and its position among the replicates, the share of them below
#' it plus half the share equal to it (so 0.5 in the middle; near 0 or 1,
#' the data sit at an edge of what the model makes).
#'
#' Summary statistics of each observable, over the times it was observed
#' (the replicates masked where the datum is missing): the mean, the
#' variance, the autocorrelation at lag 1 (over the pairs of successive
#' times both observed, about the mean, divided by the sum of squares),
#' the maximum and, for counts, the fraction of zeros.  For a statistic
#' `s` of the data and its values `S_1 .. S_m` over the replicates where
#' it is defined, the two-sided tail probability is
#' `min(1, 2 min(1 + #{S_i >= s}, 1 + #{S_i <= s}) / (m + 1))`: small when
#' the data's value is extreme among the replicates' on either side.
#' With five statistics per observable, expect one below 0.2 by chance.
#'
#' @param object a model value (see [model_contract]); a fit (of [if2()]
#'   with one search, [trajmatch()], [fit_path()] or [pmmh()]: its model
#'   at its estimate, see [fits]); or a [pfilter()] result (its model,
#'   parameters, data and settings).
#' @param params named natural-scale parameters; by default those of
#'   `object` (the model's defaults, the fit's estimate or the filter's).
#'   With a fit, those given replace the estimate's by name.
#' @param data the data, as [pfilter()] takes them; by default a filter's
#'   own (a fit's are not taken).
#' @param nsim number of replicates.
#' @param level share of the replicates inside the per-time band.
#' @param t0,dt,x0 as [pfilter()] takes them; by default a filter's own,
#'   else 0, the model's step and its `init`.
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.
#' @return An object of class `oskel_check`: `per_time` (a data frame:
#'   `time`, `observable`, `data`, `lower`, `median`, `upper`, `inside`,
#'   `position`), `statistics` (a data frame: `observable`, `statistic`,
#'   `data`, the replicates' `sim_median`, `sim_lower`, `sim_upper` (their
#'   central `level` range), `n_defined` and `p_value`), `sims` (the
#'   replicates, as [simulate()][simulate.oskel_model] gives them),
#'   `nsim`, `level`, `model`, `params`, `data` and `origin`.  It has
#'   `print` and [plot()][plot.oskel_check] methods.
#' @seealso [forecast()] for simulations beyond the data from the
#'   filtering distribution.
#' @examples
#' moth <- budmoth_model()
#' set.seed(1)
#' data <- simulate(moth, times = 1:40)
#' chk <- predictive_check(moth, data = data, nsim = 100)
#' chk
#' plot(chk)
#' @export
predictive_check <- function(object, params = NULL, data = NULL, nsim = 200,
                             level = 0.9, t0 = NULL, dt = NULL, x0 = NULL,
                             ...) {
  refuse_unknown(list(...), formal_names(predictive_check))
  nsim <- check_count(nsim, "nsim", "replicates", least = 2)
  level <- check_fraction(level, "level")
  at <- check_inputs(object)
  on <- function(given, kept) if (is.null(given)) kept else given
  model <- at$model
  if (!is.null(params) && inherits(object, fit_classes))
    params <- taken_from(object, params, TRUE, "object")$params
  data <- on(data, at$data)
  if (is.null(data)) refuse("data", "missing; give the data to compare with")
  run <- prepare_run(model, on(params, at$params), on(t0, at$t0),
                     on(dt, at$dt), on(x0, at$x0), c("step", "rmeasure"),
                     data = data, copies = nsim)
  n <- length(run$times)
  check_size(as.double(n) * nsim * (length(run$x0) + length(model$obs)),
             "nsim", "the simulated states and observations")
  reps <- run_replicates("predictive_check", nsim, simulate_replicate, run)
  sims <- data.frame(time = rep(run$times, nsim),
                     replicate = rep(seq_len(nsim), each = n))
  sims[model$state] <- as.data.frame(t(do.call(cbind, lapply(reps, `[[`, "states"))))
  sims[model$obs] <- as.data.frame(t(do.call(cbind, lapply(reps, `[[`, "obs"))))
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)
  per_time <- NULL
  stats <- NULL
  for (k in seq_along(model$obs)) {
    o <- model$obs[[k]]
    y <- run$y[k, ]
    S <- matrix(sims[[o]], n)                       # a row per time
    band <- t(apply(S, 1L, stats::quantile, probs = probs, names = FALSE,
                    na.rm = TRUE))
    seen <- !is.na(y)
    position <- ifelse(seen, (rowSums(S < y, na.rm = TRUE) +
                                0.5 * rowSums(S == y, na.rm = TRUE)) /
                               rowSums(!is.na(S)), NA_real_)
    per_time <- rbind(per_time, data.frame(
      time = run$times, observable = o, data = y, lower = band[, 1L],
      median = band[, 2L], upper = band[, 3L],
      inside = ifelse(seen, y >= band[, 1L] & y <= band[, 3L], NA),
      position = position))
    S[!seen, ] <- NA
    stats <- rbind(stats, check_statistics(o, y, S, model$support[[o]], probs))
  }
  structure(list(per_time = per_time, statistics = stats, sims = sims,
                 nsim = nsim, level = level, model = model,
                 params = run$params,
                 data = obs_frame(model, run$times, run$y),
                 origin = run$origin),
            class = "oskel_check")
}

## What a check simulates by default: a model value's own parameters, a
## filter's model, parameters, data and settings, or a fit's model and
## estimate (see ?fits; its data are not taken).
check_inputs <- function(object) {
  if (inherits(object, "oskel_pfilter")) {
    run <- object$run
    return(list(model = object$model, params = object$params,
                data = obs_frame(object$model, object$times, t(object$data)),
                t0 = run$t0, dt = run$dt, x0 = if (run$x0_given) run$x0))
  }
  if (!inherits(object, c("oskel_model", fit_classes)))
    refuse("object", "expected a model value, the result of pfilter() or a fit (of if2(), trajmatch(), fit_path() or pmmh()), got %s",
           if (is.object(object)) class(object)[1L] else describe(object))
  taken <- taken_from(object, NULL, FALSE, "object")
  model <- check_model(taken$model, "object")
  list(model = model, params = taken$params, data = NULL, t0 = 0,
       dt = model$step_size, x0 = NULL)
}

## The statistics of one observable: the data's (y, NA where missing)
## against the replicates' (S, a column each, masked where y is missing).
check_statistics <- function(o, y, S, support, probs) {
  fns <- summary_statistics(support)
  do.call(rbind, lapply(names(fns), function(nm) {
    s <- fns[[nm]](y)
    sim <- apply(S, 2L, fns[[nm]])
    ok <- !is.na(sim)
    m <- sum(ok)
    q <- if (m) stats::quantile(sim[ok], probs, names = FALSE) else rep(NA_real_, 3L)
    data.frame(observable = o, statistic = nm, data = s, sim_median = q[2L],
               sim_lower = q[1L], sim_upper = q[3L], n_defined = m,
               p_value = tail_probability(s, sim[ok]))
  }))
}

## The statistics, each of a series with NA where unobserved; the
## fraction of zeros only for counts.
summary_statistics <- function(support) {
  fns <- list(
    mean = function(v) mean(v, na.rm = TRUE),
    variance = function(v) stats::var(v, na.rm = TRUE),
    autocorrelation = lag1_autocorrelation,
    maximum = function(v) if (all(is.na(v))) NA_real_ else max(v, na.rm = TRUE))
  if (identical(support, "count"))
    fns$zero_fraction <- function(v) mean(v == 0, na.rm = TRUE)
  fns
}

## Autocorrelation at lag 1 of a series with gaps: the products of
## successive deviations from the mean over the pairs both observed,
## divided by the sum of squared deviations; NA for a constant series.
lag1_autocorrelation <- function(v) {
  seen <- !is.na(v)
  if (sum(seen) < 3L) return(NA_real_)
  d <- v - mean(v[seen])
  ss <- sum(d[seen]^2)
  if (!(ss > 0)) return(NA_real_)
  n <- length(v)
  sum(d[-n] * d[-1L], na.rm = TRUE) / ss
}

## Two-sided tail probability of s among the replicates' values S.
tail_probability <- function(s, S) {
  if (is.na(s) || !length(S)) return(NA_real_)
  m <- length(S)
  min(1, 2 * min(1 + sum(S >= s), 1 + sum(S <= s)) / (m + 1))
}

#' @export
print.oskel_check <- function(x, ...) {
  pt <- x$per_time[!is.na(x$per_time$data), ]
  cat(sprintf("<predictive check, model %s: %d replicates, %d observation times>\n",
              x$model$name, x$nsim, length(unique(x$per_time$time))))
  for (o in unique(pt$observable)) {
    i <- pt$observable == o
    cat(sprintf("  %s: %d of %d data inside the central %g%% of the replicates (%g%% expected)\n",
                o, sum(pt$inside[i]), sum(i), 100 * x$level, 100 * x$level))
  }
  st <- x$statistics
  st[c("data", "sim_median", "sim_lower", "sim_upper")] <-
    lapply(st[c("data", "sim_median", "sim_lower", "sim_upper")], signif, 4)
  st$p_value <- signif(st$p_value, 2)
  print(st, row.names = FALSE)
  invisible(x)
}

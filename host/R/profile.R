## Likelihood profiles: for each value of one focal parameter, the other
## estimated parameters maximised by iterated filtering from several
## starts, each search's end scored by particle filters, the best kept;
## the interval comes from all the points through profile_ci().

#' Likelihood profile and its Monte Carlo adjusted confidence interval
#'
#' For each value in `grid` of the focal parameter `focal`, the parameters
#' in `estimate` (or named in `sd` and `sd_init`) are maximised by [if2()] searches with the
#' focal parameter held at that value, one search per row of `starts`
#' (all from `params` by default); each search's end is scored by `nsim_eval`
#' particle filters ([loglik_at_estimates()]), and the best score per value
#' is a profile point.  [profile_ci()] turns the points into the estimate
#' and interval, widening the chi-square cutoff by the Monte Carlo error of
#' the points.
#'
#' Every value of the grid is one replicate on its own stream (those of
#' `future.seed = TRUE`); its searches and filters run inside it, so after
#' `set.seed(s)` the profile does not depend on the `future::plan()`.
#' Progress (one step per grid value) is reported through `progressr`.
#'
#' A profile that stays high to an end of the grid, or peaks there, gives
#' an interval open on that side (see [profile_ci()]): `print` and `plot`
#' say so, and the remedy is a wider grid.
#'
#' @section Tuning:
#' The searches are IF2 searches: choose `sd`, `cooling` and
#' `cooling_after` as [if2()] says, for searches that settle by their last
#' iteration (a profile's searches can start nearer the maximum, from the
#' ends of earlier searches, and need fewer iterations).  The scoring
#' (`Np_eval`, `nsim`) sets the Monte Carlo error of every point: with
#' one filter's sd `s` at the estimate ([loglik_sd()]) a point's standard
#' error is about `s / sqrt(nsim)`; aim at 0.2 to 0.5 (for instance `s`
#' near 1 and `nsim` 5 to 20).  Points that scatter by more than about 1
#' log-likelihood unit about the smooth make the interval under-cover
#' ([profile_ci()] warns, and widens it by the error it sees).
#'
#' @inheritParams if2
#' @param focal the name of the profiled parameter; it must have an
#'   estimation scale and not be in `estimate` (nor named in `sd` or
#'   `sd_init`).
#' @param grid values of the focal parameter (natural scale), at least 5
#'   distinct.
#' @param starts the starting values of the searches (natural scale), a
#'   row per search (see [if2()]): a data frame, the same at every grid
#'   value; or a data frame with a column named after `focal`, whose rows
#'   with each grid value are the starts there; or a function of the focal
#'   value returning a data frame (or a named vector, one search).  Where
#'   the focal parameter trades off against another (a ridge: `R0` against
#'   the initial susceptible fraction, say), start the other where the
#'   ridge predicts, e.g. `starts = function(R0) data.frame(fraction_s =
#'   c(0.9, 1, 1.1) / R0)`: with the same starts at every value the
#'   searches far from the estimate begin off the ridge and the profile
#'   falls below its maximum there.
#' @param checkpoint `NULL`, or a directory where each grid value's
#'   searches and scores are saved as they finish (see [checkpoints]).
#' @param estimate names of the other parameters to estimate (not the
#'   focal one); see [if2()].
#' @param Np_eval particles of each scoring filter; by default `Np`.
#' @param nsim_eval scoring filters per search (`nsim`, its old name here,
#'   still works for one release, with a warning).
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.

#' @param level,span passed to [profile_ci()].
#' @return An object of class `oskel_profile`: `searches` (a data frame, a
#'   row per search: the focal value, the start, the estimates, `loglik`,
#'   its jackknife Monte Carlo standard error `loglik_se` and the delta
#'   method's `loglik_se_delta`, see [loglik_at_estimates()]), `points`
#'   (the best search per grid value), `ci` (the [profile_ci()] result,
#'   with its open sides flagged and the points' scatter `noise_sd`;
#'   `NULL` with a warning when the points make no interval at all, for
#'   instance too few of them are finite), `no_interval` (why `ci` is
#'   `NULL`, else `NULL`) and `focal`.  `print` and `plot` show the
#'   interval.
#'
#' `likelihood_profile(pr, grid = , starts = )` with a profile `pr` adds
#' the searches at `grid` (new values, or values it has with other
#' starts), run with the profile's data and settings from R's stream as it
#' stands, and returns the profile with all its searches and a new
#' interval.  A fit in place of `model` puts `params` at its estimate
#' (see [fits]).
#' @examples
#' \donttest{
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:15)
#' pr <- likelihood_profile(m, data = d, focal = "growth_mean",
#'                          grid = seq(12, 26, length.out = 9), Np = 100,
#'                          iterations = 3, estimate = "abundance_obs_sdlog",
#'                          sd = 0.05, nsim_eval = 2)
#' pr
#' plot(pr)
#' }
#' @export
likelihood_profile <- function(model, params = model$params, data, t0 = 0,
                               dt = model$step_size, x0 = NULL, focal, grid,
                               Np, iterations, sd, sd_init = NULL,
                               cooling = 0.5, cooling_after = 50,
                               starts = NULL, Np_eval = Np, ...,
                               nsim_eval = 10, level = 0.95, span = 0.75,
                               checkpoint = NULL, estimate = NULL) {
  dots <- list(...)
  if ("nsim" %in% names(dots)) {
    if (!missing(nsim_eval))
      refuse("nsim", "is the old name of nsim_eval; give nsim_eval only")
    deprecated_argument("likelihood_profile", "nsim (the scoring filters)",
                        "nsim_eval")
    nsim_eval <- dots$nsim
    dots$nsim <- NULL
  }
  refuse_unknown(dots, formal_names(likelihood_profile))
  if (inherits(model, "oskel_profile"))
    return(extend_profile(model, match.call(), grid, starts, checkpoint))
  taken <- taken_from(model, if (!missing(params)) params, !missing(params))
  model <- check_model(taken$model); params <- taken$params
  if (missing(focal)) refuse("focal", "missing; name the profiled parameter")
  focal <- check_string(focal, "focal", param_names(model))
  if (!is.null(estimate) && focal %in% estimate)
    refuse("estimate", "names the focal parameter '%s', which is held at each grid value",
           focal)
  if (!missing(sd)) {
    sds <- resolve_sds(model, estimate, sd, sd_init, x0)
    sd <- sds$sd; sd_init <- sds$sd_init
  }
  if (model$scales[[focal]] == "fixed")
    refuse("focal", "'%s' has no estimation scale: it is fixed in the %s model",
           focal, model$name)
  if (!is.null(x0) && focal %in% model$ivps)
    refuse("focal", "'%s' acts only on the initial state, and x0 is given",
           focal)
  if (missing(sd)) refuse("sd", "missing; give perturbation sds of the other estimated parameters")
  if (focal %in% c(names(sd), names(sd_init)))
    refuse("focal", "'%s' is also given a perturbation sd; the focal parameter is held at each grid value",
           focal)
  if (missing(grid)) refuse("grid", "missing; give the values of the focal parameter")
  check_size(as.double(length(grid)), "grid", "the profile's points")
  grid <- as_doubles(grid, "grid")
  if (!all(is.finite(grid)))
    refuse("grid", "entry %d is %s; expected finite values",
           which(!is.finite(grid))[1L], format(grid[!is.finite(grid)][1L]))
  if (length(unique(grid)) < 5L)
    refuse("grid", "has %d distinct values; a profile needs at least 5",
           length(unique(grid)))
  ## The interval's settings; whether the points suffice for it is known
  ## only at the end (values may be added, and some may fail).
  check_ci_settings(level, span)
  nsim <- check_count(nsim_eval, "nsim_eval", "filters")
  Np_eval <- check_count(Np_eval, "Np_eval", "particles")
  params <- check_params(model, params)
  check_domain(model, params, "params")
  for (k in seq_along(grid))
    check_domain(model, replace(params, focal, grid[[k]]), "grid",
                 where = sprintf("entry %d: ", k))
  ## Everything if2() would refuse is refused here, before any search,
  ## with the work of every grid value and of the filters scoring it.
  run <- if2_setup(model, params, data, t0, dt, x0, Np, iterations, sd,
                   sd_init, cooling, cooling_after, grid = length(grid))
  run$focal <- focal
  run$grid <- grid
  run$given_starts <- starts
  check_profile_starts(run)
  run$Np_eval <- Np_eval
  run$nsim_eval <- nsim
  run <- profile_limits(run)
  run$level <- level
  run$span <- span
  per_value <- run_replicates("likelihood_profile", length(grid),
                              profile_replicate, run,
                              checkpoint = checkpoint, what = "grid values")
  searches <- do.call(rbind, per_value)
  names(searches)[1L] <- focal
  out <- profile_result(searches, run)
  out$data <- data_frame_of(run)
  out
}

## A profile's points (the best search per grid value) and interval, from
## all its searches.
profile_result <- function(searches, run) {
  focal <- run$focal
  level <- run$level
  span <- run$span
  model <- run$model
  best <- do.call(rbind, lapply(split(searches, searches[[focal]]), function(s)
    s[which.max(s$loglik), , drop = FALSE]))
  best <- best[order(best[[focal]]), , drop = FALSE]
  rownames(best) <- NULL
  ok <- is.finite(best$loglik)
  if (!all(ok))
    warning(sprintf("likelihood_profile: every search failed at %d grid value(s) (%s); they are left out of the interval",
                    sum(!ok), paste(format(best[[focal]][!ok]), collapse = ", ")),
            call. = FALSE)
  no_interval <- NULL
  ci <- tryCatch(profile_ci(best[[focal]][ok], best$loglik[ok], level = level,
                            span = span),
                 error = function(e) {
                   no_interval <<- conditionMessage(e)
                   warning("likelihood_profile: no interval: ", no_interval,
                           call. = FALSE)
                   NULL
                 })
  run$segment <- NULL
  structure(list(searches = searches, points = best, ci = ci,
                 no_interval = no_interval, focal = focal, model = model,
                 params = run$params, run = run),
            class = "oskel_profile")
}

## A profile with grid values or searches added: the searches at `grid`
## (new values, or values it has, with other starts) run as the profile's
## own were, from R's stream as it stands, and put with the earlier ones.
extend_profile <- function(profile, call, grid, starts, checkpoint) {
  extra <- setdiff(names(call)[-1L], c("model", "grid", "starts", "checkpoint"))
  if (length(extra))
    refuse(extra[[1L]], "adding to a profile keeps its data and settings; give only grid, starts (and checkpoint)")
  run <- profile$run
  if (is.null(run)) refuse("model", "this profile holds no settings to add to")
  if (missing(grid)) refuse("grid", "missing; give the focal values to add (or to search again with other starts)")
  grid <- as_doubles(grid, "grid")
  if (!length(grid) || !all(is.finite(grid)))
    refuse("grid", "expected finite values of %s", run$focal)
  for (k in seq_along(grid))
    check_domain(run$model, replace(run$params, run$focal, grid[[k]]), "grid",
                 where = sprintf("entry %d: ", k))
  run$grid <- grid
  if (!is.null(starts)) run$given_starts <- starts
  check_profile_starts(run)
  run <- profile_limits(run)
  per_value <- run_replicates("likelihood_profile", length(grid),
                              profile_replicate, run,
                              checkpoint = checkpoint, what = "grid values")
  added <- do.call(rbind, per_value)
  names(added)[1L] <- run$focal
  run$grid <- sort(unique(c(profile$run$grid, grid)))
  out <- profile_result(rbind(profile$searches, added), run)
  out$data <- profile$data
  out
}

## The starts of the searches at grid value v: the same rows at every
## value (a data frame without a column for the focal parameter), the rows
## of a data frame whose focal column equals v, or what a function of v
## returns (a data frame, or a named vector for one search).
profile_starts <- function(run, v) {
  given <- run$given_starts
  focal <- run$focal
  if (is.function(given)) {
    given <- given(v)
    if (is.numeric(given) && !is.null(names(given)))
      given <- as.data.frame(as.list(given))
    if (!is.data.frame(given))
      refuse("starts", "the function returned %s at %s = %s; expected a data frame of starts (or a named vector)",
             describe(given), focal, format(v, digits = 15))
  }
  if (is.data.frame(given) && focal %in% names(given)) {
    rows <- given[[focal]] == v
    if (!any(rows))
      refuse("starts", "has no row whose %s is the grid value %s", focal,
             format(v, digits = 15))
    given <- given[rows, setdiff(names(given), focal), drop = FALSE]
    if (!ncol(given)) given <- NULL
  }
  start_matrix(run$model, replace(run$params, focal, v), given,
               c(names(run$sd), names(run$sd_init)))
}

## Before the first search: the scoring filters' size, the work of every
## grid value's searches and of the filters scoring them, and the scale
## codes that carry each value the searches do not estimate.
profile_limits <- function(run) {
  model <- run$model
  check_size(2 * as.double(run$Np_eval) * (length(model$state) + 1), "Np_eval",
             "the particles of one filter")
  starts <- lapply(run$grid, function(v) profile_starts(run, v))
  searches <- sum(vapply(starts, nrow, 0L))
  check_work(model, run$sched, run$dt,
             searches * (as.double(run$Np) * run$iterations +
                           as.double(run$Np_eval) * run$nsim_eval),
             "data$time")
  run$codes <- run_codes(model, do.call(rbind, starts),
                         c(names(run$sd), names(run$sd_init)), "grid")
  run
}

## Every grid value's starts made and checked before anything runs.
check_profile_starts <- function(run) {
  if (!is.null(run$given_starts) && !is.function(run$given_starts) &&
      !is.data.frame(run$given_starts))
    refuse("starts", "expected a data frame of starts or a function of the focal value, got %s",
           describe(run$given_starts))
  for (v in run$grid) profile_starts(run, v)
  invisible(run)
}

## Grid value i: its IF2 searches, each estimate scored by particle
## filters, all run here in turn (each set spread as its own runner would
## spread it, so the streams are those of if2() and pfilter() called at
## this value).
profile_replicate <- function(i, run, progress) {
  value <- replace(run$params, run$focal, run$grid[[i]])
  at <- at_params(run, value)
  at$segment <- NULL
  at$starts <- profile_starts(run, run$grid[[i]])
  searches <- replicate_values(nrow(at$starts), if2_replicate, at)
  fit <- collect_searches(lapply(searches, `[[`, "value"), at)
  scored <- score_estimates(fit, run$Np_eval, run$nsim_eval)
  progress()
  tallied(cbind(data.frame(value = run$grid[[i]]), scored$value),
          c(searches, scored$tally))
}

#' @export
print.oskel_profile <- function(x, ...) {
  cat(sprintf("<likelihood profile of %s, model %s: %d values, %d searches>\n",
              x$focal, x$model$name, nrow(x$points), nrow(x$searches)))
  if (is.null(x$ci)) cat(sprintf("  no interval: %s\n", x$no_interval))
  else print(x$ci, ...)
  invisible(x)
}

#' Plot a likelihood profile
#'
#' The profile of the focal parameter: at each grid value the best scored
#' search (filled points) and every other search (open circles); with the
#' interval ([profile_ci()]) its smooth, cutoff, limits and estimate, each
#' named in the legend with its value (see [plot.oskel_profile_ci()]).
#' The x axis is named by the focal parameter; a known `truth` is drawn as
#' a dashed line.
#'
#' @param x a result of [likelihood_profile()].
#' @param truth a known value of the focal parameter, or a named vector of
#'   parameter values holding it (such as `model$params`), drawn as a
#'   dashed black line; or `NULL`.
#' @param main the title; by default it names the focal parameter.
#' @param ... passed to the first `plot()` call (for instance `xlim`).
#' @return `x`, invisibly.
#' @examples
#' \donttest{
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:15)
#' pr <- likelihood_profile(m, data = d, focal = "growth_mean",
#'                          grid = seq(12, 26, length.out = 9), Np = 100,
#'                          iterations = 3, sd = c(abundance_obs_sdlog = 0.05),
#'                          nsim = 2)
#' plot(pr, truth = m$params)
#' }
#' @export
plot.oskel_profile <- function(x, truth = NULL, main = NULL, ...) {
  if (!is.null(truth) && !is.null(names(truth))) {
    truth <- check_truth(x$model, truth)
    truth <- if (x$focal %in% names(truth)) truth[[x$focal]]
  }
  if (is.null(main)) main <- sprintf("Profile likelihood of %s%s", x$focal,
                                     if (!is.null(x$ci)) sprintf(", %g%% interval",
                                                                  100 * x$ci$level) else "")
  searches <- function() {
    graphics::points(x$searches[[x$focal]], x$searches$loglik, col = "grey60", pch = 1)
    list(list(text = "every search", pch = 1, col = "grey60"))
  }
  if (!is.null(x$ci)) {
    draw_profile(x$ci, x$focal, "profile log-likelihood", main, truth, searches, ...)
    return(invisible(x))
  }
  if (!is.null(truth)) check_number(truth, "truth")
  v <- c(x$points$loglik, x$searches$loglik)
  ylim <- range(v[is.finite(v)])
  ylim[2L] <- ylim[2L] + 0.35 * diff(ylim)
  graphics::plot(x$points[[x$focal]], x$points$loglik, type = "n", xlab = x$focal,
                 ylab = "profile log-likelihood", ylim = ylim, las = 1,
                 main = main, xlim = range(x$points[[x$focal]], truth), ...)
  rows <- searches()
  graphics::points(x$points[[x$focal]], x$points$loglik, pch = 16, col = "grey30")
  if (!is.null(truth)) graphics::abline(v = truth, lty = 2, lwd = 1.4)
  legend_rows(c(list(list(text = "best search at each value", pch = 16, col = "grey30")),
                rows, list(list(text = sprintf("no interval: %s", x$no_interval))),
                if (!is.null(truth)) list(list(text = "truth", col = "black",
                                               lwd = 1.4, lty = 2))),
              where = "top")
  invisible(x)
}

## Likelihood profiles: for each value of one focal parameter, the other
## estimated parameters maximised by iterated filtering from several
## starts, each search's end scored by particle filters, the best kept;
## the interval comes from all the points through profile_ci().

#' Likelihood profile and its Monte Carlo adjusted confidence interval
#'
#' For each value in `grid` of the focal parameter `focal`, the parameters
#' named in `sd` (and `sd_init`) are maximised by [if2()] searches with the
#' focal parameter held at that value, one search per row of `starts`
#' (all from `params` by default); each search's end is scored by `nsim`
#' particle filters ([loglik_at_estimates()]), and the best score per value
#' is a profile point.  [profile_ci()] turns the points into the estimate
#' and interval, widening the chi-square cutoff by the Monte Carlo error of
#' the points.
#'
#' Every value of the grid is one future of `future.apply::future_lapply()`
#' (`future.seed = TRUE`); its searches and filters run inside it, so after
#' `set.seed(s)` the profile does not depend on the `future::plan()`.
#' Progress (one step per grid value) is reported through `progressr`.
#'
#' @inheritParams if2
#' @param focal the name of the profiled parameter; it must have an
#'   estimation scale and not be named in `sd` or `sd_init`.
#' @param grid values of the focal parameter (natural scale), at least 5
#'   distinct.
#' @param starts a data frame of starting values for the searches at every
#'   grid value, a row per search (see [if2()]).
#' @param Np_eval particles of each scoring filter; by default `Np`.
#' @param nsim scoring filters per search.
#' @param level,span passed to [profile_ci()].
#' @return An object of class `oskel_profile`: `searches` (a data frame, a
#'   row per search: the focal value, the start, the estimates, `loglik`
#'   and `loglik_se`), `points` (the best search per grid value), `ci`
#'   (the [profile_ci()] result, `NULL` with a warning when the points do
#'   not make an interval) and `focal`.  `print` and `plot` show the
#'   interval.
#' @examples
#' \donttest{
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:15)
#' pr <- likelihood_profile(m, data = d, focal = "growth_mean",
#'                          grid = seq(12, 26, length.out = 9), Np = 100,
#'                          iterations = 3, sd = c(abundance_obs_sdlog = 0.05),
#'                          nsim = 2)
#' pr
#' plot(pr)
#' }
#' @export
likelihood_profile <- function(model, params = model$params, data, t0 = 0,
                               dt = model$step_size, x0 = NULL, focal, grid,
                               Np, iterations, sd, sd_init = NULL,
                               cooling = 0.5, cooling_after = 50,
                               starts = NULL, Np_eval = Np, nsim = 10,
                               level = 0.95, span = 0.75) {
  model <- check_model(model)
  if (missing(focal)) refuse("focal", "missing; name the profiled parameter")
  focal <- check_string(focal, "focal", param_names(model))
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
  ## The interval's settings, for as many points as the grid has values.
  check_ci_settings(level, span, length(unique(grid)))
  nsim <- check_count(nsim, "nsim", "filters")
  Np_eval <- check_count(Np_eval, "Np_eval", "particles")
  params <- check_params(model, params)
  check_domain(model, params, "params")
  for (k in seq_along(grid))
    check_domain(model, replace(params, focal, grid[[k]]), "grid",
                 where = sprintf("entry %d: ", k))
  ## Everything if2() would refuse is refused here, before any search,
  ## with the work of every grid value and of the filters scoring it.
  run <- if2_setup(model, params, data, t0, dt, x0, Np, iterations, sd,
                   sd_init, cooling, cooling_after, starts,
                   grid = length(grid))
  check_size(2 * as.double(Np_eval) * (length(model$state) + 1), "Np_eval",
             "the particles of one filter")
  check_work(model, run$sched, run$dt,
             length(grid) * nrow(run$starts) *
               (as.double(Np) * run$iterations + as.double(Np_eval) * nsim),
             "data$time")
  est <- c(names(run$sd), names(run$sd_init))
  at_grid <- do.call(rbind, lapply(grid, function(v)
    start_matrix(model, replace(run$params, focal, v), starts)))
  run$codes <- run_codes(model, at_grid, est, "grid")
  run$focal <- focal
  run$grid <- grid
  run$given_starts <- starts
  run$Np_eval <- Np_eval
  run$nsim_eval <- nsim
  per_value <- run_replicates("likelihood_profile", length(grid),
                              profile_replicate, run)
  searches <- do.call(rbind, per_value)
  names(searches)[1L] <- focal
  best <- do.call(rbind, lapply(split(searches, searches[[focal]]), function(s)
    s[which.max(s$loglik), , drop = FALSE]))
  best <- best[order(best[[focal]]), , drop = FALSE]
  rownames(best) <- NULL
  ok <- is.finite(best$loglik)
  if (!all(ok))
    warning(sprintf("likelihood_profile: every search failed at %d grid value(s) (%s); they are left out of the interval",
                    sum(!ok), paste(format(best[[focal]][!ok]), collapse = ", ")),
            call. = FALSE)
  ci <- tryCatch(profile_ci(best[[focal]][ok], best$loglik[ok], level = level,
                            span = span),
                 error = function(e) {
                   warning("likelihood_profile: no interval: ",
                           conditionMessage(e), call. = FALSE)
                   NULL
                 })
  structure(list(searches = searches, points = best, ci = ci, focal = focal,
                 model = model, params = run$params),
            class = "oskel_profile")
}

## Grid value i: its IF2 searches, each estimate scored by particle
## filters, all run here in turn (each set spread as its own runner would
## spread it, so the streams are those of if2() and pfilter() called at
## this value).
profile_replicate <- function(i, run, progress) {
  value <- replace(run$params, run$focal, run$grid[[i]])
  at <- at_params(run, value)
  at$starts <- start_matrix(run$model, value, run$given_starts)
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
  if (is.null(x$ci)) cat("  no interval (see the warning)\n")
  else print(x$ci, ...)
  invisible(x)
}

#' @export
plot.oskel_profile <- function(x, ...) {
  if (is.null(x$ci)) {
    graphics::plot(x$points[[x$focal]], x$points$loglik, xlab = x$focal,
                   ylab = "profile log-likelihood", pch = 16, ...)
  } else {
    plot(x$ci, xlab = x$focal, ...)
  }
  ## Every search, the best per value among them.
  graphics::points(x$searches[[x$focal]], x$searches$loglik, col = "grey70",
                   pch = 1)
  invisible(x)
}

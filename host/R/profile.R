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
#' A profile that stays high to an end of the grid, or peaks there, gives
#' an interval open on that side (see [profile_ci()]): `print` and `plot`
#' say so, and the remedy is a wider grid.
#'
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
  model <- as_model(model)
  if (missing(focal)) refuse("focal", "missing; name the profiled parameter")
  if (!is.character(focal) || length(focal) != 1L || is.na(focal))
    refuse("focal", "expected one parameter name, got %s", describe(focal))
  if (!focal %in% model$param_names)
    refuse("focal", "'%s' is not a %s parameter; they are: %s", focal,
           model$layout, paste(model$param_names, collapse = ", "))
  if (model$scales[[focal]] == "fixed")
    refuse("focal", "'%s' has no estimation scale: it is fixed in the %s model",
           focal, model$name)
  if (missing(sd)) refuse("sd", "missing; give perturbation sds of the other estimated parameters")
  if (focal %in% c(names(sd), names(sd_init)))
    refuse("focal", "'%s' is also given a perturbation sd; the focal parameter is held at each grid value",
           focal)
  if (missing(grid)) refuse("grid", "missing; give the values of the focal parameter")
  grid <- as_doubles(grid, "grid")
  if (!all(is.finite(grid)))
    refuse("grid", "entry %d is %s; expected finite values",
           which(!is.finite(grid))[1L], format(grid[!is.finite(grid)][1L]))
  if (length(unique(grid)) < 5L)
    refuse("grid", "has %d distinct values; a profile needs at least 5",
           length(unique(grid)))
  nsim <- check_count(nsim, "nsim", "filters")
  params <- model_params(model, with_defaults(model, params))
  for (v in grid)
    check_domain(model, replace(params, focal, v), "grid")
  ## Everything if2() would refuse is refused here, before any search.
  if (missing(Np)) refuse("Np", "missing; give the number of particles")
  if (missing(iterations)) refuse("iterations", "missing; give the number of iterations")
  if2_setup(model, params, data, t0, dt, x0, Np, iterations, sd, sd_init,
            cooling, cooling_after)
  start_matrix(model, params, starts)

  progress <- progressr::progressor(steps = length(grid))
  per_value <- keep_stream(replicate_lapply(length(grid), function(i) {
    fit <- if2(model, replace(params, focal, grid[[i]]), data, t0 = t0,
               dt = dt, x0 = x0, Np = Np, iterations = iterations, sd = sd,
               sd_init = sd_init, cooling = cooling,
               cooling_after = cooling_after, starts = starts)
    scored <- loglik_at_estimates(fit, Np = Np_eval, nsim = nsim)
    progress()
    cbind(data.frame(value = grid[[i]]), scored)
  }))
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
  no_interval <- NULL
  ci <- tryCatch(profile_ci(best[[focal]][ok], best$loglik[ok], level = level,
                            span = span),
                 error = function(e) {
                   no_interval <<- conditionMessage(e)
                   warning("likelihood_profile: no interval: ", no_interval,
                           call. = FALSE)
                   NULL
                 })
  structure(list(searches = searches, points = best, ci = ci,
                 no_interval = no_interval, focal = focal, model = model$name),
            class = "oskel_profile")
}

#' @export
print.oskel_profile <- function(x, ...) {
  cat(sprintf("<likelihood profile of %s, model %s: %d values, %d searches>\n",
              x$focal, x$model, nrow(x$points), nrow(x$searches)))
  if (is.null(x$ci)) cat(sprintf("  no interval: %s\n", x$no_interval))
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

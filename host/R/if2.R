## Iterated filtering (IF2): a particle filter whose particles carry their
## own parameters, perturbed by a random walk on the estimation scale that
## cools from iteration to iteration, so that the swarm of parameters
## concentrates near the maximum of the likelihood.  The loop over
## observations and particles of each iteration runs in the glue
## (host/src/if2.cpp); the iterations and the initial states run here.

#' Maximum likelihood by iterated filtering (IF2).
#'
#' Each search keeps `Np` particles, each with its own parameter vector on
#' the estimation scale (see [to_estimation()]).  At the start of every
#' iteration each particle's estimated parameters get a Gaussian
#' perturbation, and its initial state is made from them
#' (`model$init`); then, at every observation, the parameters named in
#' `sd` are perturbed again, mapped to the natural scale, and the particle
#' is stepped and weighed with them; particles are resampled
#' systematically together with their parameters.  Initial-value
#' parameters (named in `sd_init`) are perturbed only at the start of an
#' iteration.  The swarm at the last observation carries over to the next
#' iteration.
#'
#' The perturbation sds cool geometrically and smoothly: at observation
#' `i` of `n` in iteration `m` they are multiplied by
#' `cooling^(((m - 1) * n + i) / (cooling_after * n))`, so that after
#' `cooling_after` iterations the fraction `cooling` of them remains.
#' With every sd 0 one iteration is `pfilter` at
#' `to_natural(model, to_estimation(model, params))`, draw for draw.
#'
#' Several searches (a row of `starts` each) are spread with
#' `future.apply::future_lapply` and `future.seed = TRUE`, so after
#' `set.seed(s)` the result is the same under every `future::plan()`.
#' Progress is reported through `progressr` (one step per iteration).
#'
#' The log-likelihood in the trace is that of the perturbed filter: it is
#' not the model's log-likelihood at any parameter set, and is lower than
#' it while the sds are large.  [loglik_at_estimates()] runs `pfilter`
#' replicates at each search's estimate for the likelihood itself.
#'
#' @inheritParams pfilter
#' @param params named natural-scale parameters: the values of the
#'   parameters not estimated, and the start of every search for those
#'   `starts` does not name; names not given take the model's defaults.
#' @param Np number of particles, each with its own parameters.
#' @param iterations number of iterations of each search.
#' @param sd named perturbation sds on the estimation scale, for the
#'   parameters perturbed at every observation; parameters not named in
#'   `sd` or `sd_init` are not estimated.
#' @param sd_init named perturbation sds of initial-value parameters
#'   (`model$ivps`: the pertussis `fraction_*`), applied at the start of
#'   each iteration only.
#' @param cooling fraction of the sds remaining after `cooling_after`
#'   iterations, in (0, 1].
#' @param cooling_after number of iterations over which the sds fall to
#'   the fraction `cooling`.
#' @param starts a data frame of starting values (natural scale), a row
#'   per search and a column per parameter to start away from `params`;
#'   by default one search from `params`.
#' @return An object of class `oskel_if2`: `estimates` (a matrix, a row per
#'   search, of the full natural-scale parameter vector at the end: the
#'   mean of the swarm on the estimation scale, mapped back), `trace` (a
#'   data frame: `start`, `iteration` (0 is the start), the perturbed
#'   filter's `loglik`, the number of observations at which every
#'   particle had likelihood zero (`failed`: those add `-Inf` and leave
#'   the swarm unresampled) and the swarm mean of each estimated
#'   parameter),
#'   `starts` (a matrix of the full starting parameter vectors), and the
#'   settings of the run.  `coef` gives the estimate as a named vector
#'   for one search, the matrix `estimates` for several.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:20)
#' fit <- if2(m, data = d, Np = 100, iterations = 3,
#'            sd = c(growth_mean = 0.05, abundance_obs_sdlog = 0.05))
#' fit
#' coef(fit)[c("growth_mean", "abundance_obs_sdlog")]
#' @export
if2 <- function(model, params = model$params, data, t0 = 0,
                dt = model$step_size, x0 = NULL, Np, iterations, sd,
                sd_init = NULL, cooling = 0.5, cooling_after = 50,
                starts = NULL) {
  run <- if2_setup(model, params, data, t0, dt, x0, Np, iterations, sd,
                   sd_init, cooling, cooling_after)
  start_mat <- start_matrix(run$model, run$params, starts)
  model <- run$model
  progress <- progressr::progressor(steps = nrow(start_mat) * iterations)
  searches <- keep_stream(replicate_lapply(nrow(start_mat), function(i) {
    if2_search(to_estimation(model, start_mat[i, ]), run, progress)
  }))
  collect_searches(searches, run, start_mat)
}

## Everything a search needs, checked once.
if2_setup <- function(model, params, data, t0, dt, x0, Np, iterations, sd,
                      sd_init, cooling, cooling_after) {
  model <- as_model(model)
  if (missing(data)) refuse("data", "missing; give a data frame of observations")
  y <- observations(model, data)
  if (missing(Np)) refuse("Np", "missing; give the number of particles")
  Np <- check_count(Np, "Np", "particles")
  if (missing(iterations)) refuse("iterations", "missing; give the number of iterations")
  iterations <- check_count(iterations, "iterations", "iterations")
  if (missing(sd)) refuse("sd", "missing; give perturbation sds by parameter name")
  sd <- check_sd(model, sd, "sd", initial = FALSE)
  sd_init <- check_sd(model, sd_init, "sd_init", initial = TRUE)
  if (!length(sd) && !length(sd_init))
    refuse("sd", "names no parameter; nothing would be estimated")
  if (length(sd_init) && !is.null(x0))
    refuse("sd_init", "x0 is given, so the initial-value parameters do not act")
  if (!is.numeric(cooling) || length(cooling) != 1L || !is.finite(cooling) ||
      cooling <= 0 || cooling > 1)
    refuse("cooling", "expected one number in (0, 1], the fraction of the sds left after cooling_after iterations")
  cooling_after <- check_count(cooling_after, "cooling_after", "iterations")
  run <- prepare_run(model, with_defaults(model, params), y$times, t0, dt,
                     x0, "dmeasure", times_arg = "data$time")
  run$y <- y$values
  run$Np <- Np
  run$dt <- dt
  run$x0_given <- !is.null(x0)
  run$sd <- sd
  run$sd_init <- sd_init
  run$cooling <- as.double(cooling)
  run$cooling_after <- cooling_after
  run$iterations <- iterations
  run
}

## The starting parameter vectors, a row each: params with the columns of
## starts put in, every value checked against its scale's domain.
start_matrix <- function(model, params, starts) {
  if (is.null(starts)) starts <- data.frame(row.names = 1L)
  if (!is.data.frame(starts) || nrow(starts) == 0L)
    refuse("starts", "expected a data frame with a row per search, got %s",
           describe(starts))
  unknown <- setdiff(names(starts), model$param_names)
  if (length(unknown))
    refuse("starts", "unknown parameter '%s'; the %s parameters are: %s",
           unknown[1L], model$layout, paste(model$param_names, collapse = ", "))
  out <- matrix(params, nrow(starts), length(params), byrow = TRUE,
                dimnames = list(NULL, names(params)))
  for (nm in names(starts)) {
    v <- starts[[nm]]
    if (!is.numeric(v) || !all(is.finite(v)))
      refuse("starts", "column '%s' must hold finite numbers", nm)
    out[, nm] <- as.double(v)
  }
  for (i in seq_len(nrow(out)))
    tryCatch(check_domain(model, out[i, ], "starts"),
             error = function(e)
               refuse("starts", "row %d: %s", i,
                      sub("^starts: ", "", conditionMessage(e))))
  out
}

## The cooling factors of iteration m: at its start, then at each of its
## n observations.
cooling_factors <- function(run, m) {
  n <- length(run$times)
  run$cooling^((((m - 1) * n) + 0:n) / (run$cooling_after * n))
}

## One search from theta (estimation scale, full vector), from the stream
## as it stands.
if2_search <- function(theta, run, progress = function(...) NULL) {
  model <- run$model
  step <- callback(model$step)
  measure <- callback(run$measure)
  trans <- partrans_callback(model, "to_natural")
  codes <- scale_codes(model)
  pnames <- model$param_names
  Np <- run$Np
  est <- pnames[pnames %in% c(names(run$sd), names(run$sd_init))]
  sd_all <- c(run$sd, run$sd_init)[est]
  perturbed <- match(names(run$sd), pnames) - 1L
  s <- run$sched
  swarm <- matrix(theta, length(theta), Np, dimnames = list(pnames, NULL))
  rows <- match(est, pnames)
  trace <- matrix(NA_real_, run$iterations + 1L, length(est) + 2L,
                  dimnames = list(NULL, c("loglik", "failed", est)))
  trace[1L, -(1:2)] <- to_natural(model, theta)[est]
  for (m in seq_len(run$iterations)) {
    cool <- cooling_factors(run, m)
    swarm[rows, ] <- stats::rnorm(length(rows) * Np, swarm[rows, ],
                                  sd_all * cool[1L])
    X0 <- initial_states(model, swarm, run)
    r <- .Call(C_host_if2, step$address, measure$address, trans, codes,
               swarm, X0, run$state_slots, run$param_slots, run$obs_slots,
               run$accumulators, s$start, s$n, s$h, run$y, perturbed,
               unname(run$sd), cool[-1L])
    swarm[] <- r$theta
    trace[m + 1L, ] <- c(r$loglik, r$failed, swarm_estimate(model, swarm)[est])
    progress()
  }
  list(estimate = swarm_estimate(model, swarm), trace = trace,
       swarm = swarm)
}

## The swarm's estimate: its mean on the estimation scale, mapped back.
swarm_estimate <- function(model, swarm)
  apply_scales(model, stats::setNames(rowMeans(swarm), model$param_names),
               "to_natural")

## Each particle's initial state, a column each, from its own parameters;
## a given x0 serves every particle.
initial_states <- function(model, swarm, run) {
  if (run$x0_given) return(matrix(run$x0, length(run$x0), ncol(swarm)))
  natural <- .Call(C_host_apply_scales, partrans_callback(model, "to_natural"),
                   swarm, scale_codes(model), seq_len(nrow(swarm)) - 1L, 1L)
  init <- model$init
  state <- model$state
  vapply(seq_len(ncol(swarm)), function(j) init(natural[, j])[state],
         numeric(length(state)))
}

collect_searches <- function(searches, run, start_mat) {
  model <- run$model
  est <- colnames(searches[[1L]]$trace)[-(1:2)]
  estimates <- do.call(rbind, lapply(searches, `[[`, "estimate"))
  trace <- do.call(rbind, lapply(seq_along(searches), function(i)
    data.frame(start = i, iteration = 0:run$iterations,
               searches[[i]]$trace, check.names = FALSE)))
  structure(list(estimates = estimates, trace = trace, starts = start_mat,
                 estimated = est, sd = run$sd, sd_init = run$sd_init,
                 Np = run$Np, iterations = run$iterations,
                 cooling = run$cooling, cooling_after = run$cooling_after,
                 model = model, data_times = run$times, y = run$y,
                 t0 = run$t0, dt = run$dt, x0 = if (run$x0_given) run$x0,
                 run = run),
            class = "oskel_if2")
}

#' @export
print.oskel_if2 <- function(x, ...) {
  n <- nrow(x$estimates)
  cat(sprintf("<IF2, model %s: %d %s of %d iterations, %d particles, %d observations>\n",
              x$model$name, n, if (n == 1L) "search" else "searches",
              x$iterations, x$Np, length(x$data_times)))
  cat("  estimated:", paste(x$estimated, collapse = ", "), "\n")
  last <- x$trace[x$trace$iteration == x$iterations, ]
  cat(sprintf("  last perturbed log-likelihood: %s (not the model's; see loglik_at_estimates())\n",
              paste(format(last$loglik, digits = 6), collapse = ", ")))
  invisible(x)
}

#' @export
summary.oskel_if2 <- function(object, ...) {
  last <- object$trace[object$trace$iteration == object$iterations, ]
  out <- data.frame(start = seq_len(nrow(object$estimates)),
                    perturbed_loglik = last$loglik)
  st <- object$starts[, object$estimated, drop = FALSE]
  colnames(st) <- paste0("start_", colnames(st))
  cbind(out, st, object$estimates[, object$estimated, drop = FALSE])
}

#' @importFrom stats coef
#' @export
coef.oskel_if2 <- function(object, ...) {
  if (nrow(object$estimates) == 1L) object$estimates[1L, ]
  else object$estimates
}

#' @export
plot.oskel_if2 <- function(x, ...) {
  tr <- x$trace
  what <- c("loglik", x$estimated)
  nc <- ceiling(sqrt(length(what)))
  old <- graphics::par(mfrow = c(ceiling(length(what) / nc), nc),
                       mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  starts <- unique(tr$start)
  cols <- grDevices::hcl.colors(max(length(starts), 2L), "Dark 3")
  for (w in what) {
    v <- tr[[w]]
    ok <- is.finite(v)
    if (!any(ok)) {                    # every iteration failed: no curve
      graphics::plot.new()
      graphics::title(main = w)
      next
    }
    graphics::plot(range(tr$iteration), range(v[ok]), type = "n",
                   xlab = "iteration",
                   ylab = if (w == "loglik") "perturbed log-likelihood" else w,
                   main = w, log = if (w != "loglik" &&
                                       all(v[ok] > 0)) "y" else "")
    for (k in seq_along(starts)) {
      i <- tr$start == starts[k]
      graphics::lines(tr$iteration[i], v[i], col = cols[k])
    }
  }
  invisible(x)
}

#' The log-likelihood at each search's estimate, by particle filter.
#'
#' Runs [pfilter()] with `nsim` independent filters at every estimate of
#' an [if2()] fit, on the fit's data and settings.
#'
#' @param fit the result of [if2()].
#' @param Np number of particles of each filter; by default the fit's.
#' @param nsim number of filters at each estimate.
#' The combined log-likelihood at each estimate is the log of the mean
#' likelihood over the filters.  Its Monte Carlo standard error `loglik_se`
#' is the jackknife over the filters, which grows with their spread; the
#' delta method's `loglik_se_delta` is given beside it for comparison only:
#' it cannot exceed about 1 however far apart the filters are (with two
#' filters, at most 1), so at a poor estimate it understates the error
#' many times over.
#'
#' @return A data frame, a row per search: `start`, the starting value of
#'   each estimated parameter (`start_` and its name), its estimate, the
#'   `loglik` at the estimate, its Monte Carlo standard error by the
#'   jackknife `loglik_se` (`NA` with one filter) and by the delta method
#'   `loglik_se_delta`.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:20)
#' fit <- if2(m, data = d, Np = 100, iterations = 2,
#'            sd = c(growth_mean = 0.05))
#' loglik_at_estimates(fit, nsim = 3)
#' @export
loglik_at_estimates <- function(fit, Np = fit$Np, nsim = 10) {
  if (!inherits(fit, "oskel_if2"))
    refuse("fit", "expected the result of if2(), got %s", describe(fit))
  nsim <- check_count(nsim, "nsim", "filters")
  data <- data.frame(time = fit$data_times)
  data[fit$model$obs] <- as.data.frame(t(fit$y))
  ll <- t(vapply(seq_len(nrow(fit$estimates)), function(i) {
    pf <- pfilter(fit$model, fit$estimates[i, ], data, t0 = fit$t0,
                  dt = fit$dt, x0 = fit$x0, Np = Np, nsim = nsim)
    c(pf$estimate, pf$se_jackknife, pf$se)
  }, numeric(3)))
  out <- summary(fit)[, -2L]
  out$loglik <- ll[, 1L]
  out$loglik_se <- ll[, 2L]
  out$loglik_se_delta <- ll[, 3L]
  out
}

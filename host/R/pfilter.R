## The likelihood of data under a model and a parameter set, estimated by a
## bootstrap particle filter whose loop runs in the host's glue.

##' Particle-filter log-likelihood.
##'
##' A bootstrap particle filter with `Np` particles, all starting at `x0`
##' at time `t0`.  For each observation interval every particle's
##' accumulators are zeroed and the particle is stepped as in `simulate`;
##' it is weighted by the measurement density of the observation (on the
##' log scale; a weight that is not finite counts as zero); the log of the
##' mean weight is added to the log-likelihood; then the particles are
##' resampled systematically.  The filter's likelihood estimate (the
##' exponential of its log-likelihood) is unbiased.
##'
##' With `nrep` > 1 independent filters are run, spread with
##' `future.apply::future_lapply` over the workers of the current
##' `future::plan()` with `future.seed = TRUE`, so that after `set.seed(s)`
##' the numbers do not depend on the plan.  Their combined estimate is the
##' log of the mean likelihood, with a Monte Carlo standard error by the
##' delta method.
##'
##' If at some observation every particle has weight zero, that filter
##' stops there: its log-likelihood is `-Inf`, `failures` names the
##' replicate, the observation and its time, and a warning says so.
##'
##' @inheritParams simulate.oskel_model
##' @param data a data frame with a column `time` and a column for each of
##'   the model's observables (`reports` for pertussis; `quality_obs`,
##'   `abundance_obs`, `parasitism_obs` for the moth model); other columns
##'   are ignored, so the output of `simulate` (one replicate) serves.
##' @param Np number of particles.
##' @param nrep number of independent filters.
##' @return An object of class `oskel_pfilter`: `loglik` (one per filter),
##'   `estimate` and `se` (the combined log-likelihood and its Monte Carlo
##'   standard error), `cond_loglik` and `ess` (matrices, a row per
##'   observation time and a column per filter: the log-likelihood of each
##'   observation given the earlier ones, and the effective sample size),
##'   `filter_mean` (a data frame: time, replicate and the filtered mean of
##'   each state variable), `failures`, `times`, `Np`, `nrep`.
##' @export
pfilter <- function(model, params = model$params, data, Np, nrep = 1,
                    t0 = 0, dt = model$step_size, x0 = NULL) {
  model <- as_model(model)
  if (missing(data)) refuse("data", "missing; give a data frame of observations")
  y <- observations(model, data)
  if (missing(Np)) refuse("Np", "missing; give the number of particles")
  Np <- check_count(Np, "Np", "particles")
  nrep <- check_count(nrep, "nrep", "filters")
  run <- prepare_run(model, params, y$times, t0, dt, x0, "dmeasure",
                     times_arg = "data$time")
  run$y <- y$values
  run$Np <- Np
  reps <- future.apply::future_lapply(
    seq_len(nrep), pfilter_replicate, run = run,
    future.seed = TRUE, future.packages = "oskelHost")
  collect_filters(reps, run)
}

## The observations in the order the measurement density reads them: a
## matrix with a column per time (the case-report models read position 0,
## the moth model the three observables in slot order).
observations <- function(model, data) {
  if (!is.data.frame(data))
    refuse("data", "expected a data frame with columns time and %s, got %s",
           paste(model$obs, collapse = ", "), describe(data))
  need <- c("time", model$obs)
  missing <- setdiff(need, names(data))
  if (length(missing))
    refuse("data", "has no column %s; the %s model needs %s",
           paste0("'", missing, "'", collapse = ", "), model$layout,
           paste(need, collapse = ", "))
  if ("replicate" %in% names(data) && length(unique(data$replicate)) > 1L)
    refuse("data", "holds %d replicates; pass one, e.g. subset(data, replicate == 1)",
           length(unique(data$replicate)))
  bad <- !vapply(data[model$obs], is.numeric, TRUE)
  if (any(bad))
    refuse("data", "column '%s' is not numeric", model$obs[bad][1L])
  list(times = data$time,
       values = t(matrix(as.double(unlist(data[model$obs], use.names = FALSE)),
                         nrow(data), length(model$obs))))
}

## One filter, from the stream as it stands.
pfilter_replicate <- function(i, run) {
  step <- callback(run$model$step)
  measure <- callback(run$measure)
  s <- run$sched
  .Call(C_host_pfilter, step$address, measure$address, run$x0, run$params,
        run$state_slots, run$param_slots, run$obs_slots, run$accumulators,
        s$start, s$n, s$h, run$y, run$Np)
}

## log(mean(exp(ll))) and its delta-method standard error.
log_mean_exp <- function(ll) {
  m <- max(ll)
  if (!is.finite(m)) return(c(estimate = m, se = NA_real_))
  w <- exp(ll - m)
  n <- length(ll)
  se <- if (n > 1L) stats::sd(w) / (sqrt(n) * mean(w)) else NA_real_
  c(estimate = m + log(mean(w)), se = se)
}

collect_filters <- function(reps, run) {
  times <- run$times
  n <- length(times)
  nrep <- length(reps)
  loglik <- vapply(reps, `[[`, 0, "loglik")
  failed <- vapply(reps, `[[`, 0L, "failed")
  failures <- data.frame(replicate = which(failed > 0),
                         observation = failed[failed > 0],
                         time = times[failed[failed > 0]])
  if (nrow(failures)) {
    where <- sprintf("observation %d (time %s)", failures$observation,
                     format(failures$time, digits = 15))
    if (nrep == 1L) {
      msg <- sprintf("every particle had likelihood zero at %s; the log-likelihood is -Inf",
                     where)
    } else {
      shown <- utils::head(sprintf("replicate %d at %s", failures$replicate,
                                   where), 5L)
      msg <- sprintf("every particle had likelihood zero in %d of %d filters (%s%s); their log-likelihood is -Inf",
                     nrow(failures), nrep, paste(shown, collapse = ", "),
                     if (nrow(failures) > 5L) ", ..." else "")
    }
    warning("pfilter: ", msg, call. = FALSE)
  }
  means <- do.call(cbind, lapply(reps, `[[`, "filter_mean"))
  filter_mean <- data.frame(time = rep(times, nrep),
                            replicate = rep(seq_len(nrep), each = n))
  filter_mean[run$model$state] <- as.data.frame(t(means))
  est <- log_mean_exp(loglik)
  structure(list(loglik = loglik, estimate = est[["estimate"]],
                 se = est[["se"]],
                 cond_loglik = matrix(vapply(reps, `[[`, numeric(n),
                                             "cond_loglik"), n, nrep),
                 ess = matrix(vapply(reps, `[[`, numeric(n), "ess"), n, nrep),
                 filter_mean = filter_mean, failures = failures,
                 times = times, Np = run$Np, nrep = nrep,
                 model = run$model$name),
            class = "oskel_pfilter")
}

##' @export
print.oskel_pfilter <- function(x, ...) {
  cat(sprintf("<particle filter, model %s: %d observations, %d particles, %d %s>\n",
              x$model, length(x$times), x$Np, x$nrep,
              if (x$nrep == 1L) "filter" else "filters"))
  if (x$nrep == 1L) {
    cat(sprintf("  log-likelihood %.3f\n", x$loglik))
  } else {
    cat(sprintf("  log-likelihood %.3f (Monte Carlo s.e. %.3f)\n",
                x$estimate, x$se))
    cat(sprintf("  per filter: mean %.3f, sd %.3f\n", mean(x$loglik),
                stats::sd(x$loglik)))
  }
  cat(sprintf("  effective sample size: median %.1f, smallest %.1f\n",
              stats::median(x$ess, na.rm = TRUE),
              suppressWarnings(min(x$ess, na.rm = TRUE))))
  if (nrow(x$failures))
    cat(sprintf("  %d filter(s) failed: every weight zero\n",
                nrow(x$failures)))
  invisible(x)
}

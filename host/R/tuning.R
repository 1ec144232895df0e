## How noisy the particle filter's log-likelihood is at a parameter set,
## for a few particle counts: what Np a scoring filter and a PMMH chain
## need.

#' Monte Carlo spread of the log-likelihood, by number of particles
#'
#' Runs `nsim` independent particle filters ([pfilter()]) at `params`
#' for each number of particles in `Np`, and reports the standard
#' deviation of their log-likelihoods: the Monte Carlo noise of one
#' filter's estimate.  That noise is what to tune `Np` by.
#'
#' @section Choosing Np:
#' The variance of a filter's log-likelihood falls roughly as `1 / Np`
#' once `Np` is large enough for the filter not to lose its track, so
#' `Np_for_sd_1` (`Np * sd^2`, rounded up) is the number of particles at
#' which one filter's sd would be about 1.  Measure at the parameters that
#' matter (an estimate, not a start far from the data: the sd grows fast
#' away from the maximum).
#' * PMMH ([pmmh()]): the chain's likelihood estimate is kept at the
#'   current point, so a lucky overestimate holds the chain still for
#'   many iterations.  Aim at an sd of about 1 to 1.5 at the posterior
#'   mode: with more noise the chain sticks (acceptance falls, the
#'   effective sample size collapses); with less, every iteration costs
#'   more particles than the mixing gains.
#' * Scoring (`pfilter(nsim = k)`, [loglik_at_estimates()], the scoring
#'   filters of [likelihood_profile()]): the combined estimate of `k`
#'   filters has standard error about `sd / sqrt(k)` (its `se_jackknife`);
#'   to compare searches or profile points that differ by a few units of
#'   log-likelihood, aim at a standard error of 0.2 to 0.5, e.g. an sd
#'   of 1 with 5 to 20 filters, or fewer filters of more particles.
#' * IF2 searches ([if2()]) tolerate a noisier filter (its swarm
#'   averages over the iterations): a quarter to half the particles of a
#'   scoring filter is usual.
#'
#' Measured on the library's models at the parameters that made the
#' data (`validation/tuning.md` of the source): the sd is about
#' `18 / sqrt(Np)` on 40 years of moth data (1.39 with 100 particles,
#' 0.90 with 500, 0.41 with 2000: an sd of 1 at 200 to 400) and about
#' `22 / sqrt(Np)` on 520 weekly pertussis reports (1.46 with 250, 0.57
#' with 1000, 0.34 with 4000: 1 at 250 to 550).  On the moth model, PMMH
#' chains with a filter sd of 1.4 accepted 10% of proposals and stood
#' still for up to 137 iterations; at an sd of 1.0, 29%; at 0.3, 38%, but
#' at 7.5 times the particles, a fifth of the effective samples per
#' minute.
#'
#' @inheritParams pfilter
#' @param model a model value (see [model_contract]), or a fit, whose
#'   model and estimate are taken (see [fits]): the usual case, since
#'   the sd that matters is the one at the estimate.
#' @param Np one or more numbers of particles.
#' @param nsim number of filters for each number of particles (at least
#'   2); the sd itself has a relative standard error of about
#'   `1 / sqrt(2 (nsim - 1))`: 24% with 10 filters, 16% with 20.
#' @param ... not used; a misspelt argument is refused by name.
#' @return A data frame with a row per number of particles: `Np`,
#'   `nsim`, `loglik` (the combined estimate of the filters, as
#'   `pfilter()`'s `estimate`), `sd` (the standard deviation of one
#'   filter's log-likelihood), `se` (the jackknife standard error of the
#'   combined estimate), `Np_for_sd_1` and `failed` (filters that lost
#'   every particle, whose `-Inf` makes `sd` `NaN`: use more particles).
#'   Attributes `model` and `params`.
#' @seealso [pfilter()], whose `sd` and `se_jackknife` these are.
#' @examples
#' moth <- budmoth_model()
#' set.seed(1)
#' d <- simulate(moth, times = 1:20)
#' loglik_sd(moth, data = d, Np = c(50, 200), nsim = 5)
#' @export
loglik_sd <- function(model, params = model$params, data, Np, nsim = 10,
                      t0 = 0, dt = model$step_size, x0 = NULL, ...) {
  refuse_unknown(list(...), c("model", "params", "data", "Np", "nsim",
                              "t0", "dt", "x0"))
  taken <- taken_from(model, if (!missing(params)) params, !missing(params))
  model <- check_model(taken$model); params <- taken$params
  if (missing(data)) refuse("data", "missing; give a data frame of observations")
  if (missing(Np)) refuse("Np", "missing; give one or more numbers of particles")
  if (!is.numeric(Np) || is.factor(Np) || !length(Np))
    refuse("Np", "expected one or more numbers of particles, got %s", describe(Np))
  Np <- vapply(seq_along(Np), function(k)
    check_count(Np[[k]], if (length(Np) == 1L) "Np" else sprintf("Np[%d]", k),
                "particles"), 0L)
  nsim <- check_count(nsim, "nsim", "filters", least = 2)
  force(dt)
  rows <- lapply(Np, function(n) {
    pf <- pfilter(model, params = params, data = data, t0 = t0, dt = dt,
                  x0 = x0, Np = n, nsim = nsim)
    failed <- sum(!is.finite(pf$loglik))
    data.frame(Np = n, nsim = nsim, loglik = unname(pf$estimate),
               sd = pf$sd, se = unname(pf$se_jackknife),
               Np_for_sd_1 = if (failed) NA_real_ else ceiling(n * pf$sd^2),
               failed = failed)
  })
  structure(do.call(rbind, rows), model = model, params = params)
}

#' oskelHost: run and fit the oskelExamples models from R
#'
#' A host for state-space models whose equations are compiled callbacks,
#' such as those of the `oskelExamples` library.  A model is a value that
#' meets the host's contract ([model_contract]): [budmoth_model()] and
#' [pertussis_model()] of oskelExamples (reachable from here too) are two,
#' and a package of one's own can make others.  The runners take a model
#' (or a fit, see [fits]), its parameters (a partial named vector
#' overrides the defaults) and the observation times or data, then `t0`,
#' `dt`, `x0`, then their extras.
#'
#' @section Running a model:
#' - [simulate()][simulate.oskel_model]: the method of [stats::simulate()],
#'   `nsim` replicates of states and observations;
#' - [trajectory()]: the deterministic skeleton;
#'   [trajectory_loglik()] scores data along it;
#' - [pfilter()]: the bootstrap particle filter's log-likelihood, over
#'   `nsim` independent filters, with its filtering distribution and
#'   smoothed paths when asked; [forecast()] simulates on from its final
#'   particles and [predictive_check()] sets data among simulations.
#'
#' @section Fitting a model:
#' - [trajmatch()] (and [fit_path()] for a fully observed path):
#'   maximum likelihood by `optim`, with a curvature ([fit-methods]);
#' - [if2()]: maximum likelihood by iterated filtering, from several
#'   starts; [loglik_at_estimates()] scores the estimates by filter,
#'   [if2_searches()] keeps some searches ([if2-methods]);
#' - [likelihood_profile()]: a profile of one parameter with its Monte
#'   Carlo adjusted interval ([profile_ci()], [profile-methods]);
#' - [pmmh()]: posterior samples by particle MCMC ([pmmh-methods]).
#'
#' @section One vocabulary:
#' Every runner spells the same things the same way:
#' - `nsim`: the number of independent replicates of what the function
#'   runs: simulations, filters, chains, the scoring filters of
#'   [loglik_at_estimates()].  In [likelihood_profile()] the scoring
#'   settings are `Np_eval` and `nsim_eval`.
#' - `iterations`: the number of iterations, in [if2()] and [pmmh()] and
#'   in their continuations (`if2(fit, iterations = k)`, `pmmh(chain,
#'   iterations = k)`).
#' - `starts`: several starts, a data frame with a row per search (or
#'   chain) and a column per parameter to start away from `params`
#'   (natural scale), in [if2()], [pmmh()] and [likelihood_profile()].
#' - `estimate`: the names of the parameters estimated, in [if2()],
#'   [pmmh()], [likelihood_profile()] (the others besides the focal one),
#'   [trajmatch()] and [fit_path()].  The perturbation or proposal settings
#'   then give only sizes: `sd` (if2, profiles) and `proposal` (pmmh) may
#'   be one number for every estimated parameter.  Without `estimate`,
#'   the names of `sd` and `sd_init`, or of `proposal`, say what is
#'   estimated.  An estimated initial-value parameter (`model$ivps`) is
#'   perturbed only at the start of each IF2 iteration.
#' - A misspelt or unknown argument is refused by name, in every runner
#'   and method: `if2(..., itrations = 50)` says "itrations: is not an
#'   argument of this function (did you mean iterations?)".
#'
#' Names of an earlier release keep working for one more, with a
#' warning: `pmmh(n_iter = )` (now `iterations`), a data frame of starts
#' as `pmmh(params = )` (now `starts`) and `likelihood_profile(nsim = )`
#' (now `nsim_eval`).
#'
#' @section What results answer:
#' Every result carries the model value (`$model`), the complete
#' natural-scale parameters (`$params`) and, where data were given, the
#' observations (`$data`, a row per time; a data frame result carries
#' the first two as attributes).  All answer `coef()` (a fit's estimated
#' parameters only, named; a result that estimates nothing gives the
#' parameters it was made at), `summary()` and `as.data.frame()`.  Fits
#' answer `logLik()` with `df` the number of estimated parameters and
#' `nobs()` the number of observation times, so `AIC()` and `BIC()` work;
#' `vcov()` and `confint()` where they have a curvature (trajectory
#' matching), an interval (a profile) or a posterior (a chain).  A
#' filter's `logLik()` has `df = 0` unless told.  See [if2-methods],
#' [fit-methods], [pmmh-methods], [profile-methods], [pfilter-methods]
#' and [result-methods].
#'
#' @section Workers and progress:
#' Replicates run under the current `future::plan()` with their own seeded
#' streams, so results do not depend on the plan; progress is reported
#' through `progressr`; long runs can be checkpointed ([checkpoints]).
#' Single callbacks are called, with every argument checked, by
#' [call_step()] and its siblings.
#'
#' The vignettes of oskelExamples (`vignette(package = "oskelExamples")`)
#' write each of its models out and work through an analysis.
#'
#' @useDynLib oskelHost, .registration = TRUE, .fixes = "C_"
"_PACKAGE"

#' oskelHost: run the oskelExamples models from R
#'
#' A small host for state-space models whose equations are compiled
#' callbacks, such as those of the `oskelExamples` library.  A model is a
#' value that meets the host's contract ([model_contract]):
#' [budmoth_model()] and [pertussis_model()] of oskelExamples (reachable
#' from here too) are two, and a package of one's own can make others.
#' The runners take a model, its parameters (a partial named vector
#' overrides the defaults) and the observation times or data, then `t0`,
#' `dt`, `x0`, then their extras:
#'
#' - [simulate()][simulate.oskel_model]: the method of [stats::simulate()],
#'   `nsim` replicates of states and observations;
#' - [trajectory()]: the deterministic skeleton;
#' - [pfilter()]: the bootstrap particle filter's log-likelihood, over
#'   `nsim` independent filters, with [summary()][summary.oskel_pfilter],
#'   [logLik()][logLik.oskel_pfilter], [as.data.frame()][as.data.frame.oskel_pfilter]
#'   and [plot()][plot.oskel_pfilter] methods.
#'
#' Replicates run under the current `future::plan()` with their own seeded
#' streams, so results do not depend on the plan; progress is reported
#' through `progressr`.  Single callbacks are called, with every argument
#' checked, by [call_step()] and its siblings.
#'
#' The vignettes of oskelExamples (`vignette(package = "oskelExamples")`)
#' write each of its models out and work through an analysis.
#'
#' @useDynLib oskelHost, .registration = TRUE, .fixes = "C_"
"_PACKAGE"

#' oskelLinear: a model from outside the host
#'
#' A test-only package: [linear_model()] describes the compiled callbacks
#' `linear_step`, `linear_skeleton`, `linear_rmeasure`, `linear_dmeasure`
#' and `linear_density` (the only symbols its shared object exports, with
#' the argument lists of the header `oskelExamples.h`) as a model value of
#' the host's model contract.  [linear_kalman()], [linear_smoother()],
#' [linear_mle()] and [linear_posterior_grid()] are exact references for
#' what a host computes from it.
#'
#' @useDynLib oskelLinear
"_PACKAGE"

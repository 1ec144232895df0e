## The library's model constructors, reachable from library(oskelHost):
## they are the library's own functions, re-exported, not known here.

#' @importFrom oskelExamples budmoth_model
#' @export
oskelExamples::budmoth_model

#' @importFrom oskelExamples pertussis_model
#' @export
oskelExamples::pertussis_model

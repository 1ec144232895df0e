## The stats generics on the results that estimate nothing: simulations,
## trajectories, filters, forecasts and predictive checks.  coef() gives
## the complete parameters they were made at.

#' Methods for simulations, trajectories, forecasts and checks
#'
#' Results that estimate nothing answer `coef()` with the complete
#' natural-scale parameters they were made at.  `summary()` of a
#' simulation or trajectory gives, per variable, its distribution over
#' all times (and replicates): mean, sd, 5%, 50% and 95% quantiles, and
#' the number of missing values; of a forecast, the quantiles of the
#' observables at each future time; of a predictive check, its table of
#' summary statistics with their tail probabilities.  `as.data.frame()`
#' gives the result's table: the rows of a simulation or trajectory
#' themselves, a forecast's `quantiles`, a check's `per_time`.  None of
#' them has a likelihood: [pfilter()] scores data (its `logLik()` has
#' `df = 0` unless told, see [pfilter-methods]).
#'
#' @param object,x a result of [simulate()][simulate.oskel_model],
#'   [trajectory()], [pfilter()], [forecast()] or [predictive_check()].
#' @param row.names,optional ignored (part of the generic).
#' @param ... nothing else: an unknown argument is refused.
#' @return `coef()`: a named vector; `summary()`: a data frame with a
#'   printed header; `as.data.frame()`: a data frame.
#' @examples
#' moth <- budmoth_model()
#' sim <- simulate(moth, nsim = 3, seed = 1, times = 1:30)
#' summary(sim)
#' coef(sim)[1:3]
#' summary(trajectory(moth, times = 1:30))
#' @name result-methods
NULL

made_at <- function(x) if (is.data.frame(x)) attr(x, "params") else x$params

#' @rdname result-methods
#' @export
coef.oskel_simulation <- function(object, ...) {
  refuse_unknown(list(...), "object")
  made_at(object)
}

#' @rdname result-methods
#' @export
coef.oskel_trajectory <- coef.oskel_simulation

#' @rdname result-methods
#' @export
coef.oskel_pfilter <- coef.oskel_simulation

#' @rdname result-methods
#' @export
coef.oskel_forecast <- coef.oskel_simulation

#' @rdname result-methods
#' @export
coef.oskel_check <- coef.oskel_simulation

#' @rdname pfilter-methods
#' @export
nobs.oskel_pfilter <- function(object, ...) length(object$times)

## Per variable, over every row: mean, sd, quantiles, missing count.
variable_summary <- function(x, vars) {
  do.call(rbind, lapply(vars, function(v) {
    y <- as.double(x[[v]])
    q <- stats::quantile(y, c(0.05, 0.5, 0.95), names = FALSE, na.rm = TRUE)
    data.frame(variable = v, mean = mean(y, na.rm = TRUE),
               sd = if (sum(!is.na(y)) > 1L) stats::sd(y, na.rm = TRUE) else NA_real_,
               q05 = q[1L], median = q[2L], q95 = q[3L],
               missing = sum(is.na(y)))
  }))
}

summary_frame <- function(tab, header) {
  structure(tab, class = c("summary.oskel_result", "data.frame"),
            header = header)
}

#' @export
print.summary.oskel_result <- function(x, digits = 4, ...) {
  cat(attr(x, "header"), "\n\n", sep = "")
  print(structure(x, class = "data.frame", header = NULL), digits = digits,
        row.names = FALSE)
  invisible(x)
}

#' @rdname result-methods
#' @export
summary.oskel_simulation <- function(object, ...) {
  refuse_unknown(list(...), "object")
  m <- attr(object, "model")
  vars <- intersect(c(m$state, m$obs), names(object))
  nrep <- if ("replicate" %in% names(object)) length(unique(object$replicate)) else 1L
  summary_frame(variable_summary(object, vars),
                sprintf("Simulation, model %s: %d replicate%s at %d times, over all of them",
                        m$name, nrep, if (nrep == 1L) "" else "s",
                        length(unique(object$time))))
}

#' @rdname result-methods
#' @export
summary.oskel_trajectory <- function(object, ...) {
  refuse_unknown(list(...), "object")
  m <- attr(object, "model")
  vars <- intersect(m$state, names(object))
  summary_frame(variable_summary(object, vars),
                sprintf("Trajectory, model %s: %d times, over all of them",
                        m$name, nrow(object)))
}

#' @rdname result-methods
#' @export
summary.oskel_forecast <- function(object, ...) {
  refuse_unknown(list(...), "object")
  q <- object$quantiles[c("time", "prob", object$model$obs)]
  summary_frame(q, sprintf("Forecast, model %s: %d replicates at %d times after %s; quantiles of the observables",
                           object$model$name, object$nsim, length(object$times),
                           format(object$from)))
}

#' @rdname result-methods
#' @export
as.data.frame.oskel_forecast <- function(x, row.names = NULL, optional = FALSE,
                                         ...) x$quantiles

#' @rdname result-methods
#' @export
summary.oskel_check <- function(object, ...) {
  refuse_unknown(list(...), "object")
  summary_frame(object$statistics,
                sprintf("Predictive check, model %s: %d replicates; p_value small where the data are extreme among them",
                        object$model$name, object$nsim))
}

#' @rdname result-methods
#' @export
as.data.frame.oskel_check <- function(x, row.names = NULL, optional = FALSE,
                                      ...) x$per_time

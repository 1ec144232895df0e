## What a modeller asks of a filter's result: a print, a summary per
## filter, the log-likelihood as a logLik, and one tidy table.

#' @export
print.oskel_pfilter <- function(x, ...) {
  cat(sprintf("<particle filter, model %s: %d observations, %d particles, %d %s>\n",
              x$model$name, length(x$times), x$Np, x$nsim,
              if (x$nsim == 1L) "filter" else "filters"))
  if (x$nsim == 1L) {
    cat(sprintf("  log-likelihood %.3f\n", x$loglik))
  } else {
    cat(sprintf("  log-likelihood %.3f (Monte Carlo s.e. %.3f by the jackknife, %.3f by the delta method)\n",
                x$estimate, x$se_jackknife, x$se))
    cat(sprintf("  per filter: mean %.3f, sd %.3f\n", mean(x$loglik), x$sd))
  }
  cat(sprintf("  effective sample size: median %.1f, smallest %.1f\n",
              stats::median(x$ess$ess, na.rm = TRUE),
              suppressWarnings(min(x$ess$ess, na.rm = TRUE))))
  if (nrow(x$failures))
    cat(sprintf("  %d filter(s) failed: every weight zero\n",
                nrow(x$failures)))
  kept <- c(if (!is.null(x$probs))
              sprintf("the filtering distribution (quantiles at %s)",
                      if (length(x$probs)) paste(format(x$probs), collapse = ", ")
                      else "no probabilities"),
            if (!is.null(x$paths))
              sprintf("%d smoothed paths per filter", length(unique(x$paths$path))),
            if (!is.null(x$final)) "the final particles")
  if (length(kept)) cat("  recorded:", paste(kept, collapse = "; "), "\n")
  by_filter <- function(d) matrix(d[[3L]], ncol = x$nsim)
  if (any(x$floored$floored, na.rm = TRUE))
    cat("  not a fit: every particle scored only the density's floor at",
        where_flagged(by_filter(x$floored), x$times), "\n")
  if (any(x$collapsed$collapsed))
    cat("  effective sample size collapsed at",
        where_flagged(by_filter(x$collapsed), x$times), "\n")
  invisible(x)
}

#' Summaries of a particle filter's result
#'
#' `summary()` gives a table with a row per filter: its log-likelihood, the
#' smallest and median effective sample size, the time of its worst
#' observation (the smallest conditional log-likelihood) and, for a
#' filter that failed, the time at which every particle had weight zero.
#' `logLik()` gives the combined estimate (the log of the mean likelihood
#' over the filters) as a `"logLik"` object with its Monte Carlo standard
#' error (the jackknife's) as attribute `"se"`; `df` is 0, since the
#' filter estimated no parameter, unless `df` says how many were estimated
#' elsewhere (so that `AIC()` and `BIC()` count them); `nobs` is the number
#' of observation times.  `as.data.frame()` gives one row per observation time and
#' filter: the data, the conditional log-likelihood, the effective sample
#' size and the filtered mean of every state variable.
#'
#' @param object,x the result of [pfilter()].
#' @param df the number of parameters estimated, for `logLik()`.
#' @param row.names,optional ignored (part of the generic).
#' @param ... nothing else: an unknown argument is refused.
#' @return `summary()`: an object of class `summary.oskel_pfilter`, a list
#'   with `filters` (the table), `estimate`, `se`, `Np`, `nobs` and
#'   `model`, printed readably.  `logLik()`: a `"logLik"` object.
#'   `as.data.frame()`: a data frame.
#' @examples
#' moth <- budmoth_model()
#' data <- simulate(moth, seed = 1, times = 1:20)
#' pf <- pfilter(moth, data = data, Np = 200, nsim = 3)
#' summary(pf)
#' logLik(pf)
#' tail(as.data.frame(pf))
#' @name pfilter-methods
NULL

#' @rdname pfilter-methods
#' @export
summary.oskel_pfilter <- function(object, ...) {
  by_rep <- split(seq_len(nrow(object$ess)), object$ess$replicate)
  worst <- vapply(by_rep, function(i) {
    cl <- object$cond_loglik$cond_loglik[i]
    if (all(is.na(cl))) NA_real_ else object$times[which.min(cl)]
  }, 0)
  failed_at <- object$failures$time[match(seq_len(object$nsim),
                                          object$failures$replicate)]
  filters <- data.frame(
    replicate = seq_len(object$nsim), loglik = object$loglik,
    ess_min = vapply(by_rep, function(i)
      suppressWarnings(min(object$ess$ess[i], na.rm = TRUE)), 0),
    ess_median = vapply(by_rep, function(i)
      stats::median(object$ess$ess[i], na.rm = TRUE), 0),
    worst_time = worst, failed_at = failed_at, row.names = NULL)
  structure(list(filters = filters, estimate = object$estimate,
                 se = object$se_jackknife, Np = object$Np, nobs = length(object$times),
                 model = object$model$name),
            class = "summary.oskel_pfilter")
}

#' @export
print.summary.oskel_pfilter <- function(x, digits = 4, ...) {
  cat(sprintf("Particle filter, model %s: %d observations, %d particles, %d filter%s\n",
              x$model, x$nobs, x$Np, nrow(x$filters),
              if (nrow(x$filters) == 1L) "" else "s"))
  cat(sprintf("log-likelihood %s%s\n\n", format(x$estimate, digits = digits + 2),
              if (is.na(x$se)) "" else
                sprintf(" (Monte Carlo s.e. %s, jackknife)", format(x$se, digits = 2))))
  tab <- x$filters
  if (all(is.na(tab$failed_at))) tab$failed_at <- NULL
  print(tab, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname pfilter-methods
#' @export
logLik.oskel_pfilter <- function(object, df = 0L, ...) {
  refuse_unknown(list(...), c("object", "df"))
  df <- check_count(df, "df", "estimated parameters", least = 0)
  structure(object$estimate, df = df,
            nobs = length(object$times), se = object$se_jackknife,
            class = "logLik")
}

#' @rdname pfilter-methods
#' @export
as.data.frame.oskel_pfilter <- function(x, row.names = NULL, optional = FALSE,
                                        ...) {
  out <- x$cond_loglik[c("time", "replicate")]
  data <- x$data[rep(seq_along(x$times), x$nsim), , drop = FALSE]
  out[colnames(x$data)] <- as.data.frame(data)
  out$cond_loglik <- x$cond_loglik$cond_loglik
  out$ess <- x$ess$ess
  out[x$model$state] <- x$filter_mean[x$model$state]
  out
}

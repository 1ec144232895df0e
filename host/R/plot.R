## Plots a modeller looks at first: simulated observations against what
## the states lead one to expect, trajectories, and a filter's diagnostics.
## Base graphics; each method draws a grid of panels and restores par().

## What an observable is expected to read, given the states: offset +
## scale * state, offset and scale being parameters named by the model
## (its mean for the case reports, its median for the moth observables).
expected_obs <- function(model, params, states, obs) {
  sig <- model$display$signal[[obs]]
  if (is.null(sig)) return(rep(NA_real_, nrow(states)))
  v <- states[[sig$state]]
  if (!is.null(sig$scale)) v <- params[[sig$scale]] * v
  if (!is.null(sig$offset)) v <- params[[sig$offset]] + v
  v
}

## What the model's plot hints say (all optional): the main state
## variables, the variables drawn on a log axis, how an observable's
## expected value is read off the states.
shown_states <- function(model)
  if (is.null(model$display$shown)) model$state else model$display$shown
log_axis <- function(model, v) if (v %in% model$display$log_scale) "y" else ""
signal_stat <- function(model) {
  sig <- model$display$signal
  if (length(sig) && !is.null(sig[[1L]]$stat)) sig[[1L]]$stat else "mean"
}

## The model and parameters a result was made with; NULL when they were
## lost (a subset of a result keeps its class but not its attributes).
made_with <- function(x) {
  m <- attr(x, "model")
  if (!inherits(m, "oskel_model")) return(NULL)
  list(model = m, params = unclass(attr(x, "params")))
}

## One panel; a log axis labelled in plain numbers (0.05, 500) rather than
## in exponents.
panel_plot <- function(x, y, log = "", ...) {
  if (!identical(log, "y")) return(graphics::plot(x, y, ...))
  graphics::plot(x, y, log = "y", yaxt = "n", ...)
  at <- graphics::axTicks(2)
  graphics::axis(2, at = at, labels = format(at, scientific = FALSE,
                                             drop0trailing = TRUE, trim = TRUE))
}

panel_grid <- function(n) {
  cols <- if (n > 3L) 2L else 1L
  graphics::par(mfrow = c(ceiling(n / cols), cols),
                mar = c(4, 4.5, 2.2, 1), mgp = c(2.6, 0.8, 0))
}

## Quantiles of v at each time, over replicates.
band_by_time <- function(time, v, probs) {
  t(vapply(split(v, time), function(u)
    stats::quantile(u, probs, na.rm = TRUE, names = FALSE), numeric(length(probs))))
}

draw_band <- function(t, lo, hi, col) {
  ok <- is.finite(lo) & is.finite(hi)
  graphics::polygon(c(t[ok], rev(t[ok])), c(lo[ok], rev(hi[ok])),
                    col = col, border = NA)
}

time_label <- function(model, origin) {
  unit <- if (is.null(model)) "time" else model$time_unit
  if (!is.null(origin)) sprintf("%ss since %s", unit, format_date(origin))
  else unit
}

#' Plot a simulation, a trajectory or a particle filter
#'
#' `plot()` of a [simulate()][simulate.oskel_model] result draws, for each
#' observable, the simulated observations of the first replicate as
#' points with their expected value given that replicate's states (for
#' pertussis the mean report, reporting x cases; for the moth model the
#' median of each observation), and the band holding the central `level`
#' share of all replicates' observations.  Then, for
#' the model's main state variables, the replicates' band and their
#' median.
#'
#' `plot()` of a [trajectory()] draws the model's main state variables over
#' time.
#'
#' `plot()` of a [pfilter()] result draws the effective sample size and
#' the conditional log-likelihood of each observation over time, one line
#' per filter; each observable against its expected value under the
#' filtered states; and the filtered mean of each main state variable,
#' with the band between the smallest and largest filtered mean over the
#' filters (the Monte Carlo spread of the filter, not the spread of the
#' filtering distribution).
#'
#' Variables the model shows on a log scale (the moth's abundance) are
#' drawn so.
#'
#' @param x a result of [simulate()][simulate.oskel_model], [trajectory()]
#'   or [pfilter()].
#' @param level share of the replicates inside the band.
#' @param states the state variables to draw; by default the model's main
#'   ones.
#' @param ... passed to the first `plot()` call of each panel (for
#'   instance `xlim`).
#' @return `x`, invisibly.
#' @examples
#' moth <- budmoth_model()
#' sim <- simulate(moth, nsim = 20, seed = 1, times = 1:40)
#' plot(sim)
#' plot(trajectory(moth, times = 1:40))
#' pf <- pfilter(moth, data = subset(sim, replicate == 1), Np = 200, nsim = 3)
#' plot(pf)
#' @name plot-methods
NULL

#' @rdname plot-methods
#' @export
plot.oskel_simulation <- function(x, level = 0.9, states = NULL, ...) {
  mw <- made_with(x)
  if (is.null(mw))
    refuse("x", "has lost the model it was simulated from; plot the result of simulate() or a subset of it")
  m <- mw$model
  if (is.null(states)) states <- shown_states(m)
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)
  times <- sort(unique(x$time))
  first <- x[x$replicate == min(x$replicate), ]
  nsim <- length(unique(x$replicate))
  op <- panel_grid(length(m$obs) + length(states))
  on.exit(graphics::par(op))
  xl <- time_label(m, attr(x, "origin"))
  for (o in m$obs) {
    b <- band_by_time(x$time, x[[o]], probs)
    e1 <- expected_obs(m, mw$params, first, o)
    lg <- log_axis(m, o)
    yl <- range(b, e1, first[[o]], na.rm = TRUE, finite = TRUE)
    panel_plot(first$time, e1, type = "n", ylim = yl, log = lg, xlab = xl,
                   ylab = o, main = sprintf("%s: simulated, expected", o), ...)
    if (nsim > 1L) draw_band(times, b[, 1], b[, 3], "grey85")
    graphics::points(first$time, first[[o]], pch = 19, cex = 0.45, col = "grey25")
    graphics::lines(first$time, e1, col = "firebrick", lwd = 1.4)
    if (o == m$obs[1L])
      graphics::legend("topleft", cex = 0.75, bg = "#FFFFFFCC", box.col = NA,
                       legend = c("replicate 1",
                                  sprintf("its expected value (%s)", signal_stat(m)),
                                  if (nsim > 1L) sprintf("%g%% of %d replicates", 100 * level, nsim)),
                       pch = c(19, NA, if (nsim > 1L) 15), lwd = c(NA, 1.4, NA),
                       pt.cex = c(0.8, 1, 2),
                       col = c("grey25", "firebrick", if (nsim > 1L) "grey85"))
  }
  for (s in states) {
    b <- band_by_time(x$time, x[[s]], probs)
    lg <- log_axis(m, s)
    panel_plot(times, b[, 2], type = "n", ylim = range(b, na.rm = TRUE, finite = TRUE),
                   log = lg, xlab = xl, ylab = s, main = s, ...)
    if (nsim > 1L) draw_band(times, b[, 1], b[, 3], "lightsteelblue1")
    graphics::lines(times, b[, 2], col = "steelblue4", lwd = 1.4)
  }
  invisible(x)
}

#' @rdname plot-methods
#' @export
plot.oskel_trajectory <- function(x, states = NULL, ...) {
  mw <- made_with(x)
  m <- mw$model
  if (is.null(states))
    states <- if (is.null(m)) setdiff(names(x), "time") else shown_states(m)
  op <- panel_grid(length(states))
  on.exit(graphics::par(op))
  for (s in states) {
    lg <- if (!is.null(m)) log_axis(m, s) else ""
    panel_plot(x$time, x[[s]], type = "l", lwd = 1.5, col = "steelblue4",
                   log = lg, xlab = time_label(m, attr(x, "origin")), ylab = s,
                   main = sprintf("%s (deterministic)", s), ...)
  }
  invisible(x)
}

#' @rdname plot-methods
#' @export
plot.oskel_pfilter <- function(x, states = NULL, ...) {
  m <- x$model
  if (is.null(states)) states <- shown_states(m)
  op <- panel_grid(2L + length(m$obs) + length(states))
  on.exit(graphics::par(op))
  xl <- time_label(m, x$origin)
  cols <- grDevices::hcl.colors(max(2L, x$nsim), "Dark 3")[seq_len(x$nsim)]
  per_filter <- function(d, v, ylab, main, ref = NULL) {
    panel_plot(d$time, d[[v]], type = "n", xlab = xl, ylab = ylab, main = main,
                   ylim = range(d[[v]], ref, na.rm = TRUE, finite = TRUE), ...)
    if (!is.null(ref)) graphics::abline(h = ref, lty = 3, col = "grey40")
    for (r in seq_len(x$nsim)) {
      i <- d$replicate == r
      graphics::lines(d$time[i], d[[v]][i], col = cols[r])
    }
  }
  per_filter(x$ess, "ess", "effective sample size",
             sprintf("ESS (%d particles)", x$Np), ref = x$Np)
  per_filter(x$cond_loglik, "cond_loglik", "log-likelihood",
             "Log-likelihood per observation")
  fm <- x$filter_mean
  times <- x$times
  for (o in m$obs) {
    e <- expected_obs(m, unclass(x$params), fm, o)
    rg <- band_by_time(fm$time, e, c(0, 0.5, 1))
    lg <- log_axis(m, o)
    panel_plot(times, x$data[, o], type = "n", log = lg, xlab = xl, ylab = o,
                   ylim = range(rg, x$data[, o], na.rm = TRUE, finite = TRUE),
                   main = sprintf("%s: data, filtered expectation", o), ...)
    draw_band(times, rg[, 1], rg[, 3], "mistyrose")
    graphics::lines(times, rg[, 2], col = "firebrick", lwd = 1.4)
    graphics::points(times, x$data[, o], pch = 19, cex = 0.45, col = "grey25")
  }
  for (s in states) {
    rg <- band_by_time(fm$time, fm[[s]], c(0, 0.5, 1))
    lg <- log_axis(m, s)
    panel_plot(times, rg[, 2], type = "n", log = lg, xlab = xl, ylab = s,
                   ylim = range(rg, na.rm = TRUE, finite = TRUE),
                   main = sprintf("%s: filtered mean", s), ...)
    draw_band(times, rg[, 1], rg[, 3], "lightsteelblue1")
    graphics::lines(times, rg[, 2], col = "steelblue4", lwd = 1.4)
  }
  invisible(x)
}

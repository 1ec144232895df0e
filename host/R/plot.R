## Plots a modeller looks at first: simulated observations against what
## the states lead one to expect, trajectories, and a filter's diagnostics.
## Base graphics; each method draws a grid of panels and restores par().

## What an observable is expected to read, given the states: offset +
## scale * state, offset and scale being parameters named by the model
## (its mean for the case reports, its median for the moth observables).
expected_obs <- function(model, params, states, obs) {
  sig <- model$display$signal[[obs]]
  if (is.null(sig)) return(rep(NA_real_, nrow(states)))
  to_signal(model, params, obs, states[[sig$state]])
}

## The expected value of an observable from values (a vector or a matrix)
## of its state: offset + scale * v.
to_signal <- function(model, params, obs, v) {
  sig <- model$display$signal[[obs]]
  if (!is.null(sig$scale)) v <- params[[sig$scale]] * v
  if (!is.null(sig$offset)) v <- params[[sig$offset]] + v
  v
}

## What the model's plot hints say (all optional): the main state
## variables, the variables drawn on a log axis, how an observable's
## expected value is read off the states.
shown_states <- function(model)
  if (is.null(model$display$shown)) model$state else model$display$shown
## A variable goes on a log axis when the model says so or, given its
## values, when they are positive and span two orders of magnitude or more.
log_axis <- function(model, v, values = NULL) {
  if (v %in% model$display$log_scale) return("y")
  if (is.null(values)) return("")
  values <- values[is.finite(values)]
  if (length(values) && all(values > 0) && max(values) >= 100 * min(values)) "y"
  else ""
}
## An axis label with the variable's unit, when the model gives one.
axis_label <- function(model, v) {
  u <- model$display$units[v]
  if (is.null(u) || is.na(u)) v else sprintf("%s (%s)", v, u)
}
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

## A panel of values for the filter's, the forecast's and the check's
## plots: the y axis in plain numbers with thousands marks, and room at
## the top for a legend when one goes there.
value_panel <- function(x, ylim, log = "", room = FALSE, ...) {
  if (room) ylim <- if (identical(log, "y")) c(ylim[1L], ylim[2L] * (ylim[2L] / ylim[1L])^0.35)
                    else c(ylim[1L], ylim[2L] + 0.35 * diff(ylim))
  graphics::plot(range(x, na.rm = TRUE), ylim, type = "n", log = log,
                 yaxt = "n", ...)
  at <- graphics::axTicks(2)
  graphics::axis(2, at = at, labels = format(at, big.mark = ",", scientific = FALSE,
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
#' per filter; then each observable, the data as points, and the model's
#' main state variables.  When the filter recorded its filtering
#' distribution (`probs`), a state's panel shows the band between the
#' smallest and largest recorded quantile (and between the second
#' smallest and second largest, when there are four or more), the median
#' when 0.5 was recorded (else the filtered mean) and the smoothed paths
#' (`paths`; at most 20 of them) as thin lines, all of the first filter; an observable's panel
#' shows the same band for its expected value (for pertussis reporting x
#' cases: the band of the mean report, without the reports' own noise).
#' Without it, the panels show the filtered mean, with the band between
#' the smallest and largest filtered mean over the filters: the Monte
#' Carlo spread of the filter, not the spread of the filtering
#' distribution.
#'
#' Axes carry the model's units.  Variables the model shows on a log
#' scale (the moth's abundance) are drawn so, and in a filter's plot so
#' is any positive variable that spans two orders of magnitude or more.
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
#' pf <- pfilter(moth, data = subset(sim, replicate == 1), Np = 1000,
#'               probs = c(0.05, 0.25, 0.5, 0.75, 0.95), paths = 10)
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
  times <- x$times
  bands <- filter_bands(x)
  first <- TRUE
  for (o in m$obs) {
    sig <- m$display$signal[[o]]$state
    b <- if (!is.null(sig)) lapply(bands(sig), function(v)
      if (!is.null(v)) to_signal(m, unclass(x$params), o, v))
    lg <- log_axis(m, o, c(x$data[, o], unlist(b)))
    value_panel(times, range(unlist(b), x$data[, o], na.rm = TRUE, finite = TRUE),
                log = lg, room = first, xlab = xl, ylab = axis_label(m, o),
                main = sprintf("%s: data and the filter's expected %s", o,
                               signal_stat(m)), ...)
    if (!is.null(b)) draw_bands(times, b, "mistyrose", "lightpink2", "firebrick")
    graphics::points(times, x$data[, o], pch = 19, cex = 0.45, col = "grey15")
    if (first) {
      band_legend(x, "mistyrose", "lightpink2", "firebrick", data = TRUE)
      first <- FALSE
    }
  }
  paths <- x$paths
  for (s in states) {
    b <- bands(s)
    pv <- if (!is.null(paths)) paths[[s]][paths$replicate == 1L]
    lg <- log_axis(m, s, c(unlist(b), pv))
    value_panel(times, range(unlist(b), pv, na.rm = TRUE, finite = TRUE),
                log = lg, room = s == states[1L], xlab = xl,
                ylab = axis_label(m, s),
                main = sprintf("%s: %s", s, if (is.null(x$probs)) "filtered mean"
                               else "filtering distribution"), ...)
    draw_bands(times, b, "lightsteelblue1", "lightsteelblue3", NA)
    if (!is.null(paths)) {
      one <- paths[paths$replicate == 1L & paths$path <= paths_shown, ]
      for (k in unique(one$path))
        graphics::lines(one$time[one$path == k], one[[s]][one$path == k],
                        col = path_col, lwd = 0.6)
    }
    graphics::lines(times, b$centre, col = "steelblue4", lwd = 1.6)
    if (s == states[1L])
      band_legend(x, "lightsteelblue1", "lightsteelblue3", "steelblue4",
                  data = FALSE)
  }
  invisible(x)
}

## A filter's bands for a state variable, a function of its name: the
## outer band (outer, 2 columns), the inner (inner, or NULL) and the
## centre line.  From the first filter's recorded quantiles when there
## are any; else the filtered mean's range over the filters.
filter_bands <- function(x) {
  p <- x$probs
  if (is.null(p) || length(p) < 2L) {
    fm <- x$filter_mean
    return(function(s) {
      rg <- band_by_time(fm$time, fm[[s]], c(0, 0.5, 1))
      if (!is.null(x$filter_quantiles) && 0.5 %in% p)
        rg[, 2L] <- x$filter_quantiles[[s]][x$filter_quantiles$replicate == 1L]
      list(outer = rg[, c(1L, 3L)], inner = NULL, centre = rg[, 2L])
    })
  }
  q <- x$filter_quantiles[x$filter_quantiles$replicate == 1L, ]
  fm <- x$filter_mean[x$filter_mean$replicate == 1L, ]
  nq <- length(p)
  at <- function(s, k) q[[s]][q$prob == p[k]]
  function(s) list(
    outer = cbind(at(s, 1L), at(s, nq)),
    inner = if (nq >= 4L) cbind(at(s, 2L), at(s, nq - 1L)),
    centre = if (0.5 %in% p) q[[s]][q$prob == 0.5] else fm[[s]])
}

## The bands and the centre line of filter_bands() over time.
## (line NA: no centre line, drawn later over other lines.)
draw_bands <- function(t, b, outer, inner, line) {
  draw_band(t, b$outer[, 1L], b$outer[, 2L], outer)
  if (!is.null(b$inner)) draw_band(t, b$inner[, 1L], b$inner[, 2L], inner)
  if (!is.na(line)) graphics::lines(t, b$centre, col = line, lwd = 1.4)
}

## The smoothed paths: thin and light, so that the band shows through,
## and at most paths_shown of them.
path_col <- "#33333359"
paths_shown <- 20L

## A legend from entries, each a list(text, and any of fill, lwd, pch,
## col): a band is a fill, a line a lwd and col, points a pch and col.
legend_rows <- function(entries, where = "topleft", cex = 0.8) {
  get <- function(f) {
    text <- f %in% c("text", "fill", "col")
    vapply(entries, function(e) if (!is.null(e[[f]])) e[[f]]
           else if (text) NA_character_ else NA_real_, if (text) "" else 0)
  }
  graphics::legend(where, legend = get("text"), fill = get("fill"),
                   border = NA, lwd = get("lwd"), pch = get("pch"),
                   col = get("col"), cex = cex, bg = "#FFFFFFCC", box.col = NA)
}
band_entry <- function(text, fill) list(text = text, fill = fill)
line_entry <- function(text, col, lwd = 1.4) list(text = text, col = col, lwd = lwd)
point_entry <- function(text, col) list(text = text, col = col, pch = 19)

## What a filter plot's bands are, in words.
band_legend <- function(x, outer, inner, line, data) {
  p <- x$probs
  pct <- function(v) paste0(format(100 * v), "%")
  if (is.null(p) || length(p) < 2L) {
    rows <- list(band_entry(sprintf("filtered mean, range over %d filter%s",
                                    x$nsim, if (x$nsim > 1L) "s" else ""), outer),
                 line_entry(if (0.5 %in% p) "filtering median"
                            else "median of the filtered means", line))
  } else {
    nq <- length(p)
    rows <- c(list(band_entry(sprintf("filtering %s-%s%s", pct(p[1L]), pct(p[nq]),
                                      if (x$nsim > 1L) sprintf(" (filter 1 of %d)", x$nsim)
                                      else ""), outer)),
              if (nq >= 4L) list(band_entry(sprintf("filtering %s-%s", pct(p[2L]),
                                                    pct(p[nq - 1L])), inner)),
              list(line_entry(if (0.5 %in% p) "filtering median" else "filtered mean",
                              line)))
  }
  if (data) rows <- c(rows, list(point_entry("data", "grey15")))
  else if (!is.null(x$paths)) {
    k <- length(unique(x$paths$path))
    rows <- c(rows, list(line_entry(
      if (k > paths_shown) sprintf("smoothed paths (%d of %d)", paths_shown, k)
      else sprintf("smoothed paths (%d)", k), "#333333A0", 0.8)))
  }
  legend_rows(rows)
}

#' Plot a forecast or a predictive check
#'
#' `plot()` of a [forecast()] draws, for each observable and each of the
#' model's main state variables, the forecast as a fan beyond the last
#' observation: nested bands between the recorded quantiles (the outermost
#' pair, then the next pair inward) and the median (the middle quantile
#' when 0.5 is not among them).  Before it, an
#' observable's panel shows the data, and a state's the filtering band
#' and median when the filter recorded them (else its filtered mean).  A
#' dashed line marks the last observation.
#'
#' `plot()` of a [predictive_check()] draws, for each observable, the data
#' over the central `level` band of the replicates and their median, data
#' outside the band in red; then the distribution over the replicates of
#' each summary statistic (a histogram) with the data's value as a line
#' and its two-sided tail probability in the title.
#'
#' Axes carry the model's units, and variables that the model draws on a
#' log scale, or that are positive and span two orders of magnitude, are
#' drawn on a log axis.
#'
#' @param x a result of [forecast()] or [predictive_check()].
#' @param states the state variables to draw; by default the model's main
#'   ones.
#' @param past how much of the data to show before the forecast, in the
#'   model's time unit; all of it by default.
#' @param ... passed to the first `plot()` call of each panel.
#' @return `x`, invisibly.
#' @examples
#' moth <- budmoth_model()
#' set.seed(1)
#' data <- simulate(moth, times = 1:30)
#' pf <- pfilter(moth, data = data, Np = 500, final = TRUE,
#'               probs = c(0.05, 0.25, 0.5, 0.75, 0.95))
#' plot(forecast(pf, h = 8, nsim = 200))
#' plot(predictive_check(moth, data = data, nsim = 100))
#' @name plot-forecast
NULL

#' @rdname plot-forecast
#' @export
plot.oskel_forecast <- function(x, states = NULL, past = Inf, ...) {
  m <- x$model
  pf <- x$filter
  if (is.null(states)) states <- shown_states(m)
  op <- panel_grid(length(m$obs) + length(states))
  on.exit(graphics::par(op))
  xl <- time_label(m, x$origin)
  keep <- pf$times >= x$from - past
  t_past <- pf$times[keep]
  bands <- filter_bands(pf)
  p <- x$probs
  nq <- length(p)
  pairs <- seq_len(floor(nq / 2))
  fan_cols <- grDevices::colorRampPalette(c("#FDE0C5", "#F28C4B"))(max(1L, length(pairs)))
  fan <- function(v) {
    q <- x$quantiles
    for (k in pairs)
      draw_band(x$times, q[[v]][q$prob == p[k]], q[[v]][q$prob == p[nq + 1L - k]],
                fan_cols[k])
    graphics::lines(x$times, q[[v]][q$prob == p[ceiling(nq / 2)]],
                    col = "#B8410E", lwd = 1.6)
    graphics::abline(v = x$from, lty = 2, col = "grey40")
  }
  xlim <- range(t_past, x$times)
  for (v in c(m$obs, states)) {
    observed <- v %in% m$obs
    before <- if (observed) list(points = pf$data[keep, v]) else {
      b <- bands(v)
      list(outer = b$outer[keep, , drop = FALSE], centre = b$centre[keep])
    }
    fq <- x$quantiles[[v]]
    lg <- log_axis(m, v, c(unlist(before), fq))
    value_panel(xlim, range(unlist(before), fq, na.rm = TRUE, finite = TRUE),
                log = lg, room = v == m$obs[1L] || v == states[1L], xlab = xl,
                ylab = axis_label(m, v),
                main = sprintf("%s: %s and forecast", v,
                               if (observed) "data" else if (is.null(pf$probs))
                                 "filtered mean" else "filtering distribution"),
                ...)
    if (observed) {
      graphics::points(t_past, before$points, pch = 19, cex = 0.45, col = "grey15")
    } else {
      if (!is.null(pf$probs) && length(pf$probs) >= 2L)
        draw_band(t_past, before$outer[, 1L], before$outer[, 2L], "lightsteelblue1")
      graphics::lines(t_past, before$centre, col = "steelblue4", lwd = 1.4)
    }
    fan(v)
    if (v == m$obs[1L] || v == states[1L]) {
      banded <- !is.null(pf$probs) && length(pf$probs) >= 2L
      before_rows <- if (observed) list(point_entry("data", "grey15")) else
        c(if (banded) list(band_entry(sprintf("filtering %g%%-%g%%", 100 * min(pf$probs),
                                              100 * max(pf$probs)), "lightsteelblue1")),
          list(line_entry(if (banded && 0.5 %in% pf$probs) "filtering median"
                          else "filtered mean", "steelblue4")))
      legend_rows(c(before_rows,
                    lapply(pairs, function(k)
                      band_entry(sprintf("forecast, central %g%% of %d replicates",
                                         100 * (p[nq + 1L - k] - p[k]), x$nsim),
                                 fan_cols[k])),
                    list(line_entry(if (0.5 %in% p) "forecast median"
                                    else sprintf("forecast, quantile %g", p[ceiling(nq / 2)]),
                                    "#B8410E", 1.6))))
    }
  }
  invisible(x)
}

#' @rdname plot-forecast
#' @export
plot.oskel_check <- function(x, ...) {
  m <- x$model
  st <- x$statistics
  per_obs <- table(factor(st$observable, levels = m$obs))
  ncol <- max(per_obs)
  ## A row for the band across the page, a row of statistics, per
  ## observable.
  lay <- NULL
  k <- 0L
  for (o in m$obs) {
    lay <- rbind(lay, rep(k + 1L, ncol), c(k + 1L + seq_len(per_obs[[o]]),
                                         rep(0L, ncol - per_obs[[o]])))
    k <- k + 1L + per_obs[[o]]
  }
  op <- graphics::par(mar = c(4, 4.5, 2.2, 1), mgp = c(2.6, 0.8, 0))
  on.exit(graphics::par(op))
  graphics::layout(lay, heights = rep(c(1.3, 1), length(m$obs)))
  on.exit(graphics::layout(1), add = TRUE)
  xl <- time_label(m, x$origin)
  pct <- sprintf("%g%%", 100 * x$level)
  for (o in m$obs) {
    d <- x$per_time[x$per_time$observable == o, ]
    lg <- log_axis(m, o, c(d$data, d$lower, d$upper))
    value_panel(d$time, range(d$data, d$lower, d$upper, na.rm = TRUE, finite = TRUE),
                log = lg, room = TRUE, xlab = xl, ylab = axis_label(m, o),
                main = sprintf("%s: data against %d replicates at the parameters (%d of %d inside the central %s)",
                               o, x$nsim, sum(d$inside, na.rm = TRUE),
                               sum(!is.na(d$data)), pct), ...)
    draw_band(d$time, d$lower, d$upper, "grey85")
    graphics::lines(d$time, d$median, col = "grey35", lwd = 1.4)
    out <- !is.na(d$inside) & !d$inside
    graphics::points(d$time, d$data, pch = 19, cex = 0.6,
                     col = ifelse(out, "firebrick", "grey10"))
    legend_rows(list(band_entry(sprintf("central %s of the replicates", pct), "grey85"),
                     line_entry("their median", "grey35"),
                     point_entry("data inside the band", "grey10"),
                     point_entry("data outside", "firebrick")))
    sims <- matrix(x$sims[[o]], length(unique(x$sims$time)))
    sims[is.na(d$data), ] <- NA
    fns <- summary_statistics(m$support[[o]])
    for (nm in st$statistic[st$observable == o]) {
      row <- st[st$observable == o & st$statistic == nm, ]
      v <- apply(sims, 2L, fns[[nm]])
      v <- v[is.finite(v)]
      ## Every replicate alike (no zeros anywhere): one bar around it.
      spread <- diff(range(v, row$data, finite = TRUE))
      breaks <- if (spread > 0) 30 else v[1L] + c(-1, 1) * max(abs(v[1L]), 1) / 20
      h <- graphics::hist(v, breaks = breaks, plot = FALSE)
      graphics::plot(h, col = "grey80", border = "white",
                     xlim = range(h$breaks, row$data, finite = TRUE),
                     xlab = sprintf("%s of %s", gsub("_", " ", nm), o),
                     ylab = "replicates", cex.main = 0.95,
                     main = sprintf("%s\ntwo-sided p = %s", gsub("_", " ", nm),
                                    format(signif(row$p_value, 2))))
      graphics::abline(v = row$data, col = "firebrick", lwd = 2)
    }
  }
  invisible(x)
}

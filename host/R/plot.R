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
## A value axis's label: the variable's unit when the model gives one
## (the panel's title names the variable), else the variable.
axis_label <- function(model, v) {
  u <- model$display$units[v]
  if (is.null(u) || is.na(u)) v else u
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
  if (room) ylim <- if (identical(log, "y")) c(ylim[1L], ylim[2L] * (ylim[2L] / ylim[1L])^0.5)
                    else c(ylim[1L], ylim[2L] + 0.5 * diff(ylim))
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


## Fewest replicates for a band said to hold their central `level` share:
## with fewer, a quantile this far out is one replicate's value, so the
## replicates are drawn one by one instead.  On average one replicate
## lies beyond each limit, and never fewer than ten replicates.
band_least <- function(level) max(10L, as.integer(ceiling(2 / (1 - level) - 1e-9)))

## Observations (or states) to draw over a result: a data frame with a
## column `time` (model time or dates, read from the result's origin) and
## any of the model's observables and state variables; one replicate.
overlay_data <- function(m, data, origin, arg = "data") {
  if (is.null(data)) return(NULL)
  vars <- c(m$obs, m$state)
  if (!is.data.frame(data) || !"time" %in% names(data))
    refuse(arg, "expected a data frame with a column time and some of %s, got %s",
           paste(vars, collapse = ", "), describe(data))
  if ("replicate" %in% names(data) && length(unique(data$replicate)) > 1L)
    refuse(arg, "holds %d replicates; pass one, e.g. subset(data, replicate == 1)",
           length(unique(data$replicate)))
  keep <- intersect(names(data), vars)
  if (!length(keep))
    refuse(arg, "has no column named for a variable of the %s model (%s)",
           m$name, paste(vars, collapse = ", "))
  t <- data$time
  if (inherits(t, c("Date", "POSIXt")))
    t <- as.vector(suppressMessages(model_time(m, t, origin = if (!is.null(origin))
      as.POSIXlt(origin)$year + 1900L)))
  if (!is.numeric(t)) refuse(paste0(arg, "$time"), "expected numbers or dates, got %s",
                             describe(t))
  cbind(data.frame(time = as.double(t)), data[keep])
}

## The state variables to draw: `states` as given (each must be a column
## of x), else the model's main ones that x holds.
states_drawn <- function(m, states, have, arg = "states") {
  if (is.null(states)) return(intersect(shown_states(m), have))
  if (!is.character(states) || anyNA(states))
    refuse(arg, "expected names of state variables, got %s", describe(states))
  absent <- setdiff(states, have)
  if (length(absent))
    refuse(arg, "%s not in x; it holds %s", quote_all(absent),
           paste(intersect(m$state, have), collapse = ", "))
  states
}

## A value per time (rows) and replicate (columns).
by_replicate <- function(x, v) {
  r <- if (is.null(x$replicate)) rep(1L, nrow(x)) else x$replicate
  o <- order(r, x$time)
  matrix(x[[v]][o], ncol = length(unique(r)))
}

#' Plot simulations
#'
#' For each observable and each of the model's main state variables, a
#' panel over time.  With enough replicates (`band_least`: at least 10,
#' and enough that about one replicate lies beyond each limit, 20 for
#' `level = 0.9`) the replicates are summarised by the band holding
#' their central `level` share and their median; with fewer, each
#' replicate is drawn as a line, since a band would be one replicate's
#' values.  The legend says how many replicates there are.
#'
#' Without `data`, an observable's panel shows replicate 1's observations
#' as points with their expected value given its states (for pertussis
#' the mean report, reporting x cases; for the moth model the median
#' observation).  With `data`, the data are drawn as points over the
#' replicates, on observable panels and on the panels of any state
#' variable the data hold.
#'
#' A result with only some of its columns (`subset(sim, select = ...)`)
#' plots the variables it holds.  Axes carry the model's units; variables
#' the model draws on a log scale (the moth's abundance) are drawn so.
#'
#' @param x a result of [simulate()][simulate.oskel_model].
#' @param level share of the replicates inside the band.
#' @param states the state variables to draw; by default the model's main
#'   ones.
#' @param data observations to draw over the simulations: a data frame
#'   with a column `time` (model time or dates) and any of the model's
#'   observables and state variables.
#' @param ... passed to the first `plot()` call of each panel (for
#'   instance `xlim`).
#' @return `x`, invisibly.
#' @examples
#' moth <- budmoth_model()
#' sim <- simulate(moth, nsim = 20, seed = 1, times = 1:40)
#' plot(sim)
#' # three replicates are drawn one by one, with data over them
#' data <- simulate(moth, seed = 2, times = 1:40)
#' plot(subset(sim, replicate <= 3), data = data)
#' plot(subset(sim, select = c(time, replicate, abundance, abundance_obs)))
#' @export
plot.oskel_simulation <- function(x, level = 0.9, states = NULL, data = NULL, ...) {
  mw <- made_with(x)
  if (is.null(mw))
    refuse("x", "has lost the model it was simulated from; plot the result of simulate() or a subset of it")
  m <- mw$model
  if (!"time" %in% names(x)) refuse("x", "has no column time; keep it when subsetting")
  check_fraction(level, "level")
  obs <- intersect(m$obs, names(x))
  states <- states_drawn(m, states, names(x))
  if (!length(obs) && !length(states))
    refuse("x", "holds none of the %s model's variables", m$name)
  d <- overlay_data(m, data, attr(x, "origin"))
  times <- sort(unique(x$time))
  nsim <- if (is.null(x$replicate)) 1L else length(unique(x$replicate))
  banded <- nsim >= band_least(level)
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)
  first <- if (is.null(x$replicate)) x else x[x$replicate == min(x$replicate), ]
  op <- panel_grid(length(obs) + length(states))
  on.exit(graphics::par(op))
  xl <- time_label(m, attr(x, "origin"))
  reps_text <- sprintf("%d replicate%s%s", nsim, if (nsim > 1L) "s" else "",
                       if (nsim > 1L) sprintf(" (a %g%% band needs %d)", 100 * level,
                                              band_least(level)) else "")
  band_text <- sprintf("central %g%% of %d replicates", 100 * level, nsim)
  for (v in c(obs, states)) {
    observed <- v %in% obs
    vals <- by_replicate(x, v)
    b <- if (banded) t(apply(vals, 1L, stats::quantile, probs, na.rm = TRUE, names = FALSE))
    e1 <- if (observed && is.null(d) && !is.null(m$display$signal[[v]]$state) &&
              m$display$signal[[v]]$state %in% names(first))
      expected_obs(m, mw$params, first, v)
    dv <- if (!is.null(d) && v %in% names(d)) d[[v]]
    shown <- c(if (banded) b else vals, e1, dv)
    lg <- log_axis(m, v)
    lead <- v == c(obs, states)[1L] || (observed && v == obs[1L]) ||
      (!observed && v == states[1L])
    value_panel(range(times, d$time[!is.na(dv)]), range(shown, na.rm = TRUE, finite = TRUE),
                log = lg, room = lead, xlab = xl, ylab = axis_label(m, v),
                main = sprintf("%s: %s", v, if (!is.null(dv)) "data and simulations"
                               else if (observed) "simulated observations" else "simulated"), ...)
    fill <- if (observed) "grey85" else "lightsteelblue1"
    mid <- if (observed) "grey35" else "steelblue4"
    rows <- list()
    if (banded) {
      draw_band(times, b[, 1L], b[, 3L], fill)
      rows <- list(band_entry(band_text, fill))
      if (observed && is.null(dv) && !is.null(e1)) {
        graphics::points(first$time, first[[v]], pch = 19, cex = 0.5, col = "grey20")
        graphics::lines(first$time, e1, col = "firebrick", lwd = 1.5)
        rows <- c(rows, list(point_entry("replicate 1", "grey20"),
                             line_entry(sprintf("its expected value (%s)", signal_stat(m)),
                                        "firebrick", 1.5)))
      } else {
        graphics::lines(times, b[, 2L], col = mid, lwd = 1.5)
        rows <- c(rows, list(line_entry("their median", mid, 1.5)))
      }
    } else {
      few <- grDevices::adjustcolor(mid, 0.55)
      for (r in seq_len(nsim)) graphics::lines(times, vals[, r], col = few, lwd = 1.1)
      rows <- list(line_entry(reps_text, few, 1.1))
      if (observed && is.null(dv) && !is.null(e1)) {
        graphics::points(first$time, first[[v]], pch = 19, cex = 0.5, col = "grey20")
        graphics::lines(first$time, e1, col = "firebrick", lwd = 1.5, lty = 2)
        rows <- c(rows, list(point_entry("replicate 1", "grey20"),
                             list(text = sprintf("its expected value (%s)", signal_stat(m)),
                                  col = "firebrick", lwd = 1.5, lty = 2)))
      }
    }
    if (!is.null(dv)) {
      graphics::points(d$time, dv, pch = 19, cex = 0.55, col = "black")
      rows <- c(rows, list(point_entry("data", "black")))
    }
    if (lead) legend_rows(rows)
  }
  invisible(x)
}

#' Plot a trajectory
#'
#' The model's main state variables over time, following the skeleton.
#' With `data`, each observable the data hold gets a panel first: its
#' expected value along the trajectory (for pertussis the mean report,
#' reporting x cases; for the moth model the median observation) with the
#' data as points; a state variable the data hold shows them too.  Axes
#' carry the model's units.
#'
#' @param x a result of [trajectory()].
#' @inheritParams plot.oskel_simulation
#' @return `x`, invisibly.
#' @examples
#' moth <- budmoth_model()
#' data <- simulate(moth, seed = 1, times = 1:40)
#' plot(trajectory(moth, times = 1:40), data = data)
#' @export
plot.oskel_trajectory <- function(x, states = NULL, data = NULL, ...) {
  mw <- made_with(x)
  if (is.null(mw)) {                   # attributes lost: every column as it is
    vars <- if (is.null(states)) setdiff(names(x), "time") else states
    op <- panel_grid(length(vars))
    on.exit(graphics::par(op))
    for (s in vars)
      panel_plot(x$time, x[[s]], type = "l", lwd = 1.5, col = "steelblue4",
                 xlab = "time", ylab = s, main = s, ...)
    return(invisible(x))
  }
  draw_trajectory(x, mw$model, mw$params, states, data, "deterministic trajectory", ...)
  invisible(x)
}

## The panels of a trajectory: the observables the data hold (expected
## value and data), then the state variables.  `what` names the line.
draw_trajectory <- function(x, m, params, states, data, what, ...) {
  states <- states_drawn(m, states, names(x))
  d <- overlay_data(m, data, attr(x, "origin"))
  obs <- intersect(m$obs, names(d))
  op <- panel_grid(length(obs) + length(states))
  on.exit(graphics::par(op))
  xl <- time_label(m, attr(x, "origin"))
  for (v in c(obs, states)) {
    observed <- v %in% obs
    line <- if (observed) expected_obs(m, params, x, v) else x[[v]]
    dv <- if (v %in% names(d)) d[[v]]
    lg <- log_axis(m, v)
    lead <- identical(v, obs[1L]) || identical(v, states[1L])
    value_panel(range(x$time, d$time), range(line, dv, na.rm = TRUE, finite = TRUE),
                log = lg, room = lead,
                xlab = xl, ylab = axis_label(m, v),
                main = if (observed) sprintf("%s: data and expected %s", v, signal_stat(m))
                       else sprintf("%s: %s", v, what), ...)
    col <- if (observed) "firebrick" else "steelblue4"
    graphics::lines(x$time, line, col = col, lwd = 1.6)
    if (!is.null(dv)) graphics::points(d$time, dv, pch = 19, cex = 0.55, col = "black")
    if (lead)
      legend_rows(c(list(line_entry(if (observed)
        sprintf("expected value (%s) along the %s", signal_stat(m), what) else what,
        col, 1.6)), if (!is.null(dv)) list(point_entry("data", "black"))))
  }
}

#' Plot a particle filter
#'
#' The effective sample size and the conditional log-likelihood of each
#' observation over time, a line per filter (named in the legend when
#' there are several); then each observable, the data as points, and the
#' model's main state variables.  When the filter recorded its filtering
#' distribution (`probs`), a state's panel shows the band between the
#' smallest and largest recorded quantile (and between the second
#' smallest and second largest, when there are four or more), the median
#' when 0.5 was recorded (else the filtered mean) and the smoothed paths
#' (`paths`; at most 20 of them) as thin lines, all of the first filter;
#' an observable's panel shows the same band for its expected value (for
#' pertussis reporting x cases: the band of the mean report, without the
#' reports' own noise).  Without it, the panels show the filtered mean,
#' with the band between the smallest and largest filtered mean over the
#' filters: the Monte Carlo spread of the filter, not the spread of the
#' filtering distribution.
#'
#' Axes carry the model's units.  Variables the model shows on a log
#' scale (the moth's abundance) are drawn so, and so is any positive
#' variable that spans two orders of magnitude or more.
#'
#' @param x a result of [pfilter()].
#' @inheritParams plot.oskel_simulation
#' @return `x`, invisibly.
#' @examples
#' moth <- budmoth_model()
#' data <- simulate(moth, seed = 1, times = 1:40)
#' plot(pfilter(moth, data = data, Np = 200, nsim = 3))
#' pf <- pfilter(moth, data = data, Np = 1000,
#'               probs = c(0.05, 0.25, 0.5, 0.75, 0.95), paths = 10)
#' plot(pf)
#' @export
plot.oskel_pfilter <- function(x, states = NULL, ...) {
  m <- x$model
  if (is.null(states)) states <- shown_states(m)
  op <- panel_grid(2L + length(m$obs) + length(states))
  on.exit(graphics::par(op))
  xl <- time_label(m, x$origin)
  cols <- grDevices::hcl.colors(max(2L, x$nsim), "Dark 3")[seq_len(x$nsim)]
  ## A line per filter, named in the legend (up to filters_named of them).
  per_filter <- function(d, v, ylab, main, ref = NULL, key = FALSE) {
    value_panel(d$time, range(d[[v]], ref, na.rm = TRUE, finite = TRUE),
                room = key, xlab = xl, ylab = ylab, main = main, ...)
    if (!is.null(ref)) graphics::abline(h = ref, lty = 3, col = "grey40")
    for (r in seq_len(x$nsim)) {
      i <- d$replicate == r
      graphics::lines(d$time[i], d[[v]][i], col = cols[r], lwd = 1.2)
    }
    if (!key) return()
    rows <- if (x$nsim == 1L) list(line_entry("the filter", cols[1L], 1.2))
            else if (x$nsim <= filters_named)
              lapply(seq_len(x$nsim), function(r) line_entry(sprintf("filter %d", r),
                                                             cols[r], 1.2))
            else list(line_entry(sprintf("%d filters, a line each", x$nsim), cols[1L], 1.2))
    legend_rows(rows, ncol = min(length(rows), 5L))
  }
  per_filter(x$ess, "ess", "effective sample size",
             sprintf("Effective sample size (of %d particles: dotted)", x$Np), ref = x$Np, key = TRUE)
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
filters_named <- 8L
paths_shown <- 20L

## A legend from entries, each a list(text, and any of fill, lwd, lty,
## pch, col): a band is a fill, a line a lwd and col, points a pch and
## col.  Text at the panel's own size: legible, not a footnote.
legend_rows <- function(entries, where = "topleft", cex = legend_cex, ncol = 1L) {
  get <- function(f, default) {
    text <- f %in% c("text", "fill", "col")
    vapply(entries, function(e) if (!is.null(e[[f]])) e[[f]]
           else default, if (text) "" else 0)
  }
  lwd <- get("lwd", NA_real_)
  graphics::legend(where, legend = get("text", NA_character_),
                   fill = get("fill", NA_character_), border = NA, lwd = lwd,
                   lty = ifelse(is.na(lwd), NA, get("lty", 1)),
                   pch = get("pch", NA_real_), col = get("col", NA_character_),
                   cex = cex, bg = "#FFFFFFCC", box.col = NA, seg.len = 1.6, ncol = ncol,
                   y.intersp = 1.05)
}
legend_cex <- 0.95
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

#' Plot a forecast
#'
#' For each observable and each of the model's main state variables, the
#' forecast as a fan beyond the last observation: nested bands between
#' the recorded quantiles (the outermost pair, then the next pair inward)
#' and the median (the middle quantile when 0.5 is not among them).  A
#' band is drawn only when the forecast's replicates can bear it (about
#' one replicate beyond each limit, and ten at least; see
#' [plot.oskel_simulation()]), and the legend gives their count.  Before
#' it, an observable's panel shows the data, and a state's the filtering
#' band and median when the filter recorded them (else its filtered
#' mean).  A dashed line marks the last observation.
#'
#' Axes carry the model's units, and variables that the model draws on a
#' log scale, or that are positive and span two orders of magnitude, are
#' drawn on a log axis.
#'
#' @param x a result of [forecast()].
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
#' plot(forecast(pf, h = 8, nsim = 200), past = 15)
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
  ## Only bands the replicates can bear (see band_least()).
  pairs <- Filter(function(k) x$nsim >= band_least(p[nq + 1L - k] - p[k]),
                  seq_len(floor(nq / 2)))
  fan_cols <- grDevices::colorRampPalette(c("#FDE0C5", "#F28C4B"))(max(1L, floor(nq / 2)))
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
                    if (!length(pairs)) list(list(text = sprintf(
                      "%d replicates: too few for a band", x$nsim))),
                    list(line_entry(if (0.5 %in% p) "forecast median"
                                    else sprintf("forecast, quantile %g", p[ceiling(nq / 2)]),
                                    "#B8410E", 1.6))))
    }
  }
  invisible(x)
}

#' Plot a predictive check
#'
#' For each observable, the data over the central `level` band of the
#' replicates and their median, data outside the band in red (the title
#' counts them); then the distribution over the replicates of each
#' summary statistic (a histogram) with the data's value as a red line
#' and its two-sided tail probability in the title.  A row of panels per
#' observable: draw it on a tall device.
#'
#' @param x a result of [predictive_check()].
#' @param ... passed to the first `plot()` call of each band panel.
#' @return `x`, invisibly.
#' @examples
#' moth <- budmoth_model()
#' set.seed(1)
#' data <- simulate(moth, times = 1:30)
#' plot(predictive_check(moth, data = data, nsim = 100))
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
                main = sprintf("%s: data and %d replicates at the parameters (%d of %d inside the central %s)",
                               o, x$nsim, sum(d$inside, na.rm = TRUE),
                               sum(!is.na(d$data)), pct), ...)
    draw_band(d$time, d$lower, d$upper, "grey85")
    graphics::lines(d$time, d$median, col = "grey35", lwd = 1.4)
    out <- !is.na(d$inside) & !d$inside
    graphics::points(d$time, d$data, pch = 19, cex = 0.6,
                     col = ifelse(out, "firebrick", "grey10"))
    legend_rows(list(band_entry(sprintf("central %s of %d replicates", pct, x$nsim), "grey85"),
                     line_entry("their median", "grey35"),
                     point_entry("data inside the band", "grey10"),
                     point_entry("data outside", "firebrick")), ncol = 4L)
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
      graphics::plot(h, col = "grey70", border = "white",
                     xlim = range(h$breaks, row$data, finite = TRUE),
                     xlab = sprintf("%s of %s", gsub("_", " ", nm), o),
                     ylab = "replicates", cex.main = 0.95, las = 1,
                     main = sprintf("%s\ntwo-sided p = %s", gsub("_", " ", nm),
                                    format(signif(row$p_value, 2))))
      graphics::abline(v = row$data, col = "firebrick", lwd = 2)
    }
  }
  invisible(x)
}

## The interval from profile points: closed forms where there is no Monte
## Carlo noise, calibration of the Monte Carlo standard error where there is.

test_that("an exact quadratic profile gives the chi-square interval, wherever theta lies", {
  ## Off-centre and tiny thetas: a quadratic in raw theta is ill conditioned
  ## there (at 1e4 its columns agree to eight digits).
  cases <- list(list(a = 3, centre = 0, half = 4, n = 21),
                list(a = 0.5, centre = 1.2, half = 4, n = 21),
                list(a = 1, centre = 1e4, half = 2, n = 15),
                list(a = 1e8, centre = 3e-4, half = 4e-4, n = 15))
  for (case in cases) {
    theta <- case$centre + seq(-case$half, case$half, length.out = case$n)
    loglik <- -case$a * (theta - case$centre)^2 - 100
    ci <- profile_ci(theta, loglik, n_grid = 2001)
    step <- 2 * case$half / 2000
    half <- stats::qnorm(0.975) / sqrt(2 * case$a)
    expect_equal(ci$estimate, case$centre, tolerance = 1e-9)
    expect_lt(ci$se_mc, 1e-6 / sqrt(case$a))
    expect_equal(ci$se_stat, 1 / sqrt(2 * case$a), tolerance = 1e-8)
    expect_equal(ci$cutoff, stats::qchisq(0.95, 1) / 2, tolerance = 1e-8)
    expect_equal(c(ci$lower, ci$upper), case$centre + c(-half, half),
                 tolerance = step, scale = 1)
    expect_equal(c(ci$lower_stat, ci$upper_stat), c(ci$lower, ci$upper))
    expect_false(ci$lower_open || ci$upper_open || ci$maximum_at_end)
    expect_equal(unname(ci$quadratic[c("a", "b")]), c(case$a, 0),
                 tolerance = 1e-6, scale = case$a)
    expect_lt(ci$noise_sd, 1e-8)
  }
  ## The case of the report: it said "not concave".
  th <- 1e4 + seq(-2, 2, length.out = 15)
  expect_silent(ci <- profile_ci(th, -seq(-2, 2, length.out = 15)^2))
  expect_output(print(ci), "interval \\[9998.6[0-9]*, 10001.3[0-9]*\\]")
})

test_that("the Monte Carlo standard error matches the spread of the maximiser", {
  ## Noise of known size on a known quadratic: across many profiles the
  ## local quadratic's maximiser spreads as the mean reported se_mc says,
  ## and each interval's half-width is z times the combined standard error.
  ## Centred away from 0, where the linear and quadratic coefficients are
  ## strongly correlated and both enter the maximiser's error.
  set.seed(20261224)
  theta <- 5 + seq(-2, 2, length.out = 25)
  fits <- replicate(300, {
    ## At the scatter that the noise warning starts from.
    ci <- suppressWarnings(
      profile_ci(theta, -3 * (theta - 5)^2 + stats::rnorm(25, sd = 1)))
    q <- ci$quadratic
    c(maximiser = ci$estimate + q[["b"]] / (2 * q[["a"]]), se_mc = ci$se_mc,
      se_total = ci$se_total, width = ci$upper - ci$lower, a = q[["a"]])
  })
  ## As a ratio: both are below any absolute tolerance worth setting.
  expect_lt(abs(stats::sd(fits["maximiser", ]) / mean(fits["se_mc", ]) - 1),
            0.15)
  z <- stats::qnorm(0.975)
  expect_equal(fits["width", ], 2 * z * fits["se_total", ],
               tolerance = 0.05)
  ## Widened: never narrower than the statistical interval.
  expect_true(all(fits["se_total", ] >= 1 / sqrt(2 * fits["a", ])))
})

test_that("an interval reaching either end of the points is flagged open, and one inside is not", {
  theta <- seq(0, 4, length.out = 21)
  for (centre in c(0.2, 3.8))
    expect_warning(profile_ci(theta, -3 * (theta - centre)^2), "open there",
                   info = centre)
  expect_silent(profile_ci(theta, -3 * (theta - 2)^2))
})

test_that("the Monte Carlo widening adds the variances of the two errors", {
  set.seed(3)
  theta <- seq(-2, 2, length.out = 25)
  ci <- profile_ci(theta, -3 * theta^2 + stats::rnorm(25, sd = 2))
  expect_gt(ci$se_mc, 0.1 * ci$se_stat)
  expect_identical(ci$se_total, sqrt(ci$se_stat^2 + ci$se_mc^2))
  expect_equal(ci$cutoff, ci$quadratic[["a"]] * stats::qnorm(0.975)^2 *
                 (ci$se_stat^2 + ci$se_mc^2))
})

test_that("profile_ci refuses what cannot make an interval", {
  theta <- seq(-2, 2, length.out = 9)
  ok <- -theta^2
  cases <- list(
    list(quote(profile_ci(c(1, 1, 2, 2, 3, 3, 4, 4), -(1:8))), "theta: has 4 distinct values"),
    list(quote(profile_ci(theta, ok[-1])), "loglik: has 8 values"),
    list(quote(profile_ci(theta, replace(ok, 3, -Inf))), "loglik: entry 3 is -Inf"),
    list(quote(profile_ci(replace(theta, 2, NA), ok)), "theta: entry 2 is NA"),
    list(quote(profile_ci(theta, ok, level = 1)), "level: is 1"),
    list(quote(profile_ci(theta, ok, span = 0)), "span: is 0"),
    list(quote(profile_ci(theta, ok, span = 0.5)), "span: 0.5 of 9 points is 4"),
    list(quote(profile_ci("a", ok)), "theta: expected a numeric vector")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

## What plot() drew: the firebrick vertical lines (the interval's limits)
## and the ends of the arrows marking open sides, from the display list.
drawn <- function(ci) {
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  on.exit(grDevices::dev.off())
  plot(ci)
  ops <- lapply(grDevices::recordPlot()[[1L]], function(e) e[[2L]])
  name <- vapply(ops, function(o) if (is.list(o[[1L]])) o[[1L]]$name else "", "")
  limits <- unlist(lapply(ops[name == "C_abline"], function(o)
    if (!is.null(o[[5L]]) && identical(o[[7L]], "firebrick")) o[[5L]]))
  arrows <- unlist(lapply(ops[name == "C_arrows"], function(o) o[[4L]]))
  list(limits = limits, arrows = arrows)
}

test_that("open and one-sided intervals are flagged in the result, the print and the plot", {
  theta <- seq(6, 30, length.out = 9)
  z2 <- stats::qchisq(0.95, 1) / 2
  ## Flat: within the cutoff to both ends.
  expect_warning(flat <- profile_ci(theta, -0.001 * (theta - 18)^2),
                 "up to both ends; the interval is open there")
  expect_true(flat$lower_open && flat$upper_open)
  expect_false(flat$maximum_at_end)
  expect_identical(c(flat$lower, flat$upper, flat$lower_stat, flat$upper_stat),
                   rep(NA_real_, 4))
  expect_identical(c(flat$se_stat, flat$se_total), c(NA_real_, NA_real_))
  out <- capture.output(print(flat))
  expect_match(out, "interval \\(open: below 6, open: above 30\\)", all = FALSE)
  expect_match(out, "standard errors: none", all = FALSE)
  expect_false(any(grepl("statistical", out)))
  expect_identical(drawn(flat), list(limits = NULL, arrows = c(6, 30)))

  ## Peaked beyond the upper end: one-sided, its lower limit where the
  ## exact quadratic drops by the cutoff below its value at the end.
  expect_warning(up <- profile_ci(theta, -0.2 * (theta - 35)^2),
                 "peaks at an end of theta's range and stays within the cutoff up to its upper end")
  expect_true(up$maximum_at_end && up$upper_open && !up$lower_open)
  expect_identical(up$estimate, 30)
  expect_equal(up$lower, 35 - sqrt((0.2 * 25 + z2) / 0.2),
               tolerance = 24 / 999, scale = 1)
  expect_true(is.na(up$upper) && is.na(up$se_stat))
  out <- capture.output(print(up))
  expect_match(out, "estimate 30 \\(the grid's end: the maximum may lie beyond\\)", all = FALSE)
  expect_match(out, sprintf("interval \\[%s, open: above 30\\)",
                            format(signif(up$lower, 4))), all = FALSE)
  expect_identical(drawn(up), list(limits = up$lower, arrows = 30))

  ## Peaked below the lower end, and straight: no curvature, so no
  ## standard errors and the unwidened cutoff.
  expect_warning(down <- profile_ci(theta, -0.2 * (theta + 1)^2), "its lower end")
  expect_true(down$maximum_at_end && down$lower_open && !down$upper_open)
  expect_identical(drawn(down)$arrows, 6)
  expect_warning(line <- profile_ci(theta, 0.5 * theta), "its upper end")
  expect_identical(unname(line$quadratic), rep(NA_real_, 3))
  expect_identical(c(line$se_stat, line$se_mc), c(NA_real_, NA_real_))
  expect_equal(line$cutoff, z2)
  expect_equal(line$lower, 30 - z2 / 0.5, tolerance = 24 / 999, scale = 1)
  expect_output(print(line), "no curvature near the maximum")
})

test_that("the points' scatter is reported, and warned of where the interval under-covers", {
  ## Residuals of known size about an exact quadratic: alternating signs
  ## that no local quadratic absorbs.
  theta <- seq(-3, 3, length.out = 15)
  bumps <- rep(c(1, -1), length.out = 15)
  quiet <- profile_ci(theta, -theta^2 + 0.3 * bumps)
  expect_gt(quiet$noise_sd, 0.15)
  expect_lt(quiet$noise_sd, 0.6)
  expect_warning(noisy <- profile_ci(theta, -theta^2 + 3 * bumps),
                 "scatter about the smooth with sd [0-9.]+ log-likelihood units; above 1")
  expect_equal(noisy$noise_sd, 10 * quiet$noise_sd, tolerance = 1e-8)
  expect_output(print(noisy), "above 1: the interval under-covers")
})

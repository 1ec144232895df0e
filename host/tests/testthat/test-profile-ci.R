## The interval from profile points: closed forms where there is no Monte
## Carlo noise, calibration of the Monte Carlo standard error where there is.

test_that("an exact quadratic profile gives the chi-square interval", {
  for (case in list(list(a = 3, centre = 0), list(a = 0.5, centre = 1.2))) {
    theta <- case$centre + seq(-4, 4, length.out = 21)
    loglik <- -case$a * (theta - case$centre)^2 - 100
    ci <- profile_ci(theta, loglik, n_grid = 2001)
    step <- 8 / 2000
    half <- stats::qnorm(0.975) / sqrt(2 * case$a)
    expect_equal(ci$estimate, case$centre, tolerance = 1e-9)
    expect_lt(ci$se_mc, 1e-6)
    expect_equal(ci$se_stat, 1 / sqrt(2 * case$a), tolerance = 1e-8)
    expect_equal(ci$cutoff, stats::qchisq(0.95, 1) / 2, tolerance = 1e-8)
    expect_equal(c(ci$lower, ci$upper), case$centre + c(-half, half),
                 tolerance = step, scale = 1)
    expect_equal(c(ci$lower_stat, ci$upper_stat), c(ci$lower, ci$upper))
  }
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
    ci <- profile_ci(theta, -3 * (theta - 5)^2 + stats::rnorm(25, sd = 1))
    q <- ci$quadratic
    c(maximiser = q[["b"]] / (2 * q[["a"]]), se_mc = ci$se_mc,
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
    list(quote(profile_ci(theta, theta^2)), "loglik: the profile is not concave"),
    list(quote(profile_ci(theta, ok, level = 1)), "level: is 1"),
    list(quote(profile_ci(theta, ok, span = 0)), "span: is 0"),
    list(quote(profile_ci(theta, ok, span = 0.5)), "span: 0.5 of 9 points is 4"),
    list(quote(profile_ci("a", ok)), "theta: expected a numeric vector")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_warning(profile_ci(seq(-0.5, 0.5, length.out = 9),
                            -seq(-0.5, 0.5, length.out = 9)^2),
                 "open there")
})

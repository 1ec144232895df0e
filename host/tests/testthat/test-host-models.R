models <- list(budmoth = budmoth_model(),
               negbin = pertussis_model("negbin"),
               rounded_normal = pertussis_model("rounded_normal"))

test_that("the library's models meet the contract, each callback of its role's kind", {
  for (m in models) {
    expect_identical(oskelHost:::check_model(m), m)
    for (role in names(m$callbacks)) {
      cb <- callback(m, role)
      expect_identical(cb$kind, oskelHost:::role_kind(role), info = m$name)
      expect_true(is.loaded(m$callbacks[[role]], PACKAGE = m$package))
    }
    expect_true(all(is.finite(m$params)))
    expect_identical(names(m$init(m$params)), m$state)
  }
  expect_identical(models$negbin$accumulators, c("cases", "noise", "steps"))
  expect_identical(models$budmoth$accumulators, character(0))
  expect_identical(models$budmoth$step_size, 1)
  expect_identical(models$negbin$step_size, 1 / 365)
  expect_identical(models$rounded_normal$callbacks[["dmeasure"]],
                   "rounded_normal_dmeasure")
})

test_that("the pertussis initial state is population times the rescaled fractions, rounded", {
  p <- models$negbin$params
  p[paste0("fraction_", 1:5)] <- c(0.5, 0.25, 0.125, 0.0625, 0.0625) * 2
  p[["population"]] <- 1001
  x <- models$negbin$init(p)
  compartments <- c("susceptible", "exposed", "infectious", "immune", "waned")
  ## 1001 x shares: 500.5, 250.25, 125.125, 62.5625, 62.5625
  expect_identical(unname(x[compartments]), c(round(500.5), 250, 125, 63, 63))
  expect_identical(unname(x[c("cases", "noise", "steps")]), c(0, 0, 0))
  expect_identical(x[["total"]], sum(x[compartments]))
  d <- models$negbin$init(models$negbin$params)
  expect_identical(d[["total"]], 1e6)
  expect_true(all(d[compartments] == round(d[compartments])))
  b <- models$budmoth$init(models$budmoth$params)
  expect_identical(unname(b[c("weight", "growth", "attack")]),
                   unname(models$budmoth$params[c("weight_mean", "growth_mean",
                                                  "attack_median")]))
})

test_that("wrong parameter or state names are refused, naming the argument", {
  bp <- models$budmoth$params
  pp <- models$negbin$params
  cases <- list(
    list(quote(simulate(models$budmoth, params = c(bp, speed = 1), times = 1)),
         "^params: unknown name 'speed'; the budmoth parameters are: weight_mean, "),
    list(quote(simulate(models$budmoth, params = unname(bp), times = 1)),
         "^params: every value needs a name"),
    list(quote(simulate(models$budmoth, params = c(bp, bp["weight_mean"]), times = 1)),
         "^params: name 'weight_mean' appears more than once$"),
    list(quote(simulate(models$budmoth, params = replace(bp, "handling", NaN), times = 1)),
         "^params: 'handling' is NaN; expected a finite number$"),
    list(quote(simulate(models$negbin, params = as.list(pp), times = 1)),
         "^params: expected a named numeric vector of pertussis_negbin parameters"),
    list(quote(trajectory(models$budmoth, times = 1:2,
                          x0 = c(models$budmoth$init(bp), eggs = 3))),
         paste0("^x0: unknown name 'eggs'; the budmoth state variables are: ",
                paste(models$budmoth$state, collapse = ", "), "$")),
    list(quote(pfilter(models$negbin, data = data.frame(time = 1, reports = 1),
                       Np = 2, x0 = drop_names(models$negbin$init(pp), "cases"))),
         "^x0: missing name 'cases'$"),
    list(quote(trajectory("moth", times = 1)),
         "^model: expected a model value"),
    list(quote(pfilter(42, data = data.frame(time = 1), Np = 1)),
         "^model: expected a model value")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("the default moth parameters give a cycle of 8 to 10 years over several orders of magnitude", {
  tj <- trajectory(models$budmoth, times = 1:150)
  late <- tj[tj$time > 50, ]
  n <- log(late$abundance)
  peaks <- late$time[which(diff(sign(diff(n))) == -2) + 1L]
  peaks <- peaks[n[match(peaks, late$time)] > stats::median(n)]
  period <- mean(diff(peaks))
  expect_gt(period, 8)
  expect_lt(period, 10)
  expect_gt(diff(range(log10(late$abundance))), 3)
  expect_gt(max(late$parasitism), 0.5)
})

test_that("the default pertussis parameters: R0 near 15, and the initial state on the attractor", {
  p <- models$negbin$params
  R0 <- p[["transmission"]] / (p[["recovery_rate"]] + p[["death_rate"]]) *
    p[["progression_rate"]] / (p[["progression_rate"]] + p[["death_rate"]])
  expect_gt(R0, 10)
  expect_lt(R0, 17)
  tj <- trajectory(models$negbin, times = seq(1 / 52, 20, by = 1 / 52))
  s <- tj$susceptible / p[["population"]]
  expect_lt(max(abs(s - p[["fraction_1"]])), 0.25 * p[["fraction_1"]])
  ## Seasonal: the weekly cases swing by more than a third around their mean
  ## in every year.
  yr <- floor(tj$time - 1e-9)
  swing <- tapply(tj$cases, yr, function(v) diff(range(v)) / mean(v))
  expect_true(all(swing > 1 / 3))
})

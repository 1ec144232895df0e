## Checks whose values are kept between calls (the model, the data, the
## step schedule, the domain rows): every input that differs from a kept
## one is checked afresh, and a refusal is raised again every time.

moth <- budmoth_model()
pert <- pertussis_model()
set.seed(3)
moth_data <- subset(simulate(moth, times = 1:4), replicate == 1)

test_that("an input that differs from one that passed is checked afresh", {
  bad_data <- moth_data
  bad_data$abundance_obs[2] <- -1
  narrow <- pert
  narrow$domains["reporting", "upper"] <- 0.05
  ## A parasitism of 0: outside the moth model's (0, 1), a real number to
  ## a model that takes any.
  zero_data <- moth_data
  zero_data$parasitism_obs[1] <- 0
  lenient <- moth
  lenient$support[["parasitism_obs"]] <- "real"
  cases <- list(
    list(label = "a changed model field",
         run = function(m) check_model(m),
         good = moth, bad = replace(moth, "step_size", list(-1)),
         error = "^model\\$step_size: expected one positive finite step length"),
    list(label = "a changed data value",
         run = function(d) pfilter(moth, data = d, Np = 5),
         good = moth_data, bad = bad_data,
         error = "^data\\$abundance_obs: row 2 is -1"),
    list(label = "the same data, another model",
         run = function(m) pfilter(m, data = zero_data, Np = 5),
         good = lenient, bad = moth,
         error = "^data\\$parasitism_obs: row 1 is 0"),
    list(label = "times off a fixed step",
         run = function(tt) simulate(moth, times = tt),
         good = c(1, 2, 3), bad = c(1, 2.5, 3),
         error = "^times: the budmoth model steps by exactly 1"),
    list(label = "the same times from another t0",
         run = function(t0) simulate(moth, times = 1:3, t0 = t0),
         good = 0, bad = 0.5,
         error = "^times: the budmoth model steps by exactly 1"),
    list(label = "a narrowed domain",
         run = function(m) pfilter(m, params = c(reporting = 0.1),
                                   data = subset(simulate(pert, times = (1:3) / 52, seed = 1),
                                                 replicate == 1), Np = 5),
         good = pert, bad = narrow,
         error = "^(params|model\\$params): .*reporting"))
  for (cs in cases) {
    expect_error(suppressWarnings(cs$run(cs$good)), NA, info = cs$label)
    ## Twice: the refusal is not kept either.
    for (k in 1:2)
      expect_error(suppressWarnings(cs$run(cs$bad)), cs$error, info = cs$label)
    expect_error(suppressWarnings(cs$run(cs$good)), NA, info = cs$label)
  }
})

test_that("a model passed again gives the same numbers as one checked afresh", {
  fresh <- function() {
    rm(list = ls(kept_checks), envir = kept_checks)
  }
  run <- function() {
    set.seed(9)
    suppressWarnings(pfilter(moth, data = moth_data, Np = 20))
  }
  fresh()
  a <- run()
  b <- run()
  fresh()
  expect_identical(b, a)
  expect_identical(run(), a)
})

test_that("a complete vector in layout order is still refused where it is not finite", {
  for (v in c(NaN, Inf, -Inf, NA)) {
    p <- replace(moth$params, "growth_mean", v)
    x <- replace(moth$init(moth$params), "abundance", v)
    expect_error(pfilter(moth, params = p, data = moth_data, Np = 5),
                 "^params: 'growth_mean' is .*; expected a finite number", info = v)
    expect_error(simulate(moth, times = 1:2, x0 = x),
                 "^x0: 'abundance' is .*; expected a finite number", info = v)
  }
})

test_that("a zero's sign is part of what was checked", {
  ## The schedule starts where t0 says, -0 or 0 alike in value, and the
  ## run keeps the t0 it was given.
  a <- prepare_run(moth, moth$params, 0, 1, NULL, "step", times = 1:3)
  b <- prepare_run(moth, moth$params, -0, 1, NULL, "step", times = 1:3)
  expect_identical(1 / b$sched$start[1], 1 / b$t0)
  expect_identical(1 / a$sched$start[1], Inf)
})

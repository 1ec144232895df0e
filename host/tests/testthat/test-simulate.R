pm <- pertussis_model("negbin")
bm <- budmoth_model()

## Five weekly observations of pertussis from day 3 of the year, through
## the start of the first school term (day 7); days as steps.
p_t0 <- 3 / 365
p_times <- p_t0 + (1:5) * 7 / 365
p_sched <- ref_schedule(p_times, p_t0, rep(7L, 5))

test_that("simulate equals step-by-step host calls, bit for bit, seeded per replicate", {
  cases <- list(
    list(model = pm, times = p_times, t0 = p_t0, sched = p_sched),
    list(model = pertussis_model("rounded_normal"), times = p_times,
         t0 = p_t0, sched = p_sched),
    list(model = bm, times = c(2, 3, 5, 6), t0 = 1,
         sched = ref_schedule(c(2, 3, 5, 6), 1, c(1L, 1L, 2L, 1L))),
    ## A year of days in one interval, crossing every term bound: the step
    ## times are start + k * h, never a running sum.
    list(model = pm, times = 1, t0 = 0, sched = ref_schedule(1, 0, 365L))
  )
  for (cs in cases) {
    m <- cs$model
    x0 <- m$init(m$params)
    set.seed(42)
    sim <- simulate(m, times = cs$times, t0 = cs$t0, nsim = 2)
    after <- .Random.seed
    set.seed(42)
    ref <- future.apply::future_lapply(1:2, function(i)
      ref_simulate(m, m$params, x0, cs$sched), future.seed = TRUE)
    expect_true(identical(.Random.seed, after), info = m$name)
    expect_identical(names(sim), c("time", "replicate", m$state, m$obs))
    expect_identical(sim$time, rep(cs$times, 2))
    expect_identical(sim$replicate, rep(1:2, each = length(cs$times)))
    for (r in 1:2) {
      got <- as.matrix(sim[sim$replicate == r, c(m$state, m$obs)])
      expect_bits(got, ref[[r]], info = paste(m$name, "replicate", r))
    }
    expect_false(identical(sim[sim$replicate == 1, m$obs],
                           sim[sim$replicate == 2, m$obs]))
  }
})

test_that("the replicates' records become the frame data.frame() builds, and records of another shape are refused", {
  set.seed(8)
  times <- c(0.5, 1, 2, 4)
  reps <- lapply(1:3, function(i) list(states = matrix(stats::rnorm(8), 2, 4),
                                       obs = matrix(stats::rnorm(4), 1, 4)))
  ref <- data.frame(time = rep(times, 3), replicate = rep(1:3, each = 4))
  ref[c("a", "b")] <- as.data.frame(t(do.call(cbind, lapply(reps, `[[`, "states"))))
  ref["y"] <- as.data.frame(t(do.call(cbind, lapply(reps, `[[`, "obs"))))
  got <- simulation_frame(reps, times, c("a", "b"), "y")
  expect_identical(got, ref)
  expect_identical(serialize(got, NULL), serialize(ref, NULL))
  one <- simulation_frame(list(list(states = matrix(1:8 + 0.5, 4, 2),
                                     obs = matrix(c(-1, 1), 1, 2))),
                          times[1:2], c("a", "b", "c", "d"), "y")
  expect_identical(one$d, c(4.5, 8.5))
  expect_identical(one$y, c(-1, 1))
  bad <- reps
  bad[[2]]$states <- matrix(0, 2, 3)
  expect_error(simulation_frame(bad, times, c("a", "b"), "y"),
               "replicate 2's record is not a 2 x 4 matrix of doubles")
  bad[[2]]$states <- matrix(0L, 2, 4)
  expect_error(simulation_frame(bad, times, c("a", "b"), "y"),
               "replicate 2's record is not a 2 x 4 matrix of doubles")
})

test_that("accumulators restart at every observation; steps are whole, equal and at most dt", {
  set.seed(1)
  times <- c(0.01, 0.05, 0.06, 0.2)
  for (dt in c(1 / 365, 2 / 365, 1 / 52)) {
    sim <- simulate(pm, times = times, dt = dt)
    span <- diff(c(0, times))
    expect_identical(sim$steps, ceiling(span / dt), info = format(dt))
  }
  ## A week is seven daily steps, though for a third of these weeks the
  ## span divided by a day rounds to just above 7.
  weeks <- (1:150) * 7 / 365
  expect_true(any(diff(c(0, weeks)) / (1 / 365) > 7))
  expect_true(all(simulate(pm, times = weeks)$steps == 7))
  s <- oskelHost:::step_schedule(pm, times, 0, 1 / 365)
  expect_true(all(s$h <= 1 / 365 * (1 + 1e-9)))
  expect_equal(s$n * s$h, diff(c(0, times)), tolerance = 1e-14)
  expect_true(all((s$n - 1) * (1 / 365) < diff(c(0, times))))
  ## t0 at the first observation: that interval has no step.
  z <- simulate(pm, times = c(0, 7 / 365), t0 = 0)
  expect_identical(z$steps, c(0, 7))
  expect_identical(z$cases[1], 0)
})

test_that("the same seed gives the same simulation, and another seed another", {
  run <- function(seed) { set.seed(seed); simulate(bm, times = 1:10, nsim = 3) }
  expect_identical(run(7), run(7))
  expect_false(identical(run(7)$abundance, run(8)$abundance))
})

test_that("bad times and steps are refused, naming the argument", {
  cases <- list(
    list(quote(simulate(pm)), "^times: missing"),
    list(quote(simulate(pm, times = c(0.1, NA))),
         "^times: entry 2 is NA; observation times must be finite$"),
    list(quote(simulate(pm, times = c(0.1, Inf))), "^times: entry 2 is Inf"),
    list(quote(simulate(pm, times = c(0.1, 0.3, 0.2))),
         "^times: must increase strictly; entry 3 \\(0.2\\) is not after entry 2 \\(0.3\\)$"),
    list(quote(simulate(pm, times = c(0.1, 0.1))), "^times: must increase strictly"),
    list(quote(simulate(pm, times = "1")), "^times: expected a numeric vector"),
    list(quote(simulate(pm, times = 1, t0 = 2)),
         "^t0: 2 is after the first observation time 1$"),
    list(quote(simulate(pm, times = 1, t0 = NaN)), "^t0: is NaN; expected a finite number, the time of the initial state$"),
    list(quote(simulate(pm, times = 1, dt = 0)),
         "^dt: is 0; expected a positive finite step length$"),
    list(quote(simulate(pm, times = 1, dt = -1 / 365)), "^dt: is -0.00273972602739726; expected a positive"),
    list(quote(simulate(bm, times = 1:3, dt = 0.5)),
         "^dt: the budmoth model steps by exactly 1, got 0.5$"),
    list(quote(simulate(bm, times = c(1, 2.5))),
         "^times: the budmoth model steps by exactly 1 from t0 = 0, but entry 2 \\(2.5\\) is 1.5 after the previous time$"),
    list(quote(simulate(bm, times = 1:3, nsim = 0)), "^nsim: is 0; at least 1 is needed$"),
    list(quote(simulate(bm, times = 1:3, nsim = 1.5)), "^nsim: expected a whole number")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  ## Other objects go to stats::simulate.
  fit <- stats::lm(dist ~ speed, datasets::cars)
  expect_identical({ set.seed(1); simulate(fit, nsim = 2) },
                   { set.seed(1); stats::simulate(fit, nsim = 2) })
})

test_that("the moth trajectory iterates the skeleton as a map", {
  x <- bm$init(bm$params)
  times <- c(1, 2, 4, 7)
  ref <- NULL
  for (k in 1:7) {
    x <- call_skeleton(callback(bm, "skeleton"), x, bm$params, t = k - 1)
    if (k %in% times) ref <- rbind(ref, x)
  }
  tj <- trajectory(bm, times = times)
  expect_identical(names(tj), c("time", bm$state))
  expect_bits(as.matrix(tj[bm$state]), ref)
})

test_that("the pertussis trajectory integrates the host's vector field, cases per interval", {
  ## A fixed-step fourth-order Runge-Kutta through the same derivatives,
  ## in hourly steps, across the start of the first term (day 7) and a
  ## holiday (days 100 to 116): the forcing must follow t.  The forcing
  ## changes only on whole days, so no step straddles a change, and every
  ## stage of a step may read the forcing at the step's midpoint.
  f <- function(t, x) call_skeleton(callback(pm, "skeleton"), x, pm$params, t = t)
  hours <- c(5, 10, 30, 104, 120) * 24
  times <- hours / (365 * 24)
  x <- pm$init(pm$params)
  h <- 1 / (365 * 24)
  ref <- NULL
  k <- 0
  cases_before <- 0
  for (target in hours) {
    for (k in k:(target - 1)) {
      tm <- (k + 0.5) * h
      k1 <- f(tm, x); k2 <- f(tm, x + h / 2 * k1)
      k3 <- f(tm, x + h / 2 * k2); k4 <- f(tm, x + h * k3)
      x <- x + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    }
    k <- target
    row <- x
    row[["cases"]] <- x[["cases"]] - cases_before
    cases_before <- x[["cases"]]
    ref <- rbind(ref, row)
  }
  tj <- trajectory(pm, times = times)
  for (v in c("susceptible", "exposed", "infectious", "immune", "waned",
              "cases", "total"))
    expect_equal(tj[[v]], unname(ref[, v]), tolerance = 1e-6, info = v)
  expect_true(all(tj$noise == 0) && all(tj$steps == 0))
  ## With t0 an observation time, nothing has accumulated there yet.
  tj0 <- trajectory(pm, times = c(0, times), t0 = 0)
  expect_identical(tj0$cases[1], 0)
  expect_equal(tj0$cases[-1], tj$cases, tolerance = 1e-6)
})

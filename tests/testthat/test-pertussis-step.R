## The pertussis stochastic step: gamma noise on transmission, Poisson
## births and Euler-multinomial exits, against R's own generators.

step <- function(x, p = pert_params, t = 0.1, dt = 1 / 52, ...)
  call_step("pertussis_sveirr_EM", x, p, t = t, dt = dt, ...)
ref_step <- function(x, p = pert_params, t = 0.1, dt = 1 / 52) {
  r <- ref_pert_step(x, p, pert_ss, pert_ps, t, dt)
  attr(r, "draws") <- NULL
  r
}
compartments <- pert_compartments

test_that("a step matches R's rgamma, rpois and rbinom sequence", {
  for (t in c(0.1, 0.005, 0.75)) for (dt in c(1 / 52, 1 / 365, 0.25)) for (seed in 1:3) {
    run <- expect_agree(seed, function() step(pert_state, t = t, dt = dt),
                             function() ref_step(pert_state, t = t, dt = dt),
                             info = sprintf("t %g, dt %g, seed %d", t, dt, seed))
    expect_length(run$warnings, 0)
  }
  ## The first draw is the noise increment, mean dt, variance s2 * dt.
  s2 <- pert_params[["noise_intensity"]]^2
  set.seed(4); x1 <- step(pert_state)
  set.seed(4); dW <- rgamma(1, (1 / 52) / s2, scale = s2)
  expect_identical(x1[["noise"]], pert_state[["noise"]] + (dW - 1 / 52) / 0.05)
})

test_that("the noise rules: no draw without a positive square, the increment's sign from the intensity", {
  x <- replace(pert_state, "noise", 0)
  with_noise <- function(s) replace(pert_params, "noise_intensity", s)
  run <- function(s, seed = 9)
    expect_agree(seed, function() step(x, with_noise(s)),
                      function() ref_step(x, with_noise(s)), info = paste("noise", s))
  quiet <- run(0)
  expect_identical(quiet$value[["noise"]], 0)
  for (s in c(NaN, 1e-170)) {
    r <- run(s)
    expect_bits(r$value[compartments], quiet$value[compartments], info = paste(s))
    expect_identical(r$seed, quiet$seed)              # no gamma draw either
  }
  expect_true(is.nan(run(NaN)$value[["noise"]]))
  expect_identical(run(1e-170)$value[["noise"]], 0)   # 0 / 1e-170
  pos <- run(0.5); neg <- run(-0.5)
  expect_false(identical(pos$seed, quiet$seed))       # the gamma draw is made
  expect_identical(neg$seed, pos$seed)
  expect_bits(neg$value[names(x) != "noise"], pos$value[names(x) != "noise"])
  expect_identical(neg$value[["noise"]], -pos$value[["noise"]])
  expect_false(pos$value[["noise"]] == 0)
})

test_that("total balances births against deaths, and the old total is not read", {
  set.seed(12)
  for (i in 1:20) {
    x <- replace(pert_state, "total", sample(c(NaN, -5, 3e6), 1L))
    p <- pert_params * exp(rnorm(length(pert_params), 0, 0.3))
    seed <- 100 + i
    set.seed(seed); out <- step(x, p, dt = 1 / 12)
    set.seed(seed); ref <- ref_pert_step(x, p, pert_ss, pert_ps, 0.1, 1 / 12)
    d <- attr(ref, "draws")
    deaths <- d$S[2] + d$E[2] + d$I[3] + d$R[2] + d$W[4]
    expect_identical(out[["total"]],
                     sum(pert_state[compartments]) + d$births - deaths)
    expect_identical(out[["total"]], sum(out[compartments]))
  }
  ## With neither births nor deaths the total stays put.
  closed <- replace(pert_params, c("birth_rate", "death_rate"), 0)
  set.seed(2); out <- step(pert_state, closed, dt = 0.25)
  expect_identical(out[["total"]], sum(pert_state[compartments]))
  expect_false(identical(unname(out[compartments]), unname(pert_state[compartments])))
})

test_that("cases and steps accumulate over repeated calls and are never reset", {
  x <- replace(pert_state, c("cases", "steps"), c(7, 3))
  lib <- ref <- x
  set.seed(31)
  for (k in 1:30) {
    before <- lib
    lib <- step(lib, t = 0.3 + k / 52)
    expect_identical(lib[["steps"]], 3 + k)
    expect_gte(lib[["cases"]], before[["cases"]])
  }
  set.seed(31)
  progressed <- 0
  for (k in 1:30) {
    ref <- ref_pert_step(ref, pert_params, pert_ss, pert_ps, 0.3 + k / 52, 1 / 52)
    progressed <- progressed + attr(ref, "draws")$E[1]
    attr(ref, "draws") <- NULL
  }
  expect_bits(lib, ref)
  expect_identical(lib[["cases"]], 7 + progressed)
  expect_gt(progressed, 0)
  ## A step of length 0 still counts.
  expect_identical(step(lib, dt = 0)[["steps"]], 34)
})

test_that("a fractional exposed count spoils exposed, infectious, cases and total only", {
  x <- replace(pert_state, "exposed", 140.5)
  run <- expect_agree(3, function() step(x), function() ref_step(x))
  out <- run$value
  expect_true(all(is.nan(out[c("exposed", "infectious", "cases", "total")])))
  expect_true(all(is.finite(out[c("susceptible", "immune", "waned", "noise", "steps")])))
})

test_that("a negative force of infection spoils the susceptible and waned exits", {
  p <- replace(pert_params, c("seasonal_amplitude", "import_rate"), c(1.5, 0.1))
  run <- expect_agree(5, function() step(pert_state, p, t = 0.01),   # day 3.65
                           function() ref_step(pert_state, p, t = 0.01))
  out <- run$value
  expect_true(all(is.nan(out[c("susceptible", "exposed", "immune", "waned", "total")])))
  expect_true(all(is.finite(out[c("infectious", "cases")])))
  ## Inside a period the same parameters are harmless.
  inside <- step(pert_state, p, t = 0.1)
  expect_true(all(is.finite(inside)))
})

test_that("dt 0 without noise: nothing moves and nothing is drawn", {
  p <- replace(pert_params, "noise_intensity", 0)
  set.seed(14); before <- .Random.seed
  out <- step(pert_state, p, dt = 0)
  expect_identical(.Random.seed, before)
  expect_bits(out[names(out) != "steps"], pert_state[names(out) != "steps"])
  expect_identical(out[["steps"]], pert_state[["steps"]] + 1)
  expect_agree(14, function() step(pert_state, p, dt = 0),
                    function() ref_step(pert_state, p, dt = 0))
})

test_that("a compartment the sampler cannot draw from warns through R", {
  x <- replace(pert_state, "waned", Inf)
  run <- expect_agree(8, function() step(x), function() ref_step(x))
  expect_identical(run$warnings,
                   rep("reulermultinom: result of binomial draw is not finite", 4))
})

test_that("only the state slots change, in place, and the parameters are untouched", {
  set.seed(15)
  x <- scatter(pert_state, 20L)
  p <- scatter(pert_params, 30L)
  p_bits <- writeBin(p$v, raw())
  set.seed(1); out <- step(x$v, p$v, state_slots = x$slots, param_slots = p$slots)
  expect_bits(out[-(x$slots + 1L)], x$v[-(x$slots + 1L)])
  set.seed(1); expect_bits(out, ref_pert_step(x$v, p$v, x$slots, p$slots, 0.1, 1 / 52),
                           info = "scattered")
  expect_identical(writeBin(p$v, raw()), p_bits)
})

## Which of NA and NaN comes out of arithmetic on two different NaNs is the
## compiler's choice of operand order, so here all NaNs count as one.
test_that("the step agrees with the reference on random and hostile cases", {
  make_case <- function() {
    cs <- pert_case()
    list(lib = function()
           call_step("pertussis_sveirr_EM", cs$x$v, cs$p$v, t = cs$t, dt = cs$dt,
                     state_slots = cs$x$slots, param_slots = cs$p$slots),
         ref = function() {
           r <- ref_pert_step(cs$x$v, cs$p$v, cs$x$slots, cs$p$slots, cs$t, cs$dt)
           attr(r, "draws") <- NULL
           r
         },
         info = paste("x", show_values(cs$x$v), "p", show_values(cs$p$v), "t",
                      format(cs$t, digits = 17), "dt", format(cs$dt, digits = 17)))
  }
  expect_cases_agree(3000, make_case, seed = 20261227, nan_class = FALSE)
})

test_that("the compartments' updates keep their grouping above 2^53", {
  ## Counts this large are even doubles: each sum rounds, so the order of
  ## the terms shows in the result.
  big <- replace(pert_state, compartments,
                 c(2^55 + 2^3, 3 * 2^53, 2^54 + 2^2, 5 * 2^53 + 2^4, 2^54 + 6))
  for (seed in 1:3) for (dt in c(1 / 52, 0.25))
    expect_agree(seed, function() step(big, dt = dt),
                 function() ref_step(big, dt = dt),
                 info = sprintf("seed %d, dt %g", seed, dt))
})

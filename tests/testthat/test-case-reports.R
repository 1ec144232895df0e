## The two case-report models: negative binomial and rounded normal
## reports of the pertussis model's cases, with its reporting and
## overdispersion parameters.  The report sits at position 0 of the
## observation vector; obs_slots is not read.

nb_r <- callback("negbin_rmeasure")
nb_d <- callback("negbin_dmeasure")
rn_r <- callback("rounded_normal_rmeasure")
rn_d <- callback("rounded_normal_dmeasure")

## One call of a case-report callback on the given cases, reporting and
## overdispersion, every other input a canary.
report <- function(cb, cases, reporting = 0.3, overdispersion = 0.1, y = NULL,
                   log = 0L, obs_slots = NULL, out = canaries(4)) {
  i <- report_inputs(cases, reporting, overdispersion)
  if (cb$kind == "rmeasure")
    call_rmeasure(cb, i$x, i$p, state_slots = i$ss, param_slots = i$ps,
                  obs_slots = obs_slots, out = out)
  else suppressWarnings(
    call_dmeasure(cb, y, i$x, i$p, log = log, state_slots = i$ss,
                  param_slots = i$ps, obs_slots = obs_slots))
}

class_of <- function(v) if (is_na_only(v)) "NA" else if (is.nan(v)) "NaN" else "number"

test_that("round() goes to the nearest whole number, halves to even, as the simulator's rounding does", {
  ## The rounded normal reference relies on this.
  set.seed(5)
  v <- c(0.5, 1.5, 2.5, 3.5, 4.5, 3.49, 0.49999999999999994, 2^52 + 1, 2^53,
         runif(200, 0, 1000), (0:400) / 2)
  base <- floor(v); frac <- v - base
  even <- ifelse(frac > 0.5 | (frac == 0.5 & base %% 2 == 1), base + 1, base)
  expect_bits(round(v), even)
})

test_that("negbin_rmeasure draws R's rnbinom with size 1/overdispersion, one draw a call", {
  for (cs in list(c(300, 0.3, 0.1), c(850, 0.25, 0.02), c(120.5, 0.6, 0.3))) {
    size <- 1 / cs[3]
    prob <- 1 / ((cs[2] * cs[1]) / size + 1)
    expect_agree(51, function() c(report(nb_r, cs[1], cs[2], cs[3]),
                                  report(nb_r, cs[1], cs[2], cs[3])),
                 function() c(rnbinom(1, size, prob), canaries(4)[-1],
                              rnbinom(1, size, prob), canaries(4)[-1]),
                 info = show_values(cs), warnings = FALSE)
  }
})

test_that("negbin_rmeasure writes NA without drawing when size or prob is not finite", {
  ## The next report then takes the draw.  Finite arguments outside the
  ## distribution's domain reach the generator, which gives NaN.
  cases <- list(
    list("overdispersion 0", c(300, 0.3, 0), "NA"),
    list("overdispersion NaN", c(300, 0.3, NaN), "NA"),
    list("cases NaN", c(NaN, 0.3, 0.1), "NA"),
    list("cases NA", c(NA, 0.3, 0.1), "NA"),
    list("reporting NA", c(300, NA, 0.1), "NA"),
    list("cases Inf: prob 0", c(Inf, 0.3, 0.1), "NaN"),
    list("reporting Inf: prob 0", c(300, Inf, 0.1), "NaN"),
    list("overdispersion Inf: size 0", c(300, 0.3, Inf), "NaN"),
    list("negative overdispersion", c(300, 0.3, -0.1), "NaN"),
    list("cases 0: prob 1", c(0, 0.3, 0.1), "number"))
  size <- 10; prob <- 1 / (90 / size + 1)
  for (cs in cases) {
    v <- cs[[2]]
    got <- seeded(52, function() c(report(nb_r, v[1], v[2], v[3])[[1]], report(nb_r, 300)[[1]]))
    i <- report_inputs(v[1], v[2], v[3])
    a <- ref_negbin_args(i$x, i$p, i$ss, i$ps)
    want <- seeded(52, function() c(
      if (cs[[3]] == "NA") NA_real_ else suppressWarnings(as.double(rnbinom(1, a[["size"]], a[["prob"]]))),
      rnbinom(1, size, prob)))
    if (cs[[3]] == "NaN") want$value[1] <- NaN
    expect_bits(got$value, want$value, info = cs[[1]])
    expect_identical(got$seed, want$seed, info = cs[[1]])
    expect_identical(class_of(got$value[1]), cs[[3]], info = cs[[1]])
  }
})

test_that("negbin_dmeasure: the negative binomial density plus 1e-20, 1 for an NA report", {
  p90 <- 1 / (90 / 10 + 1)
  cases <- list(
    list("realistic", 95, c(300, 0.3, 0.1), dnbinom(95, 10, p90) + 1e-20),
    list("report 0", 0, c(300, 0.3, 0.1), dnbinom(0, 10, p90) + 1e-20),
    list("NA report", NA_real_, c(300, 0.3, 0.1), 1),
    list("NA report, overdispersion 0", NA_real_, c(300, 0.3, 0), 1),
    list("NA report, cases NaN", NA_real_, c(NaN, 0.3, 0.1), 1),
    list("NA report, cases Inf", NA_real_, c(Inf, 0.3, 0.1), 1),
    list("NA report, overdispersion Inf", NA_real_, c(300, 0.3, Inf), 1),
    ## No Poisson limit: size Inf is not finite.
    list("overdispersion 0", 90, c(300, 0.3, 0), 1e-20),
    list("overdispersion 0, report 0", 0, c(300, 0.3, 0), 1e-20),
    list("cases 0, report 0", 0, c(0, 0.3, 0.1), 1),
    list("cases 0, report 3", 3, c(0, 0.3, 0.1), 1e-20),
    list("reporting 0, report 0", 0, c(300, 0, 0.1), 1),
    list("cases NaN", 5, c(NaN, 0.3, 0.1), 1e-20),
    list("cases Inf: prob 0 reaches the density", 5, c(Inf, 0.3, 0.1), NaN),
    list("NaN report is not missing", NaN, c(300, 0.3, 0.1), NaN),
    list("report not whole", 2.5, c(300, 0.3, 0.1), 1e-20),
    list("negative report", -2, c(300, 0.3, 0.1), 1e-20))
  for (cs in cases) for (flag in log_flags) {
    v <- cs[[3]]
    expect_bits(report(nb_d, v[1], v[2], v[3], y = cs[[2]], log = flag),
                if (flag == 0) cs[[4]] else log(cs[[4]]), nan_class = FALSE,
                info = sprintf("%s, log flag %d", cs[[1]], flag))
  }
})

test_that("rounded_normal_rmeasure draws R's rnorm and rounds it, one draw a call", {
  for (seed in 61:80) {
    ## Mean 1 and sd 50: about half the draws fall at or below 0.
    for (cs in list(c(300, 0.3, 0.1), c(100, 0.01, 0.5))) {
      expect_agree(seed, function() report(rn_r, cs[1], cs[2], cs[3]),
                   function() {
                     d <- rnorm(1, cs[1] * cs[2], cs[3] * cs[1] + 1e-20)
                     c(if (d > 0) round(d) else 0, canaries(4)[-1])
                   }, info = sprintf("seed %d, %s", seed, show_values(cs)), warnings = FALSE)
    }
  }
  zeros <- vapply(61:80, function(s) seeded(s, function() report(rn_r, 100, 0.01, 0.5)[[1]])$value, 0)
  expect_gt(sum(zeros == 0), 5)
})

test_that("rounded_normal_rmeasure rounds halves to even and writes +0 for draws at or below 0", {
  ## With overdispersion 0 the spread is 1e-20, so the draw is the mean
  ## itself, exactly, and still takes one normal from the stream.
  draws <- list(
    list(3.49, 3), list(0.5, 0), list(1.5, 2), list(2.5, 2), list(3.5, 4), list(0.3, 0),
    list(-2, 0), list(-0.5, 0))
  for (dr in draws) {
    target <- dr[[1]]
    expect_identical(seeded(71, function() rnorm(1, target, 1e-20))$value, target)
    got <- seeded(71, function() report(rn_r, 1, target, 0)[[1]])
    expect_bits(got$value, dr[[2]], info = sprintf("draw %s", target))
    expect_identical(got$seed, seeded(71, function() rnorm(1))$seed)
  }
  ## Draws at or below zero: cases 0 (a draw of +-1e-20 z), a draw of
  ## exactly -0 with spread 0 (no draw taken), and a NaN draw from a
  ## negative spread (none taken either).
  below <- list(
    list("cases 0", c(0, 0.3, 0.1), TRUE),
    list("draw -0", c(1, -0, -1e-20), FALSE),
    list("negative spread", c(300, 0.3, -0.1), FALSE))
  for (b in below) for (seed in 81:90) {
    v <- b[[2]]
    got <- seeded(seed, function() report(rn_r, v[1], v[2], v[3])[[1]])
    expect_bits(got$value, 0, info = b[[1]])
    expect_identical(got$seed, seeded(seed, function() if (b[[3]]) rnorm(1))$seed, info = b[[1]])
  }
})

test_that("rounded_normal_rmeasure writes NA without drawing when sd or mean is not finite", {
  cases <- list(
    list("overdispersion Inf", c(300, 0.3, Inf)),
    list("overdispersion NaN", c(300, 0.3, NaN)),
    list("cases NaN", c(NaN, 0.3, 0.1)),
    list("cases NA", c(NA, 0.3, 0.1)),
    list("cases Inf", c(Inf, 0.3, 0.1)),
    list("cases Inf, overdispersion 0: sd NaN", c(Inf, 0.3, 0)),
    list("reporting Inf: mean Inf", c(300, Inf, 0.1)),
    list("reporting NA", c(300, NA, 0.1)))
  for (cs in cases) {
    v <- cs[[2]]
    got <- seeded(91, function() c(report(rn_r, v[1], v[2], v[3])[[1]], report(rn_r, 300)[[1]]))
    want <- seeded(91, function() c(NA_real_, round(rnorm(1, 90, 30))))
    expect_bits(got$value, want$value, info = cs[[1]])
    expect_identical(got$seed, want$seed, info = cs[[1]])
    expect_identical(class_of(got$value[1]), "NA", info = cs[[1]])
  }
})

test_that("rounded_normal_dmeasure: interval probability plus 1e-20, one-sided at or below 0", {
  ## cases 10, reporting 0.3, overdispersion 0.1: mean 3, sd 1.
  small <- c(10, 0.3, 0.1)
  cases <- list(
    list("realistic", 95, c(300, 0.3, 0.1),
         (pnorm(95.5, 90, 30) - pnorm(94.5, 90, 30)) + 1e-20),
    list("report 2", 2, small, (pnorm(2.5, 3, 1) - pnorm(1.5, 3, 1)) + 1e-20),
    list("report 0: one-sided", 0, small, pnorm(0.5, 3, 1) + 1e-20),
    list("report -2: one-sided", -2, small, pnorm(-1.5, 3, 1) + 1e-20),
    list("report 0.3: two-sided", 0.3, small, (pnorm(0.8, 3, 1) - pnorm(-0.2, 3, 1)) + 1e-20),
    list("NA report", NA_real_, small, 1),
    list("NA report, overdispersion 0", NA_real_, c(300, 0.3, 0), 1),
    list("NA report, overdispersion Inf", NA_real_, c(300, 0.3, Inf), 1e-20),
    list("NA report, cases NaN", NA_real_, c(NaN, 0.3, 0.1), 1e-20),
    list("NA report, cases Inf", NA_real_, c(Inf, 0.3, 0.1), 1e-20),
    list("reporting Inf", 95, c(300, Inf, 0.1), 1e-20),
    list("overdispersion 0", 90, c(300, 0.3, 0), 1),
    ## The spread is never 0: 1e-20 puts half the probability below the
    ## mean, where a spread of 0 would put all of it.
    list("overdispersion 0, interval edge at the mean", 89.5, c(300, 0.3, 0), 0.5),
    list("overdispersion 0, the other edge at the mean", 90.5, c(300, 0.3, 0), 0.5),
    list("cases 0, report 0", 0, c(0, 0.3, 0.1), 1),
    list("cases 0, report -0.5", -0.5, c(0, 0.3, 0.1), 0.5),
    list("cases 0, report 1", 1, c(0, 0.3, 0.1), 1e-20),
    list("NaN report: one-sided", NaN, small, NaN),
    list("negative spread", 3, c(10, 0.3, -0.1), NaN))
  for (cs in cases) for (flag in log_flags) {
    v <- cs[[3]]
    expect_bits(report(rn_d, v[1], v[2], v[3], y = cs[[2]], log = flag),
                if (flag == 0) cs[[4]] else log(cs[[4]]), nan_class = FALSE,
                info = sprintf("%s, log flag %d", cs[[1]], flag))
  }
})

test_that("an NA report scores 1 in the negative binomial model always, in the rounded normal only when sd and mean are finite", {
  rows <- list(
    list("finite", c(300, 0.3, 0.1), 1, 1),
    list("overdispersion 0", c(300, 0.3, 0), 1, 1),
    list("overdispersion Inf", c(300, 0.3, Inf), 1, 1e-20),
    list("cases NaN", c(NaN, 0.3, 0.1), 1, 1e-20),
    list("cases Inf", c(Inf, 0.3, 0.1), 1, 1e-20),
    list("reporting NaN", c(300, NaN, 0.1), 1, 1e-20))
  for (r in rows) {
    v <- r[[2]]
    expect_bits(c(report(nb_d, v[1], v[2], v[3], y = NA_real_),
                  report(rn_d, v[1], v[2], v[3], y = NA_real_),
                  report(nb_d, v[1], v[2], v[3], y = NA_real_, log = 1L),
                  report(rn_d, v[1], v[2], v[3], y = NA_real_, log = 1L)),
                c(r[[3]], r[[4]], log(r[[3]]), log(r[[4]])), info = r[[1]])
  }
})

test_that("obs_slots is never read: position 0 is the report, and the only position written", {
  slot_sets <- list(NULL, integer(0), 0L, 3L, c(2L, 1L, 3L, 0L))
  y <- c(95, 12, NA, 40)
  for (cb in list(nb_d, rn_d)) {
    want <- report(cb, 300, y = 95)
    for (os in slot_sets)
      expect_bits(report(cb, 300, y = y, obs_slots = os), want,
                  info = sprintf("%s, obs_slots %s", cb$name, paste(os, collapse = ",")))
  }
  for (cb in list(nb_r, rn_r)) {
    want <- seeded(95, function() report(cb, 300))
    expect_bits(want$value[-1], canaries(4)[-1])
    for (os in slot_sets) {
      got <- seeded(95, function() report(cb, 300, obs_slots = os))
      expect_bits(got$value, want$value, info = sprintf("%s, obs_slots %s", cb$name,
                                                        paste(os, collapse = ",")))
      expect_identical(got$seed, want$seed)
    }
  }
})

test_that("the four callbacks agree bit for bit with the reference on random and hostile cases", {
  random_inputs <- function() {
    ph <- sample(c(0, 0.05, 0.2), 1)
    cases <- if (runif(1) < 0.8) round(runif(1, 50, 900)) else runif(1, 0, 900)
    reporting <- runif(1, 0.1, 0.6)
    od <- runif(1, 0.02, 0.3)
    report_value <- rnbinom(1, mu = reporting * cases, size = 1 / od)
    report_value <- switch(sample(4, 1, prob = c(0.7, 0.1, 0.1, 0.1)), report_value,
                           report_value + 0.5, -report_value, sample(hostile_values, 1))
    v <- perturb(c(cases, reporting, od), ph)
    ## The positions the models do not read get anything at all.
    x <- perturb(runif(length(pert_ss), 0, 1e4), 0.5)
    x[slot_position(pert_ss, "cases")] <- v[1]
    p <- perturb(runif(length(pert_ps)), 0.5)
    p[slot_position(pert_ps, c("reporting", "overdispersion"))] <- v[2:3]
    xs <- scatter(x, length(x) + sample(0:3, 1))
    ps <- scatter(p, length(p) + sample(0:3, 1))
    n_obs <- sample(1:4, 1)
    os <- if (runif(1) < 0.3) NULL else sample.int(n_obs, sample(0:n_obs, 1)) - 1L
    list(x = xs$v, p = ps$v, ss = xs$slots, ps = ps$slots, os = os,
         out = perturb(canaries(n_obs), 0.3),
         y = c(report_value, perturb(canaries(n_obs - 1L), 0.3)),
         flag = sample(c(log_flags, 5L, -.Machine$integer.max), 1))
  }
  describe_case <- function(i) sprintf("cases %s, reporting %s, od %s, y %s",
                                       slot_value(i$x, i$ss, "cases"),
                                       slot_value(i$p, i$ps, "reporting"),
                                       slot_value(i$p, i$ps, "overdispersion"),
                                       i$y[report_position()])
  rmeasure_case <- function(cb, reference) function() {
    i <- random_inputs()
    x0 <- bit_copy(i$x); p0 <- bit_copy(i$p); out0 <- bit_copy(i$out)
    list(lib = function() c(call_rmeasure(cb, i$x, i$p, state_slots = i$ss, param_slots = i$ps,
                                          obs_slots = i$os, out = i$out), i$x, i$p),
         ref = function() c(reference(out0, x0, p0, i$ss, i$ps), x0, p0),
         info = describe_case(i))
  }
  dmeasure_case <- function(cb, reference) function() {
    i <- random_inputs()
    x0 <- bit_copy(i$x); p0 <- bit_copy(i$p); y0 <- bit_copy(i$y)
    list(lib = function() c(call_dmeasure(cb, i$y, i$x, i$p, log = i$flag, state_slots = i$ss,
                                          param_slots = i$ps, obs_slots = i$os), i$x, i$p, i$y),
         ref = function() c(reference(y0, x0, p0, i$flag, i$ss, i$ps), x0, p0, y0),
         info = paste(describe_case(i), "log", i$flag))
  }
  first <- function(outs) vapply(outs, function(v) v[[1]], 0)

  nb_draws <- first(expect_cases_agree(700, rmeasure_case(nb_r, ref_negbin_rmeasure), seed = 4L, warnings = FALSE))
  rn_draws <- first(expect_cases_agree(700, rmeasure_case(rn_r, ref_rounded_normal_rmeasure), seed = 5L, warnings = FALSE))
  expect_cases_agree(700, dmeasure_case(nb_d, ref_negbin_dmeasure), nan_class = FALSE, seed = 6L, warnings = FALSE)
  expect_cases_agree(700, dmeasure_case(rn_d, ref_rounded_normal_dmeasure), nan_class = FALSE,
                 seed = 7L, warnings = FALSE)
  ## The cases reach drawn reports, NA reports and (negative binomial)
  ## the generator's NaN.
  for (d in list(nb_draws, rn_draws)) {
    expect_gt(sum(is.finite(d) & d > 0), 400)
    expect_gt(sum(vapply(d, is_na_only, TRUE)), 15)
  }
  expect_gt(sum(is.nan(nb_draws)), 10)
})

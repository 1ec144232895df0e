## The pertussis vector field, and through it the term indicator, which
## is private to the library.

skel <- function(x, p = pert_params, t = 0, ...)
  call_skeleton("pertussis_sveirr_skel", x, p, t = t, ...)
compartments <- pert_compartments

## The force of infection alone shows in the exposed derivative when only
## one susceptible and one infectious are present and nothing else flows:
## it is 1 + 0.5 * term, so the term indicator is (f - 1) / 0.5.
term_probe_x <- c(susceptible = 1, exposed = 0, infectious = 1, immune = 0,
                  waned = 0, cases = 0, noise = 0, steps = 0, total = 2)
term_probe_p <- replace(pert_params * 0,
                        c("transmission", "seasonal_amplitude", "population"),
                        c(1, 0.5, 1))
observed_term <- function(t)
  (skel(term_probe_x, term_probe_p, t = t)[["exposed"]] - 1) / 0.5

day_of <- function(t) (t - floor(t)) * 365
ulp <- function(t) 2^(floor(log2(abs(t))) - 52)

test_that("the term indicator switches at the period bounds, compared with no tolerance", {
  expect_identical(observed_term(0.1), 1)
  lower <- c(7, 116, 252, 308)
  exact_hits <- 0
  for (b in c(lower, 100, 200, 300, 356)) {
    inside_above <- if (b %in% lower) 1 else -1
    for (year in c(0, 1, 2, 10)) {
      t0 <- year + b / 365
      ts <- t0 + (-6:6) * ulp(t0)
      d <- day_of(ts)
      below <- max(ts[d < b]); above <- min(ts[d >= b])
      info <- sprintf("bound %g, year %g", b, year)
      expect_identical(observed_term(below), -inside_above, info = info)
      expect_identical(observed_term(above), inside_above, info = info)
      if (day_of(above) == b) exact_hits <- exact_hits + 1
    }
  }
  expect_gt(exact_hits, 8)      # many bounds are met exactly, not just crossed
  ## The three exact-rounding examples.
  expect_identical(day_of(7 / 365), 7)
  expect_identical(observed_term(7 / 365), 1)
  expect_lt(day_of(2 + 7 / 365), 7)
  expect_identical(observed_term(2 + 7 / 365), -1)
  expect_lt(day_of(10 + 100 / 365), 100)
  expect_identical(observed_term(10 + 100 / 365), 1)
})

test_that("whole years, negative, missing and infinite times", {
  rows <- list(
    list(t = 0, term = -1), list(t = 3, term = -1), list(t = -2, term = -1),
    list(t = -0.5, term = 1),                   # day 182.5
    list(t = -0.9, term = 1),                   # day 36.5
    list(t = -0.99, term = -1),                 # day 3.65
    list(t = -1 + 300 / 365 + 1e-9, term = -1), # just past day 300
    list(t = -2^-60, term = -1),                # t + 1 rounds to 1: day 365
    list(t = -1e-300, term = -1),
    list(t = NaN, term = -1), list(t = NA_real_, term = -1),
    list(t = Inf, term = -1), list(t = -Inf, term = -1)
  )
  for (r in rows) {
    expect_identical(observed_term(r$t), r$term, info = format(r$t, digits = 17))
    expect_identical(ref_term_indicator(r$t), r$term, info = format(r$t, digits = 17))
  }
})

test_that("the vector field agrees with the reference at realistic states and times", {
  for (t in c(0, 0.01, 0.1, 0.3, 0.6, 0.7, 0.8, 0.99, 5.5, -3.2)) {
    x <- pert_state * c(1, 1.3, 0.7, 1, 1.01, 1, 1, 1, 1)
    expect_bits(skel(x, t = t),
                ref_pert_skeleton(rep(NA_real_, length(pert_ss)), x, pert_params, pert_ss, pert_ps, t),
                info = paste("t", t))
  }
})

test_that("empty compartments give births only", {
  x <- replace(pert_state, compartments, 0)
  f <- skel(x, t = 0.2)
  births <- pert_params[["population"]] * pert_params[["birth_rate"]]
  expect_identical(f[["susceptible"]], births)
  expect_identical(f[["total"]], births)
  expect_identical(unname(f[c("exposed", "infectious", "immune", "waned",
                              "cases", "noise", "steps")]), rep(0, 7))
})

test_that("total is the left-to-right sum of the written derivatives; noise and steps are 0", {
  set.seed(21)
  for (i in 1:50) {
    x <- pert_state * exp(rnorm(length(pert_state), 0, 1))
    p <- pert_params * exp(rnorm(length(pert_params), 0, 0.5))
    f <- skel(x, p, t = runif(1))
    expect_identical(f[["total"]],
                     (((f[["susceptible"]] + f[["exposed"]]) + f[["infectious"]]) +
                        f[["immune"]]) + f[["waned"]])
    expect_identical(f[["cases"]], p[["progression_rate"]] * x[["exposed"]])
    expect_identical(f[c("noise", "steps")], c(noise = 0, steps = 0))
  }
})

test_that("what the vector field does not read changes nothing", {
  base <- skel(pert_state, t = 0.4)
  unread_p <- c("reporting", "noise_intensity", "overdispersion", paste0("fraction_", 1:5))
  expect_bits(skel(pert_state, replace(pert_params, unread_p, NaN), t = 0.4), base)
  unread_x <- c("cases", "noise", "steps", "total")
  expect_bits(skel(replace(pert_state, unread_x, NaN), t = 0.4), base)
  ## With no seasonal amplitude, time does not matter.
  flat <- replace(pert_params, "seasonal_amplitude", 0)
  at0 <- skel(pert_state, flat, t = 0.01)
  for (t in c(0.1, 0.3, 0.9, 7.25, NaN, Inf))
    expect_bits(skel(pert_state, flat, t = t), at0, info = paste("t", t))
})

test_that("an amplitude above 1 makes infection a negative flow outside the periods", {
  p <- replace(pert_params, c("seasonal_amplitude", "import_rate"), c(1.5, 0))
  x <- replace(pert_state, c("exposed", "waned"), 0)
  f <- skel(x, p, t = 0.01)                              # day 3.65
  expect_lt(f[["exposed"]], 0)
  expect_bits(f, ref_pert_skeleton(rep(NA_real_, length(pert_ss)), x, p, pert_ss, pert_ps, 0.01))
})

test_that("only the nine slot positions of the output change, and nothing is drawn", {
  n <- length(pert_state) * 3L
  pos <- rev(seq(2L, n, by = 3L))          # variables reversed, canaries between
  xv <- canaries(n); xv[pos] <- pert_state
  pp <- rev(seq(1L, length(pert_params) * 2L, by = 2L))
  pv <- canaries(length(pert_params) * 2L); pv[pp] <- pert_params
  fill <- canaries(n) * 3
  set.seed(6); before <- .Random.seed
  x_bits <- writeBin(xv, raw()); p_bits <- writeBin(pv, raw())
  f <- skel(xv, pv, t = 0.2, state_slots = pos - 1L, param_slots = pp - 1L, out = fill)
  expect_identical(.Random.seed, before)
  expect_bits(f[-pos], fill[-pos])
  expect_bits(f, ref_pert_skeleton(fill, xv, pv, pos - 1L, pp - 1L, 0.2))
  expect_identical(writeBin(xv, raw()), x_bits)
  expect_identical(writeBin(pv, raw()), p_bits)
})

test_that("the output array being the state array gives the same derivatives", {
  skip_without_probe()
  set.seed(33)
  for (i in 1:300) {
    cs <- pert_case()
    two <- call_skeleton("pertussis_sveirr_skel", cs$x$v, cs$p$v, t = cs$t,
                         state_slots = cs$x$slots, param_slots = cs$p$slots,
                         out = cs$x$v)
    one <- probe_skeleton_same_array("pertussis_sveirr_skel", cs$x$v, cs$p$v,
                                     cs$x$slots, cs$p$slots, cs$t)
    expect_bits(one, two, info = paste("case", i))
  }
})

## Which of NA and NaN comes out of arithmetic on two different NaNs is the
## compiler's choice of operand order, so here all NaNs count as one.
test_that("the vector field agrees with the reference on random and hostile cases", {
  make_case <- function() {
    cs <- pert_case()
    fill <- canaries(length(cs$x$v)) * 5
    list(lib = function()
           call_skeleton("pertussis_sveirr_skel", cs$x$v, cs$p$v, t = cs$t,
                         state_slots = cs$x$slots, param_slots = cs$p$slots,
                         out = fill),
         ref = function()
           ref_pert_skeleton(fill, cs$x$v, cs$p$v, cs$x$slots, cs$p$slots, cs$t),
         info = paste("x", show_values(cs$x$v), "p", show_values(cs$p$v), "t",
                      format(cs$t, digits = 17)))
  }
  expect_cases_agree(3000, make_case, seed = 20261226, nan_class = FALSE)
})

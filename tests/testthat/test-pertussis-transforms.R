## The two pertussis parameter transformations: log, logit and log-ratio
## composition scales, population left alone.

fraction_names <- paste0("fraction_", 1:5)
untrans <- function(v, ...) call_partrans("pertussis_par_untrans", v, ...)
trans <- function(v, ...) call_partrans("pertussis_par_trans", v, ...)
mapped <- setdiff(pert_param_names, c("population", fraction_names))

test_that("the fixtures hold every pertussis variable, in slot order", {
  expect_identical(names(pert_state), layout_of("pertussis")$state)
  expect_identical(names(pert_params), layout_of("pertussis")$params)
})

test_that("each map agrees with the reference at realistic values", {
  u <- untrans(pert_params)
  expect_bits(u, ref_pert_par_untrans(pert_params, pert_params, pert_ps))
  expect_bits(trans(u), ref_pert_par_trans(u, u, pert_ps))
  ## Named vectors in any order give the same values.
  rev_u <- untrans(rev(pert_params))
  expect_bits(rev_u[pert_param_names], u)
})

test_that("round trips return every non-composition parameter up to rounding", {
  back <- trans(untrans(pert_params))
  expect_equal(back[mapped], pert_params[mapped], tolerance = 1e-14)
  set.seed(3)
  u <- setNames(rnorm(length(pert_param_names), 0, 3), pert_param_names)
  again <- untrans(trans(u))
  expect_equal(again[mapped], u[mapped], tolerance = 1e-12)
  ## The composition comes back rescaled to sum 1, and as the log-ratio
  ## representative whose exponentials sum to 1.
  expect_equal(back[fraction_names],
               pert_params[fraction_names] / sum(pert_params[fraction_names]),
               tolerance = 1e-14)
  expect_equal(again[fraction_names],
               u[fraction_names] - log(sum(exp(u[fraction_names]))),
               tolerance = 1e-12)
})

test_that("the composition examples", {
  with_fractions <- function(f) replace(pert_params, fraction_names, f)
  fractions <- function(v) unname(v[fraction_names])
  for (level in c(-30, -1, 0, 2.5, 40))
    expect_equal(fractions(trans(with_fractions(rep(level, 5)))), rep(0.2, 5),
                 tolerance = 1e-15, info = paste("equal inputs", level))
  ones <- untrans(with_fractions(rep(1, 5)))
  expect_identical(fractions(ones), rep(log(0.2), 5))
  expect_equal(fractions(trans(ones)), rep(0.2, 5), tolerance = 1e-15)
  for (i in 1:5) {
    big <- fractions(trans(with_fractions(replace(c(0.3, -1, 2, 0, 1), i, 800))))
    expect_true(is.nan(big[i]), info = paste("800 at", i))
    expect_identical(big[-i], rep(0, 4), info = paste("800 at", i))
  }
  expect_true(all(is.nan(fractions(untrans(with_fractions(rep(0, 5)))))))
})

test_that("boundary and out-of-domain values give the special values of log and exp", {
  rows <- list(
    list(map = trans,   slot = "reporting",        v = 0,    out = 0.5),
    list(map = trans,   slot = "boosting",         v = 0,    out = 0.5),
    list(map = trans,   slot = "immunity_failure", v = 0,    out = 0.5),
    list(map = untrans, slot = "reporting",        v = 0.5,  out = 0),
    list(map = untrans, slot = "boosting",         v = 0.5,  out = 0),
    list(map = untrans, slot = "immunity_failure", v = 0.5,  out = 0),
    list(map = untrans, slot = "reporting",        v = 0,    out = -Inf),
    list(map = untrans, slot = "boosting",         v = 1,    out = Inf),
    list(map = untrans, slot = "immunity_failure", v = 1.5,  out = NaN),
    list(map = untrans, slot = "reporting",        v = -0.1, out = NaN),
    list(map = untrans, slot = "death_rate",       v = 0,    out = -Inf),
    list(map = untrans, slot = "overdispersion",   v = -1,   out = NaN),
    list(map = untrans, slot = "noise_intensity",  v = 0,    out = -Inf),
    list(map = untrans, slot = "fraction_3",       v = 0,    out = -Inf),
    list(map = untrans, slot = "fraction_2",       v = -0.1, out = NaN),
    list(map = trans,   slot = "transmission",     v = 800,  out = Inf),
    list(map = trans,   slot = "relative_susceptibility", v = -800, out = 0),
    list(map = trans,   slot = "reporting",        v = -800, out = 0),
    list(map = trans,   slot = "boosting",         v = 800,  out = 1)
  )
  for (r in rows) {
    p <- replace(pert_params, r$slot, r$v)
    expect_bits(r$map(p)[[r$slot]], r$out, info = paste(r$slot, r$v))
  }
})

test_that("population is never written, nor any position outside the slots", {
  set.seed(5)
  for (map in c("pertussis_par_trans", "pertussis_par_untrans")) {
    s <- scatter(pert_params, 30L)
    fill <- canaries(30L) * 3
    before <- writeBin(s$v, raw())
    out <- call_partrans(map, s$v, param_slots = s$slots, out = fill)
    written <- s$slots[-(slot_of("population") + 1L)] + 1L
    expect_bits(out[-written], fill[-written], info = map)
    population <- slot_position(s$slots, "population")
    expect_identical(out[population], fill[population])
    expect_identical(writeBin(s$v, raw()), before)
    ## By default the output is pre-filled with the input, so population
    ## carries over.
    expect_identical(call_partrans(map, pert_params)[["population"]], 1e6)
  }
})

test_that("one array as output and input gives what two arrays give", {
  skip_without_probe()
  set.seed(17)
  for (i in 1:300) {
    u <- setNames(perturb(rnorm(length(pert_param_names), 0, 3), 0.1),
                  pert_param_names)
    v <- perturb(pert_params * exp(rnorm(length(pert_params), 0, 0.3)), 0.1)
    for (case in list(list("pertussis_par_trans", u), list("pertussis_par_untrans", v))) {
      s <- scatter(case[[2]], length(case[[2]]) + sample(0:4, 1L))
      two <- call_partrans(case[[1]], s$v, param_slots = s$slots)
      one <- probe_partrans_same_array(case[[1]], s$v, s$slots)
      expect_bits(one, two, info = paste(case[[1]], "case", i))
    }
  }
})

test_that("the transformations draw nothing", {
  set.seed(8); before <- .Random.seed
  trans(untrans(pert_params))
  expect_identical(.Random.seed, before)
})

## Which of NA and NaN comes out of arithmetic on two different NaNs is the
## compiler's choice of operand order, so here all NaNs count as one.
test_that("both maps agree with the reference on random and hostile cases", {
  make_case <- function() {
    map <- sample(c("pertussis_par_trans", "pertussis_par_untrans"), 1L)
    v <- if (map == "pertussis_par_trans") {
      u <- rnorm(length(pert_params), 0, 3)
      u[runif(length(u)) < 0.05] <- sample(c(-800, 800, -745, 710), 1L)
      u
    } else {
      v <- pert_params * exp(rnorm(length(pert_params), 0, 0.5))
      v[ref_pert_logit] <- runif(length(ref_pert_logit))
      v[ref_pert_fractions] <- prop.table(runif(length(ref_pert_fractions)))
      v
    }
    s <- scatter(perturb(v, sample(c(0, 0.05, 0.2), 1L)), length(v) + sample(0:6, 1L))
    fill <- canaries(length(s$v)) * 3
    ref <- if (map == "pertussis_par_trans") ref_pert_par_trans else ref_pert_par_untrans
    list(lib = function() call_partrans(map, s$v, param_slots = s$slots, out = fill),
         ref = function() ref(fill, s$v, s$slots),
         info = paste(map, show_values(s$v)))
  }
  expect_cases_agree(3000, make_case, seed = 20261225, nan_class = FALSE)
})

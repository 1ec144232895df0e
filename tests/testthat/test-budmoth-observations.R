## budmoth_rmeasure and budmoth_dmeasure: two lognormal and one
## logit-normal observation of quality, abundance and parasitism.

rmeasure <- callback("budmoth_rmeasure")
dmeasure <- callback("budmoth_dmeasure")

## R's own sequence for the three observables, leaving out the ones named
## in skip: a skipped observable is NaN and the next one takes its draw.
## The result is in the layout's order, each value placed by name.
bud_obs_names <- layout_of("budmoth")$obs
literal_draws <- function(x, p, skip = character(0)) {
  out <- setNames(rep(NaN, length(bud_obs_names)), bud_obs_names)
  if (!"quality_obs" %in% skip)
    out[["quality_obs"]] <- rlnorm(
      1, log((p[["quality_obs_slope"]] * x[["quality"]]) +
               p[["quality_obs_offset"]]), p[["quality_obs_sdlog"]])
  if (!"abundance_obs" %in% skip)
    out[["abundance_obs"]] <- rlnorm(1, log(x[["abundance"]]),
                                     p[["abundance_obs_sdlog"]])
  if (!"parasitism_obs" %in% skip)
    out[["parasitism_obs"]] <- expit(rnorm(
      1, logit(p[["parasitism_obs_scale"]] * x[["parasitism"]]),
      p[["parasitism_obs_sd"]]))
  out
}

test_that("the three draws are R's rlnorm, rlnorm and rnorm sequence, in slot order", {
  expect_agree(11, function() unname(call_rmeasure(rmeasure, bud_x, bud_params)),
               function() literal_draws(bud_x, bud_params), warnings = FALSE)
  ## A second call carries on from where the first left the stream.
  expect_agree(12, function() c(call_rmeasure(rmeasure, bud_x, bud_params),
                                call_rmeasure(rmeasure, bud_x, bud_params)),
               function() c(literal_draws(bud_x, bud_params),
                            literal_draws(bud_x, bud_params)), warnings = FALSE)
})

test_that("an observable that cannot be drawn is NaN, takes no draw, and the next takes its place", {
  cases <- list(
    list("abundance 0", list(abundance = 0), list(), "abundance_obs"),
    list("negative abundance", list(abundance = -1), list(), "abundance_obs"),
    list("scale x parasitism 1", list(parasitism = 1), list(parasitism_obs_scale = 1), "parasitism_obs"),
    list("scale x parasitism above 1", list(parasitism = 0.9), list(parasitism_obs_scale = 1.5), "parasitism_obs"),
    list("scale x parasitism below 0", list(parasitism = -0.1), list(), "parasitism_obs"),
    list("scale x parasitism 0", list(parasitism = 0), list(), "parasitism_obs"),
    list("quality median 0", list(quality = 0), list(quality_obs_offset = 0), "quality_obs"),
    list("quality median negative", list(quality = 0.2), list(quality_obs_offset = -0.5), "quality_obs"),
    list("quality spread Inf", list(), list(quality_obs_sdlog = Inf), "quality_obs"),
    list("abundance spread NaN", list(), list(abundance_obs_sdlog = NaN), "abundance_obs"),
    list("parasitism spread NA", list(), list(parasitism_obs_sd = NA), "parasitism_obs"),
    list("parasitism spread -Inf", list(), list(parasitism_obs_sd = -Inf), "parasitism_obs"),
    list("quality NaN", list(quality = NaN), list(), "quality_obs"),
    list("all three", list(abundance = 0, quality = NA),
         list(parasitism_obs_sd = Inf), bud_obs_names))
  for (cs in cases) {
    x <- with_changes(bud_x, cs[[2]]); p <- with_changes(bud_params, cs[[3]])
    skip <- cs[[4]]
    expect_agree(21, function() unname(call_rmeasure(rmeasure, x, p)),
                 function() literal_draws(x, p, skip), info = cs[[1]], warnings = FALSE)
    y <- call_rmeasure(rmeasure, x, p)
    ## The host's NaN, never its NA, for a skipped observable.
    expect(all(is.nan(y[skip])) && all(is.finite(y[setdiff(names(y), skip)])),
           sprintf("%s: got %s", cs[[1]], show_values(y)))
  }
})

test_that("spreads are tested for finiteness only: a negative one reaches the generator", {
  ## R's generators give NaN for a negative spread and draw nothing, so
  ## the next observable still takes the first draw.
  p <- with_changes(bud_params, list(quality_obs_sdlog = -0.2))
  expect_agree(31, function() unname(call_rmeasure(rmeasure, bud_x, p)),
               function() literal_draws(bud_x, p), warnings = FALSE)
  expect_true(is.nan(call_rmeasure(rmeasure, bud_x, p)[["quality_obs"]]))
})

test_that("a normal draw far in a tail gives parasitism_obs exactly 1 or exactly 0", {
  near_one <- with_changes(bud_x, list(parasitism = 1 - 2^-53))
  p1 <- with_changes(bud_params, list(parasitism_obs_scale = 1))
  expect_identical(call_rmeasure(rmeasure, near_one, p1)[["parasitism_obs"]], 1)
  near_zero <- with_changes(bud_x, list(parasitism = 5e-324))
  expect_identical(call_rmeasure(rmeasure, near_zero, p1)[["parasitism_obs"]], 0)
})

test_that("the observables go to the positions obs_slots names, and nowhere else", {
  out <- canaries(8)
  os <- c(6L, 1L, 3L)
  got <- seeded(41, function() call_rmeasure(rmeasure, bud_x, bud_params,
                                             obs_slots = os, out = out))
  want <- seeded(41, function() { v <- out; v[os + 1L] <- literal_draws(bud_x, bud_params); v })
  expect_bits(got$value, want$value)
  expect_identical(got$seed, want$seed)
})

bud_y <- c(quality_obs = 0.8, abundance_obs = 2.9, parasitism_obs = 0.3)

literal_loglik <- function(y, x, p) {
  (dlnorm(y[["quality_obs"]], log((p[["quality_obs_slope"]] * x[["quality"]]) +
                                     p[["quality_obs_offset"]]), p[["quality_obs_sdlog"]], log = TRUE) +
     dlnorm(y[["abundance_obs"]], log(x[["abundance"]]), p[["abundance_obs_sdlog"]], log = TRUE)) +
    (dnorm(logit(y[["parasitism_obs"]]), logit(p[["parasitism_obs_scale"]] * x[["parasitism"]]),
           p[["parasitism_obs_sd"]], log = TRUE) -
       log((1 - y[["parasitism_obs"]]) * y[["parasitism_obs"]]))
}

test_that("the density is the joint lognormal and logit-normal density, on the log scale for any nonzero flag", {
  cases <- list(
    list("realistic", bud_y, bud_x, bud_params),
    list("far observations", c(quality_obs = 3, abundance_obs = 0.01, parasitism_obs = 0.999),
         bud_x, bud_params),
    list("parasitism_obs 0", with_changes(bud_y, list(parasitism_obs = 0)), bud_x, bud_params),
    list("parasitism_obs 1", with_changes(bud_y, list(parasitism_obs = 1)), bud_x, bud_params),
    list("abundance 0", bud_y, with_changes(bud_x, list(abundance = 0)), bud_params),
    list("missing observation", with_changes(bud_y, list(abundance_obs = NA)), bud_x, bud_params),
    list("zero spread", bud_y, bud_x, with_changes(bud_params, list(parasitism_obs_sd = 0))))
  for (cs in cases) for (flag in log_flags) {
    y <- cs[[2]]; x <- cs[[3]]; p <- cs[[4]]
    L <- literal_loglik(y, x, p)
    expect_bits(call_dmeasure(dmeasure, y, x, p, log = flag),
                if (flag == 0) exp(L) else L, nan_class = FALSE,
                info = sprintf("%s, log flag %d", cs[[1]], flag))
  }
})

test_that("the likelihood integrates over parasitism_obs to the two lognormal densities", {
  ## The Jacobian of the logit turns the normal density of logit(y) into a
  ## density of y on (0, 1); with the wrong sign or none it would not
  ## integrate to the lognormal factors.
  for (spread in c(0.1, 0.3, 1.5)) {
    p <- with_changes(bud_params, list(parasitism_obs_sd = spread))
    f <- function(y2) vapply(y2, function(v)
      call_dmeasure(dmeasure, with_changes(bud_y, list(parasitism_obs = v)), bud_x, p), 0)
    total <- integrate(f, 0, 1, rel.tol = 1e-10)$value
    lognormals <- dlnorm(bud_y[["quality_obs"]],
                         log(p[["quality_obs_slope"]] * bud_x[["quality"]] + p[["quality_obs_offset"]]),
                         p[["quality_obs_sdlog"]]) *
      dlnorm(bud_y[["abundance_obs"]], log(bud_x[["abundance"]]), p[["abundance_obs_sdlog"]])
    expect_equal(total, lognormals, tolerance = 1e-7, info = sprintf("spread %g", spread))
  }
})

test_that("both callbacks agree bit for bit with the reference on random and hostile cases", {
  random_state <- function() in_layout(
    c(weight = runif(1, 0.05, 0.95), growth = rgamma(1, 4, scale = 0.5),
      attack = rlnorm(1, 0.4, 0.3), quality = runif(1),
      abundance = rlnorm(1, 0, 1.5), parasitism = runif(1, 0, 0.95)),
    "budmoth", "state")
  random_params <- function() bud_params * runif(length(bud_params), 0.5, 1.5)
  p_hostile <- function() sample(c(0, 0.03, 0.15), 1)
  spread <- function(values, extra) scatter(values, length(values) + extra)

  obs_at <- list()   # each case's observable positions in out, one-based
  outs <- expect_cases_agree(1200, function() {
    ph <- p_hostile()
    xs <- spread(perturb(random_state(), ph), sample(0:4, 1))
    ps <- spread(perturb(random_params(), ph), sample(0:4, 1))
    n_out <- length(bud_obs_names) + sample(0:4, 1)
    os <- sample.int(n_out, length(bud_obs_names)) - 1L
    obs_at[[length(obs_at) + 1L]] <<- os + 1L
    out <- perturb(canaries(n_out), 0.2)
    x <- xs$v; p <- ps$v
    x0 <- bit_copy(x); p0 <- bit_copy(p); out0 <- bit_copy(out)
    list(lib = function() c(call_rmeasure(rmeasure, x, p, state_slots = xs$slots,
                                          param_slots = ps$slots, obs_slots = os,
                                          out = out), x, p),
         ref = function() c(ref_budmoth_rmeasure(out0, x0, p0, os, xs$slots, ps$slots),
                            x0, p0),
         info = sprintf("x %s; p %s", show_values(x), show_values(p)))
  }, seed = 1L, warnings = FALSE)
  ## The cases reach both drawn and skipped observables (not the canaries
  ## beside them).
  obs <- unlist(Map(function(v, at) v[at], outs, obs_at))
  expect_gt(sum(is.nan(obs)), 100)
  expect_gt(sum(is.finite(obs)), 1000)

  expect_cases_agree(1200, function() {
    ph <- p_hostile()
    state <- random_state()
    obs <- c(quality_obs = rlnorm(1, log(state[["quality"]] + 0.05), 0.3),
             abundance_obs = rlnorm(1, log(state[["abundance"]]), 0.4),
             parasitism_obs = expit(rnorm(1, logit(0.9 * state[["parasitism"]]), 0.5)))
    xs <- spread(perturb(state, ph), sample(0:4, 1))
    ps <- spread(perturb(random_params(), ph), sample(0:4, 1))
    ys <- spread(perturb(obs, ph), sample(0:4, 1))
    flag <- sample(c(log_flags, 7L, -.Machine$integer.max), 1)
    x <- xs$v; p <- ps$v; y <- ys$v
    x0 <- bit_copy(x); p0 <- bit_copy(p); y0 <- bit_copy(y)
    list(lib = function() c(call_dmeasure(dmeasure, y, x, p, log = flag,
                                          state_slots = xs$slots, param_slots = ps$slots,
                                          obs_slots = ys$slots), x, p, y),
         ref = function() c(ref_budmoth_dmeasure(y0, x0, p0, flag, ys$slots, xs$slots,
                                                 ps$slots), x0, p0, y0),
         info = sprintf("y %s; x %s; p %s; log %d", show_values(y), show_values(x),
                        show_values(p), flag))
  }, nan_class = FALSE, seed = 2L, warnings = FALSE)
})

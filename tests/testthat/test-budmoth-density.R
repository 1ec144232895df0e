## budmoth_density: log density of the weight, growth and attack that a
## step of length 1 drew, scored against the map's distributions.

density <- callback("budmoth_density")

literal_density <- function(x2, p) {
  w <- x2[["weight"]]
  scale <- (p[["growth_sd"]] * p[["growth_sd"]]) / p[["growth_mean"]]
  growth <- suppressWarnings(
    dgamma(x2[["growth"]], p[["growth_mean"]] / scale, scale = scale, log = TRUE))
  weight <- dnorm(logit(w), logit(p[["weight_mean"]]), p[["weight_sd"]], log = TRUE) -
    log((1 - w) * w)
  attack <- dlnorm(x2[["attack"]], log(p[["attack_median"]]), p[["attack_sdlog"]], log = TRUE)
  (growth + weight) + attack
}

test_that("the density sums the weight, growth and attack log densities", {
  cases <- list(
    list("realistic", bud_x, bud_params),
    list("drivers in the tails", with_changes(bud_x, list(weight = 0.999, growth = 0.05, attack = 9)),
         bud_params),
    list("weight 0", with_changes(bud_x, list(weight = 0)), bud_params),
    list("weight 1", with_changes(bud_x, list(weight = 1)), bud_params),
    list("weight_sd 0", bud_x, with_changes(bud_params, list(weight_sd = 0))),
    ## No special case for a spread of 0: the gamma density sees scale 0.
    list("growth_sd 0", bud_x, with_changes(bud_params, list(growth_sd = 0))),
    list("attack_sdlog 2", bud_x, with_changes(bud_params, list(attack_sdlog = 2))))
  for (cs in cases)
    expect_bits(call_density(density, cs[[2]], cs[[3]], t1 = 3, t2 = 4),
                literal_density(cs[[2]], cs[[3]]), nan_class = FALSE, info = cs[[1]])
  expect_true(is.nan(call_density(density, bud_x, with_changes(bud_params, list(growth_sd = 0)))))
})

test_that("only a step of exactly 1 is accepted", {
  steps <- list(
    list(3, 4, TRUE), list(0, 1, TRUE), list(-1.5, -0.5, TRUE),
    ## 1.4 - 0.4 is just below 1 in double precision.
    list(0.4, 1.4, FALSE), list(0, 2, FALSE), list(1, 1, FALSE),
    list(0, NaN, FALSE), list(NA_real_, 1, FALSE), list(Inf, Inf, FALSE),
    list(1e16, 1e16 + 1, FALSE))
  for (st in steps) {
    info <- sprintf("t1 = %s, t2 = %s", format(st[[1]], digits = 17), format(st[[2]], digits = 17))
    go <- function() call_density(density, bud_x, bud_params, t1 = st[[1]], t2 = st[[2]])
    if (st[[3]]) {
      expect_bits(go(), literal_density(bud_x, bud_params), info = info)
    } else {
      err <- tryCatch(go(), error = function(e) conditionMessage(e))
      expect_match(err, "^t2-t1=.+!=1 violates an assumption of this model$", info = info)
    }
  }
  ## The message shows the offending difference, not a rounded 1.
  err <- tryCatch(call_density(density, bud_x, bud_params, t1 = 0.4, t2 = 1.4),
                  error = function(e) conditionMessage(e))
  expect_identical(err, "t2-t1=0.9999999999999999!=1 violates an assumption of this model")
})

test_that("the start state and the end state's quality, abundance and parasitism are not read", {
  want <- call_density(density, bud_x, bud_params)
  n <- length(bud_x)
  x1s <- list(bud_x, rep(NaN, n), rep(NA_real_, n), -bud_x, canaries(n))
  for (x1 in x1s)
    expect_bits(call_density(density, bud_x, bud_params, x1 = x1), want,
                info = show_values(x1))
  for (v in c("quality", "abundance", "parasitism"))
    for (value in c(NaN, NA, Inf, -1, 0))
      expect_bits(call_density(density, with_changes(bud_x, setNames(list(value), v)), bud_params),
                  want, info = sprintf("%s = %s", v, value))
})

test_that("a negative growth_sd gives the same density as its absolute value", {
  for (g_sd in c(0.3, 2, 1e-3, 0)) for (x2 in list(bud_x, with_changes(bud_x, list(growth = 7)))) {
    pos <- call_density(density, x2, with_changes(bud_params, list(growth_sd = g_sd)))
    neg <- call_density(density, x2, with_changes(bud_params, list(growth_sd = -g_sd)))
    expect_bits(neg, pos, info = sprintf("growth_sd %g", g_sd))
  }
})

test_that("exp of the library's weight term integrates to 1 over (0, 1)", {
  ## The growth and attack terms do not depend on the weight: subtracting
  ## them from the library's result leaves its weight term alone.
  g <- 1.9; a <- 1.4
  settings <- list(c(0.6, 0.4), c(0.6, 0.1), c(0.6, 2), c(0.2, 1), c(0.95, 0.3))
  for (s in settings) {
    p <- with_changes(bud_params, list(weight_mean = s[1], weight_sd = s[2]))
    other <- ref_growth_term(g, p[["growth_mean"]], p[["growth_sd"]]) +
      ref_attack_term(a, p[["attack_median"]], p[["attack_sdlog"]])
    lib_weight_term <- function(w) vapply(w, function(v) {
      x2 <- with_changes(bud_x, list(weight = v, growth = g, attack = a))
      call_density(density, x2, p) - other
    }, 0)
    total <- integrate(function(w) exp(lib_weight_term(w)), 0, 1, rel.tol = 1e-10)$value
    expect_equal(total, 1, tolerance = 1e-7,
                 info = sprintf("weight_mean %g, weight_sd %g", s[1], s[2]))
    ## And the library's weight term is the reference's to rounding.
    w <- c(0.01, 0.3, 0.6, 0.97)
    expect_equal(lib_weight_term(w), ref_weight_term(w, s[1], s[2]), tolerance = 1e-12)
  }
})

test_that("the density agrees bit for bit with the reference on random and hostile cases", {
  outs <- expect_cases_agree(1000, function() {
    ph <- sample(c(0, 0.03, 0.15), 1)
    state <- in_layout(c(weight = runif(1, 0.01, 0.99), growth = rgamma(1, 4, scale = 0.5),
                         attack = rlnorm(1, 0.4, 0.3), quality = runif(1),
                         abundance = rlnorm(1, 0, 1.5), parasitism = runif(1, 0, 0.95)),
                       "budmoth", "state")
    xs <- scatter(perturb(state, ph), length(state) + sample(0:4, 1))
    ps <- scatter(perturb(bud_params * runif(length(bud_params), 0.5, 1.5), ph),
                  length(bud_params) + sample(0:4, 1))
    t1 <- sample(c(-3, 0, 2, 17, 0.25, 1e6), 1)
    t2 <- t1 + 1
    if (runif(1) < 0.05) t1 <- sample(hostile_values, 1)
    x1 <- perturb(canaries(length(xs$v)), 0.5)
    x2 <- xs$v; p <- ps$v
    x20 <- bit_copy(x2); p0 <- bit_copy(p); x10 <- bit_copy(x1)
    list(lib = function() c(call_density(density, x2, p, t1 = t1, t2 = t2, x1 = x1,
                                         state_slots = xs$slots, param_slots = ps$slots),
                            x2, p, x1),
         ref = function() c(ref_budmoth_density(x20, t1, t2, p0, xs$slots, ps$slots),
                            x20, p0, x10),
         info = sprintf("x2 %s; p %s; t %s %s", show_values(x2), show_values(p), t1, t2))
  }, nan_class = FALSE, seed = 3L,
  error_pattern = "^t2-t1=.+!=1 violates an assumption of this model$", warnings = FALSE)
  refused <- vapply(outs, inherits, TRUE, "refused")
  finite <- vapply(outs, function(v) !inherits(v, "refused") && is.finite(v[[1]]), TRUE)
  expect_gt(sum(refused), 10)
  expect_gt(sum(finite), 500)
})

bd <- budmoth_defaults
raw_map <- function(x, p, dt = 1)
  call_step("budmoth_map", x$v, p$v, t = 0, dt = dt,
            state_slots = x$slots, param_slots = p$slots)

test_that("the map draws normal, gamma, lognormal and matches R's sequence", {
  set.seed(11)
  x <- scatter(bd$state, 14L)
  p <- scatter(bd$params, 20L)
  for (seed in 1:5)
    expect_agree(seed, function() raw_map(x, p),
                 function() ref_budmoth_map(x$v, p$v, x$slots, p$slots), warnings = FALSE)
  ## Named vectors in any order give the same step as the raw slot form.
  set.seed(3); named <- call_step("budmoth_map", rev(bd$state), rev(bd$params))
  set.seed(3); raw <- ref_budmoth_map(bd$state, bd$params, bud_ss, bud_ps)
  expect_bits(named[names(bd$state)], raw)
})

test_that("growth_sd of zero, of either sign, makes two draws and growth its mean", {
  for (zero in c(0, -0)) {
    p <- replace(bd$params, "growth_sd", zero)
    a <- seeded(5, function() call_step("budmoth_map", bd$state, p))
    b <- seeded(5, function() {
      z <- rnorm(1, logit(p[["weight_mean"]]), p[["weight_sd"]])
      rlnorm(1, log(p[["attack_median"]]), p[["attack_sdlog"]])
    })
    expect_identical(a$value[["growth"]], p[["growth_mean"]])
    expect_bits(a$value[["attack"]], b$value)
    expect_identical(a$seed, b$seed)
  }
  ## A negative spread is the same gamma as its absolute value.
  neg <- replace(bd$params, "growth_sd", -0.3)
  expect_bits(seeded(2, function() call_step("budmoth_map", bd$state, neg))$value,
              seeded(2, function() call_step("budmoth_map", bd$state, bd$params))$value)
})

test_that("a step other than 1 is refused before anything is drawn or written", {
  x <- scatter(bd$state, 10L)
  p <- scatter(bd$params, length(bd$params))
  for (dt in c(0.5, 2, Inf, NaN, NA, 1 + 2^-52, 0)) {
    set.seed(9); before <- .Random.seed
    calls <- call_count()
    expect_error(raw_map(x, p, dt),
                 "^'delta\\.t'=.*!=1 violates an assumption of this model$")
    expect_identical(.Random.seed, before)
    expect_identical(call_count(), calls + 1L)
  }
  msg <- function(dt) tryCatch(raw_map(x, p, dt), error = conditionMessage)
  expect_identical(msg(0.5), "'delta.t'=0.5!=1 violates an assumption of this model")
  expect_identical(msg(NaN), "'delta.t'=NaN!=1 violates an assumption of this model")
  expect_identical(msg(1 + 2^-52),
                   "'delta.t'=1.0000000000000002!=1 violates an assumption of this model")
  expect_silent(raw_map(x, p, 1))
})

test_that("slots in reverse order with canaries between: only the slots change", {
  n <- length(bd$state) * 3L
  pos <- rev(seq(2L, n, by = 3L))          # variables reversed, canaries between
  xv <- canaries(n); xv[pos] <- bd$state
  pos_p <- rev(seq(1L, length(bd$params) * 2L, by = 2L))
  pv <- canaries(length(bd$params) * 2L); pv[pos_p] <- bd$params
  x <- list(v = xv, slots = pos - 1L); p <- list(v = pv, slots = pos_p - 1L)
  set.seed(4); out <- raw_map(x, p)
  expect_bits(out[-pos], xv[-pos])
  set.seed(4); expect_bits(out, ref_budmoth_map(xv, pv, x$slots, p$slots))
  f <- call_skeleton("budmoth_skeleton", xv, pv, state_slots = x$slots,
                     param_slots = p$slots, out = canaries(n) * 3)
  expect_bits(f[-pos], (canaries(n) * 3)[-pos])
})

test_that("abundance 0 stays 0 and parasitism comes out just under 1e-6", {
  x <- replace(bd$state, "abundance", 0)
  out <- call_step("budmoth_map", x, bd$params)
  expect_identical(out[["abundance"]], 0)
  expect_identical(out[["parasitism"]], 0.999999 - exp(-2e-06))
  sk <- call_skeleton("budmoth_skeleton", x, bd$params)
  expect_identical(sk[["abundance"]], 0)
  expect_identical(sk[["parasitism"]], 0.999999 - exp(-2e-06))
})

test_that("the skeleton writes the central drivers and uses the incoming attack", {
  p <- bd$params
  base <- call_skeleton("budmoth_skeleton", bd$state, p)
  expect_identical(unname(base[c("weight", "growth", "attack")]),
                   unname(p[c("weight_mean", "growth_mean", "attack_median")]))
  expect_bits(base, ref_budmoth_skeleton(rep(NA_real_, length(bud_ss)), bd$state, p, bud_ss, bud_ps))
  ## x's weight and growth are never read; x's attack only moves parasitism.
  other <- replace(bd$state, c("weight", "growth"), NaN)
  expect_bits(call_skeleton("budmoth_skeleton", other, p), base)
  hit <- call_skeleton("budmoth_skeleton", replace(bd$state, "attack", 3), p)
  unmoved <- names(base) != "parasitism"
  expect_bits(hit[unmoved], base[unmoved])
  expect_false(identical(hit[["parasitism"]], base[["parasitism"]]))
  ## Iterated, the incoming attack is attack_median from the second step on.
  again <- call_skeleton("budmoth_skeleton", base, p)
  expect_identical(again[["attack"]], p[["attack_median"]])
  ## No draws.
  set.seed(1); before <- .Random.seed
  call_skeleton("budmoth_skeleton", bd$state, p)
  expect_identical(.Random.seed, before)
})

## Which of NA and NaN comes out of arithmetic on two different NaNs is the
## compiler's choice of operand order, so here all NaNs count as one.
test_that("map and skeleton agree with the reference on random and hostile cases", {
  set.seed(20261223)
  cases <- replicate(2000, budmoth_case(), simplify = FALSE)
  seeds <- sample.int(1e6, length(cases))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    seed <- seeds[i]
    info <- paste("case", i)
    expect_agree(seed, function() raw_map(case$x, case$p),
                 function() ref_budmoth_map(case$x$v, case$p$v,
                                            case$x$slots, case$p$slots),
                 nan_class = FALSE, info = info, warnings = FALSE)
    fill <- canaries(length(case$x$v)) * 5
    f <- seeded(seed, function()
      call_skeleton("budmoth_skeleton", case$x$v, case$p$v,
                    state_slots = case$x$slots, param_slots = case$p$slots,
                    out = fill))
    expect_bits(f$value, ref_budmoth_skeleton(fill, case$x$v, case$p$v,
                                              case$x$slots, case$p$slots),
                nan_class = FALSE, info = info)
    set.seed(seed)
    expect_identical(f$seed, .Random.seed)
  }
})

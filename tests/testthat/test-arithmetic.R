## The installed library rounds every operation as written, as R does: a
## build that fuses a * b + c or reorders a sum is caught here even when it
## got past the build-time checks (a compiler they do not know, an install
## without configure).  Each case's inputs make one output exact as written
## and different when fused or reassociated.

u <- 2^-30

bud_case <- function(weight_mean, halfsat, quality, abundance) {
  p <- replace(budmoth_defaults$params, c("weight_mean", "quality_halfsat"),
               c(weight_mean, halfsat))
  x <- replace(budmoth_defaults$state, c("quality", "abundance"),
               c(quality, abundance))
  list(got = call_skeleton("budmoth_skeleton", x, p),
       ref = ref_budmoth_skeleton(x, x, p, seq_along(x) - 1L,
                                  seq_along(p) - 1L))
}

pert_case <- function(x, p) {
  x <- replace(pert_state * 0, names(x), x)
  p <- replace(pert_params * 0, names(p), p)
  list(got = call_skeleton("pertussis_sveirr_skel", x, p),
       ref = ref_pert_skeleton(x, x, p, seq_along(x) - 1L,
                               seq_along(p) - 1L, 0))
}

## quality = (1 - w) * (h / (N + h)) + w * Q.  One product is exact, the
## other is 1 - 2^-60 and rounds to 1, so the sum is 0 unless that product
## is fused with the addition (-2^-60); one row for each product.
## The susceptible derivative is births + failed + waned_loss - ...: here
## 2^53 + 1 + 1, which rounds to 2^53 left to right and is 2^53 + 2 when
## the ones are added first.
arithmetic_cases <- list(
  list(what = "budmoth_skeleton quality, w * Q fused", output = "quality",
       as_written = 0, changed = -2^-60,
       run = function() bud_case(1 + u, 1, 1 - u, u - 1)),
  list(what = "budmoth_skeleton quality, (1 - w) * (h / (N + h)) fused",
       output = "quality", as_written = 0, changed = -2^-60,
       run = function() bud_case(-u, 1 - u, 2^30, u)),
  list(what = "pertussis_sveirr_skel susceptible, sum reassociated",
       output = "susceptible", as_written = 2^53, changed = 2^53 + 2,
       run = function() pert_case(
         c(infectious = 1, waned = 1),
         c(population = 2^53, birth_rate = 1, immunity_failure = 1,
           recovery_rate = 1, waning_ratio = 1, waning_rate = 1)))
)

test_that("the library rounds as R does where contraction or fast math would not", {
  for (cs in arithmetic_cases) {
    r <- cs$run()
    ## The case has teeth: R's arithmetic gives the value as written.
    expect_identical(r$ref[[cs$output]], cs$as_written, info = cs$what)
    expect_bits(r$got, r$ref, info = sprintf(
      paste("%s: %s is %a, R gives %a and a fused or reassociated operation",
            "%a; the library was built with floating-point contraction",
            "(fused multiply-add) or fast math: rebuild it without",
            "(README, Supported compilers and flags)"),
      cs$what, cs$output, r$got[[cs$output]], cs$as_written, cs$changed))
  }
})

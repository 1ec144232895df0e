## The Euler-multinomial sampler, reached through the test-only probe: it
## is internal to the library and must stay out of its export table.

warning_text <- "reulermultinom: result of binomial draw is not finite"

test_that("invalid sizes, steps and rates give NaN or nothing, with no draw and no warning", {
  skip_without_probe()
  rows <- list(
    list(m = 3, size = 2.5,  rate = c(1, 2, 3),  dt = 0.1,  out = rep(NaN, 3)),
    list(m = 3, size = -1,   rate = c(1, 2, 3),  dt = 0.1,  out = rep(NaN, 3)),
    list(m = 3, size = -Inf, rate = c(1, 2, 3),  dt = 0.1,  out = rep(NaN, 3)),
    list(m = 2, size = NaN,  rate = c(1, 2),     dt = 0.1,  out = rep(NaN, 2)),
    list(m = 2, size = NA,   rate = c(1, 2),     dt = 0.1,  out = rep(NaN, 2)),
    ## floor(size + 0.5) != size at the edges of exact halves: a half below
    ## 2^52 is not whole, and odd counts in [2^52, 2^53) round up.
    list(m = 2, size = 2^52 - 0.5, rate = c(1, 2), dt = 0.1, out = rep(NaN, 2)),
    list(m = 2, size = 2^52 + 1,   rate = c(1, 2), dt = 0.1, out = rep(NaN, 2)),
    list(m = 2, size = 2^53 - 1,   rate = c(1, 2), dt = 0.1, out = rep(NaN, 2)),
    list(m = 3, size = 10,   rate = c(1, 2, 3),  dt = -0.1, out = rep(NaN, 3)),
    list(m = 2, size = 10,   rate = c(1, 2),     dt = -Inf, out = rep(NaN, 2)),
    ## A negative rate anywhere, the last position included, spoils all.
    list(m = 3, size = 10,   rate = c(1, 2, -3), dt = 0.1,  out = rep(NaN, 3)),
    list(m = 3, size = 10,   rate = c(-1e-300, 2, 3), dt = 0.1, out = rep(NaN, 3)),
    list(m = 2, size = 10,   rate = c(NaN, -Inf), dt = 0.1, out = rep(NaN, 2)),
    ## No exits: nothing written, whatever the other inputs.
    list(m = 0,  size = 10,  rate = 1, dt = 0.1,  out = numeric(0)),
    list(m = 0,  size = 2.5, rate = 1, dt = -1,   out = numeric(0)),
    list(m = -2, size = -1,  rate = 1, dt = 0.1,  out = numeric(0)),
    ## No hazard, or a NaN one: nobody leaves.
    list(m = 1, size = 10,   rate = 0,            dt = 0.1, out = 0),
    list(m = 3, size = 10,   rate = c(0, -0, 0),  dt = 0.1, out = c(0, 0, 0)),
    list(m = 3, size = 10,   rate = c(1, NaN, 2), dt = 0.1, out = c(0, 0, 0)),
    list(m = 2, size = 10,   rate = c(NA, 2),     dt = 0.1, out = c(0, 0)),
    list(m = 2, size = 10,   rate = c(Inf, NaN),  dt = 0.1, out = c(0, 0))
  )
  for (i in seq_along(rows)) {
    r <- rows[[i]]
    info <- sprintf("row %d: m %d, size %s, rate %s, dt %s", i, r$m,
                    format(r$size), paste(format(r$rate), collapse = " "),
                    format(r$dt))
    trans <- canaries(max(r$m, 0) + 4)
    run <- expect_sampler_agrees(7, r$m, r$size, r$rate, r$dt, trans, info = info)
    set.seed(7)
    expect_identical(run$seed, .Random.seed, info = info)
    expect_length(run$warnings, 0)
    m <- length(r$out)
    expect_bits(run$value$trans, c(r$out, trans[seq_along(trans) > m]), info = info)
    expect_bits(run$value$rate, r$rate, info = info)
    if (probe_logs_draws()) expect_equal(nrow(run$value$draws), 0L, info = info)
  }
})

test_that("the draw paths match R's rbinom sequence, draw by draw", {
  skip_without_probe()
  skip_if_not(probe_logs_draws(), "binomial draws are not recorded on this platform")
  draws_for <- function(run) run$value$draws
  ## Each row: the inputs and what must be seen beyond agreement with the
  ## reference.
  rows <- list(
    list(what = "one exit: the total draw is the result",
         m = 1, size = 500, rate = 3, dt = 0.25,
         check = function(run) {
           d <- draws_for(run)
           expect_equal(nrow(d), 1L)
           expect_identical(d[1, c("n", "prob")], c(n = 500, prob = 1 - exp(-3 * 0.25)))
           expect_identical(run$value$trans[1], d[1, "result"][[1]])
         }),
    list(what = "size 0 still makes the total draw, with 0 trials",
         m = 3, size = 0, rate = c(1, 2, 3), dt = 0.5,
         check = function(run) {
           d <- draws_for(run)
           expect_equal(nrow(d), 1L)
           expect_identical(d[1, "n"][[1]], 0)
           expect_identical(run$value$trans[1:3], c(0, 0, 0))
         }),
    list(what = "dt 0 still makes the total draw, with probability 0",
         m = 2, size = 1000, rate = c(4, 5), dt = 0,
         check = function(run) {
           d <- draws_for(run)
           expect_equal(nrow(d), 1L)
           expect_identical(d[1, "prob"][[1]], 0)
           expect_identical(run$value$trans[1:2], c(0, 0))
         }),
    list(what = "rates (0.7, 0.1, 0): the second exit takes every remaining leaver",
         m = 3, size = 1000, rate = c(0.7, 0.1, 0), dt = 1,
         check = function(run) {
           d <- draws_for(run)
           expect_equal(nrow(d), 3L)
           expect_lt(0.7 + 0.1 - 0.7, 0.1)          # why the raise is needed
           expect_identical(d[3, "prob"][[1]], 1)
           tr <- run$value$trans
           expect_identical(tr[2], d[1, "result"][[1]] - tr[1])
           expect_identical(tr[3], 0)
         }),
    list(what = "a zero rate before the last exit still gets a draw, at probability 0",
         m = 3, size = 300, rate = c(0, 1, 1), dt = 1,
         check = function(run) {
           d <- draws_for(run)
           expect_equal(nrow(d), 3L)
           expect_identical(d[2, "prob"][[1]], 0)
           expect_identical(run$value$trans[1], 0)
         }),
    list(what = "n reaching 0 part-way: later exits get 0 without a draw",
         m = 4, size = 200, rate = c(1, 1e-20, 1e-20, 1e-20), dt = 2,
         check = function(run) {
           d <- draws_for(run)
           expect_equal(nrow(d), 2L)
           expect_identical(d[2, "prob"][[1]], 1)
           expect_identical(run$value$trans[1:4], c(d[1, "result"][[1]], 0, 0, 0))
         }),
    list(what = "size +Inf: a NaN total, m warnings, NaN in the last exit only",
         m = 4, size = Inf, rate = c(1, 2, 3, 4), dt = 0.1,
         check = function(run) {
           expect_equal(nrow(draws_for(run)), 1L)
           expect_identical(run$warnings, rep(warning_text, 4))
           expect_bits(run$value$trans[1:4], c(0, 0, 0, NaN))
         }),
    list(what = "a NaN step: the total draw has a NaN probability",
         m = 2, size = 50, rate = c(1, 2), dt = NaN,
         check = function(run) {
           expect_equal(nrow(draws_for(run)), 1L)
           expect_identical(run$warnings, rep(warning_text, 2))
           expect_bits(run$value$trans[1:2], c(0, NaN))
         }),
    list(what = "an infinite rate: one warning for the split step, however many tests fail",
         m = 2, size = 50, rate = c(Inf, 1), dt = 0.1,
         check = function(run) {
           d <- draws_for(run)
           expect_equal(nrow(d), 2L)
           expect_identical(d[1, "result"][[1]], 50)
           expect_identical(run$warnings, warning_text)
           expect_bits(run$value$trans[1:2], c(NaN, NaN))
         }),
    list(what = "a realistic compartment: whole counts adding up to the leavers",
         m = 4, size = 297550, rate = c(20, 30, 0.3, 0.02), dt = 1 / 52,
         check = function(run) {
           d <- draws_for(run)
           expect_equal(nrow(d), 4L)
           tr <- run$value$trans[1:4]
           expect_true(all(tr >= 0 & tr == floor(tr)))
           expect_identical(sum(tr), d[1, "result"][[1]])
         })
  )
  for (r in rows) {
    for (seed in 1:3) {
      run <- expect_sampler_agrees(seed, r$m, r$size, r$rate, r$dt,
                                   info = r$what)
      r$check(run)
      ## Nothing beyond position m - 1 is written.
      beyond <- seq_len(r$m + 3) > r$m
      expect_bits(run$value$trans[beyond], canaries(r$m + 3)[beyond],
                  info = r$what)
    }
  }
})

test_that("the sampler agrees with the reference on random and hostile cases", {
  skip_without_probe()
  make_case <- function() {
    m <- sample(c(-1L, 0L, 1L, 2L, 2L, 3L, 4L, 5L), 1L)
    k <- max(m, 1L)
    size <- perturb(sample(c(0, rpois(1, 5), rpois(1, 300),
                             round(runif(1, 0, 1e6)), 2^52 - 1, 2^52 + 0:3,
                             2^53, 1e300), 1L), 0.2)
    rate <- perturb(rexp(k, 1 / sample(c(0.02, 1, 45, 500), k, TRUE)), 0.1)
    rate[runif(k) < 0.1] <- 0
    dt <- perturb(sample(c(1 / 52, 1 / 365, 1, runif(1, 0, 0.2)), 1L), 0.1)
    trans <- canaries(max(m, 0L) + sample(1:3, 1L))
    c(sampler_runs(m, size, rate, dt, trans),
      info = sprintf("m %d, size %s, rate %s, dt %s", m, format(size, digits = 17),
                     paste(format(rate, digits = 17), collapse = " "),
                     format(dt, digits = 17)))
  }
  cases <- expect_cases_agree(3000, make_case, seed = 20261224)
})

test_that("the pertussis unit calls no allocator", {
  skip_without_probe()
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm not available")
  obj <- file.path(probe_state$dir, "pertussis.o")
  undefined <- sub("^\\s*U\\s+", "", system2(nm, c("-u", shQuote(obj)), stdout = TRUE))
  expect_true(length(undefined) > 0)
  expect_true("Rf_rbinom" %in% undefined)
  alloc <- grep(paste0("^(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|",
                       "memalign|valloc|strdup|strndup|R_alloc|S_alloc|S_realloc|",
                       "R_chk_calloc|R_chk_realloc|R_chk_free|Rf_alloc.*|",
                       "_Zn[wa].*|_Zd[la].*)$"), undefined, value = TRUE)
  expect_identical(alloc, character(0))
})

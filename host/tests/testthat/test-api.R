## The host's R face: the stats::simulate method and its seed, argument
## handling shared by the runners, the filter's result methods, dates,
## printing and progress.
suppressPackageStartupMessages(library(oskelHost))
pm <- pertussis_model()
bm <- budmoth_model()
weeks <- seq(7, 52 * 7, by = 7) / 365

test_that("simulate is a method of stats::simulate, not a mask, and honours seed as stats documents it", {
  expect_false("simulate" %in% getNamespaceExports("oskelHost"))
  expect_identical(stats::simulate, simulate)
  set.seed(5)
  before <- .Random.seed
  a <- stats::simulate(pm, seed = 1, times = weeks, nsim = 2)
  expect_identical(.Random.seed, before)              # stream put back
  expect_identical(a, stats::simulate(pm, seed = 1, times = weeks, nsim = 2))
  ## A model value made afresh is the same value, so the result is too.
  expect_identical(a, stats::simulate(pertussis_model(), seed = 1,
                                      times = weeks, nsim = 2))
  expect_identical(attr(a, "seed"), structure(1, kind = as.list(RNGkind())))
  ## seed = 1 is set.seed(1) then the stream as it stands.
  set.seed(1)
  b <- simulate(pm, times = weeks, nsim = 2)
  expect_identical(attr(b, "seed"), { set.seed(1); .Random.seed })
  attr(b, "seed") <- attr(a, "seed")
  expect_identical(b, a)
  expect_s3_class(a, c("oskel_simulation", "data.frame"), exact = TRUE)
  expect_error(simulate(pm, seed = "a", times = weeks), "^seed: expected one number, for set.seed")
})

test_that("arguments a runner does not take are refused by name", {
  cases <- list(
    list(quote(simulate(bm, times = 1:3, nrep = 2)),
         "^nrep: is not an argument"),
    list(quote(simulate(bm, 1, NULL, bm$params, 1:3, 0, 1, NULL, 5)),
         "^\\.\\.\\.: an unnamed extra argument"),
    list(quote(simulate(bm, times = 1:3, Np = 5)), "^Np: is not an argument"),
    list(quote(trajectory(bm, times = 1:3, rtol = 1e-3)),
         "^rtol: is not an argument"),
    list(quote(pfilter(bm, data = data.frame(time = 1, quality_obs = 20,
                                             abundance_obs = 1, parasitism_obs = 0.1),
                       Np = 5, nrep = 2)), "^nrep: is not an argument")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  ## The runners share one order: model, params, times or data, t0, dt, x0.
  shared <- c("params", "t0", "dt", "x0")
  for (f in list(trajectory, pfilter))
    expect_identical(intersect(names(formals(f)), shared), shared)
  expect_identical(names(formals(pfilter))[1:3], c("model", "params", "data"))
  expect_identical(names(formals(oskelHost:::simulate.oskel_model))[1:5],
                   c("object", "nsim", "seed", "params", "times"))
})

test_that("params override the defaults by name; the filled vector is what the run used", {
  over <- c(reporting = 0.2, handling = 1)[1]
  full <- replace(unclass(pm$params), "reporting", 0.2)
  a <- simulate(pm, seed = 4, params = over, times = weeks)
  b <- simulate(pm, seed = 4, params = full, times = weeks)
  expect_identical(a, b)
  expect_identical(unclass(attr(a, "params")), full)
  ## Through init too: a new population changes the initial state.
  tj <- trajectory(pm, params = c(population = 2e6), times = weeks[1:2])
  expect_equal(tj$total[1], 2e6, tolerance = 1e-3)
  expect_error(simulate(bm, params = c(handling = 1, handler = 2), times = 1),
               "^params: unknown name 'handler'")
})

test_that("the filter's outputs carry times, and its methods agree with them", {
  data <- simulate(bm, seed = 2, times = 1:15)
  set.seed(3)
  pf <- pfilter(bm, data = data, Np = 100, nsim = 3)
  for (d in list(pf$ess, pf$cond_loglik, pf$filter_mean)) {
    expect_identical(d$time, rep(as.double(1:15), 3))
    expect_identical(d$replicate, rep(1:3, each = 15))
  }
  ll <- logLik(pf)
  expect_s3_class(ll, "logLik")
  expect_identical(as.numeric(ll), pf$estimate)
  expect_identical(attr(ll, "nobs"), 15L)
  expect_identical(attr(ll, "se"), pf$se_jackknife)
  s <- summary(pf)
  expect_identical(s$filters$loglik, pf$loglik)
  expect_equal(s$filters$ess_min, as.vector(tapply(pf$ess$ess, pf$ess$replicate, min)))
  expect_equal(as.vector(rowsum(pf$cond_loglik$cond_loglik,
                                pf$cond_loglik$replicate)), pf$loglik)
  expect_output(print(s), "3 filters")
  df <- as.data.frame(pf)
  expect_identical(names(df), c("time", "replicate", bm$obs, "cond_loglik",
                                "ess", bm$state))
  expect_identical(df$abundance_obs, rep(data$abundance_obs, 3))
  expect_identical(df$ess, pf$ess$ess)
  expect_identical(df[bm$state], pf$filter_mean[bm$state])
})

test_that("each plot method draws without error and returns its argument", {
  sim <- simulate(bm, nsim = 4, seed = 1, times = 1:12)
  ## A small filter: its effective sample size may collapse, which warns.
  pf <- suppressWarnings(pfilter(bm, data = subset(sim, replicate == 1),
                                 Np = 50, nsim = 2))
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  on.exit({ grDevices::dev.off(); unlink(f) })
  for (x in list(sim, trajectory(bm, times = 1:12), pf,
                 simulate(pm, seed = 1, times = weeks[1:10])))
    expect_identical(plot(x), x)
  ## A subset keeps what made it, and still plots.
  one <- subset(sim, replicate == 2, c(time, replicate, quality, abundance_obs))
  expect_identical(attr(one, "model"), attr(sim, "model"))
  expect_identical(attr(one, "seed"), attr(sim, "seed"))
  expect_identical(plot(sim[sim$time > 3, ]), sim[sim$time > 3, ])
  expect_error(plot(structure(sim, model = NULL)), "^x: has lost the model")
})

test_that("dates become model time from 1 January of the first year, in years of 365 days", {
  d <- as.Date(c("2020-01-01", "2020-02-28", "2020-02-29", "2020-03-01",
                 "2020-12-31", "2021-01-01", "2024-03-01"))
  t <- model_time(pm, d)
  expect_identical(as.vector(t), c(0, 58, 58.5, 59, 364, 365, 4 * 365 + 59) / 365)
  expect_identical(attr(t, "origin"), as.Date("2020-01-01"))
  expect_identical(as.vector(model_time(pm, d[2], origin = 2019)), (365 + 58) / 365)
  dates <- seq(as.Date("2021-01-04"), by = "week", length.out = 8)
  expect_message(a <- simulate(pm, seed = 1, times = dates),
                 "^times: dates read as years since 1 January 2021 \\(a year of 365 days\\)")
  b <- simulate(pm, seed = 1, times = as.vector(model_time(pm, dates)))
  expect_identical(attr(a, "origin"), as.Date("2021-01-01"))
  attr(a, "origin") <- NULL
  expect_identical(a, b)
  ## t0 as a date, and filter data dated.
  expect_message(c1 <- trajectory(pm, times = dates, t0 = as.Date("2020-12-28")))
  expect_identical(c1$time, as.vector(model_time(pm, dates, 2020)))
  dd <- data.frame(time = dates, reports = b$reports)
  expect_message(pf <- suppressWarnings(pfilter(pm, data = dd, Np = 10)),
                 "^data\\$time: dates read")
  expect_identical(pf$times, b$time)
  expect_error(simulate(pm, times = 1:3 / 52, t0 = as.Date("2020-01-01")),
               "^t0: is a Date but times is not")
  expect_error(model_time(pm, 2020), "^dates: expected a Date vector")
})

test_that("whole-numbered times one or seven apart warn what was assumed, for the pertussis model only", {
  expect_warning(simulate(pm, seed = 1, times = 1:5),
                 "^times: 5 whole-numbered times 1 apart, read as years .*4 years of observations; if they count weeks or days, give week / 52, day / 365 or Dates$")
  expect_warning(simulate(pm, seed = 1, times = c(7, 14, 21)), "7 apart")
  for (ok in list(quote(simulate(pm, seed = 1, times = weeks[1:5])),
                  quote(simulate(pm, seed = 1, times = 1:2)),
                  quote(simulate(bm, seed = 1, times = 1:20))))
    expect_silent(eval(ok))
})

test_that("models and parameters print readably", {
  expect_output(print(pm), "steps of at most 1 day \\(1/365 year\\) by default")
  expect_output(print(bm), "steps of exactly 1 year")
  ## The defaults, domains and scales as a table, a row per parameter.
  out <- capture.output(print(pm))
  expect_match(out, "^ *parameter +default +domain +scale", all = FALSE)
  expect_match(out, "^ *transmission +261 +\\[0, Inf\\) +log", all = FALSE)
  expect_match(out, "^ *reporting +0.1 +\\[0, 1\\] +logit", all = FALSE)
  expect_match(out, "^ *fraction_1 +0.042 +\\[0, Inf\\) +log-ratio composition", all = FALSE)
  expect_match(out, "^ *initial-value parameters .*: fraction_1, fraction_2, fraction_3, fraction_4, fraction_5", all = FALSE)
  expect_match(out, "^ *population +1,000,000 +\\(0, Inf\\) whole +fixed", all = FALSE)
  expect_match(capture.output(print(bm)), "^ *crowding +0.005 +\\(-Inf, Inf\\) +log", all = FALSE)
})

test_that("progress is reported when asked for, and silent otherwise", {
  ## progressr reports only in interactive sessions unless enabled.
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  count <- function(expr) {
    n <- 0
    withCallingHandlers(expr, progression = function(p)
      if (identical(p$type, "update")) n <<- n + p$amount)
    n
  }
  expect_identical(count(simulate(bm, nsim = 5, seed = 1, times = 1:3)), 5)
  data <- simulate(bm, seed = 1, times = 1:3)
  ## Few filters long enough to be chunked: a step per observation chunk
  ## (here per observation); small ones a step each.
  expect_identical(count(suppressWarnings(pfilter(bm, data = data, Np = 4e4,
                                                  nsim = 3))), 9)
  expect_identical(count(suppressWarnings(pfilter(bm, data = data, Np = 5,
                                                  nsim = 3))), 3)
  expect_silent(simulate(bm, nsim = 3, seed = 1, times = 1:3))
  ## Reporting progress draws nothing: the same numbers, the stream at the
  ## same place.
  quiet <- { set.seed(9); list(simulate(bm, nsim = 3, times = 1:3), .Random.seed) }
  shown <- { set.seed(9); list(progressr::with_progress(
    simulate(bm, nsim = 3, times = 1:3), handlers = progressr::handler_void()),
    .Random.seed) }
  expect_identical(shown, quiet)
  expect_output(progressr::with_progress(
    simulate(bm, nsim = 3, seed = 1, times = 1:3),
    handlers = progressr::handler_txtprogressbar(file = stdout())), "100%")
})

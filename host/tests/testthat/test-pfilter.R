bm <- budmoth_model()
pm <- pertussis_model("negbin")
rm_model <- pertussis_model("rounded_normal")

## Six weekly pertussis observations from day 3, daily steps.
p_t0 <- 3 / 365
p_times <- p_t0 + (1:6) * 7 / 365
## A per-observation output of pfilter as a matrix: a row per time, a
## column per filter.
by_filter <- function(d) matrix(d[[3]], ncol = max(d$replicate))
obs_matrix <- function(model, data)
  t(matrix(as.matrix(data[model$obs]), nrow(data),
           dimnames = list(NULL, model$obs)))

test_that("with a deterministic step the log-likelihood is the sum of measurement log-densities", {
  p <- budmoth_still()
  times <- 1:12
  set.seed(3)
  data <- simulate(bm, times = times)
  x <- bm$init(p)
  cond <- numeric(0)
  ll <- 0
  path <- NULL
  for (i in seq_along(times)) {
    x <- call_step(callback(bm, "step"), x, p, t = i - 1, dt = 1)
    l <- call_dmeasure(callback(bm, "dmeasure"), unlist(data[i, bm$obs]), x, p, log = TRUE)
    cond <- c(cond, l)
    ll <- ll + l
    path <- rbind(path, x)
  }
  set.seed(1)
  pf <- pfilter(bm, p, data, Np = 50, nsim = 3)
  expect_identical(pf$loglik, rep(ll, 3))
  expect_identical(by_filter(pf$cond_loglik), matrix(cond, 12, 3))
  expect_identical(pf$cond_loglik$time, rep(as.double(times), 3))
  expect_identical(pf$ess[c("time", "replicate")],
                   pf$cond_loglik[c("time", "replicate")])
  expect_identical(pf$estimate, ll)
  expect_identical(pf$se, 0)
  expect_equal(by_filter(pf$ess), matrix(50, 12, 3))
  expect_equal(unname(as.matrix(pf$filter_mean[pf$filter_mean$replicate == 2,
                                               bm$state])),
               unname(path))
  expect_identical(nrow(pf$failures), 0L)
})

test_that("the filter equals a plain-R filter over host calls, bit for bit and stream position", {
  set.seed(21)
  pdata <- simulate(pm, times = p_times, t0 = p_t0)
  pdata$reports[3] <- NA                      # a missing report weighs 1
  rdata <- simulate(rm_model, times = p_times, t0 = p_t0)
  bdata <- simulate(bm, times = 1:6)
  ## Abundance measured so precisely that most weights underflow to zero.
  sharp <- replace(bm$params, "abundance_obs_sdlog", 0.002)
  ## Parasitism observed at 1.5 times its value: a particle whose
  ## parasitism exceeds 2/3 has no density (NaN).  From this state about
  ## half of them do after one step.
  scaled <- replace(bm$params, "parasitism_obs_scale", 1.5)
  x_mid <- replace(bm$init(bm$params), c("quality", "abundance", "parasitism"),
                   c(0.5, 82, 0.1))
  ndata <- data.frame(time = 1, quality_obs = 27, abundance_obs = 65,
                      parasitism_obs = 0.9)
  ydata <- simulate(pm, times = 1)
  cases <- list(
    list(model = pm, params = pm$params, data = pdata, t0 = p_t0, n = 7L,
         Np = 3L),
    list(model = rm_model, params = rm_model$params, data = rdata, t0 = p_t0,
         n = 7L, Np = 3L),
    list(model = bm, params = bm$params, data = bdata, t0 = 0, n = 1L, Np = 5L),
    list(model = bm, params = sharp, data = bdata, t0 = 0, n = 1L, Np = 5L),
    ## A year of days in one interval, crossing every term bound: the step
    ## times are start + k * h, never a running sum.
    list(model = pm, params = pm$params, data = ydata, t0 = 0, n = 365L, Np = 2L),
    list(model = bm, params = scaled, data = ndata, t0 = 0, n = 1L, Np = 8L,
         x0 = x_mid)
  )
  for (cs in cases) {
    m <- cs$model
    info <- paste(m$name, cs$Np)
    set.seed(8)
    got <- host_pfilter_once(m, cs$params, cs$data, cs$Np, t0 = cs$t0,
                             x0 = cs$x0)
    after <- .Random.seed
    sched <- ref_schedule(cs$data$time, cs$t0, rep(cs$n, nrow(cs$data)))
    set.seed(8)
    x0 <- if (is.null(cs$x0)) m$init(cs$params) else cs$x0
    ref <- ref_pfilter(m, cs$params, x0, sched,
                       obs_matrix(m, cs$data), cs$Np)
    expect_true(identical(.Random.seed, after), info = info)
    for (what in c("loglik", "cond_loglik", "ess", "filter_mean", "failed"))
      expect_bits(got[[what]], ref[[what]], info = paste(info, what))
    expect_false(ref$picked_zero)
    expect_true(all(is.finite(got$cond_loglik)))
  }
  ## The missing report: every particle weighs 1, log-mean 0.
  set.seed(8)
  expect_identical(host_pfilter_once(pm, pm$params, pdata, 3, t0 = p_t0)$cond_loglik[3], 0)
  ## The last case did meet NaN weights, and the sharp case weights that
  ## underflow to zero.
  expect_gt(ref$nonfinite, 0)
  set.seed(8)
  expect_lt(min(host_pfilter_once(bm, sharp, bdata, 5)$ess), 2)
})

test_that("pfilter's replicates are the filter run on future.apply's per-replicate streams", {
  set.seed(4)
  data <- simulate(pm, times = p_times, t0 = p_t0)
  set.seed(5)
  pf <- suppressWarnings(pfilter(pm, data = data, Np = 3, nsim = 3, t0 = p_t0))
  sched <- ref_schedule(p_times, p_t0, rep(7L, 6))
  set.seed(5)
  ref <- future.apply::future_lapply(1:3, function(i)
    ref_pfilter(pm, pm$params, pm$init(pm$params), sched,
                obs_matrix(pm, data), 3L), future.seed = TRUE)
  expect_identical(pf$loglik, vapply(ref, `[[`, 0, "loglik"))
  expect_identical(by_filter(pf$ess), vapply(ref, `[[`, numeric(6), "ess"))
  fm <- do.call(cbind, lapply(ref, `[[`, "filter_mean"))
  expect_identical(unname(as.matrix(pf$filter_mean[pm$state])), t(fm))
  expect_identical(pf$filter_mean$time, rep(p_times, 3))
  ## The combined estimate: log of the mean likelihood, delta-method s.e.
  w <- exp(pf$loglik - max(pf$loglik))
  expect_equal(pf$estimate, max(pf$loglik) + log(mean(w)))
  expect_equal(pf$se, sd(w) / (sqrt(3) * mean(w)))
})

test_that("the mean likelihood estimate matches a brute-force Monte Carlo likelihood", {
  ## Three years of the moth model with noisy measurements.  The filter's
  ## likelihood estimate is unbiased, so its mean over many filters of 4
  ## particles must agree with the mean, over many simulated paths, of the
  ## product of the measurement densities along the path.
  p <- replace(bm$params, c("quality_obs_sdlog", "abundance_obs_sdlog",
                            "parasitism_obs_sd"), c(0.2, 0.5, 0.5))
  set.seed(11)
  data <- simulate(bm, params = p, times = 1:3)
  set.seed(12)
  n <- 40000
  sims <- simulate(bm, params = p, times = 1:3, nsim = n)
  ld <- ref_budmoth_logdens(data[rep(1:3, n), bm$obs], sims$quality,
                            sims$abundance, sims$parasitism, p)
  L <- exp(colSums(matrix(ld, 3)))
  set.seed(13)
  pf <- suppressWarnings(pfilter(bm, p, data, Np = 4, nsim = 4000))
  Lhat <- exp(pf$loglik)
  se <- sqrt(var(L) / n + var(Lhat) / 4000)
  expect_lt(abs(mean(Lhat) - mean(L)), 4 * se)
  ## The test has the power to see a filter that does not condition on
  ## the data: the product of the marginal mean densities is far off.
  marginal <- prod(rowMeans(matrix(exp(ld), 3)))
  expect_gt(abs(marginal - mean(L)), 8 * se)
})

test_that("every weight zero stops the filter with -Inf, the observation and its time", {
  set.seed(2)
  data <- simulate(bm, times = 1:6)
  ## Parasitism observed at a million times its value: no particle's
  ## observed fraction lies below 1, so none has a density.
  scaled <- replace(bm$params, "parasitism_obs_scale", 1e6)
  set.seed(3)
  expect_warning(
    pf <- pfilter(bm, scaled, data = data, Np = 20, nsim = 2),
    "^pfilter: every particle had likelihood zero in 2 of 2 filters \\(replicate 1 at observation 1 \\(time 1\\), replicate 2 at observation 1 \\(time 1\\)\\); their log-likelihood is -Inf$")
  expect_identical(pf$loglik, c(-Inf, -Inf))
  expect_identical(pf$failures,
                   data.frame(replicate = 1:2, observation = c(1L, 1L),
                              time = c(1, 1)))
  expect_true(all(is.na(pf$cond_loglik$cond_loglik)))
  expect_true(all(is.na(pf$ess$ess)))
  expect_identical(summary(pf)$filters$failed_at, c(1, 1))
  expect_identical(pf$estimate, -Inf)
  expect_output(print(pf), "2 filter\\(s\\) failed")
  set.seed(3)
  expect_warning(pfilter(bm, scaled, data = data, Np = 20),
                 "^pfilter: every particle had likelihood zero at observation 1 \\(time 1\\); the log-likelihood is -Inf$")
})

test_that("a log-weight of +Inf counts as zero weight; after a failure the outputs are NA and nothing is drawn", {
  ## The still moth map draws nothing.  With no spread in the needle
  ## length and the observation at its deterministic median, every
  ## particle has log density +Inf at the first observation.
  p <- replace(budmoth_still(), "quality_obs_sdlog", 0)
  x1 <- call_step(callback(bm, "step"), bm$init(p), p, t = 0, dt = 1)
  q <- p[["quality_obs_slope"]] * x1[["quality"]] + p[["quality_obs_offset"]]
  y <- c(quality_obs = q, abundance_obs = 0.1, parasitism_obs = 0.1)
  expect_identical(call_dmeasure(callback(bm, "dmeasure"), y, x1, p, log = TRUE), Inf)
  data <- data.frame(time = 1:3, quality_obs = q, abundance_obs = 0.1,
                     parasitism_obs = 0.1)
  set.seed(8)
  seed <- .Random.seed
  got <- host_pfilter_once(bm, p, data, 4)
  expect_identical(.Random.seed, seed)        # no resampling uniform
  expect_identical(got$failed, 1L)
  expect_identical(got$loglik, -Inf)
  for (what in c("cond_loglik", "ess", "filter_mean"))
    expect_bits(got[[what]], rep(NA_real_, length(got[[what]])), info = what)
})

test_that("the same seed gives the same numbers sequentially and on 4 worker processes", {
  set.seed(6)
  data <- simulate(pm, times = p_times, t0 = p_t0)
  run <- function() {
    set.seed(99)
    list(pf = suppressWarnings(pfilter(pm, data = data, Np = 20, nsim = 6, t0 = p_t0)),
         sim = simulate(bm, times = 1:8, nsim = 6))
  }
  seq_run <- with_plan(future::sequential, run)
  ## Four workers even where there are fewer cores.
  op <- options(parallelly.maxWorkers.localhost = Inf)
  on.exit(options(op), add = TRUE)
  par_run <- with_plan(future::multisession, run, workers = 4)
  expect_identical(par_run$pf$loglik, seq_run$pf$loglik)
  expect_identical(par_run$pf$filter_mean, seq_run$pf$filter_mean)
  expect_identical(par_run$sim, seq_run$sim)
  expect_length(unique(seq_run$pf$loglik), 6)
})

test_that("bad filter arguments are refused, naming the argument", {
  data <- data.frame(time = 1:3, quality_obs = 25, abundance_obs = 1,
                     parasitism_obs = 0.1)
  cases <- list(
    list(quote(pfilter(bm, data = data, Np = 0)), "^Np: is 0; at least 1 is needed$"),
    list(quote(pfilter(bm, data = data, Np = -3)), "^Np: is -3; at least 1 is needed$"),
    list(quote(pfilter(bm, data = data, Np = 2.5)),
         "^Np: expected a whole number of particles, got 2.5$"),
    list(quote(pfilter(bm, data = data, Np = NA)), "^Np: expected a whole number"),
    list(quote(pfilter(bm, data = data)), "^Np: missing"),
    list(quote(pfilter(bm, Np = 10)), "^data: missing"),
    list(quote(pfilter(bm, data = data, Np = 10, nsim = 0)), "^nsim: is 0"),
    list(quote(pfilter(bm, data = data[names(data) != "abundance_obs"], Np = 10)),
         paste0("^data: has no column 'abundance_obs'; the budmoth model needs ",
                paste(c("time", bm$obs), collapse = ", "), "$")),
    list(quote(pfilter(pm, data = data.frame(time = 1:2, cases = 3), Np = 10)),
         "^data: has no column 'reports'; the pertussis_negbin model needs time, reports$"),
    list(quote(pfilter(pm, data = data.frame(reports = 1:2), Np = 10)),
         "^data: has no column 'time'"),
    list(quote(pfilter(pm, data = data.frame(time = 1:2, reports = c("1", "2")),
                       Np = 10)), "^data\\$reports: is not numeric \\(character of length 2\\)$"),
    list(quote(pfilter(pm, data = cbind(data.frame(time = 1:2, reports = 1),
                                        replicate = 1:2), Np = 10)),
         "^data: holds 2 replicates; pass one"),
    list(quote(pfilter(pm, data = data.frame(time = c(2, 1), reports = 1), Np = 10)),
         "^data\\$time: must increase strictly; entry 2 \\(1\\) is not after entry 1 \\(2\\)$"),
    list(quote(pfilter(pm, data = data.frame(time = c(1, NaN), reports = 1), Np = 10)),
         "^data\\$time: entry 2 is NaN; observation times must be finite$"),
    list(quote(pfilter(pm, data = list(time = 1, reports = 1), Np = 10)),
         "^data: expected a data frame"),
    list(quote(pfilter(pm, c(birth_rate = 0.02, birth = 1),
                       data = data.frame(time = 1, reports = 1), Np = 10)),
         "^params: unknown name 'birth'")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

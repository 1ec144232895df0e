## The filter's optional records (filtering distribution, smoothed paths,
## final particles), forecasts from them and predictive checks.

bm <- budmoth_model()
pm <- pertussis_model("negbin")
p_t0 <- 3 / 365
p_times <- p_t0 + (1:6) * 7 / 365
obs_matrix <- function(model, data)
  t(matrix(as.matrix(data[model$obs]), nrow(data),
           dimnames = list(NULL, model$obs)))
record_fields <- c("filter_var", "pred_mean", "pred_var", "filter_quantiles",
                   "paths", "final_states", "final_weights")

test_that("the records equal a plain-R filter over the same particles, bit for bit and stream position", {
  set.seed(21)
  pdata <- simulate(pm, times = p_times, t0 = p_t0)
  pdata$reports[3] <- NA
  bdata <- simulate(bm, times = 1:6)
  sharp <- replace(bm$params, "abundance_obs_sdlog", 0.002)
  cases <- list(
    ## Whole-numbered compartments: many ties among the particles.
    list(model = pm, params = pm$params, data = pdata, t0 = p_t0, n = 7L,
         Np = 6L, probs = c(0, 0.1, 0.5, 0.9, 1), paths = 4L),
    list(model = bm, params = bm$params, data = bdata, t0 = 0, n = 1L,
         Np = 9L, probs = c(0.05, 0.5, 0.95), paths = 12L),
    ## Most weights underflow to zero: those particles rank nowhere.
    list(model = bm, params = sharp, data = bdata, t0 = 0, n = 1L, Np = 7L,
         probs = c(0, 0.25, 1), paths = 3L),
    list(model = bm, params = bm$params, data = bdata[1, ], t0 = 0, n = 1L,
         Np = 5L, probs = numeric(0), paths = 2L))
  for (cs in cases) {
    m <- cs$model
    info <- paste(m$name, cs$Np)
    set.seed(8)
    got <- host_pfilter_once(m, cs$params, cs$data, cs$Np, t0 = cs$t0,
                             probs = cs$probs, paths = cs$paths, final = TRUE)
    after <- .Random.seed
    sched <- ref_schedule(cs$data$time, cs$t0, rep(cs$n, nrow(cs$data)))
    set.seed(8)
    ref <- ref_pfilter(m, cs$params, m$init(cs$params), sched,
                       obs_matrix(m, cs$data), cs$Np, probs = cs$probs,
                       paths = cs$paths, final = TRUE)
    expect_true(identical(.Random.seed, after), info = info)
    for (what in c("loglik", "cond_loglik", "ess", "filter_mean", record_fields))
      expect_bits(got[[what]], ref[[what]], info = paste(info, what))
  }
  ## The last case recorded moments but no quantiles.
  expect_length(got$filter_quantiles, 0L)
})

test_that("records change no other number, and only the paths draw (one uniform)", {
  set.seed(4)
  data <- simulate(pm, times = p_times, t0 = p_t0)
  base <- seeded(3, function() host_pfilter_once(pm, pm$params, data, 20, t0 = p_t0))
  plain <- c("loglik", "cond_loglik", "ess", "filter_mean", "failed", "floored")
  for (fields in record_fields) expect_null(base$value[[fields]])
  rec <- seeded(3, function() host_pfilter_once(pm, pm$params, data, 20, t0 = p_t0,
                                                probs = c(0.1, 0.9), final = TRUE))
  expect_identical(rec$value[plain], base$value[plain])
  expect_identical(rec$seed, base$seed)
  traced <- seeded(3, function() host_pfilter_once(pm, pm$params, data, 20,
                                                   t0 = p_t0, paths = 5))
  expect_identical(traced$value[plain], base$value[plain])
  assign(".Random.seed", base$seed, envir = globalenv())
  runif(1)
  expect_identical(traced$seed, .Random.seed)
  ## Through pfilter(): the same filters, the records beside them.
  set.seed(9)
  a <- suppressWarnings(pfilter(pm, data = data, t0 = p_t0, Np = 20, nsim = 3))
  set.seed(9)
  b <- suppressWarnings(pfilter(pm, data = data, t0 = p_t0, Np = 20, nsim = 3,
                                probs = c(0.1, 0.5, 0.9), paths = 4, final = TRUE))
  for (what in c("loglik", "cond_loglik", "ess", "filter_mean", "floored",
                 "collapsed", "failures"))
    expect_identical(b[[what]], a[[what]], info = what)
  expect_identical(b$filter_quantiles$prob, rep(c(0.1, 0.5, 0.9), 6 * 3))
  expect_identical(as.list(b$filter_quantiles[c("time", "replicate")]),
                   as.list(a$filter_mean[rep(seq_len(18), each = 3),
                                         c("time", "replicate")]))
  expect_identical(unique(b$paths$path), 1:4)
  expect_equal(as.vector(tapply(b$final$weight, b$final$replicate, sum)),
               c(1, 1, 1))
})

test_that("pfilter's records are the reference's on future.apply's per-filter streams", {
  set.seed(5)
  data <- simulate(bm, times = 1:5)
  probs <- c(0.2, 0.5, 0.8)
  set.seed(6)
  pf <- suppressWarnings(pfilter(bm, data = data, Np = 8, nsim = 2,
                                 probs = probs, paths = 3, final = TRUE))
  set.seed(6)
  ref <- future.apply::future_lapply(1:2, function(i)
    ref_pfilter(bm, bm$params, bm$init(bm$params),
                ref_schedule(1:5, 0, rep(1L, 5)), obs_matrix(bm, data), 8L,
                probs = probs, paths = 3L, final = TRUE), future.seed = TRUE)
  q <- do.call(rbind, lapply(ref, function(r)
    matrix(aperm(r$filter_quantiles, c(1, 3, 2)), 15)))
  expect_bits(as.matrix(pf$filter_quantiles[bm$state]), q)
  expect_bits(as.matrix(pf$filter_var[bm$state]),
              t(do.call(cbind, lapply(ref, `[[`, "filter_var"))))
  expect_bits(as.matrix(pf$pred_var[bm$state]),
              t(do.call(cbind, lapply(ref, `[[`, "pred_var"))))
  tr <- do.call(rbind, lapply(ref, function(r)
    matrix(aperm(r$paths, c(2, 3, 1)), 15)))
  expect_bits(as.matrix(pf$paths[bm$state]), tr)
  expect_identical(pf$paths$time, rep(as.double(1:5), 6))
  expect_identical(pf$paths$path, rep(rep(1:3, each = 5), 2))
  expect_bits(pf$final$states,
              t(do.call(cbind, lapply(ref, `[[`, "final_states"))))
  expect_bits(pf$final$weight, unlist(lapply(ref, function(r)
    r$final_weights / sum(r$final_weights))))
})

test_that("a deterministic model's paths are its one path, and its filtering distribution a point", {
  p <- budmoth_still()
  set.seed(3)
  data <- simulate(bm, params = p, times = 1:8)
  ## The still map draws nothing: the simulated states are the path.
  pf <- pfilter(bm, p, data, Np = 30, probs = c(0, 0.5, 1), paths = 5)
  for (s in bm$state) {
    expect_identical(pf$paths[[s]], rep(data[[s]], 5), info = s)
    expect_identical(matrix(pf$filter_quantiles[[s]], 3),
                     matrix(data[[s]], 3, 8, byrow = TRUE), info = s)
    expect_equal(pf$filter_var[[s]], rep(0, 8), info = s)
    expect_equal(pf$pred_var[[s]], rep(0, 8), info = s)
  }
})

test_that("a filter that fails keeps NA records and its final particles weigh nothing", {
  set.seed(2)
  data <- simulate(bm, times = 1:4)
  scaled <- replace(bm$params, "parasitism_obs_scale", 1e6)
  set.seed(3)
  pf <- suppressWarnings(pfilter(bm, scaled, data = data, Np = 10, probs = 0.5,
                                 paths = 2, final = TRUE))
  expect_true(all(is.na(pf$filter_quantiles[bm$state])))
  expect_true(all(is.na(pf$paths[bm$state])))
  expect_identical(pf$final$weight, rep(0, 10))
  expect_error(forecast(pf, h = 2, nsim = 3), "^object: every filter failed")
})

test_that("a forecast is a plain-R simulation from particles drawn by weight, stream included", {
  set.seed(5)
  data <- simulate(pm, times = p_times, t0 = p_t0)
  set.seed(7)
  pf <- suppressWarnings(pfilter(pm, data = data, t0 = p_t0, Np = 6, nsim = 3,
                                 final = TRUE))
  ## h times on, spaced as the last two observations.
  future <- p_times[6] + (1:3) * (p_times[6] - p_times[5])
  set.seed(11)
  fc <- forecast(pf, h = 3, nsim = 5, sims = TRUE, probs = c(0.1, 0.5, 0.9))
  after <- .Random.seed
  expect_identical(fc$times, future)
  ## Each filter's weights times its likelihood, pooled.
  w <- pf$final$weight * exp(pf$loglik[pf$final$replicate] - max(pf$loglik))
  cw <- cumsum(w)
  sched <- ref_schedule(future, p_times[6], rep(7L, 3))
  set.seed(11)
  ref <- future.apply::future_lapply(1:5, function(i) {
    u <- runif(1)
    j <- which(cw >= u * cw[length(cw)])[1L]
    list(j = j, sim = ref_simulate(pm, pm$params, pf$final$states[j, ], sched))
  }, future.seed = TRUE)
  expect_identical(.Random.seed, after)
  expect_identical(fc$start, vapply(ref, `[[`, 0L, "j"))
  sims <- do.call(rbind, lapply(ref, `[[`, "sim"))
  expect_bits(as.matrix(fc$sims[c(pm$state, pm$obs)]), sims)
  expect_identical(fc$sims$time, rep(future, 5))
  ## The quantiles are those of the replicates at each time.
  r <- fc$sims$reports
  expect_identical(fc$quantiles$reports[fc$quantiles$time == future[2]],
                   unname(quantile(r[fc$sims$time == future[2]], c(0.1, 0.5, 0.9))))
  expect_null(forecast(pf, h = 1, nsim = 2)$sims)
})

test_that("a forecast from a fit filters the data given at the fit's estimate first", {
  set.seed(1)
  data <- simulate(bm, times = 1:12)
  fit <- if2(bm, data = data, Np = 20, iterations = 1,
             sd = c(growth_mean = 0.05))
  set.seed(2)
  got <- suppressWarnings(forecast(fit, times = c(13, 15), nsim = 4, sims = TRUE,
                                   data = data, Np = 20))
  set.seed(2)
  pf <- suppressWarnings(pfilter(bm, fit_estimate(fit), data = data, Np = 20,
                                 final = TRUE))
  want <- forecast(pf, times = c(13, 15), nsim = 4, sims = TRUE)
  expect_identical(got$sims, want$sims)
  expect_identical(got$filter$loglik, pf$loglik)
  tm <- trajmatch(bm, data = data, estimate = "abundance_obs_sdlog")
  set.seed(2)
  got <- suppressWarnings(forecast(tm, h = 2, nsim = 3, data = data, Np = 15,
                                   params = c(growth_sd = 3)))
  set.seed(2)
  want <- forecast(suppressWarnings(pfilter(bm, replace(tm$estimate, "growth_sd", 3),
                                            data = data, Np = 15, final = TRUE)),
                   h = 2, nsim = 3)
  expect_identical(got$quantiles, want$quantiles)
  expect_identical(got$times, c(13, 14))
  expect_identical(got$params, want$params)
  ## A check at a fit simulates at its estimate.
  set.seed(3)
  a <- predictive_check(tm, data = data, nsim = 5)
  set.seed(3)
  b <- predictive_check(bm, tm$estimate, data = data, nsim = 5)
  expect_identical(a$sims, b$sims)
})

test_that("a predictive check simulates as simulate() does and places the data among the replicates", {
  set.seed(3)
  data <- simulate(pm, times = p_times, t0 = p_t0)
  data$reports[2] <- NA
  set.seed(4)
  chk <- predictive_check(pm, data = data, t0 = p_t0, nsim = 40)
  set.seed(4)
  sims <- simulate(pm, nsim = 40, times = p_times, t0 = p_t0)
  vars <- c("time", "replicate", pm$state, pm$obs)
  expect_identical(as.matrix(chk$sims[vars]), as.matrix(sims[vars]))
  S <- matrix(sims$reports, 6)
  y <- data$reports
  pt <- chk$per_time
  expect_identical(pt$position[3], (sum(S[3, ] < y[3]) + sum(S[3, ] == y[3]) / 2) / 40)
  expect_true(is.na(pt$position[2]) && is.na(pt$inside[2]))
  st <- chk$statistics
  expect_identical(st$statistic, c("mean", "variance", "autocorrelation",
                                   "maximum", "zero_fraction"))
  sim_max <- apply(S[-2, ], 2, max)
  expect_identical(st$p_value[4],
                   min(1, 2 * min(1 + sum(sim_max >= max(y, na.rm = TRUE)),
                                  1 + sum(sim_max <= max(y, na.rm = TRUE))) / 41))
  expect_identical(st$data[1], mean(y[-2]))
  ## From a filter: its model, parameters, data and settings.
  set.seed(5)
  pf <- suppressWarnings(pfilter(pm, data = data, t0 = p_t0, Np = 5))
  set.seed(4)
  expect_identical(predictive_check(pf, nsim = 40)$sims, chk$sims)
})

test_that("the check's statistics: exact cases", {
  v <- c(3, 1, 4, 1, 5, 9, 2, 6)
  expect_equal(lag1_autocorrelation(v), acf(v, lag.max = 1, plot = FALSE)$acf[2])
  ## A gap drops the pairs it breaks, not the mean's other terms.
  g <- replace(v, 4, NA)
  d <- g - mean(g, na.rm = TRUE)
  expect_equal(lag1_autocorrelation(g),
               sum(d[1:2] * d[2:3], d[5:7] * d[6:8]) / sum(d^2, na.rm = TRUE))
  expect_identical(lag1_autocorrelation(rep(2, 5)), NA_real_)
  ## The tail probability: the data's value at the edge or beyond.
  expect_identical(tail_probability(10, 1:9), 0.2)
  expect_identical(tail_probability(0, 1:9), 0.2)
  expect_identical(tail_probability(5, 1:9), 1)
  expect_identical(tail_probability(NA, 1:9), NA_real_)
  expect_null(summary_statistics("positive")$zero_fraction)
})

test_that("bad record, forecast and check arguments are refused, naming the argument", {
  data <- data.frame(time = 1:3, quality_obs = 25, abundance_obs = 1,
                     parasitism_obs = 0.1)
  set.seed(1)
  pf <- suppressWarnings(pfilter(bm, data = data, Np = 5))
  pf_final <- suppressWarnings(pfilter(bm, data = data, Np = 5, final = TRUE))
  fit1 <- suppressWarnings(if2(bm, data = data, Np = 5, iterations = 1,
                               sd = c(growth_mean = 0.05)))
  fit2 <- suppressWarnings(if2(bm, data = data, Np = 5, iterations = 1,
                               sd = c(growth_mean = 0.05),
                               starts = data.frame(growth_mean = c(15, 20))))
  long <- data.frame(time = 1:1000, quality_obs = 25, abundance_obs = 1,
                     parasitism_obs = 0.1)
  cases <- list(
    list(quote(pfilter(bm, data = data, Np = 5, probs = c(0.5, 1.2))),
         "^probs: entry 2 is 1.2; probabilities lie in \\[0, 1\\]$"),
    list(quote(pfilter(bm, data = data, Np = 5, probs = "median")),
         "^probs: expected a vector of probabilities"),
    list(quote(pfilter(bm, data = data, Np = 5, paths = -1)), "^paths: is -1"),
    list(quote(pfilter(bm, data = data, Np = 5, final = NA)), "^final: expected TRUE or FALSE"),
    list(quote(pfilter(bm, data = long, Np = 2e5, paths = 1)),
         "^paths: keeping every particle's state at every observation \\(1000 observations x 200000 particles\\) would need"),
    list(quote(forecast(pf, h = 2)), "^object: the filter kept no final particles"),
    list(quote(forecast(pf_final)), "^h: give either h"),
    list(quote(forecast(pf_final, h = 2, times = 5)), "^times: give either h .* not both$"),
    list(quote(forecast(pf_final, times = c(3, 4))),
         "^times: entry 1 \\(3\\) is not after the last observation \\(3\\)$"),
    list(quote(forecast(pf_final, h = 2, Np = 10)), "^Np: is for a fit"),
    list(quote(forecast(bm, h = 2)), "^object: expected the result of pfilter\\(\\) with final = TRUE, or a fit .*, got oskel_model$"),
    list(quote(forecast(fit2, h = 2, data = data, Np = 5)), "^object: the IF2 fit holds 2 searches"),
    list(quote(forecast(fit1, h = 2, Np = 5)), "^data: missing"),
    list(quote(forecast(fit1, h = 2, data = data)), "^Np: missing"),
    list(quote(predictive_check(pf$data, data = data)), "^object: expected a model value"),
    list(quote(predictive_check(bm, nsim = 10)), "^data: missing"),
    list(quote(predictive_check(bm, data = data, nsim = 1)), "^nsim: is 1; at least 2"),
    list(quote(predictive_check(bm, data = data, level = 1)), "^level: is 1"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("on the linear model the records equal the reference, and near enough the Kalman filter's", {
  pkg <- skip_without_linear()
  lm <- pkg$linear_model()
  set.seed(31)
  sim <- simulate(lm, times = 1:12)
  data <- data.frame(time = sim$time, y = sim$y)
  ## States of both signs, crossing zero: every byte of the ranking keys.
  set.seed(8)
  got <- host_pfilter_once(lm, lm$params, data, 9, probs = c(0, 0.3, 0.5, 1),
                           paths = 4, final = TRUE)
  after <- .Random.seed
  set.seed(8)
  ref <- ref_pfilter(lm, lm$params, lm$init(lm$params),
                     ref_schedule(1:12, 0, rep(1L, 12)), obs_matrix(lm, data),
                     9L, probs = c(0, 0.3, 0.5, 1), paths = 4L, final = TRUE)
  expect_identical(.Random.seed, after)
  for (what in c("filter_mean", record_fields))
    expect_bits(got[[what]], ref[[what]], info = what)
  expect_true(any(got$filter_quantiles < 0) && any(got$filter_quantiles > 0))
  ## Many particles: the exact moments to within a few Monte Carlo errors
  ## (a fixed seed, so a fixed outcome; the filtering and predictive
  ## variances differ by half or more, so neither passes for the other).
  set.seed(32)
  pf <- pfilter(lm, data = data, Np = 20000, probs = c(0.05, 0.95), paths = 2000)
  kf <- pkg$linear_kalman(lm$params, data$y)$steps
  sm <- pkg$linear_smoother(lm$params, data$y)
  sd_f <- sqrt(kf$filter_var)
  expect_lt(max(abs(pf$filter_mean$x - kf$filter_mean) / sd_f), 0.1)
  expect_lt(max(abs(pf$filter_var$x / kf$filter_var - 1)), 0.1)
  expect_lt(max(abs(pf$pred_mean$x - kf$pred_mean) / sqrt(kf$pred_var)), 0.1)
  expect_lt(max(abs(pf$pred_var$x / kf$pred_var - 1)), 0.1)
  q95 <- pf$filter_quantiles$x[pf$filter_quantiles$prob == 0.95]
  expect_lt(max(abs(q95 - (kf$filter_mean + qnorm(0.95) * sd_f)) / sd_f), 0.1)
  late <- pf$paths$time >= 9
  path_mean <- tapply(pf$paths$x[late], pf$paths$time[late], mean)
  expect_lt(max(abs(path_mean - sm$mean[9:12]) / sqrt(sm$var[9:12])), 0.15)
})

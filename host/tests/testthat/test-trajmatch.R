set.seed(7)
b_obs <- simulate(bm, times = 1:15)
p_weeks <- (1:10) * 7 / 365
p_obs <- simulate(pm, times = p_weeks)

test_that("the trajectory log-likelihood is the sum of call_dmeasure over trajectory()", {
  cases <- list(list(model = bm, data = b_obs, params = bm$params),
                list(model = pm, data = p_obs,
                     params = replace(pm$params, "reporting", 0.3)))
  for (cs in cases) {
    m <- cs$model
    tr <- trajectory(m, cs$params, times = cs$data$time)
    ll <- 0
    for (i in seq_len(nrow(tr)))
      ll <- ll + call_dmeasure(callback(m, "dmeasure"), unlist(cs$data[i, m$obs, drop = FALSE]),
                               unlist(tr[i, m$state]), cs$params, log = TRUE)
    expect_identical(trajectory_loglik(m, cs$params, data = cs$data), ll,
                     info = m$name)
  }
})

test_that("trajectory matching reaches the closed-form estimate of an observation sd", {
  ## With only abundance_obs_sdlog free, its MLE is the root mean square
  ## of log(observed / trajectory) abundance.
  tr <- trajectory(bm, times = b_obs$time)
  closed <- sqrt(mean((log(b_obs$abundance_obs) - log(tr$abundance))^2))
  fit <- trajmatch(bm, data = b_obs, estimate = "abundance_obs_sdlog")
  expect_identical(fit$convergence, 0L)
  expect_equal(coef(fit)[["abundance_obs_sdlog"]], closed, tolerance = 1e-5)
  expect_identical(fit$estimate[-15L], to_natural(bm, to_estimation(bm))[-15L])
  expect_identical(as.numeric(logLik(fit)),
                   trajectory_loglik(bm, fit$estimate, data = b_obs))
  expect_identical(attr(logLik(fit), "df"), 1L)
  expect_output(print(fit), "converged")
})

test_that("the path log density is the sum of call_density over successive rows", {
  set.seed(8)
  path <- simulate(bm, times = 0:30)
  p <- replace(bm$params, "growth_sd", 6)
  ll <- 0
  for (i in 2:nrow(path))
    ll <- ll + call_density(callback(bm, "density"), unlist(path[i, bm$state]), p,
                            t1 = path$time[i - 1L], t2 = path$time[i],
                            x1 = unlist(path[i - 1L, bm$state]))
  expect_identical(path_logdensity(bm, p, path), ll)
})

test_that("the drivers' estimates from a path are their closed-form MLEs", {
  set.seed(9)
  path <- simulate(bm, times = 0:200)[-1L, ]
  ## Each transition scores the drivers of its end state.
  w <- path$weight[-1L]; a <- path$attack[-1L]
  fit <- fit_path(bm, path = path,
                  estimate = c("weight_mean", "weight_sd", "attack_median",
                               "attack_sdlog"),
                  control = list(reltol = 1e-12))
  lw <- log(w / (1 - w))
  closed <- c(weight_mean = 1 / (1 + exp(-mean(lw))),
              weight_sd = sqrt(mean((lw - mean(lw))^2)),
              attack_median = exp(mean(log(a))),
              attack_sdlog = sqrt(mean((log(a) - mean(log(a)))^2)))
  expect_identical(fit$convergence, 0L)
  expect_equal(coef(fit)[names(closed)], closed, tolerance = 1e-4)
})

test_that("the fits refuse bad estimates, paths and models, naming the argument", {
  cases <- list(
    list(quote(trajmatch(bm, data = b_obs, estimate = "growth")), "^estimate: unknown name 'growth'"),
    list(quote(trajmatch(pm, data = p_obs, estimate = "population")), "^estimate: 'population' has no estimation scale"),
    list(quote(trajmatch(pm, data = p_obs, estimate = "fraction_1", x0 = pm$init(pm$params))), "^estimate: 'fraction_1' acts only on the initial state"),
    list(quote(trajmatch(bm, data = b_obs)), "^estimate: missing"),
    list(quote(trajmatch(bm, data = b_obs, estimate = c(1, 2))), "^estimate: expected the names"),
    list(quote(trajmatch(bm, data = b_obs[, 1:3], estimate = "handling")), "^data: has no column"),
    list(quote(path_logdensity(pm, path = p_obs)), "^model: the pertussis_negbin model has no transition density"),
    list(quote(path_logdensity(bm, path = b_obs[1, ])), "^path: needs at least two rows"),
    list(quote(path_logdensity(bm, path = b_obs[2:1, ])), "^path: times must increase"),
    list(quote(path_logdensity(bm, path = b_obs[, c("time", "weight")])), "^path: has no column 'growth'"),
    list(quote(fit_path(bm, path = b_obs, estimate = "weight")), "^estimate: unknown name 'weight'"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = cs[[2]])
})

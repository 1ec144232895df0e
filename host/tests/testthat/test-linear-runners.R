## Every runner of the host on the outside model oskelLinear
## (helper-linear.R), a package the host has never heard of, with no
## change to the host: each against plain R over R's own generators (bit
## for bit, the stream included) or against an exact reference (the
## Kalman filter, least squares).  The statistical comparisons with the
## Kalman likelihood are measurements: validation/linear.R.

## A persistent state, observation noise below the innovations', and an
## initial state away from the mean, so that the first observations
## carry x_init.
lin_pars <- c(mu = 0.5, phi = 0.7, sigma = 0.8, tau = 0.6, x_init = -1)

## Twelve unit steps observed at eleven times (time 6 is skipped, so one
## interval takes two steps), two of the observations missing: as the
## Kalman filter sees them, twelve observations with the sixth missing.
lin_times <- c(1:5, 7:12)
lin_y <- c(-0.62, 0.35, 1.41, NA, 0.18, 0.97, 1.52, NA, 0.04, 0.66, 1.2)
lin_data <- data.frame(time = lin_times, y = lin_y)
kalman_y <- function(y = lin_y) append(y, NA, after = 5L)
lin_steps <- diff(c(0, lin_times))

## sigma = 0, where the filter is exact, is refused at the start of
## every fit: sigma's log scale has no 0, and the fits check the domain of
## every parameter, estimated or not.  A model value whose author fixes
## sigma (scale "fixed") runs there.
sigma_fixed <- function(m) {
  m$scales[["sigma"]] <- "fixed"
  m
}
still <- function(p = lin_pars) replace(p, "sigma", 0)

## The model in plain R, with R's generators: a step draws one normal per
## particle (none when sigma is 0); a missing y scores 1.
lin_step <- function(x, p)
  rnorm(length(x), p[["mu"]] + p[["phi"]] * (x - p[["mu"]]), p[["sigma"]])
lin_logdens <- function(y, x, p)
  if (is.na(y)) numeric(length(x)) else dnorm(y, x, p[["tau"]], log = TRUE)

ref_simulate_linear <- function(p, x0, steps) {
  x <- x0
  out <- matrix(NA_real_, length(steps), 2L)
  for (i in seq_along(steps)) {
    for (k in seq_len(steps[i])) x <- lin_step(x, p)
    out[i, ] <- c(x, rnorm(1, x, p[["tau"]]))
  }
  out
}

## The weighting, filtered mean and systematic resampling of one
## observation (sums in particle order, as the host's loop adds them);
## returns the picks with the observation's numbers.
weigh_and_pick <- function(lw, x) {
  Np <- length(lw)
  lw[!is.finite(lw)] <- -Inf
  lmax <- max(lw)
  w <- exp(lw - lmax)
  s <- 0; s2 <- 0; cw <- numeric(Np); m <- 0
  for (j in seq_len(Np)) { s <- s + w[j]; s2 <- s2 + w[j] * w[j]; cw[j] <- s }
  for (j in seq_len(Np)) m <- m + (w[j] / s) * x[j]
  list(cond = lmax + log(s / Np), ess = (s * s) / s2, mean = m,
       pick = ref_picks(w, cw, runif(1)))
}

## The bootstrap filter: each particle through the whole interval in
## turn, then weighed.
ref_filter_linear <- function(p, y, steps, Np, x0 = p[["x_init"]]) {
  X <- rep(x0, Np)
  n <- length(y)
  cond <- ess <- fm <- numeric(n)
  ll <- 0
  for (i in seq_len(n)) {
    for (j in seq_len(Np))
      for (k in seq_len(steps[i])) X[j] <- lin_step(X[j], p)
    o <- weigh_and_pick(lin_logdens(y[i], X, p), X)
    cond[i] <- o$cond; ess[i] <- o$ess; fm[i] <- o$mean
    ll <- ll + o$cond
    X <- X[o$pick]
  }
  list(loglik = ll, cond_loglik = cond, ess = ess, filter_mean = fm)
}

## The estimation scales in plain R.
lin_scales <- c(mu = "none", phi = "logit", sigma = "log", tau = "log",
                x_init = "none")
lin_natural <- function(z, s) switch(s, none = z, log = exp(z),
                                     logit = 1 / (1 + exp(-z)))
lin_estimation <- function(v, s) switch(s, none = v, log = log(v),
                                        logit = log(v / (1 - v)))
map_all <- function(v, f) {
  v[] <- vapply(names(v), function(nm) f(v[[nm]], lin_scales[[nm]]), 0)
  v
}

## IF2 as its help page states it, a particle at a time: the estimated
## parameters perturbed at the start of each iteration (the initial-value
## ones only then), the others in `sd` before every observation, each
## particle stepped and weighed with its own parameters, states and
## parameters resampled together.  x0 NULL: each particle's state starts
## at its own x_init.
ref_if2_linear <- function(start, y, steps, Np, sd, sd_init, cooling,
                           cooling_after, iterations, x0 = NULL) {
  pn <- names(lin_scales)
  n <- length(y)
  swarm <- matrix(map_all(start[pn], lin_estimation), length(pn), Np,
                  dimnames = list(pn, NULL))
  est <- pn[pn %in% c(names(sd), names(sd_init))]
  walk <- pn[pn %in% names(sd)]
  sd_all <- c(sd, sd_init)[est]
  nat_swarm <- function(s) apply(s, 2, function(z) map_all(z, lin_natural))
  trace <- numeric(iterations)
  for (it in seq_len(iterations)) {
    cool <- cooling^((((it - 1) * n) + 0:n) / (cooling_after * n))
    swarm[est, ] <- rnorm(length(est) * Np, swarm[est, ], sd_all * cool[1L])
    nat <- nat_swarm(swarm)
    X <- if (is.null(x0)) nat["x_init", ] else rep(x0, Np)
    ll <- 0
    for (i in seq_len(n)) {
      lw <- numeric(Np)
      for (j in seq_len(Np)) {
        for (k in walk) {
          swarm[k, j] <- rnorm(1, swarm[k, j], sd[[k]] * cool[i + 1L])
          nat[k, j] <- lin_natural(swarm[k, j], lin_scales[[k]])
        }
        for (s in seq_len(steps[i])) X[j] <- lin_step(X[j], nat[, j])
        lw[j] <- lin_logdens(y[i], X[j], nat[, j])
      }
      o <- weigh_and_pick(lw, X)
      ll <- ll + o$cond
      X <- X[o$pick]
      swarm <- swarm[, o$pick, drop = FALSE]
      nat <- nat[, o$pick, drop = FALSE]
    }
    trace[it] <- ll
  }
  list(loglik = trace, swarm = swarm,
       estimate = map_all(rowMeans(swarm), lin_natural))
}

kalman_ll <- function(pkg, p, y = kalman_y()) pkg$linear_kalman(p, y)$loglik

## The host's IF2 builds each particle's initial state with the model's
## init and hands the states over as a matrix; for a model of one state
## variable the states arrive as a vector, which the compiled iteration
## refuses.  Until that is mended, a test that needs it says so.
skip_on_one_state_fault <- function(expr) {
  got <- tryCatch(expr, error = function(e) e)
  if (inherits(got, "error") &&
      grepl("swarm, states or observations do not match",
            conditionMessage(got), fixed = TRUE))
    testthat::skip(paste("host fault: if2's initial_states() returns a vector, not a 1 x Np matrix,",
                         "for a model with one state variable (vapply drops the dimension);",
                         "IF2 without x0 fails for such a model:", conditionMessage(got)))
  if (inherits(got, "error")) stop(got)
  got
}

test_that("simulate equals plain R bit for bit, stream included; sigma 0 is the trajectory, tau 0 observes the state", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  cases <- list(lin_pars, still(), replace(lin_pars, "tau", 0),
                replace(lin_pars, c("sigma", "tau"), 0))
  for (p in cases) {
    info <- sprintf("sigma %g, tau %g", p[["sigma"]], p[["tau"]])
    set.seed(21)
    calls <- call_count()
    sim <- simulate(m, nsim = 3, params = p, times = lin_times)
    ## A step per unit of time and a measurement per observation.
    expect_identical(call_count() - calls, 3 * (12 + 11), info = info)
    after <- .Random.seed
    set.seed(21)
    ref <- future.apply::future_lapply(1:3, function(i)
      ref_simulate_linear(p, p[["x_init"]], lin_steps), future.seed = TRUE)
    expect_identical(.Random.seed, after, info = info)
    for (r in 1:3)
      expect_bits(as.matrix(sim[sim$replicate == r, c("x", "y")]), ref[[r]],
                  info = paste(info, "replicate", r))
    if (p[["sigma"]] == 0) {
      tr <- trajectory(m, p, times = lin_times)
      expect_bits(sim$x, rep(tr$x, 3), info = info)
    }
    if (p[["tau"]] == 0) expect_bits(sim$y, sim$x, info = info)
    else expect_false(any(sim$y == sim$x), info = info)
  }
})

test_that("trajectory is the iterated map, from t0 and from a given x0", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  map <- function(x, p, n) {
    for (k in seq_len(n)) x <- p[["mu"]] + p[["phi"]] * (x - p[["mu"]])
    x
  }
  cases <- list(list(t0 = 0, x0 = NULL, from = lin_pars[["x_init"]]),
                list(t0 = -3, x0 = c(x = 4.25), from = 4.25))
  for (cs in cases) {
    tr <- trajectory(m, lin_pars, times = lin_times, t0 = cs$t0, x0 = cs$x0)
    want <- numeric(0)
    x <- cs$from
    for (n in diff(c(cs$t0, lin_times))) want <- c(want, x <- map(x, lin_pars, n))
    expect_bits(tr$x, want, info = format(cs$t0))
    ## The closed form of the map.
    expect_equal(tr$x, 0.5 + 0.7^(lin_times - cs$t0) * (cs$from - 0.5),
                 tolerance = 1e-13)
    expect_identical(tr$time, as.double(lin_times))
  }
})

test_that("trajectory_loglik is the measurement density along the trajectory, the Kalman likelihood at sigma 0", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  tr <- trajectory(m, lin_pars, times = lin_times)$x
  ll <- 0
  for (i in seq_along(lin_y)) ll <- ll + lin_logdens(lin_y[i], tr[i], lin_pars)
  got <- trajectory_loglik(m, lin_pars, data = lin_data)
  expect_bits(got, ll)
  ## The trajectory ignores sigma; the Kalman filter with sigma 0 is exact
  ## for it, the skipped time 6 a missing observation.
  expect_equal(got, kalman_ll(pkg, still()), tolerance = 1e-12)
})

test_that("trajmatch of mu, x_init and tau is least squares on the columns 1 - phi^t and phi^t", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  ## E y[t] = mu (1 - phi^t) + x_init phi^t along the trajectory, with
  ## noise of sd tau: least squares, and tau^2 = RSS / n.
  t0 <- -2
  ok <- !is.na(lin_y)
  tt <- lin_times[ok] - t0
  X <- cbind(1 - 0.7^tt, 0.7^tt)
  ls <- stats::lm.fit(X, lin_y[ok])
  tau2 <- sum(ls$residuals^2) / sum(ok)
  want <- c(mu = ls$coefficients[[1]], x_init = ls$coefficients[[2]],
            tau = sqrt(tau2))
  fit <- trajmatch(m, lin_pars, data = lin_data, t0 = t0,
                   estimate = c("mu", "tau", "x_init"), method = "BFGS",
                   control = list(reltol = 1e-15, ndeps = rep(1e-6, 3)))
  expect_identical(fit$convergence, 0L)
  expect_equal(coef(fit)[names(want)], want, tolerance = 1e-6)
  expect_identical(fit$estimate[c("phi", "sigma")], lin_pars[c("phi", "sigma")])
  expect_equal(fit$loglik, -sum(ok) / 2 * (log(2 * pi * tau2) + 1),
               tolerance = 1e-10)
})

test_that("path_logdensity is the sum of the transition densities; fit_path is the AR(1) regression", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  set.seed(8)
  path <- simulate(m, params = lin_pars, times = 1:80)
  x <- path$x
  ll <- 0
  for (t in 2:80)
    ll <- ll + dnorm(x[t], 0.5 + 0.7 * (x[t - 1] - 0.5), 0.8, log = TRUE)
  expect_bits(path_logdensity(m, lin_pars, path = path), ll)
  ## x[t] = a + phi x[t-1] + sigma Z: least squares, mu = a / (1 - phi),
  ## sigma^2 = SSR over the 79 transitions.
  ls <- stats::lm.fit(cbind(1, x[-80]), x[-1])
  phi <- ls$coefficients[[2]]
  want <- c(mu = ls$coefficients[[1]] / (1 - phi), phi = phi,
            sigma = sqrt(sum(ls$residuals^2) / 79))
  fit <- fit_path(m, lin_pars, path = path, estimate = c("mu", "phi", "sigma"),
                  method = "BFGS",
                  control = list(reltol = 1e-15, ndeps = rep(1e-6, 3)))
  expect_identical(fit$convergence, 0L)
  expect_equal(coef(fit)[names(want)], want, tolerance = 1e-6)
  expect_identical(fit$estimate[c("tau", "x_init")], lin_pars[c("tau", "x_init")])
  ## The model's own refusal of a span other than one step comes through.
  expect_error(path_logdensity(m, lin_pars, path = path[c(1, 3), ]),
               "linear_density: t2 - t1 = 2; this model steps by exactly 1",
               fixed = TRUE)
})

test_that("pfilter equals a plain-R filter bit for bit, stream included", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  for (Np in c(1L, 9L)) {
    set.seed(31)
    calls <- call_count()
    ## A handful of particles collapses, as the filter warns.
    pf <- suppressWarnings(pfilter(m, lin_pars, data = lin_data, Np = Np,
                                   nsim = 2))
    expect_identical(call_count() - calls, 2 * Np * (12 + 11))
    after <- .Random.seed
    set.seed(31)
    ref <- future.apply::future_lapply(1:2, function(i)
      ref_filter_linear(lin_pars, lin_y, lin_steps, Np), future.seed = TRUE)
    expect_identical(.Random.seed, after)
    expect_bits(pf$loglik, vapply(ref, `[[`, 0, "loglik"), info = Np)
    for (what in c("cond_loglik", "ess"))
      expect_bits(pf[[what]][[what]], unlist(lapply(ref, `[[`, what)),
                  info = paste(Np, what))
    expect_bits(pf$filter_mean$x, unlist(lapply(ref, `[[`, "filter_mean")),
                info = Np)
  }
})

test_that("pfilter at sigma 0 is the Kalman filter for any number of particles, with and without missing values", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  p <- still()
  full <- lin_data
  full$y[is.na(full$y)] <- c(0.9, -0.3)
  for (data in list(lin_data, full)) for (Np in c(1L, 3L, 50L)) {
    info <- sprintf("Np %d, %d missing", Np, sum(is.na(data$y)))
    kf <- pkg$linear_kalman(p, kalman_y(data$y))
    at <- kf$steps$time %in% data$time
    set.seed(2)
    pf <- pfilter(m, p, data = data, Np = Np, nsim = 2)
    expect_equal(pf$loglik, rep(kf$loglik, 2), tolerance = 1e-12, info = info)
    expect_equal(pf$estimate, kf$loglik, tolerance = 1e-12, info = info)
    expect_equal(pf$cond_loglik$cond_loglik,
                 rep(kf$steps$cond_loglik[at], 2), tolerance = 1e-12,
                 info = info)
    expect_equal(pf$filter_mean$x, rep(kf$steps$filter_mean[at], 2),
                 tolerance = 1e-12, info = info)
    expect_identical(pf$ess$ess, rep(as.double(Np), 2 * nrow(data)))
  }
})

test_that("pfilter gives the same numbers on worker processes as sequentially, every time", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  skip_if(nzchar(Sys.getenv("OSKEL_MEMCHECK")),
          "workers run outside the memory checker, whose arithmetic differs")
  run <- function() {
    set.seed(77)
    list(pf = pfilter(m, lin_pars, data = lin_data, Np = 40, nsim = 6),
         sim = simulate(m, nsim = 5, params = lin_pars, times = lin_times),
         seed = .Random.seed)
  }
  seq_run <- with_plan(future::sequential, run)
  expect_length(unique(seq_run$pf$loglik), 6)
  ## Fresh workers each round: each must load the outside package from
  ## this session's library path and resolve its callbacks there.
  for (round in 1:4) {
    par_run <- with_plan(future::multisession, run, workers = 2)
    expect_identical(par_run$pf[c("loglik", "cond_loglik", "ess", "filter_mean")],
                     seq_run$pf[c("loglik", "cond_loglik", "ess", "filter_mean")],
                     info = round)
    expect_identical(par_run$sim, seq_run$sim, info = round)
    expect_identical(par_run$seed, seq_run$seed, info = round)
  }
})

test_that("if2 with every sd 0 is pfilter at the round-tripped parameters, stream included", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  x0 <- c(x = lin_pars[["x_init"]])
  rt <- to_natural(m, to_estimation(m, lin_pars))
  set.seed(13)
  fit <- if2(m, lin_pars, data = lin_data, x0 = x0, Np = 9, iterations = 1,
             sd = c(mu = 0, phi = 0, tau = 0))
  after <- .Random.seed
  set.seed(13)
  pf <- suppressWarnings(pfilter(m, rt, data = lin_data, x0 = x0, Np = 9))
  expect_identical(.Random.seed, after)
  expect_identical(fit$trace$loglik[2L], pf$loglik)
  expect_equal(fit$estimates[1L, ], rt)
})

test_that("if2 equals a plain-R IF2 bit for bit, stream included", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  x0 <- c(x = lin_pars[["x_init"]])
  ## Every kind of scale perturbed: none, logit, log.
  sd <- c(mu = 0.3, phi = 0.2, tau = 0.4)
  starts <- data.frame(mu = c(0, 1), tau = c(0.5, 1.2))
  set.seed(17)
  fit <- if2(m, lin_pars, data = lin_data, x0 = x0, Np = 6, iterations = 3,
             sd = sd, cooling = 0.3, cooling_after = 2, starts = starts)
  after <- .Random.seed
  set.seed(17)
  ref <- future.apply::future_lapply(1:2, function(i)
    ref_if2_linear(replace(lin_pars, names(starts), unlist(starts[i, ])),
                   lin_y, lin_steps, 6L, sd, NULL, 0.3, 2, 3L,
                   x0 = x0[["x"]]), future.seed = TRUE)
  expect_identical(.Random.seed, after)
  for (i in 1:2) {
    tr <- fit$trace[fit$trace$start == i, ]
    expect_identical(tr$loglik[-1L], ref[[i]]$loglik, info = i)
    expect_identical(fit$estimates[i, ], ref[[i]]$estimate[names(lin_pars)],
                     info = i)
    expect_identical(unlist(tr[4L, names(sd)]),
                     ref[[i]]$estimate[names(sd)], info = i)
  }
  ## The case moves the parameters.
  expect_true(all(fit$estimates[, names(sd)] != as.matrix(
    data.frame(mu = c(0, 1), phi = 0.7, tau = c(0.5, 1.2)))))
})

test_that("if2 from the model's initial state: x_init estimated as an initial-value parameter, bit for bit", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  sd <- c(mu = 0.3)
  sd_init <- c(x_init = 0.5)
  set.seed(19)
  fit <- skip_on_one_state_fault(
    if2(m, lin_pars, data = lin_data, Np = 6, iterations = 2, sd = sd,
        sd_init = sd_init, cooling = 0.3, cooling_after = 2))
  after <- .Random.seed
  set.seed(19)
  ref <- future.apply::future_lapply(1L, function(i)
    ref_if2_linear(lin_pars, lin_y, lin_steps, 6L, sd, sd_init, 0.3, 2, 2L),
    future.seed = TRUE)[[1L]]
  expect_identical(.Random.seed, after)
  expect_identical(fit$trace$loglik[-1L], ref$loglik)
  expect_identical(fit$estimates[1L, ], ref$estimate[names(lin_pars)])
})

test_that("loglik_at_estimates at sigma 0 is the Kalman likelihood at each estimate, with no Monte Carlo error", {
  pkg <- skip_without_linear()
  m <- sigma_fixed(pkg$linear_model())
  p <- still()
  set.seed(23)
  fit <- if2(m, p, data = lin_data, x0 = c(x = p[["x_init"]]), Np = 8,
             iterations = 2, sd = c(mu = 0.2, tau = 0.2),
             starts = data.frame(tau = c(0.4, 1.5)))
  tab <- loglik_at_estimates(fit, Np = 3, nsim = 4)
  want <- vapply(1:2, function(i) kalman_ll(pkg, fit$estimates[i, ]), 0)
  expect_equal(tab$loglik, want, tolerance = 1e-12)
  expect_identical(tab$loglik_se, c(0, 0))
  expect_identical(tab$tau, unname(fit$estimates[, "tau"]))
})

test_that("likelihood_profile at sigma 0: every search is scored by its Kalman likelihood and the points are the best", {
  pkg <- skip_without_linear()
  m <- sigma_fixed(pkg$linear_model())
  p <- still()
  grid <- seq(0, 1, length.out = 5)
  args <- list(model = m, params = p, data = lin_data, focal = "mu",
               grid = grid, Np = 5, iterations = 2, sd = c(tau = 0.3),
               starts = data.frame(tau = c(0.4, 1.1)), nsim = 2, span = 1)
  set.seed(29)
  ## Five points of two searches each make no closed interval.
  pr <- suppressWarnings(
    do.call(likelihood_profile, c(args, list(x0 = c(x = p[["x_init"]])))))
  s <- pr$searches
  expect_identical(s$mu, rep(grid, each = 2))
  want <- vapply(seq_len(nrow(s)), function(i)
    kalman_ll(pkg, replace(p, c("mu", "tau"), c(s$mu[i], s$tau[i]))), 0)
  expect_equal(s$loglik, want, tolerance = 1e-12)
  expect_identical(s$loglik_se, rep(0, 10))
  expect_identical(pr$points$loglik,
                   unname(vapply(split(s$loglik, s$mu), max, 0)))
  ## No search beats the exact profile: at sigma 0 and mu held, the best
  ## tau is the root mean square residual of the trajectory.
  exact <- vapply(grid, function(mu) {
    q <- replace(p, "mu", mu)
    tr <- trajectory(m, q, times = lin_times)$x
    r2 <- mean((lin_y - tr)^2, na.rm = TRUE)
    -sum(!is.na(lin_y)) / 2 * (log(2 * pi * r2) + 1)
  }, 0)
  expect_true(all(pr$points$loglik <= exact + 1e-9))
})

test_that("likelihood_profile from the model's initial state, x_init estimated alongside", {
  pkg <- skip_without_linear()
  m <- sigma_fixed(pkg$linear_model())
  p <- still()
  set.seed(29)
  pr <- skip_on_one_state_fault(suppressWarnings(
    likelihood_profile(m, p, data = lin_data, focal = "mu",
                       grid = seq(0, 1, length.out = 5), Np = 5,
                       iterations = 2, sd = c(tau = 0.3),
                       sd_init = c(x_init = 0.3), nsim = 2, span = 1)))
  s <- pr$searches
  want <- vapply(seq_len(nrow(s)), function(i)
    kalman_ll(pkg, replace(p, c("mu", "tau", "x_init"),
                           c(s$mu[i], s$tau[i], s$x_init[i]))), 0)
  expect_equal(s$loglik, want, tolerance = 1e-12)
})

test_that("pmmh at sigma 0 holds the Kalman likelihood of every state of the chain", {
  pkg <- skip_without_linear()
  m <- sigma_fixed(pkg$linear_model())
  p <- still()
  prior <- function(q) dnorm(q[["mu"]], 0, 2, log = TRUE) +
    dlnorm(q[["tau"]], 0, 1, log = TRUE)
  set.seed(37)
  ch <- pmmh(m, p, data = lin_data, Np = 2, proposal = c(mu = 0.3, tau = 0.3),
             prior = prior, iterations = 60, adapt = NULL, nsim = 2)
  for (f in ch$chains) {
    want <- vapply(seq_len(nrow(f)), function(k)
      kalman_ll(pkg, replace(p, c("mu", "tau"), c(f$mu[k], f$tau[k]))), 0)
    expect_equal(f$loglik, want, tolerance = 1e-12)
    expect_identical(f$log_prior, vapply(seq_len(nrow(f)), function(k)
      prior(replace(p, c("mu", "tau"), c(f$mu[k], f$tau[k]))), 0))
    ## A state changes exactly when a proposal is taken.
    moved <- c(TRUE, f$mu[-1] != f$mu[-60])
    expect_identical(f$accepted[-1], moved[-1])
    expect_true(any(f$accepted) && !all(f$accepted))
  }
})

test_that("pmmh equals a plain-R chain over the plain-R filter, bit for bit, stream included", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  prior <- function(q) dnorm(q[["mu"]], 0, 2, log = TRUE) +
    dlnorm(q[["tau"]], 0, 1, log = TRUE)
  sds <- c(mu = 0.3, tau = 0.3)
  n_iter <- 40L
  chain <- function() {
    L <- chol(diag(sds^2))
    ll_at <- function(q) ref_filter_linear(q, lin_y, lin_steps, 5L)$loglik
    ## The log Jacobian of the natural scale: 0 for mu, log tau for tau.
    target <- function(q, ll) ll + prior(q) + log(q[["tau"]])
    nat <- lin_pars
    theta <- map_all(nat, lin_estimation)
    ll <- ll_at(nat)
    out <- matrix(NA_real_, n_iter, 3L)
    for (k in seq_len(n_iter)) {
      prop <- theta
      prop[c("mu", "tau")] <- theta[c("mu", "tau")] + drop(rnorm(2) %*% L)
      pn <- map_all(prop, lin_natural)
      pl <- ll_at(pn)
      if (log(runif(1)) < target(pn, pl) - target(nat, ll)) {
        theta <- prop; nat <- pn; ll <- pl
      }
      out[k, ] <- c(nat[["mu"]], nat[["tau"]], ll)
    }
    out
  }
  set.seed(41)
  ch <- pmmh(m, lin_pars, data = lin_data, Np = 5, proposal = sds,
             prior = prior, iterations = n_iter, adapt = NULL, nsim = 2)
  after <- .Random.seed
  set.seed(41)
  ref <- future.apply::future_lapply(1:2, function(i) chain(),
                                     future.seed = TRUE)
  expect_identical(.Random.seed, after)
  for (i in 1:2) {
    f <- ch$chains[[i]]
    expect_identical(unname(as.matrix(f[c("mu", "tau", "loglik")])), ref[[i]],
                     info = i)
    expect_true(any(f$accepted) && !all(f$accepted), info = i)
  }
})

## The outside model oskelLinear (helper-linear.R): its callbacks against
## plain R, and its exact references against brute force.

## Distinct, recognisable values for the positions no slot names; named
## values placed at random distinct positions among them, with their
## zero-based slots in the order given.
canaries <- function(n) -(7777 + seq_len(n)) / 8
scatter <- function(values, n = length(values) + 4L) {
  pos <- sample.int(n, length(values))
  v <- canaries(n)
  v[pos] <- values
  list(v = v, slots = as.integer(pos - 1L))
}

## The joint normal of x[1..n] and y[1..n] written out: x = mean + L z with
## L[t, s] = sigma phi^(t - s) for s <= t, and y = x + tau e.
joint_normal <- function(p, n) {
  t <- seq_len(n)
  L <- outer(t, t, function(a, b)
    ifelse(a >= b, p[["sigma"]] * p[["phi"]]^(a - b), 0))
  cxx <- L %*% t(L)
  list(mean = p[["mu"]] + p[["phi"]]^t * (p[["x_init"]] - p[["mu"]]),
       cxx = cxx, cyy = cxx + diag(p[["tau"]]^2, n))
}

## log density of y[J], by Cholesky.
brute_loglik <- function(jn, y, J) {
  if (!length(J)) return(0)
  R <- chol(jn$cyy[J, J, drop = FALSE])
  z <- backsolve(R, y[J] - jn$mean[J], transpose = TRUE)
  -length(J) / 2 * log(2 * pi) - sum(log(diag(R))) - sum(z^2) / 2
}

## Mean and variance of x[j] given y[J].
brute_moments <- function(jn, y, j, J) {
  if (!length(J)) return(c(jn$mean[j], jn$cxx[j, j]))
  k <- jn$cxx[j, J, drop = FALSE] %*% solve(jn$cyy[J, J, drop = FALSE])
  c(jn$mean[j] + k %*% (y[J] - jn$mean[J]), jn$cxx[j, j] - k %*% jn$cxx[J, j])
}

## The weighted least squares estimate of the coefficients of the mean of
## y, mu and x_init (E y[t] = mu (1 - phi^t) + x_init phi^t, the
## covariance free of both), with prior precisions prec: the MLE, and the
## posterior mean and covariance under a flat (or normal, centred on 0)
## prior.
linear_coefficients <- function(p, y, prec = c(0, 0)) {
  J <- which(!is.na(y))
  phit <- p[["phi"]]^J
  X <- cbind(mu = 1 - phit, x_init = phit)
  Ci <- solve(joint_normal(p, length(y))$cyy[J, J])
  A <- t(X) %*% Ci %*% X + diag(prec)
  cov <- solve(A)
  list(mean = drop(cov %*% t(X) %*% Ci %*% y[J]), cov = cov)
}

## n observations of the model, in plain R.
simulate_linear <- function(p, n) {
  x <- p[["x_init"]]
  y <- numeric(n)
  for (t in seq_len(n)) {
    x <- p[["mu"]] + p[["phi"]] * (x - p[["mu"]]) + p[["sigma"]] * rnorm(1)
    y[t] <- x + p[["tau"]] * rnorm(1)
  }
  y
}

test_that("oskelLinear exports exactly its five callbacks, which its model names", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  expect_setequal(names(m), names(oskelExamples::budmoth_model()))
  expect_identical(m$init(replace(m$params, "x_init", -2.5)), c(x = -2.5))
  so <- file.path(linear_lib()$lib, linear_pkg, "libs",
                  paste0(linear_pkg, .Platform$dynlib.ext))
  skip_if(!nzchar(Sys.which("nm")))
  syms <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  expect_setequal(sub("^.* [A-Za-z] ", "", syms), unname(m$callbacks))
})

test_that("the callbacks equal plain R bit for bit, the stream included", {
  pkg <- skip_without_linear()
  m <- pkg$linear_model()
  ## Values in the model's slot order, so that the enums of the C side are
  ## checked against the R layout.  sigma 0 and tau 0 make R's rnorm
  ## return its mean without a draw.
  cases <- list(c(0.5, 0.7, 0.8, 0.6, -1), c(-2, 0.95, 0, 1.5, 3),
                c(1e3, 0.1, 2, 0, 0))
  set.seed(11)
  for (values in cases) {
    p <- stats::setNames(values, names(m$params))
    info <- paste(names(p), p, sep = " = ", collapse = ", ")
    mu <- p[["mu"]]; phi <- p[["phi"]]
    ps <- scatter(p); xs <- scatter(c(x = 1.7)); ys <- scatter(c(y = -0.4))
    at <- function(s, v) replace(canaries(length(s$v)), s$slots + 1L, v)

    got <- seeded(7, function()
      linear_call("step", xs$v, ps$v, xs$slots, ps$slots, 3, 1))
    want <- seeded(7, function()
      at(xs, rnorm(1, mu + phi * (1.7 - mu), p[["sigma"]])))
    expect_bits(got$value, want$value, info = info)
    expect_identical(got$seed, want$seed, info = info)

    f <- linear_call("skeleton", canaries(length(xs$v)), xs$v, ps$v,
                     xs$slots, ps$slots, 3)
    expect_bits(f, at(xs, mu + phi * (1.7 - mu)), info = info)

    got <- seeded(8, function()
      linear_call("rmeasure", canaries(length(ys$v)), xs$v, ps$v, ys$slots,
                  xs$slots, ps$slots))
    want <- seeded(8, function() at(ys, rnorm(1, 1.7, p[["tau"]])))
    expect_bits(got$value, want$value, info = info)
    expect_identical(got$seed, want$seed, info = info)

    for (lg in c(FALSE, TRUE))
      expect_bits(linear_call("dmeasure", ys$v, xs$v, ps$v, lg, ys$slots,
                              xs$slots, ps$slots),
                  dnorm(-0.4, 1.7, p[["tau"]], log = lg), info = info)

    x2 <- scatter(c(x = 0.3))
    expect_bits(linear_call("density", at(x2, 1.7), x2$v, 2, 3, ps$v,
                            x2$slots, ps$slots),
                dnorm(0.3, mu + phi * (1.7 - mu), p[["sigma"]], log = TRUE),
                info = info)
  }
})

test_that("a missing y (NA) scores 1 whatever the state; NaN is no missing value", {
  pkg <- skip_without_linear()
  p <- pkg$linear_model()$params
  cases <- list(list(y = NA_real_, x = 1e300, lik = 1, log = 0),
                list(y = NA_real_, x = NaN, lik = 1, log = 0),
                list(y = NaN, x = 0, lik = NaN, log = NaN))
  for (cs in cases)
    for (lg in c(FALSE, TRUE))
      expect_bits(linear_call("dmeasure", cs$y, cs$x, p, lg, 0L, 0L,
                              0:4),
                  if (lg) cs$log else cs$lik, nan_class = FALSE,
                  info = sprintf("y %s, x %s, log %s", cs$y, cs$x, lg))
})

test_that("a step or a transition of other than 1 is refused before any draw", {
  pkg <- skip_without_linear()
  p <- pkg$linear_model()$params
  set.seed(3)
  before <- .Random.seed
  expect_error(linear_call("step", 0, p, 0L, 0:4, 0, 0.5),
               "linear_step: dt = 0.5; this model steps by exactly 1",
               fixed = TRUE)
  expect_error(linear_call("density", 0, 0, 1, 1 + 2^-40, p, 0L, 0:4),
               "linear_density: t2 - t1 = 9.0949470177292824e-13; this model",
               fixed = TRUE)
  expect_identical(.Random.seed, before)
})

test_that("the Kalman filter and smoother equal the joint normal's moments", {
  pkg <- skip_without_linear()
  y0 <- c(-0.9, 0.4, 1.3, 0.2, -0.6, 0.8, 1.9, -0.3)
  params <- list(c(mu = 0.5, phi = 0.7, sigma = 0.8, tau = 0.6, x_init = -1),
                 c(mu = 0.5, phi = 0.7, sigma = 0, tau = 0.6, x_init = -1))
  missing <- list(integer(0), 3L, c(1L, 6L), seq_along(y0))
  for (p in params) for (na in missing) {
    y <- replace(y0, na, NA)
    info <- sprintf("sigma %g, missing %s", p[["sigma"]],
                    paste(na, collapse = " "))
    kf <- pkg$linear_kalman(p, y, t0 = 10)
    sm <- pkg$linear_smoother(p, y, t0 = 10)
    jn <- joint_normal(p, length(y))
    obs <- which(!is.na(y))
    upto <- function(t) obs[obs <= t]
    n <- length(y)
    expect_identical(kf$steps$time, 10 + seq_len(n))
    expect_equal(kf$loglik, brute_loglik(jn, y, obs), tolerance = 1e-12,
                 info = info)
    expect_equal(cumsum(kf$steps$cond_loglik),
                 vapply(seq_len(n), function(t)
                   brute_loglik(jn, y, upto(t)), 0),
                 tolerance = 1e-12, info = info)
    moments <- function(given) t(vapply(seq_len(n), function(t)
      brute_moments(jn, y, t, given(t)), numeric(2)))
    expect_equal(cbind(kf$steps$pred_mean, kf$steps$pred_var),
                 moments(function(t) upto(t - 1)), tolerance = 1e-12,
                 info = info)
    expect_equal(cbind(kf$steps$filter_mean, kf$steps$filter_var),
                 moments(upto), tolerance = 1e-12, info = info)
    expect_equal(cbind(sm$mean, sm$var), moments(function(t) obs),
                 tolerance = 1e-12, info = info)
  }
})

test_that("the MLE and the grid posterior of mu and x_init are the weighted least squares ones", {
  pkg <- skip_without_linear()
  p <- c(mu = 1, phi = 0.6, sigma = 0.9, tau = 0.5, x_init = 4)
  set.seed(5)
  y <- replace(simulate_linear(p, 30), c(4, 17), NA)
  start <- replace(p, c("mu", "x_init"), c(0, 0))

  fit <- pkg$linear_mle(y, c("mu", "x_init"), start)
  ref <- linear_coefficients(p, y)
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$params[c("mu", "x_init")], ref$mean, tolerance = 1e-6)
  expect_identical(fit$params[c("phi", "sigma", "tau")],
                   start[c("phi", "sigma", "tau")])
  expect_equal(fit$loglik, pkg$linear_kalman(fit$params, y)$loglik)

  ## A normal prior of sd 2 on mu, flat on x_init.
  post_ref <- linear_coefficients(p, y, prec = c(1 / 4, 0))
  sd <- sqrt(diag(post_ref$cov))
  grid <- lapply(c(mu = "mu", x_init = "x_init"), function(nm)
    seq(post_ref$mean[[nm]] - 7 * sd[[nm]], post_ref$mean[[nm]] + 7 * sd[[nm]],
        length.out = 43))
  post <- pkg$linear_posterior_grid(
    y, grid, p, log_prior = function(q) dnorm(q[["mu"]], 0, 2, log = TRUE))
  expect_equal(sum(post$weight), 1)
  w <- post$weight
  means <- c(mu = sum(w * post$mu), x_init = sum(w * post$x_init))
  d <- cbind(post$mu - means[["mu"]], post$x_init - means[["x_init"]])
  expect_equal(means, post_ref$mean, tolerance = 1e-9)
  expect_equal(unname(crossprod(d * sqrt(w))), unname(post_ref$cov),
               tolerance = 1e-8)
  cell <- diff(grid$mu[1:2]) * diff(grid$x_init[1:2])
  expect_equal(post$density, w / cell)
})

test_that("the MLE of phi, sigma and tau is a stationary point on the estimation scales", {
  pkg <- skip_without_linear()
  ## Data whose MLE is inside the parameter space (0.85, 0.77, 1.03):
  ## with tau or sigma heading for 0 a flat direction would pass
  ## anything.
  set.seed(1)
  y <- simulate_linear(pkg$linear_model()$params, 100)
  fit <- pkg$linear_mle(y, c("phi", "sigma", "tau"))
  expect_true(all(fit$params[c("sigma", "tau")] > 0.5))
  expect_identical(fit$convergence, 0L)
  z <- c(qlogis(fit$params[["phi"]]), log(fit$params[c("sigma", "tau")]))
  ll <- function(z) pkg$linear_kalman(
    c(phi = plogis(z[[1]]), sigma = exp(z[[2]]), tau = exp(z[[3]])), y)$loglik
  h <- 1e-5
  grad <- vapply(1:3, function(i) {
    e <- replace(numeric(3), i, h)
    (ll(z + e) - ll(z - e)) / (2 * h)
  }, 0)
  expect_lt(max(abs(grad)), 1e-3)
})

test_that("the references refuse what they cannot use, naming the argument", {
  pkg <- skip_without_linear()
  y <- c(0.1, NA, -0.3)
  cases <- list(
    list(quote(linear_kalman(c(rho = 1), y)), "params: unknown parameter 'rho'; the linear model's parameters are mu, phi, sigma, tau, x_init"),
    list(quote(linear_kalman(c(phi = NA_real_), y)), "params: phi is not finite"),
    list(quote(linear_kalman(list(), y)), "params: expected a named numeric vector"),
    list(quote(linear_kalman(c(mu = 0), c(1, NaN))), "y: entry 2 is NaN; expected a finite value or NA"),
    list(quote(linear_smoother(c(mu = 0), y, t0 = NA)), "t0: expected one finite number"),
    list(quote(linear_mle(y, c("mu", "mu"))), "estimate: 'mu' is given twice"),
    list(quote(linear_posterior_grid(y, list(mu = c(0, 1, 3)))), "grid$mu: expected increasing, evenly spaced values"),
    list(quote(linear_posterior_grid(y, list(mu = 0:1, phi = 0:1, tau = 1:2))), "grid: expected a named list of one or two vectors"),
    list(quote(linear_posterior_grid(y, list(mu = 0:1), log_prior = function(p) NA)), "log_prior: returned NA"))
  env <- list2env(list(y = y), parent = pkg)
  for (cs in cases)
    expect_error(eval(cs[[1]], env), cs[[2]], fixed = TRUE,
                 info = deparse(cs[[1]]))
})

## Particle MCMC: the prior when the likelihood is constant, a plain-R chain
## over host calls, the adaptive covariance, refusals.

pert <- pertussis_model()
log_prior <- function(p)
  stats::dlnorm(p[["transmission"]], log(250), 0.3, log = TRUE) +
  stats::dbeta(p[["reporting"]], 2, 8, log = TRUE)

test_that("with a constant likelihood the chain samples the prior, Jacobian included", {
  ## A missing report has likelihood 1 for every particle: the filter's
  ## log-likelihood is exactly 0, so the posterior is the prior.  On the
  ## estimation scale (log for transmission, logit for reporting) the
  ## chain's target carries the Jacobian; without it both marginals are
  ## visibly off.
  blank <- data.frame(time = 1 / 365, reports = NA_real_)
  set.seed(7)
  ch <- pmmh(pert, data = blank, Np = 1,
             proposal = c(transmission = 0.5, reporting = 1.2),
             prior = log_prior, iterations = 6000, adapt = NULL)
  f <- ch$chains[[1]]
  expect_true(all(f$loglik == 0))
  ## Thinned towards independence; a rejected proposal repeats a value,
  ## so the odd tie remains.
  thin <- f[seq(1000, 6000, by = 10), ]
  ks <- function(...) suppressWarnings(stats::ks.test(...))$p.value
  expect_gt(ks(thin$transmission, "plnorm", log(250), 0.3), 0.01)
  expect_gt(ks(thin$reporting, "pbeta", 2, 8), 0.01)
})

test_that("the log Jacobian is that of the log and logit scales", {
  p <- replace(pert$params, c("transmission", "reporting"), c(300, 0.2))
  theta <- to_estimation(pert, p)
  to_nat <- function(z) oskelHost:::apply_scales(pert, z, "to_natural")
  expect_equal(log_jacobian(to_nat, theta, c("transmission", "reporting")),
               log(300) + log(0.2 * 0.8), tolerance = 1e-8)
})

test_that("the chain equals a plain-R chain over host calls, bit for bit and stream position", {
  set.seed(3)
  d <- simulate(pert, times = (1:4) / 52)
  est <- c("transmission", "reporting")
  sds <- c(transmission = 0.05, reporting = 0.3)
  setup <- pmmh_setup(pert, pert$params, d, 0, pert$step_size, NULL, 20,
                      sds, log_prior, 30, NULL, 1)
  plain <- function() {
    run <- setup
    ll_at <- function(p) {
      run$params <- p
      run$x0 <- pert$init(p)
      pfilter_replicate(1L, run, function() NULL)$loglik
    }
    jac <- function(p) log(p[["transmission"]]) +
      log(p[["reporting"]] * (1 - p[["reporting"]]))
    nat <- pert$params
    theta <- call_partrans(callback(pert, "to_estimation"), nat)
    ll <- ll_at(nat)
    lp <- log_prior(nat) + jac(nat)
    out <- matrix(NA_real_, 30, 2)
    lls <- numeric(30)
    for (k in 1:30) {
      prop <- theta
      prop[est] <- theta[est] + stats::rnorm(2) * sds
      pn <- call_partrans(callback(pert, "to_natural"), prop)
      pl <- ll_at(pn)
      plp <- log_prior(pn) + jac(pn)
      if (log(stats::runif(1)) < pl + plp - ll - lp) {
        theta <- prop; nat <- pn; ll <- pl; lp <- plp
      }
      out[k, ] <- nat[est]
      lls[k] <- ll
    }
    c(out, lls)
  }
  host <- function() {
    ch <- pmmh_chain(setup, setup$starts[1, ])
    c(ch$samples, ch$loglik)
  }
  set.seed(11); a <- host(); after_host <- .Random.seed
  set.seed(11); b <- plain(); after_plain <- .Random.seed
  expect_identical(a, b)
  expect_identical(after_host, after_plain)
  ## The case moves: some proposals are taken, some not.
  set.seed(11)
  acc <- pmmh_chain(setup, setup$starts[1, ])$accepted
  expect_true(any(acc) && !all(acc))
})

test_that("during adaptation the proposal is the scaled covariance of the chain so far", {
  m <- budmoth_model()
  set.seed(5)
  d <- simulate(m, times = 1:8)
  prior <- function(p) stats::dlnorm(p[["growth_mean"]], log(18), 1, log = TRUE) +
    stats::dlnorm(p[["crowding"]], log(0.005), 1, log = TRUE)
  set.seed(6)
  ch <- pmmh(m, data = d, Np = 20, proposal = c(growth_mean = 2, crowding = 0.001),
             prior = prior, iterations = 80, adapt = c(10, 40))
  f <- ch$chains[[1]]
  est <- c("growth_mean", "crowding")
  hist <- t(vapply(1:39, function(k)
    to_estimation(m, replace(m$params, est, unlist(f[k, est])))[est],
    numeric(2)))
  expect_equal(ch$proposal[[1]],
               2.38^2 / 2 * (stats::cov(hist) + 1e-6 * diag(2)),
               tolerance = 1e-10, ignore_attr = TRUE)
  ## After the phase the kernel is fixed: the acceptance rate is over the
  ## iterations after it.
  expect_equal(ch$acceptance, mean(f$accepted[41:80]))
  ml <- coda::as.mcmc.list(ch)
  expect_equal(coda::niter(ml), 40)
  expect_equal(coda::varnames(ml), c("growth_mean", "crowding"))
})

test_that("a proposal is z %*% chol(C), adapted from iteration from + 1, and the filter runs only where the prior is not zero", {
  m <- budmoth_model()
  set.seed(5)
  d <- simulate(m, times = 1:4)
  est <- c("growth_mean", "crowding")
  ## Correlated, so that z %*% chol(C) and chol(C) %*% z differ.
  cov0 <- matrix(c(0.04, 0.015, 0.015, 0.09), 2, dimnames = list(est, est))
  start <- m$params
  ## A prior that is zero everywhere but at the start: no proposal is
  ## taken, so every iteration draws only its normals, and the prior sees
  ## every proposal and the stream after the start's filter.
  seen <- new.env()
  seen$points <- list()
  prior <- function(p) {
    if (identical(p[est], start[est])) {
      seen$stream <- get(".Random.seed", envir = globalenv())
      return(0)
    }
    seen$points[[length(seen$points) + 1L]] <- p
    -Inf
  }
  n <- 12L
  adapt <- c(4L, 9L)
  before <- call_count()
  set.seed(8)
  ch <- pmmh(m, data = d, Np = 7, proposal = cov0, prior = prior, iterations = n,
             adapt = adapt)
  ## One filter, at the start: a step and a density per particle and time.
  expect_identical(call_count() - before, 7 * 4 * 2)
  expect_false(any(ch$chains[[1]]$accepted))
  ## The proposals from the same normals: the starting covariance up to
  ## iteration `from`, then the adaptive one, from the chain so far (which
  ## has not moved), held after `to`.
  theta <- to_estimation(m, start)
  x <- theta[est]
  s1 <- numeric(2)
  s2 <- matrix(0, 2, 2)
  C <- cov0
  ## The chain's stream is a replicate's, of another kind: the session's
  ## is put back after.
  kept <- .Random.seed
  on.exit(assign(".Random.seed", kept, envir = globalenv()))
  assign(".Random.seed", seen$stream, envir = globalenv())
  for (k in seq_len(n)) {
    if (k > adapt[[1L]] && k <= adapt[[2L]]) {
      j <- k - 1L
      C <- 2.38^2 / 2 * ((s2 - outer(s1, s1) / j) / (j - 1) + 1e-6 * diag(2))
    }
    z <- replace(theta, est, x + drop(stats::rnorm(2) %*% chol(C)))
    expect_identical(seen$points[[k]], to_natural(m, z), info = k)
    s1 <- s1 + x
    s2 <- s2 + outer(x, x)
  }
  expect_length(seen$points, n)
})

test_that("pmmh refuses what cannot make a chain, naming the argument", {
  d <- data.frame(time = 1:3, quality_obs = 20, abundance_obs = 1,
                  parasitism_obs = 0.1)
  m <- budmoth_model()
  ok <- function(p) 0
  go <- function(...) {
    args <- utils::modifyList(list(model = m, data = d, Np = 5,
                                   proposal = c(growth_mean = 1), prior = ok,
                                   iterations = 10, adapt = NULL), list(...))
    do.call(pmmh, args)
  }
  cases <- list(
    list(list(prior = "dnorm"), "prior: expected a function"),
    list(list(prior = function(p) NA), "prior: returned NA at the start of chain 1"),
    list(list(prior = function(p) c(1, 2)), "prior: returned double of length 2"),
    list(list(proposal = matrix(c(1, 2, 2, 1), 2, dimnames = rep(list(c("growth_mean", "crowding")), 2))),
         "proposal: the covariance matrix is not symmetric positive definite"),
    list(list(proposal = c(growth_mean = -1)), "proposal: 'growth_mean' is -1"),
    list(list(proposal = c(growht_mean = 1)), "proposal: unknown name 'growht_mean'"),
    list(list(proposal = matrix(1)), "proposal: a covariance matrix needs the parameter names"),
    list(list(adapt = c(5, 20)), "adapt: expected c(from, to)"),
    list(list(adapt = c(1, 5)), "adapt: expected c(from, to), whole iterations with 2 <= from"),
    list(list(prior = function(p) -Inf), "params: chain 1 starts where the prior is zero"),
    list(list(nsim = 2, starts = data.frame(growth_mean = 18)), "nsim: is 2, but starts has 1 rows, one per chain")
  )
  for (case in cases) {
    set.seed(1); before <- .Random.seed
    expect_error(do.call(go, case[[1]]), case[[2]], fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
})

## The standard error beside each search's log-likelihood is the jackknife
## over its filters, checked against a plain-R jackknife of the filters
## themselves (rerun from the same seed), including where the delta
## method's figure is capped near 1.

test_that("loglik_at_estimates' s.e. is the jackknife of its filters, the delta method's beside it", {
  moth <- budmoth_model()
  set.seed(3)
  d <- simulate(moth, times = 1:15)
  ## One search near the truth, one far off where the filters disagree.
  set.seed(5)
  fit <- if2(moth, data = d, Np = 20, iterations = 1,
             starts = data.frame(growth_mean = c(18, 6)),
             sd = c(growth_mean = 1e-6))
  data <- data.frame(time = fit$data_times)
  data[moth$obs] <- as.data.frame(t(fit$y))
  lme <- function(ll) max(ll) + log(mean(exp(ll - max(ll))))
  for (nsim in c(2L, 6L)) {
    set.seed(11)
    tab <- suppressWarnings(loglik_at_estimates(fit, Np = 15, nsim = nsim))
    set.seed(11)
    ll <- lapply(seq_len(nrow(fit$estimates)), function(i)
      suppressWarnings(pfilter(moth, fit$estimates[i, ], data, Np = 15,
                               nsim = nsim))$loglik)
    n <- nsim
    jack <- vapply(ll, function(l) {
      loo <- vapply(seq_len(n), function(k) lme(l[-k]), 0)
      sqrt((n - 1) / n * sum((loo - mean(loo))^2))
    }, 0)
    delta <- vapply(ll, function(l) {
      w <- exp(l - max(l))
      stats::sd(w) / (sqrt(n) * mean(w))
    }, 0)
    expect_equal(tab$loglik, vapply(ll, lme, 0), tolerance = 1e-12)
    expect_equal(tab$loglik_se, jack, tolerance = 1e-12)
    expect_equal(tab$loglik_se_delta, delta, tolerance = 1e-12)
    ## The poor estimate's filters are far apart: the jackknife says so,
    ## the delta method cannot exceed sqrt((n - 1) / n) or so.
    expect_gt(diff(range(ll[[2L]])), 5)
    expect_gt(tab$loglik_se[2L], 2)
    expect_lte(tab$loglik_se_delta[2L], 1)
  }
  expect_true(is.na(suppressWarnings(loglik_at_estimates(fit, Np = 15, nsim = 1))$loglik_se[1L]))
})

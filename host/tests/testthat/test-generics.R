## The stats generics on every result class, from a table; their exact
## values where a closed form or a plain-R reference exists; the shared
## argument names (estimate, starts, iterations, nsim_eval) and their old
## spellings.

moth <- budmoth_model()
set.seed(11)
md <- simulate(moth, times = 1:12)
flat <- function(p) 0

## The value of expr with every warning muffled, and the messages of the
## deprecation warnings among them.
deprecations <- function(expr) {
  said <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    if (inherits(w, "oskel_deprecated")) said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, said = said)
}

results <- local({
  set.seed(12)
  pf <- suppressWarnings(pfilter(moth, data = md, Np = 20, nsim = 2,
                                 final = TRUE))
  list(
    simulation = simulate(moth, nsim = 2, times = 1:5),
    trajectory = trajectory(moth, times = 1:5),
    pfilter = pf,
    if2 = suppressWarnings(if2(moth, data = md, Np = 20, iterations = 2,
                               estimate = c("growth_mean", "abundance_obs_sdlog"),
                               sd = 0.05,
                               starts = data.frame(growth_mean = c(14, 20),
                                                   row.names = c("low", "high")))),
    pmmh = suppressWarnings(pmmh(moth, data = md, Np = 10, estimate = "growth_mean",
                                 proposal = 0.1, prior = flat, iterations = 30,
                                 adapt = NULL,
                                 starts = data.frame(growth_mean = c(15, 19)))),
    profile = suppressWarnings(likelihood_profile(
      moth, data = md, focal = "growth_mean", grid = seq(12, 24, length.out = 7),
      Np = 20, iterations = 1, estimate = "abundance_obs_sdlog", sd = 0.05,
      nsim_eval = 2, span = 1)),
    trajmatch = trajmatch(moth, data = md,
                          estimate = c("abundance_obs_sdlog", "quality_obs_sdlog")),
    forecast = forecast(pf, h = 3, nsim = 20),
    check = predictive_check(moth, data = md, nsim = 10),
    profile_ci = profile_ci(1:7, -(1:7 - 4)^2 / 2 + c(0.1, -0.1, 0.05, 0, -0.05, 0.1, -0.1),
                            span = 1))
})

## What each generic does on each class: "ok" answers, "refused" is an
## oskel_refusal naming what to use instead, "-" is left to R's defaults.
generic_table <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
class       coef logLik  nobs vcov    confint frame summary
simulation  ok   -       -    -       -       ok    ok
trajectory  ok   -       -    -       -       ok    ok
pfilter     ok   ok      ok   -       -       ok    ok
if2         ok   scored  ok   refused refused ok    ok
pmmh        ok   refused ok   ok      ok      ok    ok
profile     ok   ok      ok   refused ok      ok    ok
trajmatch   ok   ok      ok   ok      ok      ok    ok
forecast    ok   -       -    -       -       ok    ok
check       ok   -       -    -       -       ok    ok
profile_ci  ok   -       -    -       ok      ok    ok
")

test_that("every result class answers each generic as the table says", {
  calls <- list(coef = coef, logLik = logLik, nobs = nobs, vcov = vcov,
                confint = confint, frame = as.data.frame, summary = summary)
  for (i in seq_len(nrow(generic_table))) {
    cl <- generic_table$class[[i]]
    x <- results[[cl]]
    for (g in names(calls)) {
      want <- generic_table[[g]][[i]]
      label <- paste(g, cl)
      if (want == "-") next
      if (want == "refused") {
        expect_error(calls[[g]](x), class = "oskel_refusal", info = label)
        next
      }
      v <- if (want == "scored") {
        set.seed(1)
        suppressWarnings(calls[[g]](x, Np = 10, nsim = 2))
      } else calls[[g]](x)
      switch(g,
        coef = expect_true(!is.null(names(v)) || is.data.frame(v), info = label),
        logLik = {
          expect_s3_class(v, "logLik")
          expect_identical(attr(v, "nobs"), nobs(x), info = label)
          expect_identical(stats::AIC(v),
                           -2 * as.numeric(v) + 2 * attr(v, "df"), info = label)
          expect_identical(stats::BIC(v), -2 * as.numeric(v) +
                             log(nobs(x)) * attr(v, "df"), info = label)
        },
        nobs = expect_identical(v, 12L, info = label),
        vcov = expect_true(is.matrix(v) && isSymmetric(v), info = label),
        confint = expect_true(is.matrix(v) && all(v[, 1L] <= v[, 2L], na.rm = TRUE),
                             info = label),
        frame = expect_identical(class(v), "data.frame", info = label),
        summary = expect_output(print(v), info = label))
    }
  }
})

test_that("coef gives the estimated parameters only, named; several searches a frame named by search", {
  fit <- results$if2
  co <- coef(fit)
  expect_s3_class(co, "data.frame")
  expect_identical(dimnames(co), list(c("low", "high"),
                                      c("growth_mean", "abundance_obs_sdlog")))
  expect_identical(unlist(co["high", ]), fit$estimates["high", names(co)])
  scores <- data.frame(search = c("low", "high"), loglik = c(-30, -20),
                       loglik_se = c(0.1, 0.2))
  expect_identical(coef(fit, which = "best", scores = scores),
                   fit$estimates["high", names(co)])
  expect_identical(coef(fit, which = "low"), fit$estimates["low", names(co)])
  ll <- logLik(fit, scores = scores)
  expect_identical(c(as.numeric(ll), attr(ll, "df"), attr(ll, "se")), c(-20, 2, 0.2))
  expect_identical(coef(results$trajmatch),
                   results$trajmatch$estimate[c("quality_obs_sdlog", "abundance_obs_sdlog")])
  expect_identical(coef(results$pfilter), results$pfilter$params)
  expect_error(coef(fit, which = "middle"), "^which: expected \"best\"")
  expect_error(coef(fit, whihc = 1), "^whihc: is not an argument")
  ## A profile's best point: the focal value and the others' estimates there.
  pr <- results$profile
  top <- pr$points[which.max(pr$points$loglik), ]
  expect_identical(coef(pr), c(growth_mean = top$growth_mean,
                               abundance_obs_sdlog = top$abundance_obs_sdlog))
  expect_identical(attr(logLik(pr), "df"), 2L)
})

test_that("a filter's logLik counts no estimated parameter unless told", {
  pf <- results$pfilter
  expect_identical(attr(logLik(pf), "df"), 0L)
  expect_identical(stats::AIC(pf), -2 * pf$estimate)
  expect_identical(stats::AIC(logLik(pf, df = 3)), -2 * pf$estimate + 6)
  expect_error(logLik(pf, df = -1), "^df:")
})

test_that("a profile's confint is its interval, and at another level the points' interval there", {
  pr <- results$profile
  skip_if(is.null(pr$ci), "the fixture's profile made no interval")
  expect_identical(confint(pr), matrix(c(pr$ci$lower, pr$ci$upper), 1L,
                                       dimnames = list("growth_mean", c("2.5 %", "97.5 %"))))
  ok <- is.finite(pr$points$loglik)
  at90 <- suppressWarnings(profile_ci(pr$points$growth_mean[ok], pr$points$loglik[ok],
                                      level = 0.9, span = 1))
  expect_identical(unname(suppressWarnings(confint(pr, level = 0.9))[1L, ]),
                   c(at90$lower, at90$upper))
  expect_identical(unname(confint(pr$ci)), unname(confint(pr, parm = "growth_mean")))
  expect_error(confint(pr, parm = "handling"), "^parm: a profile has one parameter")
})

test_that("trajmatch's vcov is the inverse Hessian mapped by the delta method", {
  ## One observation sd free: on its log scale the negative log-likelihood
  ## is n z + S exp(-2 z) / 2, whose curvature at the optimum is 2 n.
  fit <- trajmatch(moth, data = md, estimate = "abundance_obs_sdlog")
  s <- coef(fit)[["abundance_obs_sdlog"]]
  n <- nrow(md)
  expect_equal(vcov(fit, scale = "estimation")[1L, 1L], 1 / (2 * n), tolerance = 1e-4)
  expect_equal(vcov(fit)[1L, 1L], s^2 / (2 * n), tolerance = 1e-4)
  ## Wald on the log scale, mapped back.
  z <- stats::qnorm(0.95) * sqrt(vcov(fit, scale = "estimation")[1L, 1L])
  expect_equal(unname(confint(fit, level = 0.9)[1L, ]), s * exp(c(-z, z)),
               tolerance = 1e-10)
  ## Two parameters against a plain-R Hessian of trajectory_loglik on the
  ## log scale, by central differences, and J = diag(theta).
  two <- results$trajmatch
  est <- two$estimated
  th <- two$estimate
  f <- function(z) -trajectory_loglik(moth, replace(th, est, exp(z)), data = md)
  z0 <- log(th[est])
  h <- 1e-3
  H <- matrix(0, 2, 2)
  for (i in 1:2) for (j in 1:2) {
    e <- function(a, b) { v <- z0; v[i] <- v[i] + a; v[j] <- v[j] + b; f(v) }
    H[i, j] <- (e(h, h) - e(h, -h) - e(-h, h) + e(-h, -h)) / (4 * h^2)
  }
  want <- diag(th[est]) %*% solve(H) %*% diag(th[est])
  expect_equal(unname(vcov(two)), want, tolerance = 1e-4)
  expect_output(print(summary(two)), "delta method")
  expect_error(vcov(two, scale = "log"), "arg")
})

test_that("a chain's coef, vcov and confint read the kept iterations; window keeps some", {
  ch <- results$pmmh
  pooled <- c(ch$chains[[1]]$growth_mean, ch$chains[[2]]$growth_mean)
  expect_identical(coef(ch), c(growth_mean = stats::median(pooled)))
  expect_identical(vcov(ch)[1L, 1L], stats::var(pooled))
  expect_identical(unname(confint(ch, level = 0.8)[1L, ]),
                   unname(stats::quantile(pooled, c(0.1, 0.9))))
  w <- window(ch, start = 11, end = 29, thin = 3)
  kept <- seq(11, 29, by = 3)
  expect_identical(coef(w), c(growth_mean = stats::median(
    c(ch$chains[[1]]$growth_mean[kept], ch$chains[[2]]$growth_mean[kept]))))
  ml <- coda::as.mcmc.list(w)
  expect_identical(as.vector(ml[[2]]), ch$chains[[2]]$growth_mean[kept])
  expect_identical(attr(ml[[1]], "mcpar"), c(11, 29, 3))
  expect_identical(summary(w)$kept, c(11L, 29L))
  expect_identical(as.data.frame(w)$kept, rep(seq_len(30) %in% kept, 2))
  ## burn overrides the window.
  expect_identical(coef(w, burn = 20), c(growth_mean = stats::median(
    c(ch$chains[[1]]$growth_mean[21:30], ch$chains[[2]]$growth_mean[21:30]))))
  expect_error(window(ch, start = 31), "^start: is 31")
  expect_error(window(ch, start = 10, end = 5), "^end: is 5")
  expect_error(coda::as.mcmc(ch), "^x: holds 2 chains; coda::as.mcmc\\(\\) takes one: use coda::as.mcmc.list")
  one <- suppressWarnings(pmmh(moth, data = md, Np = 10, estimate = "growth_mean",
                               proposal = 0.1, prior = flat, iterations = 8,
                               adapt = NULL))
  expect_identical(coda::as.mcmc(window(one, start = 3)),
                   coda::as.mcmc.list(window(one, start = 3))[[1]])
  expect_error(logLik(ch), "^object: logLik: a chain samples the posterior")
})

test_that("a misspelt or unknown argument is refused by name in every runner and method", {
  fit <- results$if2
  cases <- list(
    pfilter = function() pfilter(moth, data = md, Np = 5, nsmi = 2),
    if2 = function() if2(moth, data = md, Np = 5, iterations = 1, sd = 0.1,
                         estimate = "growth_mean", itrations = 2),
    pmmh = function() pmmh(moth, data = md, Np = 5, proposal = 0.1, prior = flat,
                           estimate = "growth_mean", iteratoins = 3),
    likelihood_profile = function() likelihood_profile(
      moth, data = md, focal = "growth_mean", grid = 1:5, Np = 5, iterations = 1,
      sd = 0.1, estimate = "handling", nsim_evl = 2),
    trajmatch = function() trajmatch(moth, data = md, estimate = "handling", metod = "BFGS"),
    fit_path = function() fit_path(moth, path = md, estimate = "growth_sd", contrl = list()),
    loglik_at_estimates = function() loglik_at_estimates(fit, nsims = 2),
    if2_searches = function() if2_searches(fit, 1, j = 2),
    forecast = function() forecast(results$pfilter, h = 2, nsmi = 3),
    predictive_check = function() predictive_check(moth, data = md, levl = 0.5),
    profile_ci = function() profile_ci(1:5, -(1:5 - 3)^2, spam = 1),
    summary = function() summary(results$trajmatch, levle = 0.9),
    confint = function() confint(results$pmmh, levl = 0.9))
  for (nm in names(cases))
    expect_error(cases[[nm]](), "^[[:alpha:]_]+: is not an argument of this function",
                 class = "oskel_refusal", info = nm)
  expect_error(cases$if2(), "did you mean iterations\\?")
})

test_that("estimate with one sd is the same search as sds named by parameter", {
  run <- function(...) {
    set.seed(5)
    suppressWarnings(if2(moth, data = md, Np = 10, iterations = 2, ...))
  }
  a <- run(estimate = c("growth_mean", "handling"), sd = 0.05)
  b <- run(sd = c(growth_mean = 0.05, handling = 0.05))
  expect_identical(a$trace, b$trace)
  expect_identical(a$estimated, c("growth_mean", "handling"))
  ## An initial-value parameter named in sd is perturbed only at the start
  ## of an iteration, as through sd_init.
  pert <- pertussis_model()
  pd <- simulate(pert, seed = 3, times = (1:6) * 7 / 365)
  runp <- function(...) {
    set.seed(6)
    suppressWarnings(if2(pert, data = pd, Np = 8, iterations = 1, ...))
  }
  c1 <- runp(estimate = c("reporting", "fraction_1"), sd = 0.05)
  c2 <- runp(sd = c(reporting = 0.05), sd_init = c(fraction_1 = 0.05))
  expect_identical(c1$trace, c2$trace)
  expect_identical(c1$sd_init, c(fraction_1 = 0.05))
})

test_that("pmmh takes iterations, starts and estimate; the old spellings work with a warning", {
  run <- function(...) {
    set.seed(8)
    deprecations(pmmh(moth, data = md, Np = 8, prior = flat, adapt = NULL, ...))
  }
  new <- run(estimate = "growth_mean", proposal = 0.1, iterations = 6,
             starts = data.frame(growth_mean = c(15, 19)))
  expect_identical(new$said, character(0))
  expect_identical(length(new$value$chains), 2L)
  rows <- data.frame(rbind(replace(moth$params, "growth_mean", 15),
                           replace(moth$params, "growth_mean", 19)))
  old <- run(proposal = c(growth_mean = 0.1), n_iter = 6, nsim = 2, params = rows)
  expect_identical(length(old$said), 2L)
  expect_match(old$said[[1L]], "^pmmh: n_iter is deprecated")
  expect_match(old$said[[2L]], "^pmmh: a data frame of starts in params is deprecated")
  expect_identical(old$value$chains, new$value$chains)
  expect_equal(deprecations(pmmh(new$value, iterations = 2))$value$n_iter, 8)
  expect_error(run(proposal = 0.1, iterations = 3),
               "^proposal: one unnamed sd needs estimate")
  expect_error(run(estimate = "growth_mean", proposal = c(handling = 0.1), iterations = 3),
               "^proposal: names 'handling'; estimate names 'growth_mean'")
  expect_error(run(proposal = c(growth_mean = 0.1), iterations = 3, n_iter = 3),
               "^n_iter: is the old name of iterations")
})

test_that("likelihood_profile's old nsim is nsim_eval, with a warning", {
  run <- function(...) {
    set.seed(9)
    deprecations(likelihood_profile(
      moth, data = md, focal = "growth_mean", grid = seq(12, 24, length.out = 5),
      Np = 10, iterations = 1, sd = c(abundance_obs_sdlog = 0.05), span = 1, ...))
  }
  new <- run(nsim_eval = 2)
  old <- run(nsim = 2)
  expect_identical(new$said, character(0))
  expect_match(old$said, "^likelihood_profile: nsim .* is deprecated .* use nsim_eval$")
  expect_identical(old$value$searches, new$value$searches)
  expect_error(likelihood_profile(moth, data = md, focal = "growth_mean", grid = 1:5,
                                  Np = 5, iterations = 1, estimate = "growth_mean",
                                  sd = 0.1),
               "^estimate: names the focal parameter 'growth_mean'")
})

test_that("results carry the model, the complete parameters and the data", {
  frame <- obs_frame(moth, md$time, t(as.matrix(md[moth$obs])))
  for (cl in c("if2", "pmmh", "profile", "trajmatch")) {
    x <- results[[cl]]
    expect_identical(x$model, moth, info = cl)
    expect_identical(names(x$params), names(moth$params), info = cl)
    expect_identical(x$data, frame, info = cl)
  }
  more <- suppressWarnings(if2(results$if2, iterations = 1))
  expect_identical(more$data, frame)
})

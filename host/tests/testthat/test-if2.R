## Pertussis: six weekly reports, two steps a week, so that a plain-R
## reference stays quick.
p_times <- (1:6) * 7 / 365
p_dt <- 3.5 / 365
set.seed(5)
p_data <- simulate(pm, times = p_times, dt = p_dt)
set.seed(6)
b_data <- simulate(bm, times = 1:6)

test_that("with every sd 0 one iteration is pfilter at the round-tripped parameters, stream included", {
  cases <- list(
    list(model = bm, data = b_data, dt = 1, sd = c(growth_mean = 0, handling = 0),
         sd_init = NULL),
    list(model = pm, data = p_data, dt = p_dt, sd = c(reporting = 0),
         sd_init = c(fraction_1 = 0, fraction_4 = 0)))
  for (cs in cases) {
    m <- cs$model
    rt <- to_natural(m, to_estimation(m, m$params))
    set.seed(11)
    fit <- if2(m, data = cs$data, dt = cs$dt, Np = 40, iterations = 1,
               sd = cs$sd, sd_init = cs$sd_init)
    after <- .Random.seed
    set.seed(11)
    pf <- pfilter(m, rt, data = cs$data, Np = 40, dt = cs$dt)
    expect_identical(.Random.seed, after, info = m$name)
    expect_identical(fit$trace$loglik[2L], pf$loglik, info = m$name)

    ## And the compiled iteration itself against the filter's loop, from
    ## the stream as it stands.
    run <- oskelHost:::if2_setup(m, m$params, cs$data, 0, cs$dt, NULL, 40L,
                                 1L, cs$sd, cs$sd_init, 0.5, 50)
    set.seed(12)
    one <- oskelHost:::if2_search(to_estimation(m, m$params), run)
    after <- .Random.seed
    run$params <- rt
    run$x0 <- m$init(rt)
    set.seed(12)
    ref <- oskelHost:::pfilter_replicate(1L, run)
    expect_identical(.Random.seed, after, info = m$name)
    expect_identical(one$trace[[2L, "loglik"]], ref$loglik, info = m$name)
  }
})

test_that("the compiled IF2 equals a plain-R IF2 over host calls, bit for bit", {
  cases <- list(
    list(model = bm, data = b_data, dt = 1, n = 1L, Np = 6L,
         sd = c(weight_mean = 0.3, growth_mean = 0.2, abundance_obs_sdlog = 0.4),
         sd_init = NULL),
    list(model = pm, data = p_data, dt = p_dt, n = 2L, Np = 5L,
         sd = c(transmission = 0.1, reporting = 0.3, overdispersion = 0.5),
         sd_init = c(fraction_1 = 0.4, fraction_3 = 0.6)))
  for (cs in cases) {
    m <- cs$model
    run <- oskelHost:::if2_setup(m, m$params, cs$data, 0, cs$dt, NULL, cs$Np,
                                 3L, cs$sd, cs$sd_init, 0.3, 2)
    theta <- to_estimation(m, m$params)
    set.seed(31)
    got <- oskelHost:::if2_search(theta, run)
    after <- .Random.seed
    set.seed(31)
    ref <- ref_if2(m, theta, ref_schedule(cs$data$time, 0, rep(cs$n, 6)),
                   obs_matrix(m, cs$data), cs$Np, cs$sd, cs$sd_init, 0.3, 2,
                   3L)
    expect_identical(.Random.seed, after, info = m$name)
    expect_identical(unname(got$trace[-1L, "loglik"]), ref$loglik,
                     info = m$name)
    expect_identical(unname(got$swarm), unname(ref$swarm), info = m$name)
    ## The estimate is the swarm's mean on the estimation scale, mapped
    ## back, not the mean of the natural values.
    expect_identical(got$estimate, ref_natural(m, rowMeans(ref$swarm)),
                     info = m$name)
    ## The case exercises what it claims: parameters moved and resampling
    ## duplicated some particles.
    est <- c(names(cs$sd), names(cs$sd_init))
    expect_true(all(got$swarm[est, ] != theta[est]), info = m$name)
    expect_gt(anyDuplicated(t(got$swarm)), 0)
  }
})

test_that("several starts give the same result under every plan", {
  starts <- data.frame(growth_mean = c(12, 25), handling = c(0.2, 0.5))
  run <- function() {
    set.seed(3)
    if2(bm, data = b_data, Np = 30, iterations = 2, starts = starts,
        sd = c(growth_mean = 0.1, handling = 0.1))
  }
  skip_if(nzchar(Sys.getenv("OSKEL_MEMCHECK")),
          "workers run outside the memory checker, whose arithmetic differs")
  a <- with_plan(future::sequential, run)
  b <- with_plan(future::multisession, run, workers = 2)
  expect_identical(a$trace, b$trace)
  expect_identical(coef(a), coef(b))
  expect_identical(dim(coef(a)), c(2L, 2L))
  expect_identical(a$starts[, "growth_mean"], c(12, 25))
  expect_equal(a$trace$growth_mean[a$trace$iteration == 0], c(12, 25))
})

test_that("cooling leaves the stated fraction after cooling_after iterations", {
  run <- list(times = 1:4, cooling = 0.2, cooling_after = 3L)
  f3 <- oskelHost:::cooling_factors(run, 3)
  f4 <- oskelHost:::cooling_factors(run, 4)
  expect_equal(oskelHost:::cooling_factors(run, 1)[1L], 1)
  expect_equal(f3[5L], 0.2)
  expect_identical(f3[5L], f4[1L])
  expect_true(all(diff(c(f3, f4[-1L])) < 0))
})

test_that("the result's methods and the likelihood at the estimates", {
  set.seed(4)
  fit <- if2(bm, data = b_data, Np = 20, iterations = 2,
             starts = data.frame(growth_mean = c(15, 20)),
             sd = c(growth_mean = 0.05))
  s <- summary(fit)
  expect_named(s, c("start", "search", "perturbed_loglik",
                    "start_growth_mean", "growth_mean"))
  expect_identical(s$growth_mean, unname(coef(fit)[, "growth_mean"]))
  expect_output(print(fit), "not the model's")
  set.seed(9)
  tab <- loglik_at_estimates(fit, Np = 50, nsim = 3)
  expect_named(tab, c("start", "search", "start_growth_mean", "growth_mean",
                      "loglik", "loglik_se", "loglik_se_delta"))
  set.seed(9)
  pf <- pfilter(bm, fit$estimates[1L, ], b_data, Np = 50, nsim = 3)
  expect_identical(tab$loglik[1L], pf$estimate)
  expect_identical(tab$loglik_se[1L], pf$se_jackknife)
  expect_identical(tab$loglik_se_delta[1L], pf$se)
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  expect_silent(plot(fit))
  grDevices::dev.off()
  expect_gt(file.size(f), 0)
})

test_that("if2 refuses bad sds, starts and settings, naming the argument", {
  go <- function(model = bm, ...) {
    args <- utils::modifyList(list(model = model,
                                   data = if (identical(model, bm)) b_data else p_data,
                                   Np = 10, iterations = 1,
                                   sd = c(growth_mean = 0.1)), list(...))
    do.call(if2, args)
  }
  cases <- list(
    list(args = list(sd = c(growth_rate = 0.1)), msg = "^sd: unknown name 'growth_rate'"),
    list(args = list(sd = c(growth_mean = -0.1)), msg = "^sd: 'growth_mean' is -0.1"),
    list(args = list(sd = c(growth_mean = NaN)), msg = "^sd: 'growth_mean' is NaN"),
    list(args = list(sd = c(growth_mean = Inf)), msg = "^sd: 'growth_mean' is Inf"),
    list(args = list(sd = c(0.1)), msg = "^sd: one unnamed sd needs estimate"),
    list(args = list(sd = c(0.1, 0.2)), msg = "^sd: every sd needs the name"),
    list(args = list(estimate = "growth_mean", sd = c(handling = 0.1)),
         msg = "^sd: names 'handling', which estimate does not"),
    list(args = list(estimate = c("growth_mean", "handling"), sd = c(growth_mean = 0.1)),
         msg = "^sd: gives no sd for 'handling', which estimate names"),
    list(args = list(estimate = "growth_rate", sd = 0.1),
         msg = "^estimate: unknown name 'growth_rate'"),
    list(args = list(model = pm, sd = c(population = 0.1)),
         msg = "^sd: 'population' has no estimation scale"),
    list(args = list(model = pm, sd = c(fraction_2 = 0.1), sd_init = c(fraction_2 = 0.1)),
         msg = "^sd: 'fraction_2' has an sd in both sd and sd_init"),
    list(args = list(model = pm, sd = c(reporting = 0.1), sd_init = c(reporting = 0.1)),
         msg = "^sd_init: 'reporting' is not an initial-value parameter"),
    list(args = list(sd_init = c(weight_mean = 0.1)),
         msg = "^sd_init: the budmoth model has no initial-value parameters"),
    list(args = list(starts = data.frame(handling = c(0.3, -1))),
         msg = "^starts: row 2: 'handling' is -1; the budmoth model takes \\[0, Inf\\)$"),
    list(args = list(starts = data.frame(weight_mean = 1.5)),
         msg = "^starts: row 1: 'weight_mean' is 1.5; the budmoth model takes \\(0, 1\\)$"),
    list(args = list(model = pm, sd = c(reporting = 0.1),
                     starts = data.frame(reporting = 0)),
         msg = "^starts: row 1: 'reporting' is 0, outside \\(0, 1\\), the domain of its logit scale"),
    list(args = list(starts = data.frame(handle = 1)),
         msg = "^starts: unknown name 'handle'"),
    list(args = list(cooling = 0), msg = "^cooling:"),
    list(args = list(Np = 0), msg = "^Np:"),
    list(args = list(iterations = 1.5), msg = "^iterations:"))
  for (cs in cases)
    expect_error(do.call(go, cs$args), cs$msg, info = cs$msg)
})

test_that("an observation no particle can explain adds -Inf and the search goes on", {
  bad <- b_data
  bad$parasitism_obs[3] <- 2                 # outside (0, 1): density zero
  ## The host refuses such data before anything runs; the loop is driven
  ## with it directly below.
  expect_error(if2(bm, data = bad, Np = 20, iterations = 2,
                   sd = c(growth_mean = 0.1)),
               "^data\\$parasitism_obs: row 3 is 2")
  ## A search whose every filter has no particle explaining the data still
  ## goes on: parasitism observed at a million times its value.
  scaled <- replace(bm$params, "parasitism_obs_scale", 1e6)
  set.seed(5)
  fit <- suppressWarnings(if2(bm, scaled, data = b_data, Np = 20, iterations = 2,
                              sd = c(growth_mean = 0.1)))
  ## Every observation failed, in both iterations.
  n_obs <- nrow(b_data)
  expect_equal(fit$trace$failed, c(NA, n_obs, n_obs))
  expect_identical(fit$trace$loglik[-1L], c(-Inf, -Inf))
  expect_true(all(is.finite(fit$trace$growth_mean)))
  ## The observations around it still weigh the particles: the
  ## conditional log-likelihoods of the others are finite.
  run <- oskelHost:::if2_setup(bm, bm$params, b_data, 0, 1, NULL, 20L, 1L,
                               c(growth_mean = 0.1), NULL, 0.5, 50)
  run$y[3, 3] <- 2
  set.seed(5)
  r <- .Call(oskelHost:::C_host_if2, oskelHost:::compiled_run(
    run, y = run$y, codes = oskelHost:::scale_codes(bm),
    base = unname(to_estimation(bm)), rows = 3L,
    theta = matrix(to_estimation(bm)[[4L]], 1, 20),
    X0 = matrix(bm$init(bm$params), 6, 20), perturbed = 3L, sd = 0.1,
    cooling = rep(1, 6)))
  expect_identical(is.finite(r$cond_loglik), c(TRUE, TRUE, FALSE, TRUE, TRUE, TRUE))
  expect_identical(r$cond_loglik[[3L]], -Inf)
  expect_identical(r$failed, 1L)
})

test_that("sds given in any order perturb in layout order", {
  fit <- function(sd) {
    set.seed(2)
    if2(bm, data = b_data, Np = 10, iterations = 2, sd = sd)
  }
  layout <- fit(c(growth_mean = 0.1, handling = 0.2))
  other <- fit(c(handling = 0.2, growth_mean = 0.1))
  expect_identical(other$trace, layout$trace)
  expect_identical(other$sd, layout$sd)
  expect_named(other$sd, c("growth_mean", "handling"))
})

test_that("progress is one update per iteration of every search", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  types <- character(0)
  withCallingHandlers(
    if2(bm, data = b_data, Np = 10, iterations = 3, sd = c(growth_mean = 0.1),
        starts = data.frame(growth_mean = c(10, 20))),
    progression = function(p) types <<- c(types, p$type))
  expect_identical(sum(types == "update"), 6L)
})

test_that("initial states made in blocks are those made at once, a refusal included", {
  run <- oskelHost:::if2_setup(bm, bm$params, b_data, 0, 1, NULL, 30L, 1L,
                               c(growth_mean = 0.1, weight_mean = 0.1), NULL, 0.5, 50)
  theta <- to_estimation(bm)
  rows <- match(c("weight_mean", "growth_mean"), names(theta))
  set.seed(3)
  swarm <- matrix(theta[rows] + rnorm(60, 0, 0.1), 2, 30)
  codes <- oskelHost:::scale_codes(bm)
  at_once <- oskelHost:::initial_states(run, swarm, theta, rows, codes, NULL, block = 1000L)
  ## Each column is init at that particle's full parameter vector.
  full <- matrix(theta, length(theta), 30)
  full[rows, ] <- swarm
  natural <- oskelHost:::apply_scales(bm, full, "to_natural", codes)
  expect_identical(at_once[, 17], unname(bm$init(setNames(natural[, 17], names(theta)))))
  for (b in c(1L, 7L, 29L))
    expect_identical(oskelHost:::initial_states(run, swarm, theta, rows, codes, NULL,
                                                block = b), at_once)
  ## init's column form gives what init gives particle by particle; a
  ## column it makes unusable is refused, naming the particle and why.
  by_init <- run
  attr(by_init$model$init, "columns") <- NULL
  for (b in c(1L, 1000L))
    expect_identical(oskelHost:::initial_states(by_init, swarm, theta, rows, codes, NULL,
                                                block = b), at_once)
  broken <- run
  attr(broken$model$init, "columns") <- function(P) {
    X <- attr(bm$init, "columns")(P)
    if (ncol(X) >= 12L) X["abundance", 12L] <- -1
    X
  }
  expect_error(oskelHost:::initial_states(broken, swarm, theta, rows, codes, NULL, block = 1000L),
               "^model\\$init: the initial state its columns form made for particle 12 is not usable: 'abundance' is -1")
  ## init makes an unusable state for particle 12 only: the same refusal
  ## whatever the blocks.
  calls <- 0
  run$model$init <- function(p) {
    calls <<- calls + 1
    x <- bm$init(p)
    if (calls == 12) x[["weight"]] <- NaN
    x
  }
  refusal <- function(b) {
    calls <<- 0
    tryCatch(oskelHost:::initial_states(run, swarm, theta, rows, codes, NULL, block = b),
             error = conditionMessage)
  }
  ## (init asked again, for the message, makes a usable state: the refusal
  ## names the particle.)
  expect_identical(refusal(1000L),
                   "model$init: the initial state it made for particle 12 is not usable")
  for (b in c(1L, 5L, 12L)) expect_identical(refusal(b), refusal(1000L))
})

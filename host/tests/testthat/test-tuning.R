## What a user tunes by: each parameter's estimation scale by name, and
## the filter's Monte Carlo sd by number of particles.

bm <- budmoth_model()
pm <- pertussis_model()

test_that("estimation_scales names each parameter's scale as the mapping does it", {
  ## The names are checked against the map itself: a parameter called
  ## log must come out as log(x), and so on, through the model's own
  ## mapping (the pertussis callbacks, the host's for the moth).
  as_named <- list(
    log = function(x, p) log(x),
    logit = function(x, p) log(x / (1 - x)),
    "log-ratio composition" = function(x, p) log(x / sum(p[pm$ivps])),
    fixed = function(x, p) x)
  for (m in list(bm, pm, pertussis_model("rounded_normal"))) {
    tab <- estimation_scales(m)
    expect_identical(tab$parameter, names(m$params), info = m$name)
    expect_identical(tab$initial_value, tab$parameter %in% m$ivps)
    expect_true(all(tab$scale %in% names(as_named)), info = m$name)
    set.seed(3)
    p <- m$params * exp(stats::runif(length(m$params), -0.3, 0.3))
    if ("population" %in% names(p)) p[["population"]] <- 1e6
    if ("weight_mean" %in% names(p)) p[["weight_mean"]] <- 0.7
    z <- to_estimation(m, p)
    for (k in seq_along(p))
      expect_equal(z[[k]], as_named[[tab$scale[k]]](p[[k]], p), tolerance = 1e-12,
                   info = paste(m$name, tab$parameter[k], tab$scale[k]))
  }
  tab <- estimation_scales(pm)
  expect_identical(unique(tab$mapped_by[tab$scale != "fixed"]),
                   "pertussis_par_untrans, pertussis_par_trans")
  expect_identical(tab$mapped_by[tab$parameter == "population"], "none")
  expect_identical(unique(estimation_scales(bm)$mapped_by), "host")
  ## The print shows the names, a fit gives its model's, a list is refused.
  out <- capture.output(print(pm))
  expect_match(out, "^ *reporting .* logit *$", all = FALSE)
  expect_match(out, "^ *fraction_1 .* log-ratio composition *$", all = FALSE)
  expect_false(any(grepl("callback *$", out)))
  set.seed(1)
  d <- simulate(bm, times = 1:8)
  fit <- trajmatch(bm, data = d, estimate = "abundance_obs_sdlog")
  expect_identical(estimation_scales(fit), estimation_scales(bm))
  expect_error(estimation_scales(unclass(bm)), "^model: expected a model value")
})

test_that("a model's scales must be those its package states for its transformations", {
  ## The statement is the library's; an edited model that says otherwise
  ## would report, and check domains on, scales the callbacks do not use.
  stated <- getFromNamespace("oskel_callbacks", "oskelExamples")
  for (cb in c("pertussis_par_trans", "pertussis_par_untrans"))
    expect_identical(stated[[cb]]$scales, pm$scales, info = cb)
  cases <- list(
    list("reporting", "log", "'reporting' is 'log', but the transformation callback 'pertussis_par_trans' maps it on the 'logit' scale"),
    list("population", "none", "'population' is 'none', but .* on the 'fixed' scale"),
    list("transmission", "fixed", "'transmission' is 'fixed', but .* on the 'log' scale"))
  for (cs in cases) {
    m <- pm
    m$scales[[cs[[1]]]] <- cs[[2]]
    expect_error(estimation_scales(m), paste0("^model\\$scales: ", cs[[3]]))
    expect_error(pfilter(m, data = data.frame(time = 1 / 52, reports = 3), Np = 2),
                 "^model\\$scales: ")
  }
})

test_that("loglik_sd is pfilter at each Np in turn, draw for draw", {
  set.seed(1)
  d <- simulate(bm, times = 1:12)
  set.seed(7)
  s <- suppressWarnings(loglik_sd(bm, data = d, Np = c(20, 60), nsim = 3))
  after <- .Random.seed
  set.seed(7)
  ref <- suppressWarnings(lapply(c(20, 60), function(n)
    pfilter(bm, data = d, Np = n, nsim = 3)))
  expect_identical(.Random.seed, after)
  expect_identical(s$Np, c(20L, 60L))
  expect_identical(s$nsim, c(3L, 3L))
  expect_identical(s$loglik, vapply(ref, function(r) unname(r$estimate), 0))
  expect_identical(s$sd, vapply(ref, function(r) r$sd, 0))
  expect_identical(s$sd, vapply(ref, function(r) stats::sd(r$loglik), 0))
  expect_identical(s$se, vapply(ref, function(r) unname(r$se_jackknife), 0))
  expect_identical(s$Np_for_sd_1, ceiling(c(20, 60) * s$sd^2))
  expect_identical(s$failed, c(0L, 0L))
  expect_identical(attr(s, "params"), bm$params)

  ## A fit stands for its model at its estimate; params override by name.
  fit <- trajmatch(bm, data = d, estimate = "abundance_obs_sdlog")
  set.seed(7)
  a <- suppressWarnings(loglik_sd(fit, data = d, Np = 20, nsim = 2))
  set.seed(7)
  b <- suppressWarnings(loglik_sd(bm, params = fit$estimate, data = d,
                                  Np = 20, nsim = 2))
  expect_identical(a, b)
})

test_that("loglik_sd refuses what it cannot run, before drawing", {
  set.seed(1)
  d <- simulate(bm, times = 1:5)
  cases <- list(
    list(list(data = d), "^Np: missing"),
    list(list(Np = 10), "^data: missing"),
    list(list(data = d, Np = c(10, 0)), "^Np\\[2\\]: is 0; at least 1 is needed"),
    list(list(data = d, Np = 2.5), "^Np: expected a whole number"),
    list(list(data = d, Np = "a"), "^Np: expected one or more numbers"),
    list(list(data = d, Np = 10, nsim = 1), "^nsim: is 1; at least 2 are needed"),
    list(list(data = d, Np = 10, nsims = 3), "^nsims: is not an argument"))
  for (cs in cases) {
    seed <- .Random.seed
    expect_error(do.call(loglik_sd, c(list(bm), cs[[1]])), cs[[2]])
    expect_identical(.Random.seed, seed)
  }
})

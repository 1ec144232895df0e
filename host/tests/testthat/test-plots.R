## The plot methods: each runs on a small result of its class, and what it
## draws is read back from the device's display list.

## The display list of what `expr` drew on a null device: each operation's
## name and arguments.
drawn <- function(expr) {
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  on.exit(grDevices::dev.off())
  value <- force(expr)
  ops <- lapply(grDevices::recordPlot()[[1L]], function(e) e[[2L]])
  name <- vapply(ops, function(o) if (is.list(o[[1L]])) o[[1L]]$name else "", "")
  list(value = value, ops = ops, name = name)
}
## Titles (main, xlab, ylab), legend and label text, lines' y values and
## the number of bands (polygons) drawn.
titles <- function(d) lapply(d$ops[d$name == "C_title"], function(o)
  list(main = o[[2L]], xlab = o[[4L]], ylab = o[[5L]]))
mains <- function(d) unlist(lapply(titles(d), `[[`, "main"))
texts <- function(d) unlist(lapply(d$ops[d$name == "C_text"], `[[`, 3L))
## The x-y values of what lines() (type "l") or points() ("p") drew, of
## two values or more (a legend's key is one point).
xy_drawn <- function(d, type) {
  xy <- lapply(Filter(function(o) identical(o[[3L]], type), d$ops[d$name == "C_plotXY"]),
               `[[`, 2L)
  Filter(function(v) length(v$x) > 1L, xy)
}
line_ys <- function(d) lapply(xy_drawn(d, "l"), `[[`, "y")
bands <- function(d) sum(d$name == "C_polygon")

set.seed(3)
pd <- simulate(bm, times = 1:12)
## Tiny settings: the filters' low-ESS warnings are not what is tested.
fixture <- suppressWarnings(local({
  set.seed(4)
  st <- data.frame(growth_mean = c(14, 22), abundance_obs_sdlog = c(0.2, 0.4))
  list(
    sim = simulate(bm, nsim = 20, seed = 1, times = 1:12),
    traj = trajectory(bm, times = 1:12),
    pf = pfilter(bm, data = pd, Np = 30, nsim = 2),
    pfq = pfilter(bm, data = pd, Np = 50, probs = c(0.05, 0.5, 0.95), paths = 3,
                  final = TRUE),
    if2 = if2(bm, data = pd, Np = 20, iterations = 4, starts = st,
              sd = c(growth_mean = 0.05, abundance_obs_sdlog = 0.05)),
    pmmh = pmmh(bm, data = pd, Np = 20,
                proposal = c(growth_mean = 0.1, abundance_obs_sdlog = 0.1),
                prior = function(p) 0, n_iter = 30, adapt = NULL, nsim = 2,
                params = st),
    profile = likelihood_profile(bm, data = pd, focal = "growth_mean",
                                 grid = seq(12, 24, length.out = 5), Np = 20,
                                 iterations = 1, sd = c(abundance_obs_sdlog = 0.05),
                                 nsim = 2),
    trajmatch = trajmatch(bm, data = pd, estimate = "abundance_obs_sdlog"),
    fit_path = fit_path(bm, path = pd, estimate = "growth_mean"))
}))
fixture$forecast <- suppressWarnings(forecast(fixture$pfq, h = 3, nsim = 20))
fixture$check <- suppressWarnings(predictive_check(bm, data = pd, nsim = 20))
## An interval of its own: the tiny profile may have none.
fixture$ci <- local({
  theta <- seq(10, 26, by = 2)
  profile_ci(theta, -0.05 * (theta - 18)^2 + c(0.1, -0.2, 0.05, 0.2, -0.1, 0, 0.15, -0.05, 0.1))
})

test_that("every plot method draws its result and returns it invisibly", {
  f <- fixture
  cases <- list(
    simulation = quote(plot(f$sim)),
    simulation_few = quote(plot(subset(f$sim, replicate <= 3), data = pd)),
    simulation_level = quote(plot(f$sim, level = 0.5, states = "abundance")),
    trajectory = quote(plot(f$traj, data = pd)),
    pfilter = quote(plot(f$pf)),
    pfilter_quantiles = quote(plot(f$pfq)),
    forecast = quote(plot(f$forecast, past = 5)),
    check = quote(plot(f$check)),
    if2 = quote(plot(f$if2)),
    if2_options = quote(plot(f$if2, truth = bm$params, scale = "estimation",
                             skip = 1, log_iterations = TRUE)),
    pmmh = quote(plot(f$pmmh, truth = bm$params, burn = 10)),
    profile = quote(plot(f$profile, truth = bm$params)),
    profile_ci = quote(plot(f$ci, truth = 18)),
    trajmatch = quote(plot(f$trajmatch)),
    fit_path = quote(plot(f$fit_path, data = pd)))
  for (nm in names(cases)) {
    x <- eval(cases[[nm]][[2L]])
    d <- withCallingHandlers(drawn(withVisible(eval(cases[[nm]]))), warning = function(w)
      stop(sprintf("%s warned: %s", nm, conditionMessage(w))))
    expect_identical(d$value, list(value = x, visible = FALSE), label = nm)
    expect_gt(sum(d$name == "C_plotXY"), 0)
  }
})

test_that("the reported plotting errors stay fixed", {
  ## plot(trajmatch) fell to plot.default ("'x' is a list ...").
  d <- drawn(plot(fixture$trajmatch))
  expect_true("abundance_obs: data and expected median" %in% mains(d))
  expect_true("data" %in% texts(d))
  ## A column subset of a simulation failed in split.default.
  one <- subset(fixture$sim, select = c(time, replicate, quality, abundance_obs))
  d <- drawn(plot(one))
  expect_setequal(mains(d), c("abundance_obs: simulated observations",
                              "quality: simulated"))
})

test_that("a band is drawn only from enough replicates, and the legend counts them", {
  expect_identical(band_least(0.9), 20L)   # 2 / 0.1 is a hair above 20
  expect_identical(band_least(0.5), 10L)
  expect_identical(band_least(0.95), 40L)
  sim <- fixture$sim
  d <- drawn(plot(sim, states = "abundance"))
  expect_identical(bands(d), 4L)            # three observables and a state
  expect_true("central 90% of 20 replicates" %in% texts(d))
  d <- drawn(plot(subset(sim, replicate <= 19), states = "abundance"))
  expect_identical(bands(d), 0L)
  expect_true("19 replicates (a 90% band needs 20)" %in% texts(d))
  ## One line per replicate on the state's panel (after those of the
  ## three observables: 19 each, and replicate 1's expected value).
  ys <- line_ys(d)
  expect_identical(ys[[length(ys)]], sim$abundance[sim$replicate == 19])
  ## A forecast's 90% band needs 20 replicates, its 50% band 10.
  fc <- suppressWarnings(forecast(fixture$pfq, h = 3, nsim = 19))
  expect_identical(bands(drawn(plot(fc))), 3L + 6L)  # the states' filtering bands
  expect_true("forecast, central 50% of 19 replicates" %in% texts(drawn(plot(fc))))
  fc <- suppressWarnings(forecast(fixture$pfq, h = 3, nsim = 9))
  d <- drawn(plot(fc))
  expect_identical(bands(d), 3L)
  expect_true("9 replicates: too few for a band" %in% texts(d))
})

test_that("data are drawn over simulations and trajectories at their times", {
  d <- drawn(plot(fixture$traj, data = pd))
  pts <- xy_drawn(d, "p")
  expect_identical(pts[[1L]]$y, pd$quality_obs)
  ## A state the data hold is drawn on its panel too.
  expect_identical(pts[[length(pts)]]$y, pd$parasitism)
  ## Dates are read from the result's origin.
  weeks <- seq(as.Date("2001-01-07"), by = "week", length.out = 6)
  sim <- suppressMessages(simulate(pm, nsim = 2, seed = 1, times = weeks))
  obs <- data.frame(time = weeks, reports = 1:6)
  d <- drawn(plot(sim, data = obs))
  pts <- xy_drawn(d, "p")
  expect_identical(pts[[1L]]$x, sim$time[sim$replicate == 1])
  expect_identical(pts[[1L]]$y, as.double(1:6))
})

test_that("IF2 traces are on the natural scale unless asked, with truth and skipped iterations", {
  fit <- fixture$if2
  tr <- fit$trace
  d <- drawn(plot(fit, parameters = "growth_mean", truth = c(growth_mean = 18)))
  expect_identical(titles(d)[[2L]]$ylab, "natural scale")
  ys <- line_ys(d)
  expect_identical(ys[[length(ys)]], tr$growth_mean[tr$start == 2])
  expect_true(all(c("search 1", "search 2", "truth") %in% texts(d)))
  d <- drawn(plot(fit, parameters = "growth_mean", scale = "estimation", skip = 2))
  expect_identical(titles(d)[[2L]]$ylab, "log scale")
  ys <- line_ys(d)
  expect_equal(ys[[length(ys)]], log(tr$growth_mean[tr$start == 2 & tr$iteration >= 2]),
               tolerance = 1e-14)
})

test_that("the chain plot has a trace and a density per variable, chains named", {
  d <- drawn(plot(fixture$pmmh, truth = c(growth_mean = 18), burn = 10))
  expect_identical(mains(d), c("growth_mean", "kept", "abundance_obs_sdlog", "kept",
                               "log-likelihood (the chain's filter)", "kept"))
  expect_true(all(unlist(lapply(titles(d), `[[`, "xlab")) %in% c("iteration", "density")))
  expect_true(all(c("chain 1", "chain 2", "truth",
                    "burn-in, left out (iterations 1-10)") %in% texts(d)))
  ## The density is of the kept iterations only.
  ch <- fixture$pmmh$chains[[1L]]
  dens <- stats::density(ch$growth_mean[ch$iteration > 10])
  expect_true(any(vapply(line_ys(d), function(y) identical(y, dens$x), NA)))
})

test_that("the profile plot is titled, its x axis named, its lines named with their values", {
  pr <- fixture$profile
  pr$ci <- NULL
  pr$no_interval <- "too few points"
  with_ci <- replace(pr, "ci", list(fixture$ci))
  for (x in list(pr, with_ci)) {
    d <- drawn(plot(x, truth = bm$params))
    t1 <- titles(d)[[1L]]
    expect_identical(t1$xlab, "growth_mean")
    expect_match(t1$main, "^Profile likelihood of growth_mean")
    expect_true("every search" %in% texts(d))
  }
  expect_true("no interval: too few points" %in% texts(drawn(plot(pr))))
  ci <- fixture$ci
  f <- function(v) format(signif(v, 3))
  tx <- texts(drawn(plot(with_ci, truth = c(growth_mean = 18))))
  expect_true(all(c(sprintf("estimate %s", f(ci$estimate)),
                    sprintf("95%% interval [%s, %s]", f(ci$lower), f(ci$upper)),
                    "truth 18") %in% tx))
})

test_that("plot arguments are refused by name", {
  f <- fixture
  cases <- list(
    list(quote(plot(f$sim, states = "nothing")), "^states: 'nothing' not in x"),
    list(quote(plot(f$sim, data = f$sim)), "^data: holds 20 replicates"),
    list(quote(plot(f$sim, data = data.frame(time = 1, other = 2))),
         "^data: has no column named for a variable"),
    list(quote(plot(f$sim, level = 1)), "^level: "),
    list(quote(plot(subset(f$sim, select = c(replicate, quality)))), "^x: has no column time"),
    list(quote(plot(f$if2, truth = 18)), "^truth: every value needs a name"),
    list(quote(plot(f$if2, truth = c(growth = 18))), "^truth: unknown name 'growth'"),
    list(quote(plot(f$if2, scale = "log")), "^scale: "),
    list(quote(plot(f$if2, skip = 4)), "^skip: "),
    list(quote(plot(f$if2, parameters = "crowding")), "^parameters: "),
    list(quote(plot(f$pmmh, burn = 30)), "^burn: "),
    list(quote(plot(f$fit_path)), "^data: the fit holds no data"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]])
})

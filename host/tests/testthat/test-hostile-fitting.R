## The fitting functions and what they share with the runners, as a
## clumsy or hostile user calls them.  Every row ends in an R error naming
## the argument or field at fault, or in the documented result, checked;
## either way nothing has crashed, and the caller's objects, .Random.seed
## and RNGkind() are as they were.

moth <- budmoth_model()
pert <- pertussis_model()
set.seed(3)
md <- subset(simulate(moth, times = 1:8), replicate == 1)
weeks <- (1:4) / 52
pd <- data.frame(time = weeks, reports = c(3, 5, 2, 4))
edit <- function(m, ...) {
  change <- list(...)
  for (f in names(change)) m[f] <- change[f]
  m
}
flat <- function(p) 0
## Arguments replaced whole (modifyList would merge data frames).
merged <- function(a, b) {
  a[names(b)] <- b
  a
}

## The calls the rows vary, each small.
if2_moth <- function(...) {
  args <- merged(list(model = moth, data = md, Np = 10,
                                 iterations = 1, sd = c(growth_mean = 0.1)),
                            list(...))
  do.call(if2, args)
}
if2_pert <- function(...) {
  args <- merged(list(model = pert, data = pd, Np = 10,
                                 iterations = 1, sd = c(transmission = 0.05)),
                            list(...))
  do.call(if2, args)
}
pmmh_moth <- function(...) {
  args <- merged(list(model = moth, data = md, Np = 5,
                                 proposal = c(growth_mean = 0.1), prior = flat,
                                 iterations = 3, adapt = NULL), list(...))
  do.call(pmmh, args)
}
pmmh_pert <- function(...) {
  args <- merged(list(model = pert, data = pd, Np = 5,
                                 proposal = c(reporting = 0.1), prior = flat,
                                 iterations = 3, adapt = NULL), list(...))
  do.call(pmmh, args)
}
profile_moth <- function(...) {
  args <- merged(list(model = moth, data = md, focal = "growth_mean",
                                 grid = seq(12, 24, length.out = 7), Np = 10,
                                 iterations = 1, sd = c(abundance_obs_sdlog = 0.05),
                                 nsim_eval = 1, span = 1), list(...))
  do.call(likelihood_profile, args)
}
profile_pert <- function(...) {
  args <- merged(list(model = pert, data = pd, focal = "fraction_1",
                                 grid = seq(0.03, 0.05, length.out = 7), Np = 10,
                                 iterations = 1, sd = c(transmission = 0.05),
                                 nsim_eval = 1, span = 1), list(...))
  do.call(likelihood_profile, args)
}

## A row: a label, the name the error must start with (NULL for a
## documented result, which `check` checks), the call, and whether
## callbacks may run before the refusal.
row <- function(label, arg, run, runs = FALSE, check = NULL)
  list(label = label, arg = arg, run = run, runs = runs, check = check)

## The objects every row may read, as they were.
shared <- list(moth = moth, pert = pert, md = md, pd = pd)

expect_row <- function(r) {
  set.seed(11)
  seed <- .Random.seed
  kind <- RNGkind()
  calls <- call_count()
  said <- character(0)
  out <- withCallingHandlers(
    tryCatch(list(value = r$run()), error = function(e) e),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (is.null(r$arg)) {
    expect(!inherits(out, "error"),
           sprintf("%s: expected a result, got %s", r$label,
                   if (inherits(out, "error")) sQuote(conditionMessage(out), FALSE) else ""))
    if (!inherits(out, "error")) r$check(out$value, said, r$label)
  } else {
    msg <- if (inherits(out, "error")) conditionMessage(out)
    expect(!is.null(msg) && startsWith(msg, paste0(r$arg, ": ")),
           sprintf("%s: expected an error naming '%s', got %s", r$label, r$arg,
                   if (is.null(msg)) "no error" else sQuote(msg, FALSE)))
    expect(identical(.Random.seed, seed), sprintf("%s: the stream moved", r$label))
    if (!r$runs)
      expect(identical(call_count(), calls), sprintf("%s: a callback was called", r$label))
  }
  expect(identical(RNGkind(), kind), sprintf("%s: the generator changed", r$label))
  for (nm in names(shared))
    expect(identical(get(nm), shared[[nm]]), sprintf("%s: %s changed", r$label, nm))
}

warned <- function(pattern) function(value, said, label)
  expect(any(grepl(pattern, said)),
         sprintf("%s: no warning matching %s among: %s", label, sQuote(pattern, FALSE),
                 paste(said, collapse = " | ")))

test_that("model fields any fitting function reads are refused by name", {
  short <- edit(pert, scales = pert$scales[1:3])
  long <- edit(moth, scales = c(moth$scales, moth$scales[1:4]))
  reversed <- pert
  reversed$callbacks[c("to_natural", "to_estimation")] <-
    pert$callbacks[c("to_estimation", "to_natural")]
  one <- pert
  one$callbacks[["to_estimation"]] <- one$callbacks[["to_natural"]]
  removed <- edit(pert, callbacks = pert$callbacks[c("step", "skeleton", "rmeasure", "dmeasure")])
  rows <- list(
    row("scales short, to_estimation", "model$scales", function() to_estimation(short)),
    row("scales short, to_natural", "model$scales", function() to_natural(short, short$params)),
    row("scales short, pmmh", "model$scales", function() pmmh_pert(model = short)),
    row("scales short, if2", "model$scales", function() if2_pert(model = short)),
    row("scales twenty long, if2", "model$scales",
        function() if2_pert(model = edit(pert, scales = pert$scales[1:20]))),
    row("scales doubled, if2", "model$scales", function() if2_moth(model = long)),
    row("scales unnamed", "model$scales",
        function() if2_moth(model = edit(moth, scales = unname(moth$scales)))),
    row("scale 'bogus'", "model$scales",
        function() to_estimation(edit(moth, scales = replace(moth$scales, "handling", "bogus")))),
    row("scale 'callback' without callbacks", "model$scales",
        function() to_estimation(edit(moth, scales = replace(moth$scales, "handling", "callback")))),
    row("transformations reversed", "model$callbacks", function() to_estimation(reversed)),
    row("one transformation both ways", "model$callbacks", function() to_natural(one, one$params)),
    row("transformations removed", "model$scales", function() to_estimation(removed)),
    row("domains not a table", "model$domains",
        function() pfilter(edit(moth, domains = "(0, 1)"), data = md, Np = 5)),
    row("domains missing a parameter", "model$domains",
        function() pfilter(edit(moth, domains = moth$domains[-1, ]), data = md, Np = 5)),
    row("domains of an observable", "model$domains", function() {
      d <- moth$domains[c(1, 1:nrow(moth$domains)), ]
      rownames(d) <- c("quality_obs", rownames(moth$domains))
      pfilter(edit(moth, domains = d), data = md, Np = 5)
    }),
    row("a default outside its domain", "model$params",
        function() pfilter(edit(moth, params = replace(moth$params, "weight_sd", -1)),
                           data = md, Np = 5)),
    row("an empty domain", "model$domains", function() {
      d <- moth$domains
      d["handling", c("lower", "upper")] <- c(1, 0)
      pfilter(edit(moth, domains = d), data = md, Np = 5)
    }),
    ## The compiled scales routine takes lengths only as they agree.
    row("compiled scales, a vector of two parameter vectors", "to_natural/to_estimation",
        function() .Call(oskelHost:::C_host_apply_scales,
                         list(transform = NULL, values = rep(1, 6), codes = rep(0L, 3),
                              to_natural = 1L))),
    row("compiled scales, a matrix of other rows", "to_natural/to_estimation",
        function() .Call(oskelHost:::C_host_apply_scales,
                         list(transform = NULL, values = matrix(1, 4, 2), codes = rep(0L, 3),
                              to_natural = 1L)))
  )
  for (r in rows) expect_row(r)
})

test_that("values a model cannot take are refused in every runner, naming the argument given", {
  x0 <- pert$init(pert$params)
  rows <- list(
    row("reporting 15, simulate", "params", function() simulate(pert, params = c(reporting = 15), times = weeks)),
    row("reporting -0.1, simulate", "params", function() simulate(pert, params = c(reporting = -0.1), times = weeks)),
    row("transmission -5, simulate", "params", function() simulate(pert, params = c(transmission = -5), times = weeks)),
    row("weight_mean 1.5, simulate", "params", function() simulate(moth, params = c(weight_mean = 1.5), times = 1:3)),
    row("population -1e6", "params", function() simulate(pert, params = c(population = -1e6), times = weeks)),
    row("population not whole", "params", function() simulate(pert, params = c(population = 1e6 + 0.5), times = weeks)),
    row("fractions all 0", "params",
        function() simulate(pert, params = replace(pert$params, paste0("fraction_", 1:5), 0), times = weeks)),
    row("a count not whole, x0", "x0",
        function() simulate(pert, times = weeks, x0 = replace(x0, "susceptible", 42000.5))),
    row("a negative compartment, x0", "x0",
        function() pfilter(pert, data = pd, Np = 5, x0 = replace(x0, "immune", -1))),
    row("quality 2, x0", "x0",
        function() trajectory(moth, times = 1:3, x0 = replace(moth$init(moth$params), "quality", 2))),
    row("reporting 1.5, pfilter", "params", function() pfilter(pert, params = c(reporting = 1.5), data = pd, Np = 5)),
    row("reporting 1.5, trajectory", "params", function() trajectory(pert, params = c(reporting = 1.5), times = weeks)),
    row("reporting 1.5, trajectory_loglik", "params",
        function() trajectory_loglik(pert, params = c(reporting = 1.5), data = pd)),
    row("growth_sd -4, path_logdensity", "params",
        function() path_logdensity(moth, params = c(growth_sd = -4), path = md)),
    row("growth_sd -4, fit_path", "params",
        function() fit_path(moth, params = c(growth_sd = -4), path = md, estimate = "growth_mean")),
    row("reporting 1.5 in params, if2", "params", function() if2_pert(params = c(reporting = 1.5))),
    row("reporting 1.5 in starts, if2", "starts",
        function() if2_pert(starts = data.frame(reporting = c(0.1, 1.5)))),
    row("an estimated start on its scale's bound, if2", "params",
        function() if2_pert(params = c(transmission = 0))),
    row("an estimated start on its scale's bound, starts", "starts",
        function() if2_pert(starts = data.frame(transmission = 0))),
    row("reporting 1.5, pmmh", "params", function() pmmh_pert(params = c(reporting = 1.5))),
    row("a row of starts outside, pmmh", "starts",
        function() pmmh_pert(starts = data.frame(reporting = c(0.1, -1)))),
    row("a sampled start on its scale's bound, pmmh", "params",
        function() pmmh_pert(params = c(reporting = 0))),
    row("growth_mean -1 in the grid", "grid", function() profile_moth(grid = c(-1, 12:17))),
    row("handling -1 in params, profile", "params", function() profile_moth(params = c(handling = -1))),
    row("handling -1 in params, trajmatch", "params",
        function() trajmatch(moth, params = c(handling = -1), data = md, estimate = "growth_mean")),
    row("an estimated start on its scale's bound, trajmatch", "params",
        function() trajmatch(moth, params = c(growth_sd = 0), data = md, estimate = "growth_sd")),
    row("to_estimation of a value its scale cannot hold", "params",
        function() to_estimation(pert, c(waning_rate = 0)))
  )
  for (r in rows) expect_row(r)
})

test_that("a parameter that is not estimated need only be inside its domain", {
  ## Lifelong immunity, and moths that thrive on crowding: the log scale
  ## holds neither, but neither is estimated, so each is carried as it is.
  lifelong <- function(value, said, label) {
    expect_identical(unname(fit_estimate(value)[["waning_rate"]]), 0, info = label)
    expect_identical(value$params[["waning_rate"]], 0, info = label)
  }
  ## IF2's estimate is a mean over the swarm, exact only where R sums in
  ## extended precision (not under valgrind).
  crowded <- function(where) function(value, said, label)
    expect_equal(unname(where(value)), -1e-4, tolerance = 1e-14, info = label)
  rows <- list(
    row("waning_rate 0, pfilter", NULL,
        function() pfilter(pert, params = c(waning_rate = 0), data = pd, Np = 5),
        check = function(value, said, label) expect_true(is.finite(value$loglik), info = label)),
    row("waning_rate 0, if2", NULL, function() if2_pert(params = c(waning_rate = 0)),
        check = lifelong),
    row("waning_rate 0 in the starts, if2", NULL,
        function() if2_pert(starts = data.frame(waning_rate = c(0, 0.1))),
        check = function(value, said, label) {
          expect_identical(unname(value$estimates[, "waning_rate"][1L]), 0, info = label)
          expect_equal(unname(value$estimates[, "waning_rate"][2L]), 0.1, info = label)
        }),
    row("crowding -1e-4, if2", NULL, function() if2_moth(params = c(crowding = -1e-4)),
        check = crowded(function(v) fit_estimate(v)[["crowding"]])),
    row("crowding -1e-4, pmmh", NULL, function() pmmh_moth(params = c(crowding = -1e-4)),
        check = function(value, said, label) {
          crowded(function(v) v$params[["crowding"]])(value, said, label)
          expect_true(all(is.finite(value$chains[[1]]$loglik)), info = label)
        }),
    row("crowding -1e-4, trajmatch", NULL,
        function() trajmatch(moth, params = c(crowding = -1e-4), data = md,
                             estimate = "abundance_obs_sdlog"),
        check = crowded(function(v) fit_estimate(v)[["crowding"]])),
    row("crowding -1e-4, fit_path", NULL,
        function() fit_path(moth, params = c(crowding = -1e-4), path = md, estimate = "growth_sd"),
        check = crowded(function(v) fit_estimate(v)[["crowding"]])),
    row("crowding -1e-4 as the profile's focal values", NULL,
        function() profile_moth(focal = "crowding", grid = -(1:7) / 1e4),
        check = function(value, said, label)
          expect_identical(value$points$crowding, -(7:1) / 1e4, info = label))
  )
  for (r in rows) expect_row(r)
})

test_that("repeated names, fixed parameters and initial values with x0 are refused", {
  x0 <- pert$init(pert$params)
  rows <- list(
    row("a repeated name, to_estimation", "params",
        function() to_estimation(moth, c(growth_mean = 20, growth_mean = 30))),
    row("a repeated name, if2", "params",
        function() if2_moth(params = c(growth_mean = 20, growth_mean = 30))),
    row("a repeated starts column", "starts",
        function() if2_moth(starts = data.frame(growth_mean = 20, growth_mean = 30,
                                                check.names = FALSE))),
    row("a repeated sd", "sd", function() if2_moth(sd = c(growth_mean = 0.1, growth_mean = 0.2))),
    row("a repeated proposal", "proposal",
        function() pmmh_moth(proposal = c(growth_mean = 0.1, growth_mean = 0.2))),
    row("the fixed population sampled", "proposal", function() pmmh_pert(proposal = c(population = 0.1))),
    row("an initial value sampled with x0", "proposal",
        function() pmmh_pert(proposal = c(fraction_1 = 0.1), x0 = x0)),
    row("an initial value profiled with x0", "focal", function() profile_pert(x0 = x0)),
    row("an initial value perturbed with x0, profile", "sd_init",
        function() profile_pert(focal = "reporting", grid = seq(0.05, 0.2, length.out = 7),
                                sd_init = c(fraction_1 = 0.1), x0 = x0))
  )
  for (r in rows) expect_row(r)
})

test_that("deterministic functions leave a session without a seed without one", {
  x <- moth$init(moth$params)
  calls <- list(
    trajectory_pert = function() trajectory(pert, times = weeks),
    trajectory_moth = function() trajectory(moth, times = 1:3),
    trajectory_loglik = function() trajectory_loglik(moth, data = md),
    trajmatch = function() trajmatch(moth, data = md, estimate = "abundance_obs_sdlog"),
    path_logdensity = function() path_logdensity(moth, path = md),
    fit_path = function() fit_path(moth, path = md, estimate = "growth_sd"),
    call_skeleton = function() call_skeleton(callback(moth, "skeleton"), x, moth$params),
    call_dmeasure = function() call_dmeasure(callback(moth, "dmeasure"),
                                             c(quality_obs = 20, abundance_obs = 1,
                                               parasitism_obs = 0.1), x, moth$params),
    call_density = function() call_density(callback(moth, "density"), x, moth$params),
    call_partrans = function() call_partrans(callback(pert, "to_estimation"), pert$params),
    to_estimation = function() to_estimation(pert),
    to_natural = function() to_natural(pert, to_estimation(pert))
  )
  env <- globalenv()
  saved <- get0(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (!is.null(saved)) assign(".Random.seed", saved, envir = env))
  for (name in names(calls)) {
    if (exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
    calls[[name]]()
    expect_false(exists(".Random.seed", envir = env, inherits = FALSE), label = name)
  }
})

test_that("work and sizes past the ceilings are refused before anything runs", {
  rows <- list(
    row("trajectory in steps of 1e-9", "dt",
        function() trajectory(pert, times = weeks, dt = 1e-9)),
    row("a moth trajectory of 2e7 years", "times", function() trajectory(moth, times = 2e7)),
    row("trajectory_loglik in steps of 1e-9", "dt",
        function() trajectory_loglik(pert, data = pd, dt = 1e-9)),
    row("trajmatch in steps of 1e-9", "dt",
        function() trajmatch(pert, data = pd, dt = 1e-9, estimate = "reporting")),
    row("if2, 1e6 particles for 1e5 iterations", "data$time",
        function() if2_moth(Np = 1e6, iterations = 1e5)),
    row("if2, 1e9 particles", "Np", function() if2_moth(Np = 1e9)),
    row("if2, 1e9 iterations", "iterations", function() if2_moth(Np = 1, iterations = 1e9)),
    row("if2, work over many searches", "data$time",
        function() if2_moth(Np = 1e5, iterations = 1e4, starts = data.frame(growth_mean = 10:30))),
    row("pmmh, 1e5 particles for 1e6 iterations", "data$time",
        function() pmmh_moth(Np = 1e5, iterations = 1e6)),
    row("pmmh, 1e9 particles", "Np", function() pmmh_moth(Np = 1e9)),
    row("pmmh, 1e9 iterations", "iterations", function() pmmh_moth(Np = 1, iterations = 1e9)),
    row("profile, work over the grid", "data$time",
        function() profile_moth(Np = 1e5, iterations = 1e3, grid = seq(10, 30, length.out = 1000))),
    row("profile, 1e9 scoring particles", "Np_eval", function() profile_moth(Np_eval = 1e9)),
    row("profile, 2e9 grid values", "grid", function() profile_moth(grid = seq_len(2e9))),
    row("profile_ci on 1e9 grid points", "n_grid",
        function() profile_ci(1:9, -(1:9 - 5)^2, n_grid = 1e9))
  )
  for (r in rows) expect_row(r)
})

test_that("a profile checks every setting before its first search", {
  rows <- list(
    row("level 1.5", "level", function() profile_moth(level = 1.5)),
    row("span 0", "span", function() profile_moth(span = 0)),
    row("Np_eval 0", "Np_eval", function() profile_moth(Np_eval = 0)),
    row("nsim_eval 0", "nsim_eval", function() profile_moth(nsim_eval = 0)),
    row("starts outside", "starts", function() profile_moth(starts = data.frame(handling = -1))),
    row("a misspelt starts column", "starts", function() profile_moth(starts = data.frame(handle = 1)))
  )
  for (r in rows) expect_row(r)
})

test_that("pmmh runs short chains, refuses windows it cannot adapt in, and rejects what it cannot score", {
  failing <- c(parasitism_obs_scale = 1e6)     # every particle fails at every time
  rows <- list(
    row("150 iterations, adapt left out", NULL,
        function() pmmh(moth, data = md, Np = 2, proposal = c(growth_mean = 0.1),
                        prior = flat, iterations = 150),
        check = function(value, said, label) {
          expect_null(value$adapt, info = label)
          expect_identical(nrow(value$chains[[1]]), 150L, info = label)
        }),
    row("the default window from 202 iterations", NULL,
        function() pmmh(moth, data = md, Np = 1, proposal = c(growth_mean = 0.1),
                        prior = flat, iterations = 202),
        check = function(value, said, label)
          expect_identical(value$adapt, c(100L, 101L), info = label)),
    row("a window from iteration 1", "adapt", function() pmmh_moth(iterations = 10, adapt = c(1, 5))),
    row("a start whose filter fails", NULL,
        function() pmmh_moth(params = failing, iterations = 5),
        check = function(value, said, label) {
          expect_identical(value$chains[[1]]$loglik, rep(-Inf, 5), info = label)
          warned("^pmmh: 5 of the 5 iterations sat where every particle")(value, said, label)
        }),
    row("proposals that overflow", NULL,
        function() pmmh_moth(proposal = c(growth_mean = 1e6), iterations = 5),
        check = function(value, said, label) {
          expect_false(any(value$chains[[1]]$accepted), info = label)
          expect_identical(value$chains[[1]]$growth_mean, rep(18, 5), info = label)
        })
  )
  for (r in rows) expect_row(r)
})

test_that("the fits flag what the filter would: failed and floored observations, estimates out of the domain", {
  far <- data.frame(time = weeks, reports = c(3000, 5000, 2000, 4000))
  ## An init that fails for particles away from the defaults.
  base <- moth$init
  picky <- edit(moth, init = function(p)
    if (p[["growth_mean"]] == 18) base(p) else stats::setNames(rep(NA_real_, 6), moth$state))
  rows <- list(
    row("a huge sd", NULL, function() if2_moth(sd = c(growth_mean = 1e5), Np = 20),
        check = function(value, said, label) {
          warned("^if2: the estimate of 'growth_mean' is (0|Inf), outside \\(0, Inf\\)")(value, said, label)
          warned("^if2: in the last iteration every particle had likelihood zero")(value, said, label)
        }),
    row("scoring an estimate out of the domain", NULL,
        function() loglik_at_estimates(if2_moth(sd = c(growth_mean = 1e5), Np = 20),
                                       nsim = 1),
        check = function(value, said, label)
          expect_identical(value$loglik, -Inf, info = label)),
    row("data no particle explains", NULL,
        function() if2_pert(params = c(reporting = 1e-9), data = far),
        check = warned("^if2: in the last iteration every particle scored only the density's floor at 4 of 4 observations")),
    row("an init that is NA for perturbed particles", "model$init",
        function() if2_moth(model = picky), runs = TRUE),
    row("an init that returns no names", "model$init",
        function() if2_moth(model = edit(moth, init = function(p) unname(base(p))))),
    row("an init that fails", "model$init",
        function() trajmatch(edit(moth, init = function(p) stop("boom")), data = md,
                             estimate = "growth_mean"))
  )
  for (r in rows) expect_row(r)
})

test_that("refusals name what the user gave", {
  rd <- md
  rd$replicate[3] <- NA
  rows <- list(
    row("a misspelt integrator argument, trajmatch", "maxstep",
        function() trajmatch(pert, data = pd, estimate = "reporting", maxstep = 10)),
    row("a negative tolerance, trajmatch", "rtol",
        function() trajmatch(pert, data = pd, estimate = "reporting", rtol = -1)),
    row("a negative tolerance, trajectory", "rtol", function() trajectory(pert, times = weeks, rtol = -1)),
    row("an atol of NA", "atol", function() trajectory(pert, times = weeks, atol = NA)),
    row("maxsteps 0", "maxsteps", function() trajectory(pert, times = weeks, maxsteps = 0)),
    row("a sd without a name", "sd", function() if2_moth(sd = c(0.1))),
    row("no dates", "times", function() simulate(pert, times = as.Date(character(0)))),
    row("a missing date", "times", function() simulate(pert, times = as.Date(c("2020-01-06", NA)))),
    row("an infinite date", "times",
        function() simulate(pert, times = structure(c(18300, Inf), class = "Date"))),
    row("a t0 date missing", "t0",
        function() simulate(pert, times = as.Date("2020-01-06") + 0:2 * 7, t0 = as.Date(NA))),
    row("model_time of no dates", "dates", function() model_time(pert, as.Date(character(0)))),
    row("unsorted data$time", "data$time", function() pfilter(pert, data = pd[c(2, 1, 3, 4), ], Np = 5)),
    row("a replicate of NA", "data$replicate", function() pfilter(moth, data = rd, Np = 5)),
    row("a path with a repeated time", "path",
        function() path_logdensity(moth, path = md[c(1, 2, 2, 3), ])),
    row("a path of two replicates", "path",
        function() path_logdensity(moth, path = rbind(md, transform(md, replicate = 2,
                                                                     time = time + 8))))
  )
  for (r in rows) expect_row(r)
})

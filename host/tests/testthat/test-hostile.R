## Model values and runner inputs as a clumsy or hostile user gives them.
## Every row ends in an R error naming the field or argument at fault, or
## in the documented result; either way no callback has crashed, and the
## caller's objects, .Random.seed and RNGkind() are as they were.

moth <- budmoth_model()
pert <- pertussis_model()
rnorm_model <- pertussis_model("rounded_normal")
edit <- function(m, ...) {
  change <- list(...)
  for (f in names(change)) m[f] <- change[f]   # keeps NULL as a value
  m
}
moth_data <- data.frame(time = 1:3, quality_obs = 25, abundance_obs = 1,
                        parasitism_obs = 0.1)
weeks <- (1:4) / 52
pert_data <- data.frame(time = weeks, reports = c(3, 5, 2, 4))
with_reports <- function(v) replace(pert_data, "reports", list(v))
with_moth <- function(col, v) { d <- moth_data; d[[col]][2] <- v; d }

## Whether an edited value started as the moth model.
is_moth <- function(m) identical(m$time_unit, "year") && "quality" %in% m$state ||
  identical(m$callbacks[["step"]], "budmoth_map")
with_callback <- function(m, role, name) {
  m$callbacks[[role]] <- name
  m
}

## The runners, each on one model value.
runners <- list(
  simulate = function(m) simulate(m, times = if (is_moth(m)) 1:3 else weeks),
  trajectory = function(m) trajectory(m, times = if (is_moth(m)) 1:3 else weeks),
  pfilter = function(m) pfilter(m, data = if (is_moth(m)) moth_data else pert_data,
                                Np = 5)
)

## A row: a label, the name its error must start with, and the call.
## Rows that fail only after running (the integrator giving up) say so.
row <- function(label, arg, run, runs = FALSE, only = names(runners))
  list(label = label, arg = arg, run = run, runs = runs, only = only)

## Model fields edited into something the library cannot take, each run
## through every runner.
bad_models <- list(
  row("accumulator not a state", "model$accumulators", edit(moth, accumulators = "bogus")),
  row("step a skeleton", "model$callbacks", with_callback(moth, "step", "budmoth_skeleton")),
  row("dmeasure a simulator", "model$callbacks",
      with_callback(moth, "dmeasure", "budmoth_rmeasure")),
  row("skeleton a step", "model$callbacks",
      with_callback(pert, "skeleton", "pertussis_sveirr_EM")),
  row("transformations swapped for one", "model$callbacks",
      with_callback(pert, "to_estimation", "pertussis_par_trans")),
  row("two observables", "model$obs", edit(moth, obs = moth$obs[1:2])),
  row("no observables", "model$obs", edit(moth, obs = character(0))),
  row("one state name short", "model$state", edit(pert, state = utils::head(pert$state, -1))),
  row("fifteen parameters", "model$params", edit(moth, params = moth$params[1:15])),
  row("state reversed", "model$state", edit(moth, state = rev(moth$state))),
  row("rmeasure of another model", "model$obs",
      with_callback(moth, "rmeasure", "negbin_rmeasure")),
  row("step unknown", "model$callbacks", with_callback(moth, "step", "budmoth_mapp")),
  row("step removed", "model$callbacks", edit(moth, callbacks = moth$callbacks[-1])),
  row("init removed", "model$init", edit(pert, init = NULL)),
  row("init's columns not a function", "model$init",
      edit(moth, init = structure(moth$init, columns = "columns"))),
  row("init's columns one state short", "model$init",
      edit(moth, init = structure(moth$init, columns = function(P)
        attr(moth$init, "columns")(P)[-1, , drop = FALSE]))),
  row("init's columns a vector", "model$init",
      edit(moth, init = structure(moth$init, columns = function(P) moth$init(P[, 1])))),
  row("init's columns off init", "model$init",
      edit(pert, init = structure(pert$init, columns = function(P)
        attr(pert$init, "columns")(P) + 1))),
  row("init's columns failing", "model$init",
      edit(pert, init = structure(pert$init, columns = function(P) stop("no columns here")))),
  row("empty model", "model$name", structure(list(), class = "oskel_model")),
  ## stats::simulate does not dispatch on a plain list.
  row("not a model value", "model", unclass(moth), only = c("trajectory", "pfilter")),
  row("package unknown", "model$package", edit(moth, package = "noSuchPackage")),
  row("map used as a vector field", "model$skeleton_type",
      edit(moth, skeleton_type = "vectorfield")),
  row("moth step of 0.5", "model$step_size", edit(moth, step_size = 0.5)),
  row("report floor changed", "model$likelihood_floor",
      edit(pert, likelihood_floor = 0)),
  row("default parameters short", "model$params", edit(pert, params = utils::head(pert$params, -1))),
  row("scales short", "model$scales", edit(pert, scales = pert$scales[1:3])),
  row("an unknown scale", "model$scales",
      edit(moth, scales = replace(moth$scales, "handling", "bogus"))),
  row("a composition without callbacks", "model$scales",
      edit(moth, scales = replace(moth$scales, "handling", "composition"))),
  row("support of another model", "model$support", edit(moth, support = pert$support)),
  row("covariates asked for", "model$covars", edit(moth, covars = "rainfall"))
)

expect_clean <- function(label, arg, run, runs = FALSE) {
  set.seed(11)
  seed <- .Random.seed
  kind <- RNGkind()
  calls <- call_count()
  msg <- tryCatch({ suppressWarnings(run()); NULL }, error = conditionMessage)
  expect(!is.null(msg) && startsWith(msg, paste0(arg, ": ")),
         sprintf("%s: expected an error naming '%s', got %s", label, arg,
                 if (is.null(msg)) "no error" else sQuote(msg, FALSE)))
  expect(identical(.Random.seed, seed), sprintf("%s: the stream moved", label))
  expect(identical(RNGkind(), kind), sprintf("%s: the generator changed", label))
  if (!runs)
    expect(identical(call_count(), calls), sprintf("%s: a callback was called", label))
}

test_that("edited model values are refused by every runner, naming the field", {
  for (r in bad_models) {
    model <- r$run
    copy <- model
    for (how in r$only)
      ## simulate() is a method of stats::simulate: its model is `object`.
      expect_clean(paste(r$label, "in", how),
                   if (how == "simulate") sub("^model", "object", r$arg) else r$arg,
                   function() runners[[how]](model))
    expect_identical(model, copy, info = r$label)
  }
})

test_that("hostile runner inputs are refused, naming the argument", {
  rows <- list(
    row("3e9 unit steps", "times", function() simulate(moth, times = 3e9)),
    row("steps of 1e-12", "dt", function() simulate(pert, times = (1:3) / 52, dt = 1e-12)),
    row("a 1.05 step at 1e8", "times",
        function() simulate(moth, times = c(1e8, 1e8 + 1.05), t0 = 1e8 - 1)),
    row("a step of 1e-12", "times", function() simulate(moth, times = c(1, 1 + 1e-12))),
    row("work beyond the ceiling", "Np",
        function() pfilter(pert, data = pert_data, Np = 3e8)),
    row("results beyond memory", "nsim",
        function() simulate(pert, times = weeks, nsim = 2e9)),
    row("a misspelt nsim", "nsims", function() simulate(moth, times = 1:3, nsims = 3)),
    row("seed not a number", "seed", function() simulate(moth, times = 1:3, seed = "a")),
    row("an unknown integrator argument", "maxstep",
        function() trajectory(pert, times = weeks, maxstep = 10)),
    row("an empty list", "model", function() trajectory(list(), times = 1)),
    row("a model name", "model", function() trajectory("budmoth", times = 1)),
    row("a number", "model", function() pfilter(3, data = data.frame(time = 1), Np = 1)),
    row("NULL", "model", function() trajectory(NULL, times = 1)),
    row("report model unknown", "reports", function() pertussis_model("poisson")),
    row("all fractions zero", "params", function()
      simulate(pert, params = replace(pert$params, paste0("fraction_", 1:5), 0), times = weeks)),
    row("integrator out of steps", "trajectory",
        function() trajectory(pert, times = 20, maxsteps = 5000), runs = TRUE),
    row("two reports columns", "data", function()
      pfilter(pert, data = cbind(pert_data, reports = 900), Np = 5)),
    row("two reports in y", "y", function()
      call_dmeasure(callback(pert, "dmeasure"), c(reports = 3, reports = 900),
                    pert$init(pert$params), pert$params)),
    row("out named in another order (skeleton)", "out", function()
      call_skeleton(callback(moth, "skeleton"), moth$init(moth$params), moth$params,
                    out = rev(moth$init(moth$params)))),
    row("out named in another order (partrans)", "out", function()
      call_partrans(callback(pert, "to_estimation"), pert$params, out = rev(pert$params))),
    row("out named in another order (rmeasure)", "out", function()
      call_rmeasure(callback(moth, "rmeasure"), moth$init(moth$params), moth$params,
                    out = c(abundance_obs = 0, quality_obs = 0, parasitism_obs = 0)))
  )
  for (v in list(NaN, Inf, -3, 58.5)) local({
    v <- v
    rows[[length(rows) + 1L]] <<- row(paste("report", v), "data$reports", function()
      pfilter(pert, data = with_reports(c(3, v, 2, 4)), Np = 5))
  })
  for (cv in list(list("abundance_obs", NA), list("quality_obs", -1),
                  list("parasitism_obs", 1.5), list("parasitism_obs", 0),
                  list("abundance_obs", Inf))) local({
    col <- cv[[1]]; v <- as.double(cv[[2]])
    rows[[length(rows) + 1L]] <<- row(paste("moth", col, v), paste0("data$", col),
                                      function() pfilter(moth, data = with_moth(col, v), Np = 5))
  })
  for (r in rows) expect_clean(r$label, r$arg, r$run, r$runs)
})

test_that("missing reports score 1 whether NA is logical or double", {
  lgl <- with_reports(NA)
  dbl <- with_reports(NA_real_)
  set.seed(5); a <- pfilter(pert, data = lgl, Np = 5)
  set.seed(5); b <- pfilter(pert, data = dbl, Np = 5)
  expect_identical(a$cond_loglik$cond_loglik, rep(0, 4))
  expect_identical(a$loglik, b$loglik)
})

test_that("a trajectory reaches the time it is labelled with", {
  far <- trajectory(pert, times = 20)
  ## An integrator given ample room, as the reference.
  ref <- trajectory(pert, times = 20, maxsteps = 1e6)
  expect_identical(far, ref)
  expect_gt(far$cases, 6e5)
})

test_that("a dead or foreign address is never called", {
  x <- moth$init(moth$params)
  cb <- callback(moth, "step")
  set.seed(4); before <- call_step(cb, x, moth$params)
  path <- getLoadedDLLs()[["oskelExamples"]][["path"]]
  dyn.unload(path)
  on.exit(if (!is.loaded("budmoth_map", PACKAGE = "oskelExamples")) dyn.load(path))
  set.seed(4); seed <- .Random.seed
  expect_error(call_step(cb, x, moth$params), "^model\\$callbacks: 'budmoth_map' is not exported")
  expect_error(simulate(moth, times = 1:2), "^object\\$callbacks: 'budmoth_map' is not exported")
  expect_identical(.Random.seed, seed)
  dyn.load(path)
  set.seed(4); expect_identical(call_step(cb, x, moth$params), before)
  ## An address that went through serialisation comes back NULL.
  stale <- unserialize(serialize(callback(moth, "step"), NULL))
  expect_error(.Call(oskelHost:::C_host_step, stale$address, x, moth$params,
                     seq_along(moth$state) - 1L, seq_along(moth$params) - 1L, 0, 1),
               "^call_step: the callback's address is not valid in this process")
})

test_that("a call leaves the generator kind, and an unseeded session unseeded", {
  code <- paste(
    "suppressPackageStartupMessages(library(oskelHost))",
    "k <- RNGkind()",
    "s <- simulate(budmoth_model(), times = 1:2)",
    "p <- pfilter(budmoth_model(), data = s, Np = 5)",
    "f <- if2(budmoth_model(), data = s, Np = 5, iterations = 1, sd = c(growth_mean = 0.1))",
    "c <- pmmh(budmoth_model(), data = s, Np = 5, proposal = c(growth_mean = 0.1), prior = function(p) 0, iterations = 3, adapt = NULL)",
    "cat(identical(RNGkind(), k), exists('.Random.seed'), { set.seed(1); runif(1) })",
    sep = "; ")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                 stdout = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(out, "TRUE FALSE 0.2655087")
})

test_that("data no particle can explain are flagged, not passed as a fit", {
  cases <- list(
    list(label = "nothing reported", params = replace(pert$params, "reporting", 0), x0 = NULL),
    list(label = "no infection, no imports",
         params = replace(pert$params, "import_rate", 0),
         x0 = replace(pert$init(pert$params), c("exposed", "infectious"), 0))
  )
  for (cs in cases) {
    set.seed(8)
    expect_warning(pf <- pfilter(pert, cs$params, data = pert_data, Np = 20, x0 = cs$x0),
                   "^pfilter: every particle scored only the density's floor at 4 observation\\(s\\), first at time 0.0192", info = cs$label)
    expect_identical(pf$floored$floored, rep(TRUE, 4), info = cs$label)
    expect_identical(pf$loglik, 4 * log(pert$likelihood_floor), info = cs$label)
    expect_output(print(pf), "not a fit", info = cs$label)
  }
  set.seed(8)
  fine <- pfilter(pert, data = simulate(pert, times = weeks), Np = 200)
  expect_false(any(fine$floored$floored))
})

test_that("the jackknife error grows with the spread of the filters; the delta method's cannot", {
  jk <- oskelHost:::jackknife_se
  lme <- oskelHost:::log_mean_exp
  expect_identical(jk(rep(-3, 5)), 0)
  ## Two filters: the estimates left out are the other filter, so the
  ## jackknife error is half their distance.
  expect_equal(jk(c(0, 10)), 5)
  expect_lt(lme(c(0, 10))[["se"]], 1)
  expect_true(is.na(jk(c(-Inf, 0))))
})

test_that("every runner gives the callbacks' warnings as one warning per call", {
  ## A transmission rate this large makes the sampler warn at every step.
  hot <- c(transmission = 1e308)
  set.seed(3)
  calls <- list(
    simulate = function() simulate(pert, params = hot, times = weeks),
    pfilter = function() pfilter(pert, params = hot, data = pert_data, Np = 5),
    if2 = function() if2(pert, params = hot, data = pert_data, Np = 5,
                         iterations = 2, sd = c(reporting = 0.1)),
    pmmh = function() pmmh(pert, params = hot, data = pert_data, Np = 5,
                           iterations = 3, adapt = NULL,
                           proposal = c(reporting = 0.1), prior = function(p) 0)
  )
  for (who in names(calls)) {
    said <- character(0)
    withCallingHandlers(calls[[who]](), warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    mine <- grepl("^[a-z0-9_]+: the callbacks warned [0-9,]+ times, first: reulermultinom",
                  said)
    expect_identical(sum(mine), 1L, info = who)
    expect_match(said[mine], paste0("^", who, ":"), info = who)
    expect_false(any(grepl("^reulermultinom", said)), info = who)
  }
})

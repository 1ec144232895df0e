## The host is where unsafe input stops: the library checks nothing, so
## every argument that could send a callback outside its arrays, or give it
## something it does not define, is refused in R with an error that starts
## with the argument's name, before any callback is entered (the host's call count
## unchanged) and before anything is drawn (.Random.seed unchanged).

bm <- budmoth_model()
pt <- pertussis_model()
bm_p <- bm$params
bm_x <- bm$init(bm_p)
bm_y <- c(quality_obs = 28, abundance_obs = 0.1, parasitism_obs = 0.04)
pt_p <- pt$params
pt_x <- pt$init(pt_p)
pt_x[["cases"]] <- 120
bm_ss <- layout_slots(bm, "state")
bm_ps <- layout_slots(bm, "params")
bm_os <- layout_slots(bm, "obs")
pt_ss <- layout_slots(pt, "state")
pt_ps <- layout_slots(pt, "params")

## One well-formed call of each kind; a row of the table replaces one
## argument.  Slots given explicitly go with unnamed vectors.
calls <- list(
  step = list(call_step, list(callback = callback(bm, "step"), x = bm_x, params = bm_p,
                              t = 0, dt = 1)),
  step_slots = list(call_step, list(callback = callback(pt, "step"),
                                    x = unname(pt_x), params = unname(pt_p),
                                    t = 0, dt = 1 / 365, state_slots = pt_ss,
                                    param_slots = pt_ps)),
  skeleton = list(call_skeleton, list(callback = callback(pt, "skeleton"), x = pt_x,
                                      params = pt_p, t = 0.5)),
  skeleton_slots = list(call_skeleton, list(callback = callback(bm, "skeleton"),
                                            x = unname(bm_x), params = unname(bm_p),
                                            state_slots = bm_ss, param_slots = bm_ps)),
  rmeasure = list(call_rmeasure, list(callback = callback(bm, "rmeasure"), x = bm_x,
                                      params = bm_p)),
  rmeasure_slots = list(call_rmeasure, list(callback = callback(bm, "rmeasure"),
                                            x = unname(bm_x), params = unname(bm_p),
                                            state_slots = bm_ss, param_slots = bm_ps,
                                            obs_slots = c(2, 0, 1))),
  dmeasure = list(call_dmeasure, list(callback = callback(pt, "dmeasure"), y = c(reports = 9),
                                      x = pt_x, params = pt_p, log = TRUE)),
  dmeasure_slots = list(call_dmeasure, list(callback = callback(bm, "dmeasure"),
                                            y = unname(bm_y), x = unname(bm_x),
                                            params = unname(bm_p), log = FALSE,
                                            state_slots = bm_ss, param_slots = bm_ps,
                                            obs_slots = bm_os)),
  density = list(call_density, list(callback = callback(bm, "density"), x2 = bm_x,
                                    params = bm_p, t1 = 3, t2 = 4)),
  partrans = list(call_partrans, list(callback = callback(pt, "to_estimation"),
                                      params = pt_p)),
  partrans_slots = list(call_partrans, list(callback = callback(pt, "to_natural"),
                                            params = unname(pt_p), param_slots = pt_ps))
)

call_with <- function(which, ...) {
  base <- calls[[which]]
  args <- base[[2]]
  change <- list(...)
  for (a in names(change)) args[a] <- change[a]   # keeps NULL as a value
  do.call(base[[1]], args)
}

## A row: the call, the argument the error must name, and a label.
refusal <- function(label, arg, which, ...)
  list(label = label, arg = arg, run = function() call_with(which, ...))

expect_refused <- function(row) {
  calls_before <- oskelHost:::call_count()
  set.seed(77)
  stream <- .Random.seed
  msg <- tryCatch({ row$run(); NULL }, error = conditionMessage)
  expect(!is.null(msg) && startsWith(msg, paste0(row$arg, ": ")),
         sprintf("%s: expected an error naming '%s', got %s", row$label, row$arg,
                 if (is.null(msg)) "no error" else sQuote(msg)))
  expect(identical(oskelHost:::call_count(), calls_before),
         sprintf("%s: a callback was called", row$label))
  expect(identical(.Random.seed, stream), sprintf("%s: the stream moved", row$label))
}

test_that("the well-formed calls of the table go through", {
  for (which in names(calls)) {
    before <- oskelHost:::call_count()
    expect_no_error(call_with(which))
    expect_identical(oskelHost:::call_count(), before + 1, info = which)
  }
})

test_that("vectors of the wrong type, length or shape are refused", {
  wrong <- list(character = function(v) as.character(v), list = as.list,
                NULL = function(v) NULL, factor = function(v) factor(v),
                logical = function(v) v > 0, empty = function(v) numeric(0),
                matrix = function(v) matrix(v, 1L), complex = as.complex)
  vectors <- list(step = c("x", "params"), skeleton = c("x", "params"),
                  rmeasure = c("x", "params"), dmeasure = c("y", "x", "params"),
                  density = c("x2", "params"), partrans = "params")
  rows <- list()
  for (which in names(vectors)) for (arg in vectors[[which]]) for (w in names(wrong)) {
    bad <- wrong[[w]](calls[[which]][[2]][[arg]])
    rows[[length(rows) + 1L]] <- do.call(refusal, c(
      list(sprintf("%s %s as %s", which, arg, w), arg, which),
      setNames(list(bad), arg)))
  }
  for (row in rows) expect_refused(row)
})

test_that("times, steps and the log flag must be one number of the right kind", {
  rows <- list()
  for (target in list(c("step", "t"), c("step", "dt"), c("skeleton", "t"),
                    c("density", "t1"), c("density", "t2"))) {
    which <- target[[1]]; arg <- target[[2]]
    for (bad in list("1", list(1), NULL, factor(1), TRUE, numeric(0), c(1, 2)))
      rows[[length(rows) + 1L]] <- do.call(refusal, c(
        list(sprintf("%s %s = %s", which, arg, deparse(bad)), arg, which),
        setNames(list(bad), arg)))
  }
  for (bad in list(NA, NA_real_, NaN, 0.5, 2^31, -2^31, Inf, "TRUE", c(TRUE, FALSE),
                   NULL, factor("TRUE"), list(TRUE)))
    for (which in c("dmeasure", "dmeasure_slots"))
      rows[[length(rows) + 1L]] <-
        refusal(sprintf("%s log = %s", which, deparse(bad)), "log", which, log = bad)
  for (row in rows) expect_refused(row)
})

test_that("slot arrays must hold enough distinct whole positions inside their vector", {
  rows <- list()
  slot_args <- list(step_slots = c("state_slots", "param_slots"),
                    skeleton_slots = c("state_slots", "param_slots"),
                    rmeasure_slots = c("state_slots", "param_slots", "obs_slots"),
                    dmeasure_slots = c("state_slots", "param_slots", "obs_slots"),
                    partrans_slots = "param_slots")
  for (which in names(slot_args)) for (arg in slot_args[[which]]) {
    good <- calls[[which]][[2]][[arg]]
    n <- length(good)
    len <- if (arg == "obs_slots") length(bm_os) else length(calls[[which]][[2]][[
      if (arg == "state_slots") "x" else if (arg == "param_slots") "params" else "y"]])
    bad <- list(character = as.character(good), list = as.list(good),
                factor = factor(good), logical = good > 0,
                `NA` = replace(good, n, NA), `NaN` = replace(good, 1, NaN),
                fractional = replace(good, 2, 1.5), negative = replace(good, n, -1),
                `one past the end` = replace(good, n, len),
                oversized = replace(good, 1, 2^31), `-Inf` = replace(good, 1, -Inf),
                `too few` = good[-n], none = integer(0),
                `an extra entry outside` = c(good, len + 7))
    ## Without out, call_rmeasure makes the observation vector long
    ## enough for its slots; with out, they index out.
    fixed_out <- if (which == "rmeasure_slots" && arg == "obs_slots")
      list(out = rep(0, 3))
    for (b in names(bad))
      rows[[length(rows) + 1L]] <- do.call(refusal, c(
        list(sprintf("%s %s %s", which, arg, b), arg, which),
        setNames(list(bad[[b]]), arg), fixed_out))
  }
  ## The positions a callback writes must be distinct; read-only ones may
  ## share a position.
  for (target in list(c("step_slots", "state_slots"), c("skeleton_slots", "state_slots"),
                    c("rmeasure_slots", "obs_slots"), c("partrans_slots", "param_slots"))) {
    good <- calls[[target[[1]]]][[2]][[target[[2]]]]
    rows[[length(rows) + 1L]] <- do.call(refusal, c(
      list(paste(target[[1]], target[[2]], "repeated"), target[[2]], target[[1]]),
      setNames(list(replace(good, 2, good[[1]])), target[[2]])))
  }
  for (row in rows) expect_refused(row)
  abundance_read_as_quality <-
    replace(bm_ss, slot_of(bm, "state", "abundance") + 1L,
            slot_of(bm, "state", "quality"))
  expect_no_error(call_with("dmeasure_slots", state_slots = abundance_read_as_quality))
})

test_that("obs_slots are checked before an observation vector is made for them", {
  ## Without out, the vector is made max(obs_slots) + 1 long: an infinite
  ## or huge entry must be refused, not turned into an allocation.
  for (bad in list(c(0, 1, Inf), c(0, 1, 1e10), c(0, 1, 2^31 - 1), c(0, 1, NA),
                   c(0, 1, -2), c(0, 1, 2.5), c("0", "1", "2")))
    expect_refused(refusal(paste("obs_slots", deparse(bad)), "obs_slots",
                           "rmeasure_slots", obs_slots = bad))
  ## With out, the entries are positions of out.
  expect_refused(refusal("obs_slots past out", "obs_slots", "rmeasure_slots",
                         obs_slots = c(0, 1, 5), out = rep(0, 5)))
  y <- call_with("rmeasure_slots", obs_slots = c(6, 0, 3))
  expect_length(y, 7L)
  expect_true(all(is.na(y[c(2, 3, 5, 6)])) && !anyNA(y[c(1, 4, 7)]))
})

test_that("missing, repeated and absent names are refused, naming the vector", {
  rows <- list(
    refusal("step x unnamed", "x", "step", x = unname(bm_x)),
    refusal("step x without parasitism", "x", "step", x = drop_names(bm_x, "parasitism")),
    refusal("step params without handling", "params", "step",
            params = drop_names(bm_p, "handling")),
    refusal("step x with quality twice", "x", "step", x = c(bm_x, quality = 0.5)),
    refusal("skeleton x without total", "x", "skeleton", x = drop_names(pt_x, "total")),
    refusal("skeleton params unnamed", "params", "skeleton", params = unname(pt_p)),
    refusal("rmeasure params without an observation sd", "params", "rmeasure",
            params = drop_names(bm_p, "parasitism_obs_sd")),
    refusal("dmeasure y without reports", "y", "dmeasure", y = c(report = 9)),
    refusal("dmeasure x without cases", "x", "dmeasure", x = drop_names(pt_x, "cases")),
    refusal("budmoth dmeasure y unnamed, no obs_slots", "y", "dmeasure_slots",
            y = unname(bm_y), obs_slots = NULL),
    refusal("budmoth dmeasure y without abundance_obs", "y", "dmeasure_slots",
            y = drop_names(bm_y, "abundance_obs"), obs_slots = NULL),
    refusal("density x2 without attack", "x2", "density", x2 = drop_names(bm_x, "attack")),
    refusal("partrans params without fraction_5", "params", "partrans",
            params = drop_names(pt_p, "fraction_5")),
    refusal("partrans params with birth_rate twice", "params", "partrans",
            params = c(pt_p, birth_rate = 1))
  )
  for (row in rows) expect_refused(row)
})

test_that("outputs and companion vectors of the wrong length are refused", {
  rows <- list(
    refusal("skeleton out shorter than x", "out", "skeleton", out = rep(0, length(pt_x) - 1L)),
    refusal("skeleton out longer than x", "out", "skeleton", out = rep(0, length(pt_x) + 1L)),
    refusal("skeleton out as character", "out", "skeleton", out = rep("0", length(pt_x))),
    refusal("rmeasure out too short", "out", "rmeasure", out = c(0, 0)),
    refusal("rmeasure out as a list", "out", "rmeasure", out = list(0, 0, 0)),
    refusal("partrans out shorter than params", "out", "partrans", out = rep(0, length(pt_p) - 1L)),
    refusal("partrans out as factor", "out", "partrans", out = factor(pt_p)),
    refusal("density x1 shorter than x2", "x1", "density", x1 = drop_names(bm_x, "weight")),
    refusal("density x1 as character", "x1", "density", x1 = as.character(bm_x))
  )
  for (row in rows) expect_refused(row)
})

test_that("a callback is made by callback() from a model and a role, and of the kind called", {
  rows <- list(
    refusal("a name", "callback", "step", callback = "budmoth_map"),
    refusal("NA", "callback", "step", callback = NA_character_),
    refusal("a number", "callback", "step", callback = 1),
    refusal("NULL", "callback", "step", callback = NULL),
    refusal("a list without its class", "callback", "step",
            callback = unclass(callback(bm, "step"))),
    refusal("a skeleton called as a step", "callback", "step",
            callback = callback(bm, "skeleton")),
    refusal("a density called as a transformation", "callback", "partrans",
            callback = callback(bm, "density"))
  )
  for (row in rows) expect_refused(row)
  for (bad in list("stepp", NA_character_, c("step", "skeleton"), 1, NULL))
    expect_refused(list(label = paste("role", deparse(bad)), arg = "which",
                        run = function() callback(bm, bad)))
  expect_refused(list(label = "role the model does not fill", arg = "which",
                      run = function() callback(pt, "density")))
  expect_refused(list(label = "not a model", arg = "model",
                      run = function() callback("budmoth", "step")))
})

test_that("a callback object is made again from its model and role, never trusted", {
  ## An object whose kind, slots or address was altered must neither reach
  ## the glue as something else nor with too few slots.
  cb <- callback(bm, "skeleton")
  as_trans <- cb; as_trans$kind <- "partrans"
  one_slot <- cb; one_slot$slots$state <- "weight"
  no_address <- cb; no_address$address <- NULL
  other_role <- cb; other_role$role <- "to_natural"
  forged <- structure(list(name = "budmoth_skeleton", kind = "skeleton",
                           slots = list(state = "weight", params = "weight_mean")),
                      class = "oskel_callback")
  expect_refused(refusal("skeleton altered to a transformation", "callback",
                         "partrans", callback = as_trans))
  expect_refused(refusal("slots altered", "state_slots", "skeleton_slots",
                         callback = one_slot, state_slots = 0L))
  expect_refused(refusal("a role the model does not fill", "which", "skeleton_slots",
                         callback = other_role))
  expect_refused(refusal("forged without a model", "model", "skeleton_slots",
                         callback = forged, state_slots = 0L))
  expect_identical(callback(no_address$model, no_address$role), cb)
  expect_bits(call_with("skeleton_slots", callback = no_address),
              call_with("skeleton_slots"))
})

test_that("a call that goes through leaves the caller's vectors as they were", {
  ## Outputs are fresh copies: the glue never writes the caller's x, out or
  ## params, even where the callback writes in place.
  keep <- function(v) if (is.double(v)) v + 0 else v
  for (which in names(calls)) {
    args <- calls[[which]][[2]]
    if (which %in% c("skeleton", "partrans")) {
      args$out <- if (which == "skeleton") rep(-1.5, length(pt_x))
                  else pt_p * 0 + 0.25
    }
    before <- lapply(args, keep)
    do.call(calls[[which]][[1]], args)
    for (a in names(args))
      if (is.double(args[[a]])) expect_bits(args[[a]], before[[a]], info = paste(which, a))
  }
})

test_that("the model runners refuse bad times, steps, counts, data and values", {
  bud <- budmoth_model()
  per <- pertussis_model()
  yrs <- 1:4
  sim <- function(...) function() simulate(bud, times = yrs, ...)
  pts <- function(...) function() simulate(per, times = c(0.25, 0.5), ...)
  trj <- function(...) function() trajectory(per, times = c(0.25, 0.5), ...)
  data <- data.frame(time = c(0.25, 0.5, 0.75), reports = c(3, 5, 4))
  pf <- function(...) {
    args <- list(model = per, data = data, Np = 10)
    change <- list(...)
    args[names(change)] <- change
    function() do.call(pfilter, args)
  }
  row <- function(label, arg, run) list(label = label, arg = arg, run = run)
  rows <- list(
    row("times NA", "times", function() simulate(bud, times = c(1, NA, 3))),
    row("times Inf", "times", function() simulate(bud, times = c(1, Inf))),
    row("times NaN", "times", function() trajectory(per, times = c(0.25, NaN))),
    row("times -Inf", "times", function() simulate(per, times = c(-Inf, 1))),
    row("times decreasing", "times", function() simulate(bud, times = c(1, 3, 2))),
    row("times repeated", "times", function() trajectory(per, times = c(0.25, 0.25))),
    row("times as character", "times", function() simulate(bud, times = c("1", "2"))),
    row("times as factor", "times", function() simulate(bud, times = factor(1:3))),
    row("times empty", "times", function() simulate(bud, times = numeric(0))),
    row("times missing", "times", function() simulate(bud)),
    row("times off the unit steps", "times", function() simulate(bud, times = c(1, 2.5))),
    row("t0 after the first time", "t0", sim(t0 = 2)),
    row("t0 NA", "t0", sim(t0 = NA_real_)),
    row("t0 Inf", "t0", trj(t0 = -Inf)),
    row("t0 two numbers", "t0", sim(t0 = c(0, 0))),
    row("t0 character", "t0", sim(t0 = "0")),
    row("dt 0", "dt", pts(dt = 0)),
    row("dt negative", "dt", trj(dt = -1 / 365)),
    row("dt NaN", "dt", pts(dt = NaN)),
    row("dt Inf", "dt", pts(dt = Inf)),
    row("dt two numbers", "dt", pts(dt = c(0.01, 0.02))),
    row("budmoth dt other than 1", "dt", sim(dt = 0.5)),
    row("nsim 0", "nsim", sim(nsim = 0)),
    row("nsim fractional", "nsim", sim(nsim = 1.5)),
    row("nsim NA", "nsim", sim(nsim = NA)),
    row("nsim huge", "nsim", sim(nsim = 2^31)),
    row("params with an unknown name", "params", sim(params = c(bud$params, extra = 1))),
    row("params NaN", "params", pts(params = replace(per$params, "transmission", NaN))),
    row("params unnamed", "params", sim(params = unname(bud$params))),
    row("x0 missing total", "x0", pts(x0 = drop_names(per$init(per$params), "total"))),
    row("x0 Inf", "x0", sim(x0 = replace(bud$init(bud$params), "abundance", Inf))),
    row("model unknown", "model", function() trajectory("budmoths", times = yrs)),
    row("model a number", "model", function() trajectory(3, times = yrs)),
    row("data time decreasing", "data$time", pf(data = data[c(2, 1, 3), ])),
    row("data time NA", "data$time", pf(data = transform(data, time = c(0.25, NA, 1)))),
    row("data time before t0", "t0", pf(t0 = 0.5)),
    row("data without reports", "data", pf(data = data["time"])),
    row("data a matrix", "data", pf(data = as.matrix(data))),
    row("data reports as character", "data$reports",
        pf(data = transform(data, reports = as.character(reports)))),
    row("data missing", "data", function() pfilter(per, Np = 10)),
    row("Np missing", "Np", function() pfilter(per, data = data)),
    row("Np 0", "Np", pf(Np = 0)),
    row("Np fractional", "Np", pf(Np = 2.5)),
    row("nsim NA", "nsim", pf(nsim = NA_real_))
  )
  for (r in rows) expect_refused(r)
})

test_that("the call count sees every callback call a runner makes", {
  ## So that "no callback was called" after a refused runner means what it
  ## says.  Moth runs: a step per year, a measurement per observation.
  moth <- budmoth_model()
  set.seed(2)
  data <- subset(simulate(moth, times = 1:5), replicate == 1)
  runs <- list(
    list(function() simulate(moth, times = 1:5, nsim = 2), 2 * (5 + 5)),
    list(function() pfilter(moth, data = data, Np = 7), 7 * (5 + 5)),
    list(function() if2(moth, data = data, Np = 4, iterations = 1,
                        sd = c(growth_mean = 0.1)), 4 * (5 + 5)),
    list(function() trajectory(moth, times = 1:5), 5)
  )
  for (r in runs) {
    before <- oskelHost:::call_count()
    suppressWarnings(r[[1]]())
    expect_identical(oskelHost:::call_count() - before, r[[2]])
  }
})

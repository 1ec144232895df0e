## The library's R description of its models (R/layouts.R, R/models.R)
## against its compiled callbacks, by behaviour: the variables each
## callback reads, the likelihood floor and the estimation scales.
##
## The layouts against the C slot numbering: each callback is called with
## one variable changed at a time, and the variables whose change moves
## its result or its draws must be the ones the callback table says it
## reads.  A layout reordered on one side only shows here when it moves a
## variable to a place that other callbacks read.  Two variables read by
## the same callbacks (quality_obs_offset and quality_obs_slope, say) can
## swap unseen here: the reference tests, which address both by name, are
## what catch that.

## A callback's inputs by class, named in slot order, at realistic values
## (the model values' defaults and initial states).
layout_inputs <- function(layout) {
  m <- if (layout == "budmoth") budmoth_model() else pertussis_model()
  obs <- if (layout == "budmoth")
    c(quality_obs = 26, abundance_obs = 0.06, parasitism_obs = 0.05)
  else c(reports = 3)
  x <- replace(m$init(m$params), "cases", 3000)[m$state]
  obs <- obs[m$obs]
  list(state = x, params = m$params, obs = obs, step = m$step_size,
       filler = list(state = canaries(1), params = canaries(1), obs = obs[[1]]))
}

## Each class's variables sit one position on, at their slots, so that a
## callback reading a fixed position in place of its slot does not see
## them.  Position 0 holds a canary, or for the observations the first
## one's unchanged value, which is where the case-report densities read
## the report.
placed <- function(v, class)
  list(v = unname(c(v$filler[[class]], v[[class]])), slots = seq_along(v[[class]]))

## The result, named by what sits at each position, and the stream
## position after one call from a seed.  The slots span the whole of each
## class: a table that lists too few variables must fail here, not send
## the library past the end of its slot arrays.
call_once <- function(cb, v, seed) {
  x <- placed(v, "state"); p <- placed(v, "params"); y <- placed(v, "obs")
  as_state <- function(out) setNames(out, c("(canary)", names(v$state)))
  f <- switch(cb$kind,
    step = function() as_state(call_step(cb, x$v, p$v, t = 0.3, dt = v$step,
                                         state_slots = x$slots, param_slots = p$slots)),
    skeleton = function() as_state(call_skeleton(cb, x$v, p$v, t = 0.3,
                                                 state_slots = x$slots,
                                                 param_slots = p$slots,
                                                 out = rep(-1, length(x$v)))),
    rmeasure = function() call_rmeasure(cb, x$v, p$v, state_slots = x$slots,
                                        param_slots = p$slots, obs_slots = y$slots,
                                        out = rep(-1, length(y$v))),
    dmeasure = function() call_dmeasure(cb, y$v, x$v, p$v, log = TRUE,
                                        obs_slots = y$slots, state_slots = x$slots,
                                        param_slots = p$slots),
    density = function() call_density(cb, x$v, p$v, state_slots = x$slots,
                                      param_slots = p$slots),
    partrans = function() call_partrans(cb, p$v, param_slots = p$slots,
                                        out = rep(-1, length(p$v))))
  seeded(seed, f)
}

## Whether changing variable `name` of class `class` moves the call from
## any of a few seeds.  The change is large, so that a variable with a
## small effect (the import rate beside transmission) still moves the
## integer draws; a variable not read cannot move anything.  A step
## returns the state it was given, so its own position counts only if it
## ends neither as before nor as the changed input.
moves <- function(cb, v, class, name) {
  changed <- v
  changed[[class]][[name]] <- (v[[class]][[name]] + 1) * 1000
  any(vapply(1:3, function(seed)
    moved(cb, call_once(cb, v, seed), call_once(cb, changed, seed), changed,
          class, name), TRUE))
}

moved <- function(cb, base, got, changed, class, name) {
  if (!identical(got$seed, base$seed)) return(TRUE)
  a <- got$value; b <- base$value
  if (cb$kind == "step" && class == "state") {
    own <- a[[name]]
    if (!identical(own, b[[name]]) && !identical(own, changed$state[[name]]))
      return(TRUE)
    a <- a[names(a) != name]; b <- b[names(b) != name]
  }
  !identical(canonical_bits(a), canonical_bits(b))
}

test_that("each callback reads exactly the variables the callback table names", {
  table <- oskelExamples:::callback_table
  for (name in names(table)) {
    cb <- callback(name)
    v <- layout_inputs(cb$layout)
    lay <- layout_of(cb$layout)
    for (class in kind_classes[[cb$kind]]) {
      read <- Filter(function(var) moves(cb, v, class, var), lay[[class]])
      expect_identical(read, cb$reads[[class]], info = paste(name, class))
    }
  }
})

test_that("report_floor is what the case-report densities give where they cannot score", {
  ## Parameters that are not finite, and a report the model cannot reach.
  rows <- list(list("reporting NaN", c(reporting = NaN), 30),
               list("reporting NA", c(reporting = NA), 30),
               list("overdispersion NaN", c(overdispersion = NaN), 30),
               list("overdispersion NA", c(overdispersion = NA), 30),
               list("report out of reach", numeric(0), 1e6))
  floor <- oskelExamples:::report_floor
  for (reports in c("negbin", "rounded_normal")) {
    m <- pertussis_model(reports)
    x <- replace(m$init(m$params), "cases", 300)
    for (r in rows) for (flag in c(FALSE, TRUE)) {
      got <- call_dmeasure(m$callbacks[["dmeasure"]], c(reports = r[[3]]), x,
                           replace(m$params, names(r[[2]]), r[[2]]), log = flag)
      want <- if (flag) log(floor) else floor
      expect_identical(got, want, info = paste(reports, r[[1]], "log", flag))
    }
    expect_identical(m$likelihood_floor, floor, info = reports)
  }
})

## Each scale's map to the natural scale in R, and the natural-scale value
## it gives back (a composition comes back rescaled to sum 1).
scale_to_natural <- list(log = exp, logit = function(z) 1 / (1 + exp(-z)),
                         composition = function(z) exp(z) / sum(exp(z)))
scale_closure <- list(composition = function(q) q / sum(q))

test_that("each model's scales say what its transformation callbacks do", {
  models <- Filter(function(m) "to_estimation" %in% names(m$callbacks),
                   list(budmoth_model(), pertussis_model("negbin"),
                        pertussis_model("rounded_normal")))
  expect_gt(length(models), 0)
  for (m in models) {
    p <- m$params
    ps <- seq_along(p) - 1L
    fill <- canaries(length(p))
    u <- setNames(sin(seq_along(p)), names(p))
    est <- setNames(call_partrans(m$callbacks[["to_estimation"]], p, ps, out = fill),
                    names(p))
    nat <- setNames(call_partrans(m$callbacks[["to_natural"]], u, ps, out = fill),
                    names(p))
    for (scale in unique(m$scales)) {
      who <- names(m$scales)[m$scales == scale]
      info <- paste(m$name, scale)
      if (scale == "fixed") {
        ## Never written, either way.
        expect_identical(unname(c(est[who], nat[who])),
                         rep(fill[match(who, names(p))], 2), info = info)
        next
      }
      to_natural <- scale_to_natural[[scale]]
      if (is.null(to_natural)) {
        fail(paste(info, ": no check for this scale"))
        next
      }
      closure <- if (is.null(scale_closure[[scale]])) identity else scale_closure[[scale]]
      expect_equal(to_natural(est[who]), closure(p[who]), tolerance = 1e-13, info = info)
      expect_equal(nat[who], to_natural(u[who]), tolerance = 1e-13, info = info)
    }
  }
})

test_that("each model's initial states, one vector or a column each, are the written-out ones", {
  ## Written out per parameter vector, as the models' help pages state them.
  budmoth_ref <- function(p)
    c(weight = p[["weight_mean"]], growth = p[["growth_mean"]],
      attack = p[["attack_median"]], quality = 0.9, abundance = 0.05,
      parasitism = 0.05)
  pertussis_ref <- function(p) {
    f <- p[paste0("fraction_", 1:5)]
    n <- round(p[["population"]] * f / sum(f))
    c(susceptible = n[[1]], exposed = n[[2]], infectious = n[[3]],
      immune = n[[4]], waned = n[[5]], cases = 0, noise = 0, steps = 0,
      total = sum(n))
  }
  set.seed(31)
  for (m in list(budmoth_model(), pertussis_model())) {
    ref <- if (m$name == "budmoth") budmoth_ref else pertussis_ref
    ## Columns of varied parameters: spread over decades, fractions that
    ## do not sum to 1 and tiny ones, populations whose shares round at .5.
    P <- vapply(1:300, function(j) {
      p <- m$params * exp(stats::rnorm(length(m$params), 0, 1.5))
      if (m$name == "pertussis") {
        p[paste0("fraction_", 1:5)] <- stats::runif(5) * 10^stats::runif(5, -7, 1)
        p[["population"]] <- if (j %% 3 == 0) 10 else round(10^stats::runif(1, 1, 9))
        if (j %% 3 == 0) p[paste0("fraction_", 1:5)] <- c(0.25, 0.25, 0.15, 0.2, 0.15)
      }
      p
    }, m$params)
    want <- vapply(seq_len(ncol(P)), function(j) ref(P[, j])[m$state], numeric(length(m$state)))
    X <- attr(m$init, "columns")(P)
    expect_identical(rownames(X), m$state, info = m$name)
    expect_identical(X, want, info = m$name)
    for (j in c(1, 2, 3, 150))
      expect_identical(m$init(P[, j]), ref(P[, j])[m$state], info = m$name)
  }
})

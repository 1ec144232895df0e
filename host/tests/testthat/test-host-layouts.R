## The host's layout table against the library's own slot numbering, by
## behaviour: each callback is called with one variable changed at a time,
## and the variables whose change moves its result or its draws must be
## the ones the table says it reads.  A layout reordered on one side only
## shows here when it moves a variable to a place that other callbacks
## read.  Two variables read by the same callbacks (quality_obs_offset and
## quality_obs_slope, say) can swap unseen here: the library's reference
## tests, which address both by name, are what catch that.

## A callback's inputs by class, named in layout order, at realistic values.
layout_inputs <- function(layout) {
  m <- if (layout == "budmoth") budmoth_model() else pertussis_model()
  obs <- if (layout == "budmoth")
    c(quality_obs = 26, abundance_obs = 0.06, parasitism_obs = 0.05)
  else c(reports = 3)
  x <- replace(m$init(m$params), "cases", 3000)[m$state]
  list(state = x, params = m$params[model_layout(layout)$params], obs = obs,
       step = m$step_size)
}

## The result and the stream position after one call from a seed.  The
## slots span the whole of each class, not the table's counts: a table
## that undercounts must fail here, not send the library past the end of
## its slot arrays.
call_once <- function(cb, v, seed) {
  ss <- layout_slots(cb$layout, "state")
  ps <- layout_slots(cb$layout, "params")
  f <- switch(cb$kind,
    step = function() call_step(cb, v$state, v$params, t = 0.3, dt = v$step,
                                state_slots = ss, param_slots = ps),
    skeleton = function() call_skeleton(cb, v$state, v$params, t = 0.3,
                                        state_slots = ss, param_slots = ps),
    rmeasure = function() call_rmeasure(cb, v$state, v$params,
                                        state_slots = ss, param_slots = ps),
    dmeasure = function() call_dmeasure(cb, v$obs, v$state, v$params,
                                        log = TRUE, state_slots = ss,
                                        param_slots = ps),
    density = function() call_density(cb, v$state, v$params,
                                      state_slots = ss, param_slots = ps),
    partrans = function() call_partrans(cb, v$params, param_slots = ps,
                                        out = rep(-1, length(v$params))))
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

test_that("each callback reads exactly the variables the layout table names", {
  table <- oskelHost:::.callback_table
  for (name in names(table)) {
    cb <- callback(name)
    v <- layout_inputs(cb$layout)
    lay <- model_layout(cb$layout)
    for (class in oskelHost:::.kind_classes[[cb$kind]]) {
      if (class == "obs" && cb$obs == 0L) next
      read <- Filter(function(var) moves(cb, v, class, var), lay[[class]])
      expect_identical(read, table[[name]]$reads[[class]],
                       info = paste(name, class))
    }
  }
})

test_that("slot counts follow from the variables read", {
  counts <- function(name) unlist(callback(name)[c("state", "params", "obs")])
  lay <- model_layout("pertussis")
  expect_identical(counts("negbin_dmeasure"),
                   c(state = match("cases", lay$state),
                     params = match("overdispersion", lay$params), obs = 0L))
  expect_identical(counts("pertussis_sveirr_EM"),
                   c(state = length(lay$state), params = length(lay$params),
                     obs = 0L))
  expect_identical(counts("pertussis_par_trans"),
                   c(state = 0L, params = length(lay$params), obs = 0L))
  expect_identical(counts("budmoth_dmeasure")[["obs"]],
                   length(model_layout("budmoth")$obs))
})

## Realistic inputs for the benchmarks: pools of states and observations
## taken from simulated trajectories of the host's models, so that every
## callback sees the values it would see inside a filter.

## The host's two models with their default parameters: pertussis in a
## city of a million with negative binomial reports (and the rounded
## normal variant for its own callbacks), daily steps and weekly reports;
## the moth model in its outbreak cycle, yearly.
pertussis <- pertussis_model("negbin")
pertussis_params <- pertussis$params
rounded_params <- pertussis_model("rounded_normal")$params
pertussis_dt <- pertussis$step_size
week <- 7 / 365
budmoth <- budmoth_model()
budmoth_params <- budmoth$params

## The slots of a whole class, for vectors in layout order, from the
## library's own description of its layouts.
model_layout <- function(layout) oskelExamples:::layouts[[layout]]
whole_slots <- function(layout, class)
  seq_along(model_layout(layout)[[class]]) - 1L
class_size <- function(layout, class) length(model_layout(layout)[[class]])

## A callback of the library by its name, through the model that uses it.
library_models <- list(budmoth, pertussis, pertussis_model("rounded_normal"))
callback_named <- function(name) {
  for (m in library_models) {
    role <- names(m$callbacks)[m$callbacks == name]
    if (length(role)) return(callback(m, role[[1L]]))
  }
  stop("no model of the library uses ", name)
}

## Weekly states of a simulated epidemic after burn_in years: cases,
## noise and steps counted over each week, as a filter sees them at an
## observation time.  Returns list(states = 9 x K matrix, times = K times).
pertussis_epidemic <- function(years = 30, burn_in = 20, seed = 20240101) {
  set.seed(seed)
  d <- simulate(pertussis, times = seq_len(floor(years * 52)) * week)
  d <- d[d$time > burn_in, ]
  list(states = t(as.matrix(d[pertussis$state])), times = d$time)
}

## Yearly states of the moth model after burn_in years.
budmoth_trajectory <- function(years = 600, burn_in = 88, seed = 20240102) {
  set.seed(seed)
  d <- simulate(budmoth, times = seq_len(years))
  d <- d[d$time > burn_in, ]
  t(as.matrix(d[budmoth$state]))
}

## Observations drawn from the model at each pooled state: what a filter
## scores its particles against.  Always an n_obs x K matrix, one column
## per state, also for a single observable (where vapply would drop the
## dimension and the pool would read as one column of K rows).
draw_observations <- function(name, states, p, n_obs) {
  cb <- callback_named(name)
  matrix(vapply(seq_len(ncol(states)), function(k)
    unname(call_rmeasure(cb, states[, k], p,
                         state_slots = seq_len(nrow(states)) - 1L,
                         param_slots = seq_along(p) - 1L,
                         obs_slots = seq_len(n_obs) - 1L)),
    numeric(n_obs)), n_obs, ncol(states))
}

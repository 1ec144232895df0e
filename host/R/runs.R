## The set-up every runner shares: everything checked once (parameters
## completed, the initial state, the step schedule, the observations),
## limits on what one call may ask for, checked before anything is
## allocated or drawn, and the one named list the compiled loops read.
## The replicates themselves go through replicates.R.

## Everything a replicate needs, checked once: the parameters complete and
## in slot order, the observation times (from `times` or from the data's
## time column, in which case `y` holds the observations), the initial
## state (given, or made by the model's init), the accumulators' positions
## and the schedule of steps.  `roles` names the callbacks a replicate
## resolves where it runs; `copies` is how many particles and replicates
## will run the schedule.  The model has been checked by the caller.  Only
## callback names travel to the workers.
prepare_run <- function(model, params, t0, dt, x0, roles, times = NULL,
                        data = NULL, copies = 1) {
  y <- NULL
  times_arg <- "times"
  if (!is.null(data)) {
    obs <- check_data(model, data)
    times <- obs$times
    y <- obs$values
    times_arg <- "data$time"
  }
  params <- check_params(model, params)
  check_domain(model, params, "params")
  when <- as_model_times(model, times, t0, times_arg)
  times <- check_times(when$times, when$t0, times_arg)
  t0 <- when$t0
  check_spacing(model, times, times_arg)
  dt <- check_dt(model, dt)
  sched <- kept_value("schedule", list(model, times, t0, dt),
                      function() step_schedule(model, times, t0, dt, times_arg),
                      keep = 1L)
  check_work(model, sched, dt, copies, times_arg)
  list(model = model, params = params, times = times, t0 = as.double(t0),
       dt = dt, origin = when$origin, x0 = initial_state(model, x0, params),
       x0_given = !is.null(x0), sched = sched, y = y, roles = roles,
       accumulators = match(model$accumulators, model$state) - 1L)
}

## The initial state: x0 if given, else the model's init of the
## parameters, whose result is checked like a given x0 (a model's init is
## code of the model's package, and a broken one is refused, not run).
initial_state <- function(model, x0, params) {
  what <- sprintf("%s state variables", model$name)
  if (!is.null(x0))
    return(check_state(model, check_values(x0, model$state, "x0", what), "x0"))
  made <- tryCatch(check_state(model, check_values(model$init(params), model$state,
                                                   "x0", what), "x0"),
                   error = function(e) e)
  if (inherits(made, "error"))
    refuse("model$init", "the initial state it made from the parameters (no x0 given) is not usable: %s",
           sub("^x0: ", "", conditionMessage(made)))
  made
}

## An initial state inside the domains the model states for its state
## variables (whole counts, no negative population, ...).
check_state <- function(model, x, arg, where = "") {
  rows <- intersect(model$state, rownames(model_domains(model)))
  if (!length(rows)) return(x)
  d <- domain_rows(model, rows)
  ok <- in_domain(x[rows], d)
  if (!all(ok)) {
    k <- which(!ok)[1L]
    refuse(arg, "%s'%s' is %s; the %s model takes %s", where, rows[k],
           format(x[[rows[k]]], digits = 15), model$name,
           domain_text(lapply(d, `[`, k)))
  }
  x
}

## What the compiled loops read of a run, as one named list: the
## callbacks' addresses (resolved here, where the run happens), the
## initial state, the parameters, the accumulators and the schedule.
compiled_run <- function(run, ...) {
  cbs <- resolve_callbacks(run$model, run$roles)
  s <- run$sched
  c(cbs, list(x0 = run$x0, params = run$params,
              accumulators = run$accumulators, start = s$start,
              n_steps = s$n, step_length = s$h), list(...))
}

## The most callback calls (steps, times particles, times replicates) one
## call may ask for, and the most doubles one array of results or
## particles may hold: past these a typing slip would run for days or ask
## for more memory than a machine has.
max_work <- 1e11
max_doubles <- 2^30
## The deterministic runners call the skeleton from R, one call after
## another at 4 to 8 microseconds each (the compiled loops: a tenth of one
## to one and a half, by the model): past this many calls a trajectory
## runs for many minutes, which only a typing slip in dt or the times asks
## for.
max_r_calls <- 1e7

check_work <- function(model, sched, dt, copies, times_arg) {
  work <- sum(as.double(sched$n)) * copies
  if (work > max_work)
    refuse(blamed_for_steps(model, dt, times_arg),
           "asks for %s steps (over all intervals, particles and replicates), more than the %s one call may take; use fewer or closer times%s",
           format(work, digits = 3), format(max_work, digits = 3),
           if (model$fixed_step) "" else ", or a larger dt")
}

check_r_calls <- function(calls, arg, what) {
  if (calls > max_r_calls)
    refuse(arg, "asks for %s %s, more than the %s one call may make from R",
           format(calls, digits = 3), what, format(max_r_calls, digits = 3))
}

check_size <- function(doubles, arg, what) {
  if (doubles > max_doubles)
    refuse(arg, "%s would need %s doubles (%s GB), more than the %s one call may allocate",
           what, format(doubles, digits = 3), format(doubles * 8 / 1e9, digits = 3),
           format(max_doubles, digits = 3))
}

## Observation times and the steps between them.

## Checked observation times: finite, strictly increasing, none before t0.
check_times <- function(times, t0, arg = "times") {
  if (!is.numeric(times) || is.factor(times) || length(times) == 0L)
    refuse(arg, "expected a numeric vector of observation times, got %s",
           describe(times))
  times <- as.double(times)
  if (!all(is.finite(times))) {
    i <- which(!is.finite(times))[1L]
    refuse(arg, "entry %d is %s; observation times must be finite", i,
           format(times[i]))
  }
  if (length(times) > 1L && any(diff(times) <= 0)) {
    i <- which(diff(times) <= 0)[1L]
    refuse(arg, "must increase strictly; entry %d (%s) is not after entry %d (%s)",
           i + 1L, format(times[i + 1L], digits = 15), i,
           format(times[i], digits = 15))
  }
  check_number(t0, "t0", what = "a finite number, the time of the initial state")
  if (t0 > times[1L])
    refuse("t0", "%s is after the first observation time %s",
           format(t0, digits = 15), format(times[1L], digits = 15))
  times
}

## The argument to blame for too many steps: the times when the step is
## the model's own (fixed, or the default), else the step asked for.
blamed_for_steps <- function(model, dt, times_arg)
  if (model$fixed_step || dt == model$step_size) times_arg else "dt"

## The step length asked for: one positive finite number.  A model with a
## fixed step takes only that step.
check_dt <- function(model, dt) {
  dt <- check_number(dt, "dt", 0, open = "lower",
                     what = "a positive finite step length")
  if (model$fixed_step && dt != model$step_size)
    refuse("dt", "the %s model steps by exactly %g, got %s", model$name,
           model$step_size, format(dt, digits = 15))
  as.double(dt)
}

## For each observation interval (t0 or the previous observation time, to
## the next observation time): its start, and the number and length of
## equal steps that cover it.  The steps are as few as possible while at
## most dt long (a length within a relative 1e-9 of dt counts as dt, so
## that a week of days is 7 steps, not 8); a model with a fixed step
## needs intervals that are whole multiples of it.
##
## Spans are differences of times, so they carry the rounding of the times
## themselves: a few units in the last place of the larger time, on top of
## the relative 1e-9 of a step.  That tolerance stays far below any step
## one can see at every t, and a time too large for its double to resolve
## a step is refused.
step_schedule <- function(model, times, t0, dt, times_arg = "times") {
  start <- c(t0, times[-length(times)])
  span <- times - start
  ulps <- 4 * .Machine$double.eps * pmax(abs(start), abs(times))
  if (any(ulps > 1e-4 * dt)) {
    i <- which(ulps > 1e-4 * dt)[1L]
    refuse(times_arg, "entry %d (%s) is too large for steps of %g to be told apart in double precision",
           i, format(times[i], digits = 15), dt)
  }
  tol <- 1e-9 * dt + ulps
  if (model$fixed_step) {
    n <- round(span / dt)
    off <- abs(span - n * dt) > tol | (n == 0 & span > 0)
    if (any(off)) {
      i <- which(off)[1L]
      refuse(times_arg, "the %s model steps by exactly %g from t0 = %s, but entry %d (%s) is %s after the previous time",
             model$name, dt, format(t0), i, format(times[i], digits = 15),
             format(span[i], digits = 15))
    }
    h <- rep(dt, length(times))
  } else {
    ## t0 may be the first observation time: that interval has no step.
    n <- ifelse(span > 0, pmax(1, ceiling((span - tol) / dt)), 0)
    h <- ifelse(n > 0, span / n, dt)
  }
  if (any(n > .Machine$integer.max)) {
    i <- which(n > .Machine$integer.max)[1L]
    refuse(blamed_for_steps(model, dt, times_arg),
           "interval %d (to %s) would take %s steps of %g, more than the %d one interval may take",
           i, format(times[i], digits = 15), format(n[i], digits = 3), dt,
           .Machine$integer.max)
  }
  list(start = start, n = as.integer(n), h = as.double(h))
}

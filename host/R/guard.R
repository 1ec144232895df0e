## What every runner does around its replicates: R's generator left as the
## caller had it, the callbacks' warnings summed into one, and limits on
## what one call may ask for, checked before anything is allocated or
## drawn.

## Evaluates expr (the spreading of a runner's replicates) and leaves R's
## generator as the caller had it.
##
## On success, with a stream in place beforehand, .Random.seed ends where
## future.apply leaves it (advanced once, in the caller's kind, so that
## consecutive calls differ and set.seed(s) makes a call reproducible).
## Without one, future.seed = TRUE would make one and switch R to
## L'Ecuyer-CMRG for good; instead the kind is put back and the session is
## left unseeded, as it was: the next random call seeds afresh.
## On an error or an interrupt .Random.seed is put back as it was before
## the call, so a failed call has drawn nothing.
keep_stream <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  done <- FALSE
  on.exit({
    if (!identical(RNGkind(), kind))
      RNGkind(kind[[1L]], kind[[2L]], kind[[3L]])
    if (had && !done) assign(".Random.seed", seed, envir = env)
    if (!had && exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
  })
  value <- expr
  done <- TRUE
  value
}

## Evaluates expr, muffling its warnings and counting them: the callbacks'
## warnings are theirs to give, but tens of thousands of them, each caught
## by the future framework on its way out of a worker, cost more than the
## run.  Muffling changes no result and no draw.
collect_warnings <- function(expr) {
  n <- 0
  first <- NULL
  value <- withCallingHandlers(expr, warning = function(w) {
    n <<- n + 1
    if (is.null(first)) first <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = n, first_warning = first)
}

## One warning for all the replicates of a call, with the count; returns
## the replicates' values.
report_warnings <- function(who, reps) {
  n <- sum(vapply(reps, `[[`, 0, "warnings"))
  if (n > 0) {
    first <- unlist(lapply(reps, `[[`, "first_warning"))[1L]
    warning(sprintf("%s: the callbacks warned %s %s, first: %s", who,
                    format(n, big.mark = ",", scientific = FALSE),
                    if (n == 1) "time" else "times", first), call. = FALSE)
  }
  lapply(reps, `[[`, "value")
}

## Arguments that reached `...` without being used are misspellings or
## arguments of another function: refused rather than ignored.
refuse_unknown <- function(dots, known) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  first <- which(nm == "" | !nm %in% known)[1L]
  if (is.na(first)) return(invisible())
  if (nm[first] == "")
    refuse("...", "an unnamed extra argument was given; the arguments are: %s",
           paste(known, collapse = ", "))
  near <- known[agrepl(nm[first], known, max.distance = 0.2)]
  refuse(nm[first], "is not an argument of this function%s; the arguments are: %s",
         if (length(near)) sprintf(" (did you mean %s?)", near[1L]) else "",
         paste(known, collapse = ", "))
}

## The most callback calls (steps, times particles, times replicates) one
## call may ask for, and the most doubles one array of results or
## particles may hold: past these a typing slip would run for days or ask
## for more memory than a machine has.
max_work <- 1e11
max_doubles <- 2^30

check_work <- function(model, sched, dt, copies, times_arg) {
  work <- sum(as.double(sched$n)) * copies
  if (work > max_work)
    refuse(if (model$fixed_step || dt == model$step_size) times_arg else "dt",
           "asks for %s steps (over all intervals, particles and replicates), more than the %s one call may take; use fewer or closer times%s",
           format(work, digits = 3), format(max_work, digits = 3),
           if (model$fixed_step) "" else ", or a larger dt")
}

check_size <- function(doubles, arg, what) {
  if (doubles > max_doubles)
    refuse(arg, "%s would need %s doubles (%s GB), more than the %s one call may allocate",
           what, format(doubles, digits = 3), format(doubles * 8 / 1e9, digits = 3),
           format(max_doubles, digits = 3))
}

## The one run machinery of every runner: the set-up checked once
## (parameters completed, the initial state, the step schedule, the
## observations), limits on what one call may ask for, checked before
## anything is allocated or drawn, and the wrapper around the replicates
## (R's generator left as the caller had it, the callbacks' warnings
## summed into one, progress).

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
  when <- as_model_times(model, times, t0, times_arg)
  times <- check_times(when$times, when$t0, times_arg)
  t0 <- when$t0
  check_spacing(model, times, times_arg)
  dt <- check_dt(model, dt)
  sched <- step_schedule(model, times, t0, dt, times_arg)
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
  if (!is.null(x0)) return(check_values(x0, model$state, "x0", what))
  made <- tryCatch(check_values(model$init(params), model$state, "x0", what),
                   error = function(e) e)
  if (inherits(made, "error"))
    refuse("model$init", "the initial state it made from the parameters (no x0 given) is not usable: %s",
           sub("^x0: ", "", conditionMessage(made)))
  made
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

## Replicates i = 1..n of FUN(i, run, progress), spread over the current
## future plan (replicate_lapply): every replicate's warnings counted and
## given as one warning of `who` for the call, R's stream left as the
## caller had it, and a progressor of `steps` steps that FUN signals.
run_replicates <- function(who, n, FUN, run, steps = n)
  report_warnings(who, replicate_values(n, FUN, run,
                                        progressr::progressor(steps = steps)))

## The replicates with their warnings counted, not yet reported: for a
## replicate that runs other replicates inside it.
replicate_values <- function(n, FUN, run, progress = function(...) NULL)
  keep_stream(replicate_lapply(n, counted, replicate = FUN, run = run,
                               progress = progress))

## One replicate with its warnings counted, not shown (collect_warnings).
## A replicate that ran others returns their counts with its value
## (tallied), and they are added in.
counted <- function(i, replicate, run, progress) {
  out <- collect_warnings(replicate(i, run, progress))
  if (inherits(out$value, "oskel_tallied")) {
    inner <- out$value
    out$warnings <- out$warnings + inner$warnings
    if (is.null(out$first_warning)) out$first_warning <- inner$first_warning
    out$value <- inner$value
  }
  out
}

## A value with the warning counts of the replicates run to make it.
tallied <- function(value, reps)
  structure(list(value = value,
                 warnings = sum(vapply(reps, `[[`, 0, "warnings")),
                 first_warning = unlist(lapply(reps, `[[`, "first_warning"))[1L]),
            class = "oskel_tallied")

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
    refuse(blamed_for_steps(model, dt, times_arg),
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

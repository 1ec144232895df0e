## The one replicate wrapper of every runner: replicates spread over the
## workers of the current future plan, R's generator left as the caller
## had it, the callbacks' warnings summed into one, progress.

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


## Replicates i = 1..n of FUN(i, ...), each on its own stream derived from
## R's current one (future.seed = TRUE: a stream per element, so neither
## the plan nor the grouping below changes a number).  By default one
## future per worker, each running its share of replicates in turn, so the
## fixed cost of a future (sending it, starting it, collecting it) is paid
## once per worker, not per replicate; a batch scheduler's workers count is
## large, so there each replicate is a job.  The option
## oskelHost.replicates_per_future fixes the group size instead (1: a
## future per replicate, for uneven replicates or jobs with a time limit).
replicate_lapply <- function(n, FUN, ...) {
  size <- getOption("oskelHost.replicates_per_future")
  if (!is.null(size))
    size <- check_count(size, "options(oskelHost.replicates_per_future)",
                        "replicates")
  future.apply::future_lapply(
    seq_len(n), FUN, ...,
    future.seed = TRUE, future.packages = "oskelHost",
    future.scheduling = 1, future.chunk.size = size)
}


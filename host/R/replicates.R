## The one replicate wrapper of every runner: replicates spread over the
## workers of the current future plan, each on its own stream, R's
## generator left as the caller had it, the callbacks' warnings summed
## into one, progress, checkpoints, and the clean-up of an interrupted or
## failed call (futures cancelled, workers restarted).  On a batch
## scheduler's plan the same, with the jobs watched and their files
## removed (batch.R).

## Replicates i = 1..n of FUN(i, run, progress), spread over the current
## future plan: every replicate's warnings counted and given as one
## warning of `who` for the call, R's stream left as the caller had it,
## and a progressor of `steps` steps that FUN signals.  `checkpoint` is a
## directory or NULL; `seeds` the replicates' own streams when they go on
## from earlier ones (a continuation), else drawn from R's stream.
run_replicates <- function(who, n, FUN, run, steps = n, checkpoint = NULL,
                           seeds = NULL, what = "replicates")
  report_warnings(who, replicate_values(n, FUN, run,
                                        progressr::progressor(steps = steps),
                                        checkpoint = checkpoint, who = who,
                                        seeds = seeds, what = what,
                                        keep = TRUE, each = steps / n))

## The replicates with their warnings counted, not yet reported: for a
## replicate that runs other replicates inside it, and for runners that
## run several sets in turn (`prefix` keeps their checkpoint files apart).
## `each` is the progress steps of one replicate, signalled at once for a
## replicate taken from the checkpoint.
replicate_values <- function(n, FUN, run, progress = function(...) NULL,
                             checkpoint = NULL, who = "replicates",
                             seeds = NULL, what = "replicates",
                             prefix = "replicate-", keep = FALSE, each = 1)
  keep_stream({
    run <- travelling_run(run)
    drawn <- is.null(seeds)
    if (drawn) seeds <- draw_seeds(n)
    after <- get0(".Random.seed", globalenv(), inherits = FALSE)
    store <- NULL
    if (is.list(checkpoint)) {
      store <- checkpoint
    } else if (!is.null(checkpoint)) {
      if (drawn && is.null(attr(seeds, "stream")))
        refuse("checkpoint", "R's random stream is not seeded, so a rerun could not be the same call; call set.seed() first")
      store <- open_checkpoint(checkpoint, call_fingerprint(who, run, seeds))
    }
    if (!is.null(store)) store$prefix <- prefix
    reps <- spread(n, FUN, run, progress, seeds, store, who, what, keep, each)
    if (!is.null(after)) assign(".Random.seed", after, envir = globalenv())
    reps
  })

## One stream per replicate, made from R's current stream as
## future.apply makes them for future.seed = TRUE (so that every number is
## what it was when the replicates went through future_lapply), and R's
## stream moved on as it moved it: two draws.  The seeds carry the stream
## they came from (attribute "stream", NULL when R was not seeded).
draw_seeds <- function(n) {
  env <- globalenv()
  before <- get0(".Random.seed", env, inherits = FALSE)
  s <- if (is_lecyer_seed(before)) before else local({
    on.exit(if (is.null(before)) rm(".Random.seed", envir = env)
            else assign(".Random.seed", before, envir = env))
    RNGkind("L'Ecuyer-CMRG")
    get(".Random.seed", env, inherits = FALSE)
  })
  seeds <- vector("list", n)
  for (i in seq_len(n)) {
    seeds[[i]] <- parallel::nextRNGSubStream(s)
    s <- parallel::nextRNGStream(s)
  }
  sample.int(1L, 1L)
  sample.int(1L, 1L)
  structure(seeds, stream = before)
}

is_lecyer_seed <- function(seed)
  is.integer(seed) && length(seed) == 7L && seed[[1L]] %% 10000L == 407L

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
## future.apply would leave it (advanced by two draws, in the caller's
## kind, so that consecutive calls differ and set.seed(s) makes a call
## reproducible).  Without one, a stream would be made and R switched to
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

## The groups of replicates, a future each.  By default one future per
## worker, each running its share of replicates in turn, so the fixed
## cost of a future (sending it, starting it, collecting it) is paid once
## per worker, not per replicate; a batch scheduler's workers count is
## large, so there each replicate is a job.  The option
## oskelHost.replicates_per_future fixes the group size instead (1: a
## future per replicate, for uneven replicates or jobs with a time limit).
## The grouping changes no number: every replicate has its own stream.
## `workers` is the plan's number of workers, when known.
replicate_groups <- function(todo, workers = NULL) {
  size <- getOption("oskelHost.replicates_per_future")
  if (!is.null(size))
    size <- check_count(size, "options(oskelHost.replicates_per_future)",
                        "replicates")
  if (!length(todo)) return(list())
  if (is.null(workers) && is.null(size)) workers <- future::nbrOfWorkers()
  k <- if (is.null(size)) min(length(todo), workers)
       else ceiling(length(todo) / size)
  k <- max(1L, min(length(todo), k))
  if (k == 1L) return(list(todo))
  sizes <- diff(round(seq(0, length(todo), length.out = k + 1L)))
  unname(split(todo, rep(seq_len(k), times = sizes)))
}

## The replicates in a group, in a worker, a job (or here,
## sequentially): each from its own seed, saved in the checkpoint as it
## finishes, with a watch on the session that asked for them at every
## progress step.  Run in this session, each finished replicate is also
## put in `partial` (an environment of the caller's), so that an
## interrupt keeps it.
run_group <- function(idx, seeds, FUN, run, progress, store, master,
                      partial) {
  here <- is_master(master)
  gone <- master_watch(master)
  tick <- function(...) {
    why <- gone()
    if (!is.null(why)) {
      ## Said on stderr too: nobody will read this error but a job's log.
      msg <- sprintf("the R session that started replicate %d is gone (%s); stopping",
                     i, why)
      cat(msg, "\n", sep = "", file = stderr())
      stop(msg, call. = FALSE)
    }
    progress(...)
  }
  if (inherits(FUN, "oskel_shipped"))
    FUN <- get(FUN, envir = environment(run_group), inherits = FALSE)
  out <- vector("list", length(idx))
  for (j in seq_along(idx)) {
    i <- idx[[j]]
    assign(".Random.seed", seeds[[j]], envir = globalenv())
    r <- run
    if (!is.null(store)) r$segment <- segment_hook(store, i)
    out[[j]] <- counted(i, FUN, r, tick)
    if (here) assign(as.character(i), out[[j]], envir = partial)
    if (!is.null(store)) {
      store_put(store, replicate_key(store, i), out[[j]])
      store_drop(store, segment_key(store, i))
    }
  }
  out
}

## A replicate function of this package goes to a worker by its name (the
## worker loads the package), not as its code: tens of bytes in place of
## kilobytes in every future.  Others go as they are.
shipped <- function(f) {
  ns <- environment(shipped)
  if (!identical(environment(f), ns)) return(f)
  for (nm in c(ls(shipped_names), ls(ns, all.names = TRUE)))
    if (identical(get(nm, envir = ns, inherits = FALSE), f)) {
      assign(nm, TRUE, envir = shipped_names)
      return(structure(nm, class = "oskel_shipped"))
    }
  f
}
shipped_names <- new.env(parent = emptyenv())

is_master <- function(master)
  Sys.getpid() == master$pid &&
    identical(node_name(), master$host)

## This machine's name, asked of the system once per process (a fork
## is on the same machine).
node_name <- function() {
  if (is.null(node_kept$name)) node_kept$name <- Sys.info()[["nodename"]]
  node_kept$name
}
node_kept <- new.env(parent = emptyenv())

## Whether the session that started a group has gone: a function giving
## NULL while it is there, else why it is taken for gone.  A batch job
## (on any node) watches the heartbeat file the session's watch rewrites
## (batch.R); a worker on the session's machine asks whether the
## session's process is alive; a worker elsewhere cannot tell (a process
## id means nothing there) and does not watch.
master_watch <- function(master) {
  if (is_master(master)) return(function() NULL)
  if (!is.null(master$heartbeat))
    return(heartbeat_watch(master$heartbeat, master$beat))
  if (!identical(node_name(), master$host))
    return(function() NULL)
  function()
    if (!isTRUE(tools::pskill(master$pid, 0L)))
      sprintf("process %d has ended", master$pid)
}

## The replicates 1..n: those finished in the store taken, the others
## spread over the plan in groups, a future each.  The clean-up of a call
## that does not finish is on.exit: futures still running are cancelled.
## On a batch scheduler's plan (`batch`), the futures are named after the
## call, a watch runs from the first job to the last, a job the watch
## finds stuck ends the call, and the call's files go at the end.
spread <- function(n, FUN, run, progress, seeds, store, who, what, keep,
                   each = 1) {
  out <- vector("list", n)
  have <- logical(n)
  if (!is.null(store)) {
    for (i in seq_len(n)) {
      got <- store_get(store, replicate_key(store, i))
      if (!is.null(got)) {
        out[i] <- list(got$value)
        have[i] <- TRUE
      }
    }
    if (any(have)) {
      message(sprintf("%s: %d of %d %s taken from the checkpoint", who,
                      sum(have), n, what))
      if (each > 0) progress(amount = sum(have) * each)
    }
  }
  ## A sequential plan has one worker and is no batch scheduler's: the
  ## plan is asked once.
  here_now <- sequential_plan()
  groups <- replicate_groups(which(!have), if (here_now) 1L)
  batch <- if (length(groups) && !here_now) batch_call()
  master <- list(pid = Sys.getpid(), host = node_name(),
                 heartbeat = batch$heartbeat, beat = batch$beat)
  fs <- vector("list", length(groups))
  state <- rep("waiting", length(groups))
  done <- FALSE
  interrupted <- FALSE
  partial <- new.env(parent = emptyenv())
  stop_here <- function(stall = NULL) {
    done <<- TRUE
    for (key in ls(partial)) {
      out[as.integer(key)] <<- list(get(key, envir = partial))
      have[as.integer(key)] <<- TRUE
    }
    abandon(fs, state, groups, out, have, n, run, seeds, store, who,
            what, interrupted, keep, batch, stall)
  }
  on.exit({
    if (!done) stop_here()
    left <- batch_end(batch)
    if (nzchar(left)) message(sprintf("%s: %s", who, left))
  })
  by_name <- if (!here_now) shipped(FUN)
  launch <- function(k) {
    idx <- groups[[k]]
    if (here_now)
      return(ran_here(run_group(idx, seeds[idx], FUN, run, progress, store,
                                master, partial)))
    globals <- list(...idx = idx, ...seeds = seeds[idx], ...FUN = by_name,
                    ...run = run, ...progress = progress,
                    ...store = store, ...master = master,
                    ...partial = partial)
    future::future(quote(getNamespace("oskelHost")$run_group(
                     ...idx, ...seeds, ...FUN, ...run, ...progress, ...store,
                     ...master, ...partial)),
                   substitute = FALSE, globals = globals,
                   packages = "oskelHost", seed = NULL,
                   label = if (is.null(batch)) sprintf("%s-%d", who, k)
                           else batch_label(batch, k))
  }
  take <- function(k, value) {
    out[groups[[k]]] <<- value
    have[groups[[k]]] <<- TRUE
    state[k] <<- "collected"
  }
  dead <- list()
  withCallingHandlers({
    for (k in seq_along(groups)) {
      if (length(dead)) break
      f <- tryCatch(launch(k), FutureError = function(e) e)
      if (inherits(f, "FutureError")) {
        dead[[length(dead) + 1L]] <- list(k = k, error = f)
        state[k] <- "lost"
        break
      }
      fs[[k]] <- f
      state[k] <- "running"
      if (!is.null(batch)) batch$futures[[k]] <- f
    }
    repeat {
      running <- which(state == "running")
      if (!length(running)) break
      progressed <- FALSE
      for (k in batch_left_queue(batch, running)) {
        ready <- tryCatch(group_resolved(fs[[k]]), FutureError = function(e) TRUE)
        if (!ready) next
        progressed <- TRUE
        v <- tryCatch(group_value(fs[[k]]), FutureError = function(e) e)
        if (inherits(v, "FutureError")) {
          dead[[length(dead) + 1L]] <- list(k = k, error = v)
          state[k] <- "lost"
          if (!is.null(batch))
            message(sprintf("%s: %s%s", who, batch_job_account(batch, fs[[k]])$head,
                            if (any(state == "running"))
                              "; the other jobs go on, then the call fails"
                            else ""))
        } else take(k, v)
      }
      if (!progressed && !any_cluster_future(fs[running]))
        Sys.sleep(if (is.null(batch)) 0.01 else batch_poll_every)
    }
  }, interrupt = function(cnd) {
    ## The watch interrupts this session when it finds a job stuck: the
    ## call then ends with that error, not as interrupted.
    stall <- batch_stall(batch)
    if (is.null(stall)) interrupted <<- TRUE
    else stop_here(stall)
  })
  ## Every job is over: the watch has nothing left to watch.
  if (!is.null(batch)) batch_watch_stop(batch$watch)
  if (length(dead)) {
    done <- TRUE
    dead_worker(dead, fs, state, groups, out, have, n, run, seeds, store,
                who, what, keep, batch)
  }
  done <- TRUE
  out
}

## Under the sequential plan, and only that (no other plan stacked under
## it for replicates run inside a replicate), a group runs here at once
## in place of its future: the same streams, values and conditions,
## without the cost of making a future (milliseconds, more than a small
## filter).  As a sequential future, it runs when launched and its error
## is given when it is collected, so that the groups before it are
## collected and the message of a failed call is the same.
sequential_plan <- function() {
  stack <- future::plan("list")
  length(stack) == 1L && inherits(stack[[1L]], "sequential")
}

ran_here <- function(expr)
  structure(tryCatch(list(value = expr), error = function(e) list(error = e)),
            class = "oskel_ran_here")

group_resolved <- function(f)
  inherits(f, "oskel_ran_here") || future::resolved(f)

group_value <- function(f) {
  if (!inherits(f, "oskel_ran_here")) return(future::value(f))
  if (!is.null(f$error)) stop(f$error)
  f$value
}

any_cluster_future <- function(fs)
  any(vapply(fs, inherits, NA, "ClusterFuture"))

## A call that ended before its futures did (an interrupt, an error
## here, or on a batch plan a `stall` the watch found): the futures still
## running are cancelled and the workers they held restarted (a batch
## call's jobs cancelled and its files removed), and what had finished
## is kept (in the checkpoint, or without one in a new temporary
## directory the message names).  A stall ends the call with its error.
abandon <- function(fs, state, groups, out, have, n, run, seeds, store,
                    who, what, interrupted, keep, batch = NULL, stall = NULL) {
  running <- which(state == "running")
  cancelled <- logical(length(fs))
  for (k in running) {
    ready <- tryCatch(group_resolved(fs[[k]]), error = function(e) FALSE)
    v <- if (ready) tryCatch(group_value(fs[[k]]), error = function(e) e)
    if (ready && !inherits(v, "error")) {
      out[groups[[k]]] <- v
      have[groups[[k]]] <- TRUE
    } else {
      cancelled[k] <- isTRUE(cancel_future(fs[[k]]))
    }
  }
  jobs <- if (!is.null(batch) && any(cancelled))
    sprintf(" (%s jobs %s)", if (batch$kind == "slurm") "Slurm" else "batch",
            paste(vapply(fs[cancelled], batch_job_id, ""), collapse = ","))
  else ""
  advice <- if (length(running)) restart_workers() else ""
  left <- batch_end(batch, unsettled = any(!cancelled[running]))
  kept <- keep_finished(out, have, run, seeds, store, who, keep)
  text <- sprintf("with %d of %d %s finished%s%s%s%s",
                  finished_count(have, store), n, what,
                  if (length(running)) sprintf("; %d running future%s cancelled%s",
                                               length(running),
                                               if (length(running) > 1L) "s" else "",
                                               jobs)
                  else "",
                  kept, advice, if (nzchar(left)) paste0("; ", left) else "")
  if (!is.null(stall)) batch_stall_error(who, stall, text)
  if (interrupted || length(running))
    message(sprintf("%s: %s %s", who,
                    if (interrupted) "interrupted" else "stopped", text))
}

## How many replicates are finished: collected here, or saved in the
## checkpoint by the workers before they were stopped.
finished_count <- function(have, store) sum(have | in_store(store, length(have)))

in_store <- function(store, n, segment = FALSE) {
  if (is.null(store)) return(logical(n))
  key <- if (segment) segment_key else replicate_key
  vapply(seq_len(n), function(i)
    file.exists(file.path(store$dir, paste0(key(store, i), ".rds"))), NA)
}

## The finished replicates of a call that did not finish, kept: in its
## checkpoint (already there), or else in a new temporary directory.
## Returns the sentence that says where and how to go on.
keep_finished <- function(out, have, run, seeds, store, who, keep) {
  if (!is.null(store)) {
    done <- finished_count(have, store)
    part <- sum(!(have | in_store(store, length(have))) &
                  in_store(store, length(have), segment = TRUE))
    if (!done && !part) return("")
    return(sprintf("; %s in the checkpoint: the same call again %s",
                   paste(c(if (done) "the finished ones are",
                           if (part) sprintf("%d unfinished saved part-way", part)),
                         collapse = ", "),
                   if (part) "goes on from there" else "computes only the rest"))
  }
  if (!any(have)) return("")
  if (!keep || (is.null(attr(seeds, "stream")) && is.null(attr(seeds, "given"))))
    return("")
  dir <- tempfile("oskel-checkpoint-")
  kept <- tryCatch({
    s <- open_checkpoint(dir, call_fingerprint(who, run, seeds))
    s$prefix <- "replicate-"
    for (i in which(have)) store_put(s, replicate_key(s, i), out[[i]])
    TRUE
  }, error = function(e) FALSE)
  if (!kept) return("")
  sprintf("; the finished ones are kept in '%s': the same call, from the same set.seed(), with checkpoint = \"%s\" computes only the rest",
          dir, dir)
}

## Workers lost: a future whose worker died (its value could not be
## read), or on a batch plan a job that ended without a result.  The
## other futures are collected (and checkpointed), the workers restarted
## (a batch call's files removed), and the error names the replicates
## lost and what to do; on a batch plan it names the jobs as the
## scheduler tells them (class oskel_batch_error).
dead_worker <- function(dead, fs, state, groups, out, have, n, run, seeds,
                        store, who, what, keep, batch = NULL) {
  lost <- sort(unlist(groups[state != "collected"]))
  lost <- lost[!in_store(store, n)[lost]]
  advice <- restart_workers()
  accounts <- if (!is.null(batch))
    lapply(dead, function(d) if (is.null(fs[[d$k]]))
      list(head = conditionMessage(d$error), log = character(),
           job = NA_character_, state = NA_character_)
      else batch_job_account(batch, fs[[d$k]]))
  left <- batch_end(batch)
  kept <- keep_finished(out, have, run, seeds, store, who, keep)
  text <- sprintf("%s %s not finished; %d of %d finished%s%s%s",
                  what, compact_ranges(lost), finished_count(have, store), n,
                  if (nzchar(kept)) kept
                  else if (is.null(store)) "; give checkpoint = a directory to keep finished work across such failures"
                  else "",
                  advice, if (nzchar(left)) paste0("; ", left) else "")
  if (!is.null(batch)) batch_error(who, accounts, paste("with", text))
  stop(sprintf("%s: a worker died (killed, or out of memory?) with %s. The worker said: %s",
               who, text, conditionMessage(dead[[1L]]$error)), call. = FALSE)
}

compact_ranges <- function(i) {
  if (!length(i)) return("none")
  runs <- split(i, cumsum(c(1L, diff(i) != 1L)))
  paste(vapply(runs, function(r) if (length(r) == 1L) format(r)
               else sprintf("%d-%d", r[1L], r[length(r)]), ""), collapse = ", ")
}

## A running future stopped where it runs.  Cluster futures: the worker
## process (on this machine) is killed; forked ones: the fork; batch
## jobs on Slurm: the job is cancelled (batch.R).  TRUE when stopped.
cancel_future <- function(f) UseMethod("cancel_future")

#' @export
cancel_future.default <- function(f) invisible(FALSE)

#' @export
cancel_future.ClusterFuture <- function(f) {
  node <- tryCatch(f$workers[[f$node]], error = function(e) NULL)
  if (is.null(node) || !isTRUE(parallelly::isLocalhostNode(node)))
    return(invisible(FALSE))
  pid <- node$session_info$process$pid
  if (!is.integer(pid)) return(invisible(FALSE))
  invisible(isTRUE(tools::pskill(pid, tools::SIGKILL)))
}

#' @export
cancel_future.MulticoreFuture <- function(f) {
  pid <- f$job$pid
  if (is.null(pid)) return(invisible(FALSE))
  ok <- isTRUE(tools::pskill(pid, tools::SIGKILL))
  try(suppressWarnings(future::value(f)), silent = TRUE)
  invisible(ok)
}

## After workers were stopped or died: the plan's workers started afresh
## where the plan made them (multisession, cluster of n workers), so that
## the next call runs at once.  A cluster the user made cannot be remade
## here: the returned sentence says what to do.
restart_workers <- function() {
  strategy <- future::plan("next")
  if (!inherits(strategy, "cluster")) return("")
  workers <- formals(strategy)$workers
  if (inherits(workers, "cluster"))
    return("; workers of your cluster were stopped: make a new one (e.g. cl <- socket_workers(n); future::plan(future::cluster, workers = cl))")
  stack <- future::plan("list")
  ok <- tryCatch({ future::plan(stack, substitute = FALSE); TRUE },
                 error = function(e) FALSE)
  if (ok) "; the plan's workers were started afresh"
  else "; declare the plan again (future::plan(...)) before the next call"
}

## The user's functions in a run (a prior, a starts function) with the
## values of the global variables they use, so that they run the same on
## a worker, where the caller's global environment is not.
travelling_run <- function(run) {
  for (nm in names(run))
    if (is.function(run[[nm]])) run[[nm]] <- travelling(run[[nm]])
  run
}

travelling <- function(f, seen = character(0)) {
  env <- environment(f)
  if (is.null(env) || is_package_env(env)) return(f)
  vals <- list()
  for (nm in globals::findGlobals(f)) {
    if (nm %in% seen) next
    where <- defined_in(nm, env)
    if (is.null(where)) next
    v <- get(nm, envir = where, inherits = FALSE)
    if (is.function(v)) v <- travelling(v, c(seen, nm))
    vals[nm] <- list(v)
  }
  environment(f) <- list2env(vals, parent = globalenv())
  f
}

## The environment, from env up to the global one, where name is
## defined; NULL when it is a package's (or nowhere).
defined_in <- function(name, env) {
  while (!is_package_env(env)) {
    if (exists(name, envir = env, inherits = FALSE)) return(env)
    if (identical(env, globalenv())) return(NULL)
    env <- parent.env(env)
  }
  NULL
}

## Replicates on a batch scheduler's plan (future.batchtools), where every
## future is a job with its own registry directory under .future/.  They
## go through the one replicate wrapper (spread(), replicates.R) like the
## futures of any plan, with the same seeds, checkpoints and clean-up;
## what only a batch plan needs is here:
## - the call names its futures after itself (label-1, label-2, ...: the
##   job names and the registry directories' prefix), so that it can find
##   all it made, even a job submitted as an interrupt struck;
## - a watch, forked from this session, rewrites a heartbeat file beside
##   the registries every few seconds, by which the jobs tell that the
##   session is still there (run_group stops a job whose session is
##   gone); on Slurm it also asks the scheduler about the call's jobs and
##   ends the call, naming the job and its state, when a job has been
##   stuck longer than options(oskelHost.batch_stall_timeout) seconds
##   (default 600): pending for a reason that waiting alone does not lift
##   (its nodes down, drained or unavailable, held), running on a node that
##   has stopped answering, or the scheduler not answering;
## - a job that ended without a result is told as the scheduler tells it:
##   id, state, node, the end of its log;
## - cancel_future() cancels a running job with the scheduler's command,
##   and whatever the call's fate its registries are removed once none of
##   its jobs is left, or kept and named with the reason.

## Pending reasons under which a job is only waiting its turn.
slurm_waiting_reasons <- c("None", "Priority", "Resources", "BeginTime",
                           "Dependency", "JobArrayTaskLimit", "Licenses")
batch_stall_default <- 600
batch_heartbeat_default <- 600
## Seconds between the watch's rounds (heartbeat, scheduler questions),
## and between a job's looks at the heartbeat.
batch_watch_every <- 2
## Seconds between rounds of asking whether the call's jobs are done.
batch_poll_every <- 0.5
## How long cancelled jobs may take to leave before their files are kept.
slurm_cancel_wait <- 60

batch_call_count <- local({
  n <- 0L
  function() n <<- n + 1L
})

## The plan's kind: "slurm", "batch" (another batchtools scheduler) or NULL.
batch_plan_kind <- function() {
  strategy <- future::plan("next")
  if (inherits(strategy, "batchtools_slurm")) return("slurm")
  if (inherits(strategy, "batchtools") &&
      !inherits(strategy, c("batchtools_local", "batchtools_interactive",
                            "batchtools_multicore", "batchtools_bash")))
    return("batch")
  NULL
}

## A call's batch state, when the plan is a batch scheduler's (else
## NULL): its label, the registries' root, the heartbeat file and the
## watch.  The options are checked before any job is made.
batch_call <- function() {
  kind <- batch_plan_kind()
  if (is.null(kind)) return(NULL)
  seconds <- "a number of seconds above 0"
  stall <- check_number(getOption("oskelHost.batch_stall_timeout",
                                  batch_stall_default),
                        "options(oskelHost.batch_stall_timeout)", 0,
                        open = "lower", what = seconds)
  beat <- check_number(getOption("oskelHost.batch_heartbeat_timeout",
                                 batch_heartbeat_default),
                       "options(oskelHost.batch_heartbeat_timeout)", 0,
                       open = "lower", what = seconds)
  call <- new.env(parent = emptyenv())
  call$label <- sprintf("oskel%dx%d", Sys.getpid(), batch_call_count())
  root <- getOption("future.cache.path", ".future")
  call$made_root <- !dir.exists(root)
  if (call$made_root) dir.create(root, recursive = TRUE, showWarnings = FALSE)
  call$root <- normalizePath(root, mustWork = FALSE)
  call$kind <- kind
  call$futures <- list()
  call$heartbeat <- file.path(call$root, paste0(call$label, ".alive"))
  call$beat <- beat
  heartbeat_write(call$heartbeat)
  call$watch <- batch_watch_start(call, stall)
  call
}

batch_label <- function(call, k) sprintf("%s-%d", call$label, k)

## The end of a call, whatever its fate: the watch stopped, the heartbeat
## removed, every job of the call cancelled (Slurm) and its registries
## removed.  `unsettled`: jobs may still run that could not be cancelled.
## Returns what the user must know, or "".  Once per call.
batch_end <- function(call, unsettled = FALSE) {
  if (is.null(call) || isTRUE(call$ended)) return("")
  call$ended <- TRUE
  batch_watch_stop(call$watch)
  unlink(call$heartbeat)
  for (f in call$futures) batch_retire(f)
  batch_cleanup(call, unsettled)
}

## future.batchtools counts a future against its workers until it has
## read the future's result, which a cancelled or failed job never
## gives; without one recorded here, such futures would fill its slots
## for the rest of the session and a later call would wait for ever.
batch_retire <- function(f) {
  if (!is.environment(f) || !is.null(f$result)) return(invisible())
  f$result <- future::FutureResult(conditions = list(list(
    condition = simpleError("the job was cancelled or ended without a result"),
    signaled = 1L)))
  invisible()
}

## The registries the call made.
batch_registries <- function(call)
  Sys.glob(file.path(call$root, "*", paste0(call$label, "-*")))

## Cancels what is left of the call's jobs (on Slurm; elsewhere there is
## no way here to do it) and removes its registries once no job can write
## there.  Returns what the user must know, or "".
batch_cleanup <- function(call, unsettled = FALSE) {
  dirs <- batch_registries(call)
  kept <- function(why)
    sprintf("the call's batch registries are kept in %s: %s",
            paste(unique(dirname(dirs)), collapse = ", "), why)
  if (call$kind == "slurm") {
    jobs <- slurm_jobs(call$label)
    if (is.null(jobs))
      return(if (length(dirs)) kept(paste(
        "the scheduler did not answer, so its jobs could not be cancelled"))
        else "")
    ## Again while any is left: a job completing on a lost node comes
    ## back as requeued once the node is declared down.
    left <- jobs
    t0 <- Sys.time()
    while (is.null(left) || nrow(left)) {
      if (difftime(Sys.time(), t0, units = "secs") > slurm_cancel_wait)
        return(kept(sprintf("Slurm job(s) %s did not end within %d s of scancel",
                            paste(if (is.null(left)) jobs$id else left$id,
                                  collapse = ","), slurm_cancel_wait)))
      if (!is.null(left))
        system2("scancel", left$id, stdout = FALSE, stderr = FALSE)
      Sys.sleep(0.5)
      left <- slurm_jobs(call$label)
    }
  } else if (unsettled && length(dirs)) {
    return(kept(paste("only Slurm's jobs are cancelled here: cancel the",
                      "call's jobs with the scheduler's own command")))
  }
  unlink(dirs, recursive = TRUE)
  if (any(dir.exists(dirs)))
    return(kept("they could not be removed"))
  ## A session directory that held only the call's registries goes too,
  ## and the root if the call made it.
  regs <- lapply(call$futures, function(f) f$config$reg$file.dir)
  for (d in unique(dirname(c(dirs, as.character(unlist(regs))))))
    if (setequal(list.files(d, all.files = TRUE, no.. = TRUE),
                 "sessioninfo.txt"))
      unlink(d, recursive = TRUE)
  if (isTRUE(call$made_root) &&
      !length(list.files(call$root, all.files = TRUE, no.. = TRUE)))
    unlink(call$root, recursive = TRUE)
  ""
}

#' @export
cancel_future.BatchtoolsFuture <- function(f) {
  reg <- f$config$reg
  if (!inherits(reg, "Registry") ||
      !identical(reg$cluster.functions$name, "Slurm"))
    return(invisible(FALSE))
  id <- batch_job_id(f)
  if (is.na(id)) return(invisible(FALSE))
  invisible(system2("scancel", id, stdout = FALSE, stderr = FALSE) == 0L)
}

## Of the running futures `ks`, those whose jobs may be over: on Slurm
## those no longer in the queue, by one squeue for the call (asking each
## future, as resolved() does, costs two per future and round); all of
## them elsewhere, or when the scheduler does not answer.
batch_left_queue <- function(call, ks) {
  if (is.null(call) || call$kind != "slurm") return(ks)
  jobs <- slurm_jobs(call$label)
  if (is.null(jobs)) return(ks)
  ks[!batch_label(call, ks) %in% jobs$name]
}

## The scheduler's id of a future's job, NA before it was submitted.
batch_job_id <- function(f) {
  reg <- f$config$reg
  id <- if (inherits(reg, "Registry")) reg$status$batch.id
  if (length(id)) as.character(id[1L]) else NA_character_
}

## What the scheduler says of the job behind a future that ended without
## a result: a line (job id, label, state, node, reason), the end of its
## log, and the job and its state as fields.
batch_job_account <- function(call, future) {
  id <- batch_job_id(future)
  what <- future$label
  if (is.na(id))
    return(list(head = sprintf("job %s was never submitted", what),
                log = character(), job = NA_character_, state = NA_character_))
  info <- if (call$kind == "slurm") slurm_job_info(id)
  head <- if (is.null(info))
    sprintf("batch job %s (%s) ended without a result", id, what)
  else sprintf("Slurm job %s (%s) ended %s%s%s without a result", id, what,
               info[["JobState"]],
               if (!info[["NodeList"]] %in% c("", "(null)"))
                 paste0(" on ", info[["NodeList"]]) else "",
               if (!info[["Reason"]] %in% c("", "None"))
                 paste0(" (", info[["Reason"]], ")") else "")
  reg <- future$config$reg
  log <- reg$status$log.file[1L]
  if (is.null(log) || is.na(log)) log <- paste0(reg$status$job.hash[1L], ".log")
  logf <- file.path(reg$file.dir, "logs", log)
  list(head = head,
       log = if (file.exists(logf)) utils::tail(readLines(logf, warn = FALSE), 6L)
             else character(),
       job = id, state = if (is.null(info)) NA_character_ else info[["JobState"]])
}

## The error of a call that lost jobs: the jobs as the scheduler tells
## them, the replicates lost and what was kept (`text`), and the end of
## the first job's log; class oskel_batch_error, with the first job and
## its state as fields.
batch_error <- function(who, accounts, text) {
  first <- accounts[[1L]]
  heads <- vapply(accounts, `[[`, "", "head")
  msg <- paste(c(sprintf("%s: %s, %s", who, paste(heads, collapse = "; "), text),
                 if (length(first$log))
                   c(sprintf("The end of job %s's log:", first$job),
                     paste0("  ", first$log))),
               collapse = "\n")
  stop(errorCondition(msg, class = c("oskel_batch_error", "error"),
                      call = NULL, job = first$job, state = first$state))
}

## The error of a call ended by the watch: the stuck job and `text`.
batch_stall_error <- function(who, stall, text)
  stop(errorCondition(sprintf("%s: %s: the call is ended %s", who,
                              stall$message, text),
                      class = c("oskel_batch_stall", "oskel_batch_error",
                                "error"),
                      call = NULL, job = stall$job, state = stall$state))

## Slurm: the call's jobs (id, name, state, reason, nodes, partition), or
## NULL when the scheduler does not answer.
slurm_jobs <- function(label) {
  out <- suppressWarnings(system2(
    "squeue", c("-h", "--me", "-o", shQuote("%i|%j|%T|%P|%N|%r")),
    stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(out, "status"))) return(NULL)
  f <- strsplit(out, "|", fixed = TRUE)
  f <- f[lengths(f) >= 5L]
  field <- function(k) vapply(f, function(x) if (length(x) >= k) x[k] else "", "")
  jobs <- data.frame(id = field(1L), name = field(2L), state = field(3L),
                     partition = field(4L), nodes = field(5L),
                     reason = field(6L))
  jobs[startsWith(jobs$name, paste0(label, "-")), , drop = FALSE]
}

## Slurm: one job's record as named strings, or NULL once it is forgotten.
slurm_job_info <- function(id) {
  out <- suppressWarnings(system2("scontrol", c("show", "job", "-o", id),
                                  stdout = TRUE, stderr = FALSE))
  if (!is.null(attr(out, "status")) || !length(out)) return(NULL)
  keys <- c("JobState", "Reason", "NodeList", "ExitCode")
  vapply(keys, function(k) {
    m <- regmatches(out[1L], regexpr(paste0("(^| )", k, "=[^ ]*"), out[1L]))
    if (length(m)) sub(paste0("^ ?", k, "="), "", m) else ""
  }, "")
}

## Slurm: the nodes (node, partition, whether it is lost: down, failed or
## not answering, and whether it can take a job), or NULL.
slurm_nodes <- function() {
  out <- suppressWarnings(system2("sinfo", c("-h", "-N", "-o", shQuote("%N|%P|%t")),
                                  stdout = TRUE, stderr = FALSE))
  if (!is.null(attr(out, "status"))) return(NULL)
  f <- strsplit(out, "|", fixed = TRUE)
  f <- f[lengths(f) == 3L]
  st <- vapply(f, `[`, "", 3L)
  lost <- grepl("[*]$", st) | grepl("^(down|fail|unk)", st)
  data.frame(node = vapply(f, `[`, "", 1L),
             partition = sub("[*]$", "", vapply(f, `[`, "", 2L)),
             lost = lost, usable = !lost & !grepl("^(drain|drng|maint)", st))
}

## Which of the call's jobs are stuck, each with what is wrong: running
## on a lost node, pending for a reason that waiting does not lift, or
## pending where no node of its partition can take it.
slurm_stuck <- function(jobs, nodes) {
  running <- jobs$state %in% c("RUNNING", "CONFIGURING", "COMPLETING",
                               "SUSPENDED")
  pending <- jobs$state == "PENDING"
  on_lost <- running & jobs$nodes %in% nodes$node[nodes$lost]
  held <- pending & !(sub("[,(].*", "", jobs$reason) %in% slurm_waiting_reasons)
  nowhere <- pending & !(jobs$partition %in% nodes$partition[nodes$usable])
  why <- character(nrow(jobs))
  why[pending] <- sprintf("Slurm job %s (%s) is PENDING (%s)", jobs$id[pending],
                          jobs$name[pending], jobs$reason[pending])
  why[nowhere & !held] <- paste0(why[nowhere & !held],
                                 ", and no node of its partition can take it")
  why[on_lost] <- sprintf("Slurm job %s (%s) is %s on node %s, which is down or not answering",
                          jobs$id[on_lost], jobs$name[on_lost],
                          jobs$state[on_lost], jobs$nodes[on_lost])
  stuck <- on_lost | held | nowhere
  stats::setNames(why[stuck], jobs$id[stuck])
}

## The heartbeat: a line that changes every round, written under a
## temporary name and renamed, so a job never reads half of it.
heartbeat_write <- function(file) {
  tmp <- paste0(file, ".tmp")
  writeLines(sprintf("%d %.3f", Sys.getpid(), as.numeric(Sys.time())), tmp)
  file.rename(tmp, file)
}

## A job's look at its session's heartbeat: a function that returns NULL
## while the session is there, and why it is not once the file has not
## changed (or has been missing) for `timeout` seconds of the job's own
## clock (`clock`), so the nodes' clocks need not agree.  It reads the
## file at most every few seconds, however often it is asked.
heartbeat_watch <- function(file, timeout, clock = Sys.time) {
  last <- NULL
  since <- clock()
  looked <- since - batch_watch_every
  function() {
    now <- clock()
    if (difftime(now, looked, units = "secs") < batch_watch_every) return(NULL)
    looked <<- now
    beat <- suppressWarnings(tryCatch(readLines(file, warn = FALSE),
                                      error = function(e) "missing"))
    if (!identical(beat, last)) {
      last <<- beat
      since <<- now
      return(NULL)
    }
    quiet <- as.numeric(difftime(now, since, units = "secs"))
    if (quiet <= timeout) return(NULL)
    sprintf("its heartbeat file %s has %s for %.0f s, beyond options(oskelHost.batch_heartbeat_timeout = %g)",
            file, if (identical(beat, "missing")) "been missing" else "not changed",
            quiet, timeout)
  }
}

## The watch runs in a fork of this session (so it costs no start-up and
## needs nothing installed).  On a stall it interrupts the session, with
## the account in a file for the interrupt's handler to raise: a line
## "JOB STATE", then the message.
batch_watch_start <- function(call, stall) {
  watch <- new.env(parent = emptyenv())
  watch$file <- tempfile("oskel-stall-")
  parent <- Sys.getpid()
  watch$job <- parallel::mcparallel(
    batch_watch(call$label, call$kind, call$heartbeat, stall, watch$file,
                parent), silent = TRUE)
  watch
}

batch_watch_stop <- function(watch) {
  if (is.null(watch) || isTRUE(watch$stopped)) return(invisible())
  watch$stopped <- TRUE
  tools::pskill(watch$job$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(watch$job, wait = TRUE))
  unlink(watch$file)
  invisible()
}

## What the watch found, as the stall error's fields, or NULL.
batch_stall <- function(call) {
  file <- call$watch$file
  if (is.null(file) || !file.exists(file)) return(NULL)
  lines <- readLines(file, warn = FALSE)
  list(job = sub(" .*", "", lines[1L]), state = sub(".* ", "", lines[1L]),
       message = paste(lines[-1L], collapse = "\n"))
}

## Whether the session that forked this process is alive.  Where /proc
## says who the parent is, by that: a killed session whose own parent
## does not reap it stays a zombie, which a signal still reaches.
parent_alive <- function(parent) {
  stat <- suppressWarnings(tryCatch(readLines("/proc/self/stat", warn = FALSE),
                                    error = function(e) character()))
  if (length(stat)) {
    fields <- strsplit(sub("^.*[)] ", "", stat[1L]), " ", fixed = TRUE)[[1L]]
    return(identical(as.integer(fields[2L]), as.integer(parent)))
  }
  isTRUE(tools::pskill(parent, 0L))
}

## A job's clock starts when it is first seen stuck and stops when it is
## seen otherwise; the scheduler not answering has a clock of its own.
batch_watch <- function(label, kind, heartbeat, stall, file, parent) {
  since <- list()
  repeat {
    Sys.sleep(batch_watch_every)
    ## Gone without stopping the watch (killed): the fork ends at once,
    ## running nothing of the session it was forked from (at its exit R
    ## would run the session's finalizers, which wait on the jobs).
    if (!parent_alive(parent)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    heartbeat_write(heartbeat)
    if (kind != "slurm") next
    now <- Sys.time()
    jobs <- slurm_jobs(label)
    nodes <- if (!is.null(jobs)) slurm_nodes()
    stuck <- if (is.null(nodes))
      c(scheduler = "the Slurm controller does not answer squeue or sinfo")
    else slurm_stuck(jobs, nodes)
    since <- since[names(since) %in% names(stuck)]
    for (k in setdiff(names(stuck), names(since))) since[[k]] <- now
    secs <- vapply(since, function(t) as.numeric(difftime(now, t, units = "secs")), 0)
    late <- names(secs)[secs >= stall]
    if (length(late)) {
      k <- late[1L]
      state <- if (k %in% jobs$id) jobs$state[jobs$id == k][1L] else "UNKNOWN"
      writeLines(c(paste(k, state), sprintf(paste(
        "%s, and has been so for %.0f s, beyond",
        "options(oskelHost.batch_stall_timeout = %g)"),
        stuck[[k]], secs[[k]], stall)), file)
      tools::pskill(parent, tools::SIGINT)
      return(invisible())
    }
  }
}

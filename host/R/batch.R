## Replicates on a batch scheduler's plan (future.batchtools), where every
## future is a job with its own registry directory under .future/.  The
## call names its futures after itself (label-1, label-2, ...: the job
## names and the registry directories' prefix), so that it can find what
## it made: on an error or an interrupt it cancels its jobs still queued or
## running and removes its registries, or says where they are and why they
## were kept.  On Slurm a watch asks the scheduler every few seconds about
## the call's jobs and ends the call, naming the job and its state, when a
## job has been stuck longer than options(oskelHost.batch_stall_timeout)
## seconds (default 600): pending for a reason that waiting alone does not
## lift (its nodes are down, drained or unavailable, it is held), running
## on a node that has stopped answering, or the scheduler not answering.

## Pending reasons under which a job is only waiting its turn.
slurm_waiting_reasons <- c("None", "Priority", "Resources", "BeginTime",
                           "Dependency", "JobArrayTaskLimit", "Licenses")
slurm_stall_default <- 600
slurm_watch_every <- 2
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

batch_lapply <- function(n, FUN, ..., size, kind) {
  stall <- getOption("oskelHost.batch_stall_timeout", slurm_stall_default)
  if (!(is.numeric(stall) && length(stall) == 1L && !is.na(stall) && stall > 0))
    stop("options(oskelHost.batch_stall_timeout): is ", deparse(stall),
         "; a number of seconds above 0 is needed", call. = FALSE)
  call <- new.env(parent = emptyenv())
  call$label <- sprintf("oskel%dx%d", Sys.getpid(), batch_call_count())
  call$root <- normalizePath(getOption("future.cache.path", ".future"),
                             mustWork = FALSE)
  call$kind <- kind
  call$done <- FALSE
  if (kind == "slurm") call$watch <- slurm_watch_start(call$label, stall)
  on.exit(batch_call_end(call))
  value <- withCallingHandlers(
    future.apply::future_lapply(
      seq_len(n), FUN, ...,
      future.seed = TRUE, future.packages = "oskelHost",
      future.scheduling = 1, future.chunk.size = size,
      future.label = paste0(call$label, "-%d")),
    error = function(e) batch_failed(call, e),
    interrupt = function(i) batch_interrupted(call))
  call$done <- TRUE
  value
}

batch_call_end <- function(call) {
  slurm_watch_stop(call$watch)
  if (!call$done) batch_cleanup(call)
}

## An error from a replicate is passed on as it is; one from the scheduler
## path (a job that ended without a result) names the job and its state,
## in its message and as the condition's `job` and `state`.
batch_failed <- function(call, e) {
  about <- if (inherits(e, "FutureError")) batch_job_account(call, attr(e, "future"))
  left <- batch_cleanup(call)
  if (is.null(about)) {
    if (nzchar(left)) message(left)
    return(invisible())
  }
  stop(errorCondition(paste(c(about, if (nzchar(left)) left), collapse = "\n"),
                      class = c("oskel_batch_error", "error"), call = NULL,
                      job = attr(about, "job"), state = attr(about, "state")))
}

batch_interrupted <- function(call) {
  why <- slurm_watch_reason(call$watch)
  left <- batch_cleanup(call)
  if (!is.null(why))
    stop(errorCondition(paste(c(why[-1L], if (nzchar(left)) left), collapse = "\n"),
                        class = c("oskel_batch_stall", "oskel_batch_error",
                                  "error"), call = NULL,
                        job = sub(" .*", "", why[1L]),
                        state = sub(".* ", "", why[1L])))
  if (nzchar(left)) message(left)
}

## The registries the call made, and the scheduler's ids of their jobs.
batch_registries <- function(call)
  Sys.glob(file.path(call$root, "*", paste0(call$label, "-*")))

## Cancels the call's jobs (on Slurm; elsewhere there is no way here to
## cancel them) and removes its registries once no job can write there.
## Returns what the user must know, or "".
batch_cleanup <- function(call) {
  if (isTRUE(call$cleaned)) return("")
  call$cleaned <- TRUE
  slurm_watch_stop(call$watch)
  dirs <- batch_registries(call)
  kept <- function(why)
    sprintf("The call's batch registries are kept in %s: %s.",
            paste(unique(dirname(dirs)), collapse = ", "), why)
  jobs <- NULL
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
  } else if (length(dirs)) {
    return(kept(paste("only Slurm's jobs are cancelled here: cancel the",
                      "call's jobs with the scheduler's own command")))
  }
  unlink(dirs, recursive = TRUE)
  ## A session directory that held only the call's registries goes too.
  for (d in unique(dirname(dirs)))
    if (setequal(list.files(d), "sessioninfo.txt")) unlink(d, recursive = TRUE)
  if (length(dirs) && !length(list.files(call$root, all.files = TRUE,
                                         no.. = TRUE)))
    unlink(call$root, recursive = TRUE)
  if (!is.null(jobs) && nrow(jobs))
    sprintf("Cancelled the call's %d Slurm job(s) still queued or running (%s).",
            nrow(jobs), paste(jobs$id, collapse = ","))
  else ""
}

## What the scheduler says of the job behind a future that ended without a
## result: id, state, node, exit code, and the end of its log.
batch_job_account <- function(call, future) {
  reg <- future$config$reg
  if (!inherits(reg, "Registry")) return(NULL)
  status <- reg$status
  id <- if (!is.null(status$batch.id)) status$batch.id[1L] else NA
  what <- future$label
  if (is.na(id))
    return(structure(sprintf("The call's job %s was never submitted.", what),
                     job = NA_character_, state = NA_character_))
  info <- if (call$kind == "slurm") slurm_job_info(id)
  head <- if (is.null(info))
    sprintf("Batch job %s (%s) ended without a result", id, what)
  else sprintf("Slurm job %s (%s) ended %s%s%s without a result", id, what,
               info[["JobState"]],
               if (!info[["NodeList"]] %in% c("", "(null)"))
                 paste0(" on ", info[["NodeList"]]) else "",
               if (!info[["Reason"]] %in% c("", "None"))
                 paste0(" (", info[["Reason"]], ")") else "")
  log <- status$log.file[1L]
  if (is.null(log) || is.na(log)) log <- paste0(status$job.hash[1L], ".log")
  logf <- file.path(reg$file.dir, "logs", log)
  tail <- if (file.exists(logf))
    utils::tail(readLines(logf, warn = FALSE), 6L)
  structure(paste(c(paste0(head, if (length(tail)) "; the end of its log:" else "."),
                    if (length(tail)) paste0("  ", tail)), collapse = "\n"),
            job = id, state = if (is.null(info)) NA_character_ else info[["JobState"]])
}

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

## The watch runs in a fork of this session (so it costs no start-up and
## needs nothing installed), and interrupts the session when it finds a
## stall, with the account in a file for the interrupt's handler to raise:
## a line "JOB STATE", then the message.
slurm_watch_start <- function(label, stall) {
  watch <- new.env(parent = emptyenv())
  watch$file <- tempfile("oskel-stall-")
  parent <- Sys.getpid()
  watch$job <- parallel::mcparallel(slurm_watch(label, stall, watch$file,
                                                parent), silent = TRUE)
  watch
}

slurm_watch_stop <- function(watch) {
  if (is.null(watch) || isTRUE(watch$stopped)) return(invisible())
  watch$stopped <- TRUE
  tools::pskill(watch$job$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(watch$job, wait = TRUE))
  unlink(watch$file)
  invisible()
}

slurm_watch_reason <- function(watch) {
  if (is.null(watch) || !file.exists(watch$file)) return(NULL)
  readLines(watch$file, warn = FALSE)
}

## A job's clock starts when it is first seen stuck and stops when it is
## seen otherwise; the scheduler not answering has a clock of its own.
slurm_watch <- function(label, stall, file, parent) {
  since <- list()
  repeat {
    Sys.sleep(slurm_watch_every)
    if (!tools::pskill(parent, 0L)) return(invisible())
    now <- Sys.time()
    jobs <- slurm_jobs(label)
    nodes <- if (!is.null(jobs)) slurm_nodes()
    stuck <- if (is.null(nodes))
      c(scheduler = "The Slurm controller does not answer squeue or sinfo")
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
        "options(oskelHost.batch_stall_timeout = %g): the call is ended."),
        stuck[[k]], secs[[k]], stall)), file)
      tools::pskill(parent, tools::SIGINT)
      return(invisible())
    }
  }
}

## Runs the host's replicate functions with their replicates as jobs of the
## batch cluster that tools/cluster/with-slurm.sh started (three nodes by
## default), and checks each result, and where R's stream stands
## afterwards, against the sequential run from the same seed.  Then the
## faults (tools/cluster/fault.sh makes them while the call waits): a
## requeued job and a lost node must give the identical result; a
## cancelled job, a job over its memory, every node lost and an interrupt
## must end the call with a clear account; a call with a checkpoint that
## loses a cancelled job must, run again, compute only that job and give
## the identical result; the jobs of a session killed while they run must
## stop by themselves once its heartbeat stops.  After every row no job of
## the call may be queued or running, none of its registries or heartbeat
## files left in .future/, and no process of it or of the fault left.
## Exits 1 if any check fails.
suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
  library(future.batchtools)
})
stopifnot(nzchar(Sys.getenv("SLURM_CONF")))
template <- system.file("batchtools", "slurm.tmpl", package = "oskelHost",
                        mustWork = TRUE)
fault_sh <- normalizePath("tools/cluster/fault.sh", mustWork = TRUE)
## The registries live in the cluster's own directory, seen by the nodes.
setwd(Sys.getenv("OSKEL_CLUSTER_DIR", tempdir()))
## The stall timeout is short here; a lost node is declared down after 10 s.
stall <- 30
options(future.wait.interval = 0.1, oskelHost.batch_stall_timeout = stall)
nodes <- strsplit(Sys.getenv("OSKEL_CLUSTER_NODES"), " ")[[1]]

pert <- pertussis_model("negbin")
moth <- budmoth_model()
weeks <- seq(7, 2 * 365, by = 7) / 365
set.seed(11)
moth_data <- subset(simulate(moth, times = 1:30), replicate == 1)
moth_prior <- function(p) dlnorm(p[["growth_mean"]], log(18), 1, log = TRUE)

## A case: what to run with n replicates.  `needs` names the host function
## the case exercises (absent: the case fails, saying so).
cases <- list(
  list(name = "simulate, pertussis", nsim = 4L, needs = "simulate.oskel_model",
       run = function(n) simulate(pert, times = weeks, nsim = n)),
  list(name = "pfilter, moth", nsim = 4L, needs = "pfilter",
       run = function(n) pfilter(moth, data = moth_data, Np = 300, nsim = n)),
  ## Each start of the search is a replicate.
  list(name = "IF2 multi-start search", nsim = 4L, needs = "if2",
       run = function(n) if2(moth, data = moth_data, Np = 100, iterations = 3,
                             sd = c(growth_mean = 0.05, abundance_obs_sdlog = 0.05),
                             starts = data.frame(growth_mean = seq(1.5, 2.5,
                                                                   length.out = n)))),
  ## Each chain is a replicate.
  list(name = "PMMH chains", nsim = 3L, needs = "pmmh",
       run = function(n) pmmh(moth, data = moth_data, Np = 50,
                              proposal = c(growth_mean = 0.1), prior = moth_prior,
                              n_iter = 30, adapt = c(5, 15), nsim = n)),
  ## Each value of the focal parameter is a replicate.
  list(name = "likelihood profile", nsim = 5L, needs = "likelihood_profile",
       run = function(n) likelihood_profile(
         moth, data = moth_data, focal = "growth_mean",
         grid = seq(10, 26, length.out = n), Np = 100, iterations = 2,
         sd = c(abundance_obs_sdlog = 0.05), nsim = 2, span = 1))
)

## Long enough a replicate (several seconds) for a fault to strike it while
## it runs.
heavy <- function(n) pfilter(moth, data = moth_data, Np = 600000, nsim = n)
heavy_n <- 3L
## Allocates past a 250 MB limit at once.
greedy <- function(n) pfilter(moth, data = moth_data, Np = 3000000, nsim = n)

## A checkpointed heavy call, into a directory made afresh for each row.
checkpoint_dir <- NULL
heavy_cp <- function(n) pfilter(moth, data = moth_data, Np = 600000, nsim = n,
                                checkpoint = checkpoint_dir)

job <- "Slurm job [0-9]+ \\(oskel[0-9x]+-[0-9]+\\)"
faults <- list(
  list(name = "requeued job", fault = "requeue", run = heavy, expect = "same"),
  list(name = "lost node", fault = "node", run = heavy, expect = "same"),
  ## The other jobs go on, and their filters are collected.
  list(name = "cancelled job", fault = "cancel", run = heavy,
       expect = "error", class = "oskel_batch_error",
       pattern = paste0("^pfilter: ", job, " ended CANCELLED on n[0-9]+ without a result, with filters [0-9]+ not finished; 2 of 3 finished; the finished ones are kept in '[^']+': the same call, from the same set.seed\\(\\), with checkpoint = ")),
  list(name = "job over its memory", fault = NULL, run = greedy,
       resources = list(memory = 250), expect = "error", class = "oskel_batch_error",
       pattern = paste0("^pfilter: ", job, " ended [A-Z_]+ on n[0-9]+.*exceeded memory limit")),
  list(name = "every node lost", fault = "nodes", run = heavy,
       expect = "error", class = "oskel_batch_stall",
       pattern = sprintf("^pfilter: %s is [A-Z]+ .*, and has been so for [0-9]+ s, beyond options\\(oskelHost.batch_stall_timeout = %d\\): the call is ended with [0-9] of 3 filters finished; [1-3] running futures? cancelled \\(Slurm jobs [0-9,]+\\)", job, stall)),
  list(name = "interrupted call", fault = "interrupt", run = heavy,
       expect = "interrupt"),
  ## The finished filters are in the checkpoint: the rerun submits one job.
  list(name = "cancelled, then resumed", fault = "cancel", run = heavy_cp,
       expect = "resume", class = "oskel_batch_error",
       pattern = paste0("^pfilter: ", job, " ended CANCELLED on n[0-9]+ without a result, with filters [0-9]+ not finished; 2 of 3 finished; the finished ones are in the checkpoint: the same call again computes only the rest"))
)

scontrol_jobs <- function() {
  out <- system2("scontrol", c("show", "jobs", "-o"), stdout = TRUE)
  out <- grep("^JobId=", out, value = TRUE)
  get <- function(k) sub(paste0(".* ", k, "=([^ ]*) .*"), "\\1", out)
  data.frame(id = as.integer(sub("^JobId=([0-9]+) .*", "\\1", out)),
             state = get("JobState"), node = get("NodeList"),
             restarts = as.integer(get("Restarts")))
}
## Jobs of this session's calls still queued or running.
queued <- function() {
  out <- system2("squeue", c("-h", "--me", "-o", shQuote("%i|%j")), stdout = TRUE)
  out[grepl(sprintf("^[0-9]+\\|oskel%dx", Sys.getpid()), out)]
}
## Live processes: job step daemons of these jobs, children of this R.
leftover_processes <- function(jobs) {
  ps <- system2("ps", c("-eo", "pid=,ppid=,stat=,args="), stdout = TRUE)
  f <- regmatches(ps, regexec("^ *([0-9]+) +([0-9]+) +([^ ]+) +(.*)$", ps))
  f <- do.call(rbind, f[lengths(f) == 5L])
  live <- !startsWith(f[, 4], "Z")
  stepd <- grepl(sprintf("^slurmstepd: \\[(%s)\\.", paste(jobs, collapse = "|")),
                 f[, 5])
  child <- f[, 3] == Sys.getpid() & !grepl("-eo pid=,ppid=", f[, 5], fixed = TRUE)
  f[live & ((length(jobs) > 0 & stepd) | child), 5]
}
registries <- function() c(Sys.glob(file.path(".future", "*", "oskel*")),
                           Sys.glob(file.path(".future", "oskel*")))
wait_idle <- function(secs = 60) {
  for (i in seq_len(secs * 5)) {
    st <- system2("sinfo", c("-h", "-N", "-o", "%t"), stdout = TRUE)
    if (length(st) == length(nodes) && all(st == "idle")) return(TRUE)
    Sys.sleep(0.2)
  }
  FALSE
}
## Checks that nothing of a row is left; `fault` the injector's pid file.
nothing_left <- function(jobs, fault_pid = NULL) {
  ## A fault that brings nodes back ends once they are back.
  if (!is.null(fault_pid)) {
    pid <- as.integer(readLines(fault_pid))
    for (i in 1:900) if (!tools::pskill(pid, 0L)) break else Sys.sleep(0.2)
  }
  c("no job left in the queue" = !length(queued()),
    "no registry or heartbeat left" = !length(registries()),
    "no process left" = !length(leftover_processes(jobs)) &&
      (is.null(fault_pid) || !tools::pskill(as.integer(readLines(fault_pid)), 0L)),
    "every node idle again" = wait_idle())
}

## One case under a plan, from a fixed seed: the result, the stream
## position after it and the warnings it gave.
run_case <- function(run, n, plan_fn, seed = 2024) {
  old <- plan(plan_fn)
  on.exit(plan(old))
  set.seed(seed)
  warned <- character()
  value <- withCallingHandlers(run(n), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, seed = .Random.seed, warnings = warned)
}

slurm <- function(resources = list())
  tweak(batchtools_slurm, template = template, scheduler.latency = 0,
        resources = c(list(ncpus = 1L), resources))
report <- function(ok, name, detail, checks) {
  cat(sprintf("%s  %-24s %s%s\n", if (ok) "PASS   " else "FAIL   ", name, detail,
              if (ok) "" else paste0("; failed: ",
                                     paste(names(checks)[!checks], collapse = ", "))))
  !ok
}

failed <- 0L
t_all <- Sys.time()
for (case in cases) {
  if (!exists(case$needs, envir = asNamespace("oskelHost"), inherits = FALSE)) {
    ## A case that cannot run is a failed check, never a silent pass.
    cat(sprintf("FAIL     %-24s (no %s() in this host)\n", case$name,
                case$needs))
    failed <- failed + 1L
    next
  }
  seq_run <- run_case(case$run, case$nsim, sequential)
  before <- scontrol_jobs()$id
  t0 <- Sys.time()
  clu_run <- run_case(case$run, case$nsim, slurm())
  secs <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  jobs <- subset(scontrol_jobs(), !(id %in% before))
  checks <- c(
    "identical result" = identical(seq_run$value, clu_run$value),
    "identical stream after" = identical(seq_run$seed, clu_run$seed),
    "identical warnings" = identical(seq_run$warnings, clu_run$warnings),
    "a job per replicate" = nrow(jobs) == case$nsim,
    "every job completed" = nrow(jobs) > 0L && all(jobs$state == "COMPLETED"),
    nothing_left(jobs$id))
  ## The comparison has power: another seed gives another result.
  checks["another seed differs"] <-
    !identical(run_case(case$run, case$nsim, sequential, seed = 2025)$value,
               seq_run$value)
  failed <- failed + report(all(checks), case$name, sprintf(
    "%d replicates as Slurm jobs %s on %s in %.1f s", case$nsim,
    paste(sort(jobs$id), collapse = ","),
    paste(sort(unique(jobs$node)), collapse = ","), secs), checks)
}

heavy_seq <- NULL
for (f in faults) {
  if (f$expect %in% c("same", "resume") && is.null(heavy_seq))
    heavy_seq <- run_case(heavy, heavy_n, sequential)
  if (f$expect == "resume") {
    checkpoint_dir <- file.path(getwd(), paste0("checkpoint-", f$fault))
    unlink(checkpoint_dir, recursive = TRUE)
  }
  before <- scontrol_jobs()$id
  pid_file <- NULL
  if (!is.null(f$fault)) {
    out <- file.path(getwd(), paste0("fault-", f$fault))
    writeLines(as.character(Sys.getpid()), paste0(out, ".pid"))
    pid_file <- paste0(out, ".fault-pid")
    system(sprintf("bash %s %s oskel%dx %s >%s.log 2>&1 & echo $! >%s",
                   fault_sh, f$fault, Sys.getpid(), out, out, pid_file))
  }
  t0 <- Sys.time()
  said <- character()
  got <- withCallingHandlers(
    tryCatch(run_case(f$run, heavy_n, slurm(f$resources)),
             error = function(e) e, interrupt = function(i) i),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  secs <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  jobs <- subset(scontrol_jobs(), !(id %in% before))
  struck <- if (!is.null(f$fault) && file.exists(out))
    scan(out, what = "", quiet = TRUE) else character()
  checks <- c("the fault struck a running job" = is.null(f$fault) || length(struck) == 2L)
  detail <- ""
  if (f$expect == "same") {
    if (inherits(got, "error")) cat("  error:", conditionMessage(got), "\n")
    checks["identical result"] <- is.list(got) && identical(got$value, heavy_seq$value)
    checks["identical stream after"] <- is.list(got) && identical(got$seed, heavy_seq$seed)
    job <- jobs[jobs$id == as.integer(struck[1]), ]
    checks["the struck job ran again"] <- nrow(job) == 1L && job$restarts >= 1L
    checks["every job completed"] <- all(jobs$state == "COMPLETED")
    detail <- sprintf("job %s on %s rerun, then on %s: identical in %.1f s",
                      struck[1], struck[2], if (nrow(job)) job$node else "?", secs)
  } else if (f$expect %in% c("error", "resume")) {
    msg <- if (inherits(got, "error")) conditionMessage(got) else ""
    checks["a clear error"] <- inherits(got, f$class) && grepl(f$pattern, msg) &&
      got$job %in% as.character(jobs$id) && grepl("^[A-Z_]+$", got$state)
    checks["no job left running"] <- all(jobs$state != "RUNNING")
    detail <- sprintf("ended in %.1f s: \"%s\"", secs, sub("\n.*", "", msg))
    if (f$expect == "resume") {
      checks <- c(checks, nothing_left(jobs$id, pid_file))
      pid_file <- NULL
      said <- character()
      before <- scontrol_jobs()$id
      t0 <- Sys.time()
      again <- withCallingHandlers(
        tryCatch(run_case(f$run, heavy_n, slurm()), error = function(e) e),
        message = function(m) {
          said <<- c(said, conditionMessage(m))
          invokeRestart("muffleMessage")
        })
      secs2 <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
      jobs <- subset(scontrol_jobs(), !(id %in% before))
      if (inherits(again, "error")) cat("  error:", conditionMessage(again), "\n")
      checks["the rerun took 2 from the checkpoint"] <-
        any(said == "pfilter: 2 of 3 filters taken from the checkpoint\n")
      checks["the rerun submitted one job"] <- nrow(jobs) == 1L &&
        all(jobs$state == "COMPLETED")
      checks["rerun identical to sequential"] <- is.list(again) &&
        identical(again$value, heavy_seq$value)
      checks["identical stream after"] <- is.list(again) &&
        identical(again$seed, heavy_seq$seed)
      detail <- sprintf("job %s cancelled: error in %.1f s; rerun with job %s: identical in %.1f s",
                        struck[1], secs, paste(jobs$id, collapse = ","), secs2)
      unlink(checkpoint_dir, recursive = TRUE)
    }
  } else {
    checks["interrupted"] <- inherits(got, "interrupt")
    checks["its jobs cancelled"] <- nrow(jobs) > 0L && any(jobs$state == "CANCELLED")
    detail <- sprintf("ended in %.1f s; jobs %s: %s", secs,
                      paste(jobs$id, collapse = ","),
                      paste(unique(jobs$state), collapse = ","))
  }
  checks <- c(checks, nothing_left(jobs$id, pid_file))
  failed <- failed + report(all(checks), f$name, detail, checks)
}
## A session killed (SIGKILL) while its jobs run: its watch stops writing
## the heartbeat, and the jobs, at their next iteration past
## options(oskelHost.batch_heartbeat_timeout), see it and end; their
## registries, with the logs that say why, are left for the user.
beat <- 10
session_dir <- file.path(getwd(), "killed-session")
dir.create(session_dir)
session_r <- file.path(session_dir, "session.R")
writeLines(c(
  sprintf("writeLines(as.character(Sys.getpid()), %s)",
          deparse(file.path(session_dir, "pid"))),
  "suppressPackageStartupMessages({library(oskelHost); library(future); library(future.batchtools)})",
  sprintf("options(oskelHost.batch_heartbeat_timeout = %d)", beat),
  "moth <- budmoth_model()",
  "set.seed(11)",
  "moth_data <- subset(simulate(moth, times = 1:30), replicate == 1)",
  sprintf("plan(batchtools_slurm, template = %s, scheduler.latency = 0, resources = list(ncpus = 1L))",
          deparse(template)),
  ## Minutes of iterations if nothing stopped them.
  "fit <- if2(moth, data = moth_data, Np = 20000, iterations = 2000, sd = c(growth_mean = 0.02), starts = data.frame(growth_mean = c(1.8, 2.2)))"),
  session_r)
before <- scontrol_jobs()$id
system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(session_r)),
        wait = FALSE, stdout = file.path(session_dir, "log"),
        stderr = file.path(session_dir, "log"))
for (i in 1:600) if (file.exists(file.path(session_dir, "pid"))) break else Sys.sleep(0.1)
session_pid <- as.integer(readLines(file.path(session_dir, "pid")))
session_jobs <- function() {
  out <- system2("squeue", c("-h", "--me", "-o", shQuote("%i|%j|%T")), stdout = TRUE)
  out[grepl(sprintf("^[0-9]+\\|oskel%dx", session_pid), out)]
}
for (i in 1:1200) if (sum(grepl("RUNNING$", session_jobs())) == 2L) break else Sys.sleep(0.1)
## Past the jobs' start-up, into their iterations.
Sys.sleep(4)
running_at_kill <- sum(grepl("RUNNING$", session_jobs()))
tools::pskill(session_pid, tools::SIGKILL)
t_kill <- Sys.time()
for (i in 1:1200) if (!length(session_jobs())) break else Sys.sleep(0.1)
secs <- as.numeric(difftime(Sys.time(), t_kill, units = "secs"))
jobs <- subset(scontrol_jobs(), !(id %in% before))
logs <- Sys.glob(file.path(".future", "*", sprintf("oskel%dx*", session_pid),
                           "logs", "*"))
said_gone <- vapply(logs, function(l)
  any(grepl("is gone \\(its heartbeat file .* has not changed for", readLines(l),
            fixed = FALSE)), NA)
## The killed session's watch (a fork with its command line) ends too.
Sys.sleep(3)
ps <- system2("ps", c("-eo", "stat=,args="), stdout = TRUE)
watch_left <- any(!startsWith(ps, "Z") & grepl(session_r, ps, fixed = TRUE))
checks <- c("both jobs were running" = running_at_kill == 2L,
            "the jobs ended by themselves" = nrow(jobs) == 2L &&
              all(jobs$state == "COMPLETED"),
            "within the timeout and a few rounds" = secs < beat + 20,
            "their logs say the session is gone" = length(logs) == 2L && all(said_gone),
            "the killed session's watch ended" = !watch_left)
## What a killed session leaves: its registries and heartbeat file.
unlink(c(Sys.glob(file.path(".future", "*", sprintf("oskel%dx*", session_pid))),
         Sys.glob(file.path(".future", sprintf("oskel%dx*", session_pid)))),
       recursive = TRUE)
checks <- c(checks, nothing_left(jobs$id))
failed <- failed + report(all(checks), "killed session", sprintf(
  "jobs %s ended %.1f s after the kill (heartbeat timeout %d s)",
  paste(jobs$id, collapse = ","), secs, beat), checks)

cat(sprintf("cluster checks: %d failed, %.0f s\n", failed,
            as.numeric(difftime(Sys.time(), t_all, units = "secs"))))
quit(status = if (failed) 1L else 0L)

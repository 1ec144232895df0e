## Child R processes for the tests of interrupts, killed runs and killed
## workers: an Rscript started without waiting, that writes its pid first;
## the test waits on files the child writes, never on a sleep.

## Starts `code` (lines of R) in a child Rscript with this session's
## library paths; returns the child's directory (its pid in "pid" once
## it runs, its output in "log").
start_child <- function(code) {
  dir <- tempfile("child-")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c(sprintf("child_dir <- %s", deparse(dir)),
               "writeLines(as.character(Sys.getpid()), file.path(child_dir, 'pid.tmp'))",
               "file.rename(file.path(child_dir, 'pid.tmp'), file.path(child_dir, 'pid'))",
               code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(script)), wait = FALSE,
          stdout = file.path(dir, "log"), stderr = file.path(dir, "log"),
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  wait_for(function() file.exists(file.path(dir, "pid")), "the child to start", dir)
  dir
}

child_pid <- function(dir) as.integer(readLines(file.path(dir, "pid")))

## Waits until cond() holds; fails (with the child's log) after `limit`
## seconds, which only a broken run reaches.
wait_for <- function(cond, what, dir = NULL, limit = 300) {
  start <- Sys.time()
  while (!isTRUE(cond())) {
    if (as.numeric(Sys.time() - start, units = "secs") > limit)
      stop(sprintf("waited %g s for %s; child log:\n%s", limit, what,
                   if (!is.null(dir) && file.exists(file.path(dir, "log")))
                     paste(readLines(file.path(dir, "log")), collapse = "\n")
                   else "(none)"))
    Sys.sleep(0.05)
  }
  invisible(TRUE)
}

## Whether a process is alive (signal 0 reaches it; a zombie counts as
## gone).
alive <- function(pid) {
  if (!isTRUE(tools::pskill(pid, 0L))) return(FALSE)
  stat <- file.path("/proc", pid, "stat")
  !file.exists(stat) || !grepl("^[0-9]+ \\(.*\\) Z", readLines(stat, warn = FALSE)[1L])
}

## The files a checkpoint directory holds, finished replicates or states.
saved_files <- function(dir, pattern = "^replicate-.*[.]rds$")
  if (dir.exists(dir)) list.files(dir, pattern = pattern) else character(0)

## The child's lines of R that leave worker pids in "workers" (a plan of
## n multisession workers).
multisession_code <- function(n = 2L) c(
  sprintf("future::plan(future::multisession, workers = %d)", n),
  "pids <- unlist(future::value(lapply(seq_len(future::nbrOfWorkers()), function(i) future::future(Sys.getpid()))))",
  "writeLines(as.character(pids), file.path(child_dir, 'workers'))")

## Studies that survive an interruption: each unit's result (a data frame)
## is saved to dir as it finishes, a rerun computes only the missing ones,
## and every invocation that ran any appends its wall time, worker count
## and machine load (uptime at start and end) to dir/runs.log, so the
## write-up can give the cost of the whole study however many runs it took.
run_resumable <- function(dir, n, one, workers) {
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  file_of <- function(i) file.path(dir, sprintf("set-%03d.rds", i))
  todo <- Filter(function(i) !file.exists(file_of(i)), seq_len(n))
  message(format(Sys.time(), "%H:%M:%S "), basename(dir), ": ", length(todo),
          " of ", n, " to run")
  if (length(todo)) {
    up_start <- trimws(system("uptime", intern = TRUE))
    t0 <- Sys.time()
    parallel::mclapply(todo, function(i) {
      row <- one(i)
      saveRDS(row, paste0(file_of(i), ".part"))
      file.rename(paste0(file_of(i), ".part"), file_of(i))
      NULL
    }, mc.cores = workers, mc.preschedule = FALSE)
    done <- sum(file.exists(file_of(todo)))
    cat(sprintf("%d of %d run in %.1f minutes on %d workers; uptime at start: %s; at end: %s\n",
                done, length(todo),
                as.numeric(difftime(Sys.time(), t0, units = "mins")), workers,
                up_start, trimws(system("uptime", intern = TRUE))),
        file = file.path(dir, "runs.log"), append = TRUE)
  }
  rows <- lapply(seq_len(n), function(i) if (file.exists(file_of(i))) readRDS(file_of(i)))
  list(rows = rows, fresh = length(todo),
       log = if (file.exists(file.path(dir, "runs.log")))
         readLines(file.path(dir, "runs.log")) else character())
}

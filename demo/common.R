## The set-up the other demos share: the host and future attached, the
## clock started, the output directory (OSKEL_DEMO_DIR, a temporary
## directory by default) made, and replicates spread over up to two worker
## processes.  The numbers are the same with any plan, since every
## replicate has its own seeded stream.  A demo ends with plan(user_plan),
## the plan in force before it.

suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
})

started <- proc.time()[["elapsed"]]
out <- Sys.getenv("OSKEL_DEMO_DIR", file.path(tempdir(), "oskel-demo"))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
out <- normalizePath(out)

workers <- min(2L, availableCores())
user_plan <- if (workers > 1L) plan(multisession, workers = workers) else
  plan(sequential)

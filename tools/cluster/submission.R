## How long a 32-replicate call spends submitting its jobs, under the
## settings a user can choose, measured in one run on the cluster of
## tools/cluster/with-slurm.sh (make cluster-bench): every sbatch goes
## through a shim that notes when it was called, so the submission time is
## from the call's start to the last sbatch's return plus the scheduler
## latency batchtools sleeps after it.  Writes tools/cluster/submission.md.
suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
  library(future.batchtools)
})
stopifnot(nzchar(Sys.getenv("SLURM_CONF")))
out_md <- Sys.getenv("OSKEL_BENCH_OUT", "tools/cluster/submission.md")
out_md <- file.path(normalizePath(dirname(out_md)), basename(out_md))
template <- system.file("batchtools", "slurm.tmpl", package = "oskelHost",
                        mustWork = TRUE)
setwd(Sys.getenv("OSKEL_CLUSTER_DIR"))
options(future.wait.interval = 0.1)

## The shim: notes the time of each call, then runs the real sbatch.
shim <- file.path(getwd(), "shim")
dir.create(shim)
stamps <- file.path(getwd(), "sbatch-times")
writeLines(c("#!/bin/sh",
             sprintf("%s \"$@\"; rc=$?", Sys.which("sbatch")),
             sprintf("date +%%s.%%N >> %s", stamps), "exit $rc"),
           file.path(shim, "sbatch"))
Sys.chmod(file.path(shim, "sbatch"), "755")
Sys.setenv(PATH = paste(shim, Sys.getenv("PATH"), sep = ":"))

## The work: a particle filter whose replicate takes several seconds.
moth <- budmoth_model()
set.seed(11)
obs <- subset(simulate(moth, times = 1:30), replicate == 1)
Np <- as.integer(Sys.getenv("OSKEL_BENCH_NP", "600000"))
nrep <- 32L

slurm_jobs <- function() {
  out <- system2("scontrol", c("show", "jobs", "-o"), stdout = TRUE)
  out <- grep("^JobId=", out, value = TRUE)
  get <- function(k) sub(paste0(".* ", k, "=([^ ]+) .*"), "\\1", out)
  data.frame(id = as.integer(sub("^JobId=([0-9]+) .*", "\\1", out)),
             start = as.POSIXct(get("StartTime"), format = "%Y-%m-%dT%H:%M:%S"),
             end = as.POSIXct(get("EndTime"), format = "%Y-%m-%dT%H:%M:%S"))
}

load_avg <- function() scan("/proc/loadavg", n = 3, quiet = TRUE)

variants <- list(
  list(name = "before: batchtools' default latency (1 s), a job per replicate",
       latency = 1, per_job = 1L),
  list(name = "latency 0.1 s, a job per replicate",
       latency = 0.1, per_job = 1L),
  list(name = "latency 0 s, a job per replicate",
       latency = 0, per_job = 1L),
  list(name = "latency 0 s, 4 replicates per job",
       latency = 0, per_job = 4L))

rows <- list()
loads <- list(start = load_avg())
for (v in variants) {
  before <- slurm_jobs()$id
  unlink(stamps)
  plan(batchtools_slurm, template = template, scheduler.latency = v$latency)
  options(oskelHost.replicates_per_future = v$per_job)
  set.seed(1)
  t0 <- Sys.time()
  fit <- pfilter(moth, data = obs, Np = Np, nsim = nrep)
  t1 <- Sys.time()
  plan(sequential)
  sub_end <- max(scan(stamps, quiet = TRUE)) + v$latency
  jobs <- subset(slurm_jobs(), !(id %in% before))
  wall <- as.numeric(t1) - as.numeric(t0)
  submit <- sub_end - as.numeric(t0)
  rows[[length(rows) + 1L]] <- data.frame(
    setting = v$name, jobs = nrow(jobs),
    job_s = stats::median(as.numeric(jobs$end - jobs$start)),
    submit_s = submit, wall_s = wall, share = submit / wall)
  cat(sprintf("%-66s %2d jobs of %4.1f s: submitting %5.1f s of %5.1f s (%4.1f%%)\n",
              v$name, nrow(jobs), rows[[length(rows)]]$job_s, submit, wall,
              100 * submit / wall))
}
options(oskelHost.replicates_per_future = NULL)
loads$end <- load_avg()

## One replicate in this session, for the work per replicate.
set.seed(1)
t0 <- Sys.time()
invisible(pfilter(moth, data = obs, Np = Np, nsim = 1))
one <- as.numeric(difftime(Sys.time(), t0, units = "secs"))

res <- do.call(rbind, rows)
nodes <- strsplit(Sys.getenv("OSKEL_CLUSTER_NODES"), " ")[[1]]
cpus <- system2("sinfo", c("-h", "-N", "-o", "%c"), stdout = TRUE)
md <- c(
  "# Submitting a 32-replicate call to Slurm",
  "",
  sprintf(paste("`make cluster-bench` (tools/cluster/submission.R), %s: `pfilter`",
                "of the moth model with %d particles and `nsim = %d` on %d nodes",
                "with %s CPUs in all (%d jobs at once), every setting in the same",
                "run. One replicate alone takes %.1f s in the submitting session;",
                "a job's time below (median, whole seconds from Slurm) adds R's",
                "start-up. Submitting: from the call's start to the last `sbatch`",
                "returning, plus the latency batchtools sleeps after it."),
          format(Sys.time(), "%Y-%m-%d"), Np, nrep, length(nodes),
          sum(as.integer(cpus)), sum(as.integer(cpus)), one),
  "",
  "| setting | jobs | job (s) | submitting (s) | wall (s) | submitting / wall |",
  "| --- | ---: | ---: | ---: | ---: | ---: |",
  sprintf("| %s | %d | %.0f | %.1f | %.1f | %.1f%% |", res$setting, res$jobs,
          res$job_s, res$submit_s, res$wall_s, 100 * res$share),
  "",
  sprintf("Load average (1, 5, 15 min) at the start: %s; at the end: %s (the machine is shared).",
          paste(format(loads$start, nsmall = 2), collapse = ", "),
          paste(format(loads$end, nsmall = 2), collapse = ", ")))
writeLines(md, out_md)
cat(md, sep = "\n")

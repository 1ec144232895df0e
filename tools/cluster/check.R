## Runs the host's replicate functions with every replicate a job of the
## batch cluster that tools/cluster/with-slurm.sh started, and checks each
## result, and where R's stream stands afterwards, against the sequential
## run from the same seed.  Exits 1 if any case differs.
suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
  library(future.batchtools)
})
stopifnot(nzchar(Sys.getenv("SLURM_CONF")))
template <- system.file("batchtools", "slurm.tmpl", package = "oskelHost",
                        mustWork = TRUE)
## The registries live in the cluster's own directory, seen by the node.
setwd(Sys.getenv("OSKEL_CLUSTER_DIR", tempdir()))
options(future.wait.interval = 0.1)

pert <- pertussis_model("negbin")
moth <- budmoth_model()
weeks <- seq(7, 2 * 365, by = 7) / 365
set.seed(11)
moth_data <- subset(simulate(moth, times = 1:30), replicate == 1)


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
                                                                   length.out = n))))
)

job_ids <- function() {
  out <- system2("scontrol", c("show", "jobs", "-o"), stdout = TRUE)
  as.integer(sub("^JobId=([0-9]+) .*", "\\1", grep("^JobId=", out, value = TRUE)))
}
job_state <- function(ids) {
  out <- system2("scontrol", c("show", "jobs", "-o"), stdout = TRUE)
  out <- grep("^JobId=", out, value = TRUE)
  st <- sub(".* JobState=([A-Z_]+) .*", "\\1", out)
  id <- as.integer(sub("^JobId=([0-9]+) .*", "\\1", out))
  st[match(ids, id)]
}

## One case under a plan, from a fixed seed: the result and the stream
## position after it.
run_case <- function(case, plan_fn, seed = 2024) {
  old <- plan(plan_fn)
  on.exit(plan(old))
  set.seed(seed)
  value <- case$run(case$nsim)
  list(value = value, seed = .Random.seed)
}

slurm <- tweak(batchtools_slurm, template = template,
               resources = list(ncpus = 1L))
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
  seq_run <- run_case(case, sequential)
  before <- job_ids()
  t0 <- Sys.time()
  clu_run <- run_case(case, slurm)
  secs <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  jobs <- setdiff(job_ids(), before)
  checks <- c(
    "identical result" = identical(seq_run$value, clu_run$value),
    "identical stream after" = identical(seq_run$seed, clu_run$seed),
    "a job per replicate" = length(jobs) == case$nsim,
    "every job completed" = length(jobs) > 0L &&
      all(job_state(jobs) == "COMPLETED"))
  ## The comparison has power: another seed gives another result.
  checks["another seed differs"] <-
    !identical(run_case(case, sequential, seed = 2025)$value, seq_run$value)
  ok <- all(checks)
  failed <- failed + !ok
  cat(sprintf("%s  %-24s %d replicates as Slurm jobs %s in %.1f s%s\n",
              if (ok) "PASS   " else "FAIL   ", case$name, case$nsim,
              paste(sort(jobs), collapse = ","), secs,
              if (ok) "" else paste0("; failed: ",
                                     paste(names(checks)[!checks], collapse = ", "))))
}
cat(sprintf("cluster checks: %d failed, %.0f s\n", failed,
            as.numeric(difftime(Sys.time(), t_all, units = "secs"))))
quit(status = if (failed) 1L else 0L)

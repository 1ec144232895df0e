## What the host's R side costs beyond the callbacks it drives: each runner
## timed on whole calls, against the time its callbacks take (the number
## of calls of each kind, times that callback's cost per call in the
## compiled timing loop of loops.cpp, measured in the same process).  Each
## build named in BENCH_LIBS ("label=library,label=library"; by default
## the one R_LIBS gives) runs in fresh R processes, the builds taking
## turns, every process timing every runner in a shuffled order, so that
## load falls on all alike.  Writes host-overhead.md beside this file.
##
##   BENCH_LIBS=before=/tmp/base/.rlib,after=.rlib Rscript bench/host-overhead.R

suppressPackageStartupMessages(library(oskelHost))
bench_dir <- normalizePath(Sys.getenv("BENCH_DIR", "bench"))
source(file.path(bench_dir, "inputs.R"))
source(file.path(bench_dir, "calls.R"))
libs <- Sys.getenv("BENCH_LIBS", paste0("this tree=", Sys.getenv("R_LIBS")))
libs <- strsplit(strsplit(libs, ",", fixed = TRUE)[[1L]], "=", fixed = TRUE)
libs <- stats::setNames(vapply(libs, `[[`, "", 2L), vapply(libs, `[[`, "", 1L))
processes <- as.integer(Sys.getenv("BENCH_OVERHEAD_PROCESSES", "3"))
reps <- as.integer(Sys.getenv("BENCH_OVERHEAD_REPS", "3"))
work <- tempfile("overhead")
dir.create(work)
loops_so <- build_loops(bench_dir, file.path(work, "loops"))
pools_file <- file.path(work, "pools.rds")
saveRDS(make_pools(), pools_file)

## ---- one process: every runner `reps` times, and the callbacks' costs ----
child <- function(pools_file, loops_so, reps, out) {
  suppressPackageStartupMessages(library(oskelHost))
  dyn.load(loops_so)
  source(file.path(Sys.getenv("BENCH_DIR"), "inputs.R"))
  source(file.path(Sys.getenv("BENCH_DIR"), "calls.R"))
  pools <- readRDS(pools_file)
  cases <- make_cases(pools)
  names(cases) <- vapply(cases, `[[`, "", "name")
  pm <- pertussis; bm <- budmoth
  set.seed(1)
  bd <- subset(simulate(bm, times = 1:20), replicate == 1)
  weeks <- (1:52) * 7 / 365
  pd <- subset(simulate(pm, times = weeks), replicate == 1)
  prior <- function(p) 0
  ## Each runner: the call, and the number of calls of each callback it
  ## makes, from its sizes (per observation: 1 moth step, 7 daily
  ## pertussis steps); `rest` is the kind whose count is what the host's
  ## call counter adds beyond those (transformations, the integrator's
  ## derivatives), and `passes` a per-pass count the counter must divide.
  mk <- function(call, counts = NULL, rest = NULL, passes = NULL)
    list(call = call, counts = counts, rest = rest, passes = passes)
  runners <- list(
    "simulate moth, nsim 200" = mk(quote(simulate(bm, nsim = 200, times = 1:20)),
      c(budmoth_map = 200 * 20, budmoth_rmeasure = 200 * 20)),
    "simulate pertussis, nsim 10" = mk(quote(simulate(pm, nsim = 10, times = weeks)),
      c(pertussis_sveirr_EM = 10 * 364, negbin_rmeasure = 10 * 52)),
    "pfilter moth, Np 2000" = mk(quote(pfilter(bm, data = bd, Np = 2000)),
      c(budmoth_map = 2000 * 20, budmoth_dmeasure = 2000 * 20)),
    "pfilter moth, Np 100" = mk(quote(pfilter(bm, data = bd, Np = 100)),
      c(budmoth_map = 100 * 20, budmoth_dmeasure = 100 * 20)),
    "pfilter moth, Np 1, 1 year" = mk(quote(pfilter(bm, data = bd[1, ], Np = 1)),
      c(budmoth_map = 1, budmoth_dmeasure = 1)),
    "pfilter pertussis, Np 300" = mk(quote(pfilter(pm, data = pd, Np = 300)),
      c(pertussis_sveirr_EM = 300 * 364, negbin_dmeasure = 300 * 52)),
    "if2 moth, Np 2000, 2 iterations" = mk(quote(if2(bm, data = bd, Np = 2000, iterations = 2,
        sd = c(growth_mean = 0.02, abundance_obs_sdlog = 0.02))),
      c(budmoth_map = 2 * 2000 * 20, budmoth_dmeasure = 2 * 2000 * 20)),
    "if2 pertussis, Np 300, 2 iterations" = mk(quote(if2(pm, data = pd, Np = 300, iterations = 2,
        sd = c(reporting = 0.02, transmission = 0.02), sd_init = c(fraction_1 = 0.05))),
      c(pertussis_sveirr_EM = 2 * 300 * 364, negbin_dmeasure = 2 * 300 * 52),
      rest = "pertussis_par_trans"),
    "pmmh moth, Np 100, 50 iterations" = mk(quote(pmmh(bm, data = bd, Np = 100,
        proposal = c(growth_mean = 0.05), prior = prior, n_iter = 50, adapt = NULL)),
      c(budmoth_map = 100 * 20, budmoth_dmeasure = 100 * 20), passes = TRUE),
    "trajectory pertussis, 2 years" = mk(quote(trajectory(pm, times = c(weeks, 1 + weeks))),
      NULL, rest = "pertussis_sveirr_skel"),
    "trajmatch pertussis, 2 parameters" = mk(quote(trajmatch(pm, data = pd,
        estimate = c("reporting", "transmission"), control = list(maxit = 40))),
      NULL, rest = "pertussis_sveirr_skel"),
    "trajmatch moth, 2 parameters" = mk(quote(trajmatch(bm, data = bd,
        estimate = c("abundance_obs_sdlog", "quality_obs_sdlog"), control = list(maxit = 40))),
      NULL, rest = "budmoth_skeleton"))
  dmeasure_of <- c("trajmatch pertussis, 2 parameters" = "negbin_dmeasure",
                   "trajmatch moth, 2 parameters" = "budmoth_dmeasure")
  n_obs <- c("trajmatch pertussis, 2 parameters" = nrow(pd),
             "trajmatch moth, 2 parameters" = nrow(bd))
  ## The callbacks' costs, ns per call, on the pools.
  used <- unique(c(unlist(lapply(runners, function(r) c(names(r$counts), r$rest))),
                   dmeasure_of))
  cost <- vapply(used, function(nm) {
    cs <- cases[[nm]]
    n <- 2e4
    time_calls(cs, n)
    stats::median(vapply(1:5, function(i) time_calls(cs, n), 0))
  }, 0)
  one <- function(nm) {
    r <- runners[[nm]]
    n0 <- oskelHost:::call_count()
    t0 <- proc.time()[["elapsed"]]
    v <- suppressWarnings(eval(r$call))
    el <- proc.time()[["elapsed"]] - t0
    calls <- oskelHost:::call_count() - n0
    counts <- r$counts
    if (nm %in% names(dmeasure_of))
      counts <- stats::setNames((v$counts[[1L]] + 2) * n_obs[[nm]], dmeasure_of[[nm]])
    if (isTRUE(r$passes)) counts <- counts * calls / sum(counts)
    if (!is.null(r$rest))
      counts <- c(counts, stats::setNames(calls - sum(counts), r$rest))
    list(elapsed = el, calls = calls, counts = counts,
         evals = if (inherits(v, "oskel_fit")) v$counts[[1L]] + 2)
  }
  for (nm in names(runners)) invisible(one(nm))          # warm
  order <- unlist(lapply(seq_len(reps), function(i) sample(names(runners))))
  runs <- lapply(order, function(nm) c(list(runner = nm), one(nm)))
  saveRDS(list(cost = cost, runs = runs, runners = names(runners)), out)
}

child_file <- file.path(work, "child.R")
writeLines(c(sprintf("child <- %s", paste(deparse(child), collapse = "\n")),
             "a <- commandArgs(trailingOnly = TRUE)",
             "child(a[[1L]], a[[2L]], as.integer(a[[3L]]), a[[4L]])"),
           child_file)
got <- list()
for (p in seq_len(processes)) for (l in names(libs)) {
  out <- file.path(work, sprintf("run-%s-%d.rds", make.names(l), p))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", child_file, pools_file, loops_so, reps, out),
                    env = c(paste0("R_LIBS=", libs[[l]]), paste0("BENCH_DIR=", bench_dir)))
  if (status != 0) stop("the runners failed under ", l)
  got[[l]] <- c(got[[l]], list(readRDS(out)))
}

## ---- the tables ----------------------------------------------------------
summarise <- function(runs_of) {
  cost <- apply(do.call(rbind, lapply(runs_of, `[[`, "cost")), 2, stats::median)
  runs <- unlist(lapply(runs_of, `[[`, "runs"), recursive = FALSE)
  who <- vapply(runs, `[[`, "", "runner")
  do.call(rbind, lapply(runs_of[[1L]]$runners, function(nm) {
    rs <- runs[who == nm]
    total <- stats::median(vapply(rs, `[[`, 0, "elapsed"))
    counts <- rs[[1L]]$counts
    cb <- sum(counts * cost[names(counts)]) / 1e9
    evals <- rs[[1L]]$evals
    data.frame(runner = nm, total_s = total, callbacks_s = cb,
               ratio = total / cb, calls = rs[[1L]]$calls,
               per_eval_ms = if (is.null(evals)) NA else 1000 * total / evals,
               per_call_us = if (grepl("^traj", nm)) 1e6 * total / rs[[1L]]$calls else NA)
  }))
}
tabs <- lapply(got, summarise)
rev <- system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE)
load_now <- paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
f <- function(v, d = 3) ifelse(is.na(v), "-", formatC(v, format = "f", digits = d))
md <- c("# Host overhead: each runner against its callbacks", "",
        sprintf("Written by `bench/host-overhead.R` at commit %s, %s; load average at the end %s.",
                rev, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), load_now),
        sprintf("%d fresh R processes per build, the builds taking turns; each times every runner %d times in a shuffled order (median shown).",
                processes, reps),
        "The callbacks' time is the number of calls of each callback the runner makes (from its sizes; the host's call counter gives the transformations, the integrator's derivatives and the pmmh filter passes), times that callback's ns per call in the compiled timing loop (bench/loops.cpp) on the benchmark's pools, measured in the same processes.",
        "Sequential plan, one worker. Moth: 20 years of data; pertussis: 52 weekly reports, daily steps.", "")
for (l in names(tabs)) {
  t <- tabs[[l]]
  md <- c(md, sprintf("## %s", if (l %in% c("this tree", "after")) paste("commit", rev) else l), "",
          "| runner | total (s) | in callbacks (s) | total / callbacks | callback calls | per objective evaluation (ms) | per callback call (us) |",
          "|---|---:|---:|---:|---:|---:|---:|",
          sprintf("| %s | %s | %s | %s | %s | %s | %s |", t$runner, f(t$total_s, 4),
                  f(t$callbacks_s, 4), f(t$ratio, 2), format(t$calls, big.mark = ","),
                  f(t$per_eval_ms, 2), f(t$per_call_us, 2)), "")
}
if (nzchar(Sys.getenv("BENCH_RDS"))) saveRDS(tabs, Sys.getenv("BENCH_RDS"))
out_file <- Sys.getenv("BENCH_OVERHEAD_OUT", file.path(bench_dir, "host-overhead.md"))
writeLines(md, out_file)
cat(md, sep = "\n")

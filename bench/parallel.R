## Parallel efficiency of the host's replicates at realistic lengths, over
## 2, 4 and 8 forked and socket workers, socket workers as a plain
## PSOCK cluster (this session's end of each connection with R's default
## delayed send) beside socket_workers() (no-delay on both ends), in one
## run.  Writes bench/parallel.md.  A measurement, not a test.
##   Rscript bench/parallel.R        (R_LIBS holding both packages)
## PARALLEL_NP particles per filter (default 1000), PARALLEL_ROUNDS rounds
## (default 1; medians over rounds).
suppressPackageStartupMessages(library(oskelHost))
out_file <- file.path(Sys.getenv("BENCH_DIR", "bench"), "parallel.md")
np <- as.integer(Sys.getenv("PARALLEL_NP", "1000"))
rounds <- as.integer(Sys.getenv("PARALLEL_ROUNDS", "1"))
nsim <- 8L
workers <- c(2L, 4L, 8L)
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)
now <- function() as.numeric(Sys.time())
load_avg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                             collapse = " ")
started <- format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")
load_start <- load_avg()

filter <- function(d, n = nsim) pfilter(pert, data = d, Np = np, nsim = n)

## Twenty years of weekly reports simulated from the defaults: the full
## filter; its first year: the replicate length of the earlier benchmark.
## With the host's IF2, a multi-start search too: nsim starts on 60 years
## of the moth model.
pert <- pertussis_model("negbin")
set.seed(20261224)
long <- subset(simulate(pert, times = seq_len(20 * 52) * 7 / 365), replicate == 1)
work <- list(year = function(n = nsim) filter(long[1:52, ], n),
             years20 = function(n = nsim) filter(long, n))
label <- c(year = "pfilter, 1 year (52 weeks)",
           years20 = "pfilter, 20 years (1,040 weeks)")
has_if2 <- exists("if2", envir = asNamespace("oskelHost"), inherits = FALSE)
if (has_if2) {
  moth <- budmoth_model()
  moth_data <- subset(simulate(moth, times = 1:60), replicate == 1)
  if2_iter <- 20L
  work$if2 <- function(n = nsim) oskelHost::if2(moth, data = moth_data, Np = np,
    iterations = if2_iter, sd = c(growth_mean = 0.02, abundance_obs_sdlog = 0.02),
    starts = data.frame(growth_mean = seq(1.5, 2.5, length.out = nsim)[seq_len(n)]))
  label[["if2"]] <- sprintf("IF2, %d starts, %d iterations, moth 60 years",
                            nsim, if2_iter)
}

say("starting socket workers: ", paste(workers, collapse = ", "),
    ", plain and no-delay")
old_opt <- options(socketOptions = NULL)
plain <- lapply(workers, function(w)
  parallelly::makeClusterPSOCK(w, rscript_libs = .libPaths()))
no_delay <- lapply(workers, socket_workers, rscript_libs = .libPaths())
options(old_opt)

set_plan <- function(kind, k) switch(kind,
  sequential = future::plan(future::sequential),
  forked = future::plan(future::multicore, workers = workers[k]),
  plain = future::plan(future::cluster, workers = plain[[k]]),
  no_delay = future::plan(future::cluster, workers = no_delay[[k]]))
timed <- function(kind, k, f) {
  set_plan(kind, k)
  t1 <- now(); f(); now() - t1
}
for (k in seq_along(workers)) for (kind in c("plain", "no_delay"))
  timed(kind, k, function() filter(long[1, ]))        # load the packages

## The jobs: every length under every plan and worker count, the
## sequential run as T(1); nsim empty futures on the 8 socket workers; and
## 4 x nsim one-year filters on 8 workers in futures of one replicate each
## against the default grouping (a future per worker); and, for each
## workload, 8 bare forks (parallel::mclapply) running one replicate each at
## once: a replicate's own time with 7 others beside it, which the
## machine's other load lengthens and no plan can shorten.
kinds <- c("forked", "plain", "no_delay")
jobs <- c(outer(names(work), c(paste0("sequential:1"),
                                  as.vector(outer(kinds, seq_along(workers), paste, sep = ":"))),
                paste, sep = ":"),
          "empty:plain", "empty:no_delay", paste0("bare:", names(work)),
          as.vector(outer(c("forked", "no_delay"), c("each", "grouped"), paste, sep = ":group:")))
secs <- matrix(NA_real_, rounds, length(jobs), dimnames = list(NULL, jobs))
kmax <- length(workers)
run_job <- function(j) {
  p <- strsplit(j, ":")[[1]]
  if (p[1] == "bare") {
    future::plan(future::sequential)
    own <- parallel::mclapply(seq_len(8L), function(i) {
      t1 <- now(); work[[p[2]]](1L); now() - t1
    }, mc.cores = 8L)
    return(mean(unlist(own)))
  }
  if (p[1] == "empty")
    return(timed(p[2], kmax, function()
      future.apply::future_lapply(seq_len(nsim), function(i) i)))
  if (p[2] == "group") {
    old <- options(oskelHost.replicates_per_future =
                     if (p[3] == "each") 1L else NULL)
    on.exit(options(old))
    return(timed(p[1], kmax, function() filter(long[1:52, ], 4L * nsim)))
  }
  timed(p[2], as.integer(p[3]), work[[p[1]]])
}
for (r in seq_len(rounds)) {
  say("round ", r, " of ", rounds, ": ", length(jobs), " jobs, Np = ", np)
  for (j in sample(jobs)) secs[r, j] <- run_job(j)
}
future::plan(future::sequential)
invisible(lapply(c(plain, no_delay), parallel::stopCluster))
med <- apply(secs, 2, stats::median)
load_end <- load_avg()

cell <- function(t, t1, w) sprintf("%.2f s, %.0f%%", t, 100 * t1 / (w * t))
rows <- NULL
for (len in names(work)) {
  t1 <- med[[paste(len, "sequential:1", sep = ":")]]
  rows <- c(rows, sprintf("| %s | 1 | %.2f s | | |", label[[len]], t1))
  for (k in seq_along(workers)) {
    w <- workers[k]
    get <- function(kind) med[[paste(len, kind, k, sep = ":")]]
    rows <- c(rows, sprintf("| %s | %d | %s | %s | %s |", label[[len]], w,
                            cell(get("forked"), t1, w), cell(get("plain"), t1, w),
                            cell(get("no_delay"), t1, w)))
  }
}
eff8 <- function(len, kind) {
  t1 <- med[[paste(len, "sequential:1", sep = ":")]]
  100 * t1 / (8 * med[[paste(len, kind, kmax, sep = ":")]])
}
grp <- function(kind, how) med[[paste(kind, "group", how, sep = ":")]]
t1_year <- med[["year:sequential:1"]]
lines <- c(
  "# Parallel replicates at realistic lengths",
  "",
  "Written by `bench/parallel.R` in one run; every number below comes from that run.",
  sprintf("Regenerate with `R_LIBS=.rlib Rscript bench/parallel.R` (%d round%s here; `PARALLEL_ROUNDS` for more).",
          rounds, if (rounds == 1L) "" else "s, medians"),
  "",
  sprintf("Machine: %s, %d cores, shared with other engineers' builds and tests (the load average says how busy it was); R: %s. Run at %s, commit %s; load average (1, 5, 15 minutes) at the start %s, at the end %s (this run's own workers included).",
          sub("model name\\s*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
          parallel::detectCores(), R.version.string, started,
          system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE),
          load_start, load_end),
  "",
  sprintf("`pfilter(pertussis_model(\"negbin\"), data, Np = %d)` with %d filters (and IF2 searches with as many particles, when the host has them), on weekly reports simulated from the defaults (daily steps, 7 a week), the replicates handed to `future.apply::future_lapply` by the host. Wall time of the whole call; efficiency is T(1) / (w x T(w)), T(1) the sequential plan. Forked: `plan(multicore, workers = w)`. Socket, plain: `plan(cluster, workers = parallelly::makeClusterPSOCK(w))` with R's `socketOptions` unset, as the earlier benchmark and `plan(multisession)` make them. Socket, no-delay: `plan(cluster, workers = socket_workers(w))`. All clusters started and warmed before timing; the jobs of a round run in a shuffled order.",
          np, nsim),
  "",
  "| replicates | workers | forked | socket, plain | socket, no-delay |",
  "|---|---|---|---|---|",
  rows,
  "",
  sprintf("At 8 workers: 20-year filters %.1f%% forked, %.1f%% plain socket, %.1f%% no-delay socket; one-year filters %.1f%%, %.1f%%, %.1f%%.",
          eff8("years20", "forked"), eff8("years20", "plain"), eff8("years20", "no_delay"),
          eff8("year", "forked"), eff8("year", "plain"), eff8("year", "no_delay")),
  "",
  paste("Contention: with 8 bare forks at once, one replicate takes",
        paste(vapply(names(work), function(len) {
          alone <- med[[paste(len, "sequential:1", sep = ":")]] / nsim
          bare <- med[[paste0("bare:", len)]]
          sprintf("%.2f s against %.2f s alone (%s; %.0f%% is the most 8 workers can reach then)",
                  bare, alone, label[[len]], 100 * alone / bare)
        }, ""), collapse = "; "),
        "- the shortfall the machine's other load causes, whatever the plan."),
  "",
  sprintf("The socket's fixed cost: %d futures that do nothing on the 8 socket workers take %.3f s plain and %.3f s with no-delay.",
          nsim, med[["empty:plain"]], med[["empty:no_delay"]]),
  "",
  sprintf("Grouping: %d one-year filters on 8 workers (sequential estimate %.2f s, 4 x T(1) above), in futures of one replicate each against the host's default of one future per worker (4 replicates each): forked %.2f s against %.2f s, no-delay socket %.2f s against %.2f s. The numbers are the same either way (a stream per replicate; `host/tests/testthat/test-replicate-grouping.R`).",
          4L * nsim, 4 * t1_year, grp("forked", "each"), grp("forked", "grouped"),
          grp("no_delay", "each"), grp("no_delay", "grouped")),
  "",
  if (has_if2) sprintf("At 8 workers the IF2 searches: %.1f%% forked, %.1f%% plain socket, %.1f%% no-delay socket.",
                       eff8("if2", "forked"), eff8("if2", "plain"), eff8("if2", "no_delay"))
  else "Multi-start IF2 searches are not measured here: the host has no if2() on this base.")
writeLines(lines, out_file)
say("wrote ", out_file)

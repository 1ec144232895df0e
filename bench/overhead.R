## The host's own cost beside the callbacks it drives, for two builds side
## by side: an earlier revision's packages (installed into a temporary
## library, or OVERHEAD_BEFORE_LIB) and the library of R_LIBS (the work
## tree's .rlib).  Each measurement runs in a fresh R process, the builds
## alternating round by round, so that the load of a shared machine falls
## on both alike.  Writes overhead.md beside this file (BENCH_DIR).
##
##   Rscript bench/overhead.R [rev]        (default f50cb64)
##
## What it measures, per build:
## - fixed cost: a tiny filter call (moth, 20 years, 10 particles) and the
##   compiled filter alone on the same inputs; their difference is what the
##   R side adds to every call;
## - pmmh: one iteration (moth, 20 years, 100 particles; the slope
##   between two chain lengths) against one filter pass at the same
##   proposals (recorded from the chain, replayed through the compiled
##   filter);
## - simulate: the peak of R's heap during nsim = 1000 pertussis
##   replicates over 20 years of weekly times, against the result's size;
## - payload: the serialized size of what each future carries (its
##   globals), for pfilter, if2 and pmmh on 20 years of data of each model.
## OVERHEAD_ROUNDS rounds of the timings (default 7; medians over rounds).
args <- commandArgs(trailingOnly = TRUE)

## ---- in a child process: one build's measurements of one kind --------
if (length(args) >= 1L && args[[1L]] == "--child") {
  kind <- args[[2L]]
  out_file <- args[[3L]]
  suppressPackageStartupMessages(library(oskelHost))
  ns <- asNamespace("oskelHost")
  moth <- budmoth_model()
  pert <- pertussis_model()
  set.seed(11)
  moth20 <- subset(simulate(moth, times = 1:20), replicate == 1)
  weeks20 <- seq(7, 20 * 365, by = 7) / 365
  set.seed(12)
  pert20 <- subset(simulate(pert, times = weeks20), replicate == 1)
  prior <- function(p) dnorm(log(p[["growth_mean"]]), log(18), 1, log = TRUE)
  compiled_filter <- function(model, data, Np) {
    run <- ns$prepare_run(model, model$params, 0, model$step_size, NULL,
                          c("step", "dmeasure"), data = data, copies = Np)
    ns$compiled_run(run, y = run$y, Np = as.integer(Np),
                    log_floor = log(model$likelihood_floor))
  }
  ## Seconds per call: the median over batches of `each` calls.
  per_call <- function(f, each, batches = 15L) {
    for (i in seq_len(each)) f()
    stats::median(vapply(seq_len(batches), function(b) {
      t0 <- proc.time()[["elapsed"]]
      for (i in seq_len(each)) f()
      proc.time()[["elapsed"]] - t0
    }, 0)) / each
  }
  res <- switch(kind,
    time = suppressWarnings({
      set.seed(1)
      tiny <- compiled_filter(moth, moth20, 10)
      call_s <- per_call(function() pfilter(moth, data = moth20, Np = 10), 40L)
      RNGkind("L'Ecuyer-CMRG")
      loop_s <- per_call(function() .Call(ns$C_host_pfilter, tiny), 400L)
      RNGkind("default")
      ## One iteration: the time of a longer chain less that of a shorter
      ## one from the same seed, over the iterations between (the call's
      ## own set-up and assembly fall out); the chain's proposals where it
      ## ran the filter are recorded once.
      n_iter <- 600L
      n_short <- 200L
      chain <- function(n = n_iter) pmmh(moth, data = moth20, Np = 100,
                                         proposal = c(growth_mean = 0.05, handling = 0.05),
                                         prior = prior, n_iter = n, adapt = NULL)
      seen <- new.env()
      seen$p <- list()
      trace("filter_loglik", where = ns, print = FALSE,
            tracer = bquote(assign("p", c(get("p", envir = .(seen)), list(p)),
                                   envir = .(seen))))
      set.seed(2)
      chain()
      untrace("filter_loglik", where = ns)
      run <- ns$prepare_run(moth, moth$params, 0, moth$step_size, NULL,
                            c("step", "dmeasure"), data = moth20, copies = 100)
      base <- compiled_filter(moth, moth20, 100)
      passes <- lapply(seen$p, function(p) {
        f <- base
        f$params <- p
        f$x0 <- ns$at_params(run, p)$x0
        f
      })
      pmmh_s <- filter_s <- numeric(3)
      for (r in 1:3) {
        set.seed(2)
        t0 <- proc.time()[["elapsed"]]
        chain(n_short)
        short <- proc.time()[["elapsed"]] - t0
        set.seed(2)
        t0 <- proc.time()[["elapsed"]]
        chain()
        pmmh_s[r] <- (proc.time()[["elapsed"]] - t0 - short) / (n_iter - n_short)
        ## On the generator the chain draws from (a replicate's stream).
        RNGkind("L'Ecuyer-CMRG")
        set.seed(2)
        t0 <- proc.time()[["elapsed"]]
        for (f in passes) .Call(ns$C_host_pfilter, f)
        filter_s[r] <- (proc.time()[["elapsed"]] - t0) / length(passes)
        RNGkind("default")
      }
      list(call_ms = 1e3 * call_s, loop_ms = 1e3 * loop_s,
           pmmh_ms = 1e3 * median(pmmh_s), filter_ms = 1e3 * median(filter_s),
           filtered = length(passes) / (n_iter + 1))
    }),
    memory = {
      ## The process's resident size (kB lines of /proc/self/status).
      status_mb <- function(field) {
        l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
        as.double(strsplit(trimws(sub("^[^:]*:", "", l)), " +")[[1L]][1L]) / 1024
      }
      set.seed(3)
      invisible(gc(reset = TRUE))
      before <- sum(gc()[, 2L])
      rss <- status_mb("VmRSS")
      sims <- simulate(pert, nsim = 1000, times = weeks20)
      peak <- sum(gc()[, 6L]) - before
      list(peak_mb = peak, rss_mb = status_mb("VmHWM") - rss,
           result_mb = as.double(utils::object.size(sims)) / 2^20)
    },
    payload = {
      sizes <- new.env()
      sizes$kb <- numeric(0)
      trace(future::future, print = FALSE, tracer = bquote(
        assign("kb", c(get("kb", envir = .(sizes)),
                       length(serialize(globals, NULL)) / 1e3), envir = .(sizes))))
      future::plan(future::multicore, workers = 2)
      one <- function(f) {
        sizes$kb <- numeric(0)
        set.seed(4)
        suppressWarnings(f())
        stats::median(sizes$kb)
      }
      calls <- list(
        pfilter_moth = function() pfilter(moth, data = moth20, Np = 20, nsim = 2),
        if2_moth = function() if2(moth, data = moth20, Np = 20, iterations = 1,
                                  sd = c(growth_mean = 0.05),
                                  starts = data.frame(growth_mean = c(12, 24))),
        pmmh_moth = function() pmmh(moth, data = moth20, Np = 20,
                                    proposal = c(growth_mean = 0.1), prior = prior,
                                    n_iter = 2, adapt = NULL, nsim = 2),
        pfilter_pert = function() pfilter(pert, data = pert20, Np = 5, nsim = 2),
        if2_pert = function() if2(pert, data = pert20, Np = 5, iterations = 1,
                                  sd = c(reporting = 0.05),
                                  starts = data.frame(reporting = c(0.2, 0.3))),
        pmmh_pert = function() pmmh(pert, data = pert20, Np = 5,
                                    proposal = c(reporting = 0.05),
                                    prior = function(p) 0, n_iter = 2,
                                    adapt = NULL, nsim = 2))
      lapply(calls, one)
    })
  saveRDS(res, out_file)
  quit(save = "no")
}

## ---- the driver ------------------------------------------------------
rev <- if (length(args) && nzchar(args[[1L]])) args[[1L]] else "f50cb64"
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
script <- normalizePath(file_arg)
bench_dir <- normalizePath(Sys.getenv("BENCH_DIR", dirname(script)))
top <- normalizePath(file.path(dirname(script), ".."))
rounds <- as.integer(Sys.getenv("OVERHEAD_ROUNDS", "7"))
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)
load_avg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                             collapse = " ")

before_lib <- Sys.getenv("OVERHEAD_BEFORE_LIB")
if (!nzchar(before_lib)) {
  tree <- tempfile("overhead-tree-")
  stopifnot(system2("bash", c(file.path(top, "tools", "install-revision.sh"),
                              shQuote(rev), shQuote(tree))) == 0)
  before_lib <- file.path(tree, ".rlib")
}
after_lib <- Sys.getenv("R_LIBS", file.path(top, ".rlib"))
libs <- c(before = before_lib, after = after_lib)
head_commit <- system2("git", c("-C", shQuote(top), "rev-parse", "--short", "HEAD"),
                       stdout = TRUE)
dirty <- length(system2("git", c("-C", shQuote(top), "status", "--porcelain",
                                 "--untracked-files=no"), stdout = TRUE)) > 0

child <- function(build, kind) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), "--child", kind, shQuote(out)),
                    env = paste0("R_LIBS=", libs[[build]]))
  if (status != 0) stop(sprintf("the %s measurements failed on the %s build", kind, build))
  readRDS(out)
}

started <- format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")
load_start <- load_avg()
timing <- list(before = list(), after = list())
for (r in seq_len(rounds)) {
  for (b in if (r %% 2L) names(libs) else rev(names(libs))) {
    say(sprintf("round %d of %d: timings, %s", r, rounds, b))
    timing[[b]][[r]] <- child(b, "time")
  }
}
memory <- payload <- list()
for (b in names(libs)) {
  say("simulate's peak memory, ", b)
  memory[[b]] <- child(b, "memory")
  say("future payloads, ", b)
  payload[[b]] <- child(b, "payload")
}
load_end <- load_avg()

med <- function(b, what) stats::median(vapply(timing[[b]], `[[`, 0, what))
row <- function(target, goal, before, after, digits = 3)
  sprintf("| %s | %s | %s | %s |", target, goal,
          format(before, digits = digits), format(after, digits = digits))
fixed <- function(b) med(b, "call_ms") - med(b, "loop_ms")
## The ratio in each round (both times from one process), its median and
## range over the rounds.
ratios <- function(b) vapply(timing[[b]], function(x) x$pmmh_ms / x$filter_ms, 0)
ratio <- function(b) stats::median(ratios(b))
ratio_range <- function(b) paste(format(range(ratios(b)), digits = 3), collapse = " to ")
mem <- function(b) memory[[b]]$peak_mb / memory[[b]]$result_mb
lines <- c(
  "# Host overhead: before and after, side by side",
  "",
  sprintf("Before: %s (installed into a separate library); after: %s%s. %d rounds of the timings, the builds alternating, each measurement in a fresh R process; medians over rounds. Started %s; load average %s at the start, %s at the end (%d cores): a shared machine, so the times carry its noise, the ratios less so.",
          rev, head_commit, if (dirty) " with uncommitted changes" else "",
          rounds, started, load_start, load_end, parallel::detectCores()),
  "",
  "| target | goal | before | after |",
  "|---|---|---|---|",
  row("tiny pfilter call (moth, 20 years, Np 10), ms", "", med("before", "call_ms"), med("after", "call_ms")),
  row("  of which the compiled filter, ms", "", med("before", "loop_ms"), med("after", "loop_ms")),
  row("  fixed cost per call (call - filter), ms", "<= 2", fixed("before"), fixed("after")),
  row("pmmh iteration (moth, 20 years, Np 100), ms", "", med("before", "pmmh_ms"), med("after", "pmmh_ms")),
  row("  one filter pass at the same proposals, ms", "", med("before", "filter_ms"), med("after", "filter_ms")),
  row("  iteration / filter pass (median of the rounds' ratios)", "<= 1.10", ratio("before"), ratio("after")),
  sprintf("|   its range over the rounds | | %s | %s |", ratio_range("before"), ratio_range("after")),
  row("simulate, pertussis nsim 1000 x 20 years: peak heap, MB", "", memory$before$peak_mb, memory$after$peak_mb, 4),
  row("  result, MB", "", memory$before$result_mb, memory$after$result_mb, 4),
  row("  peak / result", "<= 2", mem("before"), mem("after")),
  row("  peak resident size beyond the start, MB", "", memory$before$rss_mb, memory$after$rss_mb, 4),
  row("  peak resident / result", "", memory$before$rss_mb / memory$before$result_mb,
      memory$after$rss_mb / memory$after$result_mb))
for (nm in names(payload$before))
  lines <- c(lines, row(sprintf("payload per future, %s, kB", sub("_", ", ", nm)),
                        if (nm == names(payload$before)[1L]) "what the worker needs" else "",
                        payload$before[[nm]], payload$after[[nm]], 3))
lines <- c(lines, "",
  "The fixed cost is the tiny call's time less the compiled filter's on the same inputs: argument checks, the run's set-up, the replicate wrapper and the result's assembly. The pmmh ratio divides the time per iteration (a chain of 600 iterations less one of 200 from the same seed, per iteration between) by the mean time of one compiled filter pass at the proposals the chain filtered (recorded from the same chain, about one in every iteration here), drawing from the generator a replicate draws from (L'Ecuyer-CMRG, slower than the default); the chain's own R work is the rest. The peak is the most R's heap held during the call above what it held before (gc's max used), the result included; the resident size is the process's high-water mark (VmHWM) above its size before the call. A future's payload is the serialized size of its globals (median over the call's futures, forked workers).")
writeLines(lines, file.path(bench_dir, "overhead.md"))
say("wrote ", file.path(bench_dir, "overhead.md"))

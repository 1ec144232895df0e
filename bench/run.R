## The benchmarks, in one process: per-call cost of every callback in a
## compiled loop (loops.cpp, built here as a test-only shared object), the instruction counts of each (callgrind, in a
## child process), the same steps written in plain R, and the particle
## filter.  Writes results.md and results.png beside this file.
##
##   Rscript bench/run.R          (make bench installs what it needs first)
##
## The machine may be shared: every timing is a median over rounds, and
## each round times every case once, so that a burst of load falls on all
## of them alike instead of on whichever case ran at that moment.

suppressPackageStartupMessages(library(oskelHost))
bench_dir <- normalizePath(Sys.getenv("BENCH_DIR", "bench"))
for (f in c("inputs.R", "calls.R", "plain.R", "callgrind-parse.R", "filter.R",
            "report.R"))
  source(file.path(bench_dir, f))

rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "15"))
run_ms <- as.numeric(Sys.getenv("BENCH_RUN_MS", "20"))
cg_calls <- as.numeric(Sys.getenv("BENCH_CALLGRIND_CALLS", "20000"))
## The filter under callgrind: this many particles over this many weeks.
cg_filter_np <- 500L
cg_filter_weeks <- 4L
work <- Sys.getenv("BENCH_TMP", tempfile("bench"))
dir.create(work, showWarnings = FALSE, recursive = TRUE)
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)
loops_so <- build_loops(bench_dir, file.path(work, "loops"))

now <- function() as.numeric(Sys.time())

machine <- machine_note()
say("inputs: simulating the pertussis epidemic and the moth trajectory")
pools <- make_pools()
fin <- filter_inputs(pools)
pools_file <- file.path(work, "pools.rds")
saveRDS(c(pools, list(filter = fin)), pools_file)
cases <- make_cases(pools)
names(cases) <- vapply(cases, `[[`, "", "name")
invisible(lapply(names(cases), callback_named))

## Same-seed agreement of the one-particle plain-R steps with the library:
## every output and the stream's position, on pool states of each model.
pk <- pertussis_constants(pertussis_params, pertussis_dt)
bk <- budmoth_constants(budmoth_params)
plain_agrees <- local({
  same <- function(f, g, seed) {
    set.seed(seed); a <- f(); sa <- .Random.seed
    set.seed(seed); b <- g(); sb <- .Random.seed
    identical(unname(a), unname(b)) && identical(sa, sb)
  }
  ks <- round(seq(1, min(ncol(pools$pertussis), ncol(pools$moth)), length.out = 20))
  all(vapply(ks, function(k) {
    x <- pools$pertussis[, k]; t <- pools$pertussis_times[k]; m <- pools$moth[, k]
    same(function() call_step(callback_named("pertussis_sveirr_EM"), x, pertussis_params, t,
                              pertussis_dt, whole_slots("pertussis", "state"),
                              whole_slots("pertussis", "params")),
         function() pertussis_step_r(unname(x), pk, t), k) &&
      same(function() call_step(callback_named("budmoth_map"), m, budmoth_params, 0, 1,
                                whole_slots("budmoth", "state"),
                                whole_slots("budmoth", "params")),
           function() budmoth_step_r(unname(m), bk), k)
  }, TRUE))
})

## ---- timings -------------------------------------------------------------
## Every measurement is a function of one argument, the number of calls,
## returning nanoseconds per call (per particle-step for the vectorised
## steps); each is calibrated to take about run_ms per run.

compiled <- lapply(cases, function(cs) function(n) time_calls(cs, n))
loop_only <- lapply(cases, function(cs) function(n) time_calls(cs, n, noop = TRUE))

timed_r <- function(body) function(n) {
  t0 <- now(); body(n); (now() - t0) / n * 1e9
}
per_particle <- list(
  pertussis = timed_r(function(n) {
    X <- unname(pools$pertussis); tt <- pools$pertussis_times; K <- ncol(X)
    for (i in seq_len(n)) {
      k <- (i - 1L) %% K + 1L
      pertussis_step_r(X[, k], pk, tt[k])
    }
  }),
  budmoth = timed_r(function(n) {
    X <- unname(pools$moth); K <- ncol(X)
    for (i in seq_len(n)) budmoth_step_r(X[, (i - 1L) %% K + 1L], bk)
  }))

## n here counts particle-steps; whole calls over np particles are made.
vectorised <- function(model, np) {
  X <- if (model == "pertussis") pools$pertussis else pools$moth
  X <- X[, rep_len(seq_len(ncol(X)), np)]
  t <- pools$pertussis_times[1]
  step <- if (model == "pertussis") {
    s <- lapply(c(S = "susceptible", E = "exposed", I = "infectious",
                  R = "immune", W = "waned", cases = "cases"),
                function(v) unname(X[v, ]))
    function() pertussis_step_v(s, pk, t)
  } else {
    s <- lapply(c(quality = "quality", abundance = "abundance",
                  parasitism = "parasitism"), function(v) unname(X[v, ]))
    function() budmoth_step_v(s, bk)
  }
  function(n) {
    reps <- max(1L, round(n / np))
    t0 <- now(); for (r in seq_len(reps)) step(); (now() - t0) / (reps * np) * 1e9
  }
}
vector_cases <- list(pertussis_1000 = vectorised("pertussis", 1000),
                     pertussis_10000 = vectorised("pertussis", 10000),
                     budmoth_1000 = vectorised("budmoth", 1000),
                     budmoth_10000 = vectorised("budmoth", 10000))

## The pertussis step, compiled and one particle in plain R, under the
## other generator kind: pfilter's replicates draw from L'Ecuyer-CMRG
## streams.
under_lecuyer <- function(f) function(n) {
  old <- RNGkind("L'Ecuyer-CMRG")[1]
  on.exit(RNGkind(old))
  f(n)
}
lecuyer <- list(pertussis_sveirr_EM = under_lecuyer(function(n)
                  time_calls(cases[["pertussis_sveirr_EM"]], n)),
                r1_pertussis = under_lecuyer(per_particle$pertussis))

measures <- c(setNames(compiled, paste0("cb:", names(compiled))),
              setNames(loop_only, paste0("loop:", names(loop_only))),
              setNames(per_particle, paste0("r1:", names(per_particle))),
              setNames(vector_cases, paste0("rv:", names(vector_cases))),
              setNames(lecuyer, paste0("lecuyer:", names(lecuyer))))

say("timing: calibrating ", length(measures), " measurements")
set.seed(7)
calls_for <- vapply(measures, function(m) {
  pilot <- m(10); pilot <- m(max(10, 2e6 / pilot))     # about 2 ms
  max(10, round(run_ms * 1e6 / pilot))
}, 0)

say("timing: ", rounds, " rounds, every measurement once per round")
timings <- matrix(NA_real_, rounds, length(measures),
                  dimnames = list(NULL, names(measures)))
for (r in seq_len(rounds))
  for (j in sample(seq_along(measures)))
    timings[r, j] <- measures[[j]](calls_for[[j]])
med <- apply(timings, 2, median)
spread <- apply(timings, 2, function(v) diff(range(v)) / median(v))

## ---- instruction counts ----------------------------------------------------
say("callgrind: ", cg_calls, " calls of each callback under valgrind")
cg_out <- file.path(work, "callgrind.out")
unlink(paste0(cg_out, "*"))
dumps <- paste0("--dump-after=bench_loop_",
                c("step", "skeleton", "rmeasure", "dmeasure", "density",
                  "partrans"), collapse = " ")
if (!is.null(fin))
  dumps <- paste(dumps, "--toggle-collect=host_pfilter --dump-after=host_pfilter")
valgrind <- paste("valgrind --tool=callgrind --collect-atstart=no",
                  "--toggle-collect=bench_loop_*", dumps,
                  paste0("--callgrind-out-file=", cg_out))
cg_log <- file.path(work, "callgrind.log")
status <- system2(file.path(R.home("bin"), "R"),
                  c("-d", shQuote(valgrind), "--vanilla", "--slave", "-f",
                    shQuote(file.path(bench_dir, "callgrind.R")), "--args",
                    shQuote(pools_file), format(cg_calls, scientific = FALSE),
                    cg_filter_np, cg_filter_weeks),
                  stdout = cg_log, stderr = cg_log,
                  env = c("LD_BIND_NOW=1", paste0("BENCH_DIR=", bench_dir),
                          paste0("BENCH_LOOPS=", loops_so)))
parts <- paste0(cg_out, ".", seq_len(length(cases) + !is.null(fin)))
if (status != 0 || !all(file.exists(parts)))
  stop("callgrind run failed; see ", cg_log)
breakdown <- lapply(parts[seq_along(cases)], function(f)
  callgrind_breakdown(parse_callgrind(f), cg_calls))
names(breakdown) <- names(cases)
filter_ir <- if (!is.null(fin))
  filter_breakdown(parse_callgrind(parts[length(cases) + 1L]),
                   cg_filter_np * cg_filter_weeks * 7)

## ---- the filter ------------------------------------------------------------
say("filter")
filter <- run_filter_bench(fin, cases, say)
if (!is.null(filter)) filter$ir <- filter_ir

## ---- report ----------------------------------------------------------------
say("writing results")
results <- list(med = med, spread = spread, timings = timings,
                calls_for = calls_for, breakdown = breakdown, cases = cases,
                plain_agrees = plain_agrees, filter = filter, source = source_note(),
                rounds = rounds, cg_calls = cg_calls,
                cg_filter = c(cg_filter_np, cg_filter_weeks),
                machine = machine, load_end = machine_note()$load)
saveRDS(results, file.path(work, "results.rds"))
write_report(results, file.path(bench_dir, "results.md"))
write_plot(results, file.path(bench_dir, "results.png"))
say("done: ", file.path(bench_dir, "results.md"))

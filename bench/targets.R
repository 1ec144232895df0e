## The issue's targets on the host's overhead, before and after, in one
## run: both packages of an earlier revision (default f50cb64, installed
## into a separate library, or BENCH_BEFORE_LIB) against the library of
## R_LIBS (the work tree's .rlib).  Runs, each over both builds taking
## turns: overhead.R (fixed cost per call, pmmh against its filter,
## simulate's peak, the futures' payloads), pmmh-instructions.R (the same
## ratio in instructions), host-overhead.R (every runner
## against its callbacks; trajectory matching per evaluation and the
## vector field per call), if2-memory.R (IF2's bytes per particle) and
## if2.R (IF2's instructions against its floor).  Writes targets.md beside
## this file.
##
##   Rscript bench/targets.R [rev]

args <- commandArgs(trailingOnly = TRUE)
rev <- if (length(args) && nzchar(args[[1L]])) args[[1L]] else "f50cb64"
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- normalizePath(dirname(file_arg))
bench_dir <- normalizePath(Sys.getenv("BENCH_DIR", here))
top <- normalizePath(file.path(here, ".."))
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)
load_avg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                             collapse = " ")
work <- tempfile("targets")
dir.create(work)

before_lib <- Sys.getenv("BENCH_BEFORE_LIB")
if (!nzchar(before_lib)) {
  tree <- file.path(work, "tree")
  stopifnot(system2("bash", c(file.path(top, "tools", "install-revision.sh"),
                              shQuote(rev), shQuote(tree))) == 0)
  before_lib <- file.path(tree, ".rlib")
}
after_lib <- Sys.getenv("R_LIBS", file.path(top, ".rlib"))
head_commit <- system2("git", c("-C", shQuote(top), "rev-parse", "--short", "HEAD"),
                       stdout = TRUE)
started <- format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")
load_start <- load_avg()

## Each script from a copy of bench/ (they write their tables beside
## themselves), with the environment given.
scripts <- file.path(work, "bench")
dir.create(scripts)
invisible(file.copy(list.files(here, full.names = TRUE, pattern = "\\.(R|cpp)$"), scripts))
for (d in c("tools", "src", "inst")) invisible(file.symlink(file.path(top, d), file.path(work, d)))
run <- function(script, env, args = character(0), from = scripts) {
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", file.path(from, script), args),
                    env = c(paste0("BENCH_DIR=", scripts),
                            paste0("OSKEL_SOURCE_DIR=", top), env))
  if (status != 0) stop(script, " failed")
}
both <- sprintf("BENCH_LIBS=before=%s,after=%s", before_lib, after_lib)

have_overhead <- file.exists(file.path(here, "overhead.R"))
if (have_overhead) {
  say("overhead.R")
  ## From the repository (it names the work tree's commit), its table
  ## written into the copy.
  run("overhead.R", c(paste0("OVERHEAD_BEFORE_LIB=", before_lib),
                      paste0("R_LIBS=", after_lib)), rev, from = here)
}
say("pmmh-instructions.R")
run("pmmh-instructions.R", c(both, paste0("BENCH_RDS=", file.path(work, "pmmh-ir.rds"))))
say("host-overhead.R")
run("host-overhead.R", c(both, paste0("R_LIBS=", after_lib),
                         paste0("BENCH_RDS=", file.path(work, "host.rds"))))
say("if2-memory.R")
run("if2-memory.R", c(both, paste0("R_LIBS=", after_lib),
                      paste0("BENCH_RDS=", file.path(work, "memory.rds"))))
for (b in c("before", "after")) {
  say("if2.R, ", b)
  run("if2.R", c(paste0("R_LIBS=", if (b == "before") before_lib else after_lib),
                 paste0("BENCH_RDS=", file.path(work, paste0("if2-", b, ".rds"))),
                 "BENCH_IF2_ROUNDS=3"))
}
load_end <- load_avg()

host <- readRDS(file.path(work, "host.rds"))
pmmh_ir <- readRDS(file.path(work, "pmmh-ir.rds"))
memory <- readRDS(file.path(work, "memory.rds"))
ir <- lapply(c(before = "before", after = "after"), function(b)
  readRDS(file.path(work, paste0("if2-", b, ".rds")))$ir)
bl <- "before"
f <- function(v, d = 2) formatC(v, format = "f", digits = d, big.mark = ",")
row <- function(target, goal, before, after)
  sprintf("| %s | %s | %s | %s |", target, goal, before, after)
host_val <- function(b, runner, what) {
  t <- host[[b]]
  t[[what]][t$runner == runner]
}
mem_val <- function(b, model) {
  t <- memory[memory$build == b, ]
  t$beyond[t$model == model]
}
ir_val <- function(b, case) ir[[b]]$over[ir[[b]]$case == case]
after_b <- "after"
pmmh_val <- function(b, what) pmmh_ir[[what]][pmmh_ir$build == b]
mine <- c(
  row("pmmh instructions per iteration / per filter pass (callgrind, same chain)", "<= 1.10",
      sprintf("%s (%.2fM / %.2fM)", f(pmmh_val(bl, "ratio"), 3), pmmh_val(bl, "iteration") / 1e6,
              pmmh_val(bl, "pass") / 1e6),
      sprintf("%s (%.2fM / %.2fM)", f(pmmh_val(after_b, "ratio"), 3), pmmh_val(after_b, "iteration") / 1e6,
              pmmh_val(after_b, "pass") / 1e6)),
  row("IF2 memory beyond the filter, moth (20 years), B per particle (peak resident, Np 1e5 to 3e5)", "<= 300",
      mem_val(bl, "moth, 20 years"), mem_val(after_b, "moth, 20 years")),
  row("  the same with x0 given (no init per particle)", "<= 300",
      mem_val(bl, "moth, 20 years, x0 given"), mem_val(after_b, "moth, 20 years, x0 given")),
  row("  pertussis (8 weeks, daily steps)", "<= 300",
      mem_val(bl, "pertussis, 8 weeks, daily steps"), mem_val(after_b, "pertussis, 8 weeks, daily steps")),
  row("IF2 instructions / (filter + perturbation draws + scale maps), moth", "<= 1.10",
      f(ir_val("before", "moth"), 3), f(ir_val("after", "moth"), 3)),
  row("  pertussis", "<= 1.10", f(ir_val("before", "pertussis"), 3), f(ir_val("after", "pertussis"), 3)),
  row("trajmatch per objective evaluation, pertussis (52 weeks, 2 parameters), ms", "",
      f(host_val(bl, "trajmatch pertussis, 2 parameters", "per_eval_ms")),
      f(host_val(after_b, "trajmatch pertussis, 2 parameters", "per_eval_ms"))),
  row("  moth (20 years, 2 parameters), ms", "",
      f(host_val(bl, "trajmatch moth, 2 parameters", "per_eval_ms")),
      f(host_val(after_b, "trajmatch moth, 2 parameters", "per_eval_ms"))),
  row("trajectory, pertussis 2 years: whole call per vector-field evaluation, us", "",
      f(host_val(bl, "trajectory pertussis, 2 years", "per_call_us")),
      f(host_val(after_b, "trajectory pertussis, 2 years", "per_call_us"))))
runners <- host[[after_b]]$runner
overhead_rows <- sprintf("| %s | %s | %s | %s | %s | %s |", runners,
                         f(host[[bl]]$total_s, 4), f(host[[after_b]]$total_s, 4),
                         f(host[[after_b]]$callbacks_s, 4),
                         f(host[[bl]]$ratio), f(host[[after_b]]$ratio))
theirs <- if (have_overhead) {
  o <- readLines(file.path(scripts, "overhead.md"))
  o[startsWith(o, "| ") & !startsWith(o, "| target")]
}
md <- c("# The issue's targets, before and after", "",
        sprintf("Written by `bench/targets.R` in one run started %s: before is %s (both packages installed into a separate library), after is commit %s. Every script below runs each build in fresh R processes, the builds taking turns; load average %s at the start, %s at the end (%d cores, shared: times carry the machine's noise, instruction counts and bytes do not).",
                started, rev, head_commit, load_start, load_end, parallel::detectCores()),
        "", "| target | goal | before | after |", "|---|---|---|---|", theirs, mine, "",
        "Sources: fixed cost, pmmh, simulate and payloads from bench/overhead.R; pmmh's instructions from bench/pmmh-instructions.R (whole processes under callgrind, two chain lengths and two numbers of filter passes, the difference per iteration or pass); IF2 memory from bench/if2-memory.R (the growth of a fresh process's peak resident size from Np 1e5 to 3e5 over the particles added, less the filter's: the filter itself takes about 100 B a particle for the moth model); IF2 instructions from bench/if2.R under callgrind; trajectory matching and the vector field from bench/host-overhead.R.",
        "", "## Every runner against its callbacks (bench/host-overhead.R)", "",
        "| runner | total before (s) | total after (s) | in callbacks (s) | total / callbacks before | after |",
        "|---|---:|---:|---:|---:|---:|", overhead_rows, "",
        sprintf("_Measured at commit %s against %s._", head_commit, rev))
writeLines(md, file.path(bench_dir, "targets.md"))
cat(md, sep = "\n")

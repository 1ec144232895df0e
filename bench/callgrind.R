## Run under valgrind's callgrind: calls each callback n times through the
## compiled loop (loops.cpp), once per callback, in the order of the cases.
## Collection is on only inside the loop functions, and a profile part is
## dumped as each loop returns, so part k holds callback k alone.  Then,
## when the host has a particle filter, one filter of np particles over
## the first weeks of the benchmark's data: the last part.
args <- commandArgs(trailingOnly = TRUE)
pools_file <- args[1]
n <- as.numeric(args[2])
suppressPackageStartupMessages(library(oskelHost))
dyn.load(Sys.getenv("BENCH_LOOPS"))
source(file.path(Sys.getenv("BENCH_DIR"), "calls.R"))
pools <- readRDS(pools_file)
source(file.path(Sys.getenv("BENCH_DIR"), "inputs.R"))
cases <- make_cases(pools)
for (cs in cases) callback_named(cs$name)
set.seed(1)
for (cs in cases) invisible(time_calls(cs, n))
fin <- pools$filter
if (!is.null(fin)) {
  np <- as.integer(args[3]); weeks <- as.integer(args[4])
  invisible(pfilter(pertussis, data = fin$data[seq_len(weeks), ], Np = np,
                    t0 = fin$t0, x0 = fin$x0))
}

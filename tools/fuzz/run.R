## make fuzz: CASES cases (default a million) of each of the library's
## callbacks and of the Euler-multinomial sampler, split into chunks over
## all cores, after a short run of the planted faults that shows every
## check still fires.  Prints a table of cases, findings and the paths the
## cases took; exits 1 on any finding, on a planted fault that goes
## unreported, or on a worker that died (its signal and case are printed
## on stderr by the driver).
##
##   Rscript tools/fuzz/run.R [cases] [seed]      (or: make fuzz CASES=.. SEED=..)
args <- commandArgs(trailingOnly = TRUE)
cases <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e6
seed <- if (length(args) >= 2) as.numeric(args[[2]]) else 1
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
top <- normalizePath(file.path(dirname(file_arg), "..", ".."))
source(file.path(top, "tools", "fuzz", "fuzz.R"))

cores <- as.integer(Sys.getenv("FUZZ_CORES", parallel::detectCores()))
chunk <- max(1000, ceiling(cases / max(1, ceiling(4 * cores / 14))))
dll <- fuzz_build(top)
count <- function(v) formatC(v, format = "d", big.mark = ",")
cat(sprintf("fuzz: %s cases per target, seed %s, %d cores, chunks of %s\n",
            count(cases), seed, cores, count(chunk)))

## The planted faults: each must be reported under its heading.
expected <- fuzz_planted
guard <- fuzz_guard()
blind <- character(0)
if (guard > 0) {
  for (st in fuzz_targets(dll, selftests = TRUE)) {
    r <- fuzz_run(dll, st, 2000, seed)
    if (!(r$findings[[expected[[st]]]] > 0)) blind <- c(blind, st)
  }
  cat(sprintf("planted faults: %d of %d reported\n",
              length(expected) - length(blind), length(expected)))
}

targets <- fuzz_targets(dll)
firsts <- seq(0, cases - 1, by = chunk)
jobs <- expand.grid(first = firsts, target = targets, stringsAsFactors = FALSE)
t0 <- Sys.time()
out <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  n <- min(chunk, cases - jobs$first[j])
  fuzz_run(dll, jobs$target[j], n, seed, jobs$first[j])
}, mc.cores = cores, mc.preschedule = FALSE)
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))

died <- which(!vapply(out, is.list, TRUE))
rows <- lapply(targets, function(tg) {
  mine <- which(jobs$target == tg)
  ok <- intersect(mine, setdiff(seq_along(out), died))
  fuzz_combine(out[ok])
})
paths <- names(rows[[1]]$paths)
cat(sprintf("\n%-24s %9s %8s  %s  %s\n", "target", "cases", "findings",
            paste(sprintf("%14s", paths), collapse = ""), "R warnings"))
for (r in rows)
  cat(sprintf("%-24s %9.0f %8.0f  %s  %10.0f\n", r$target, r$cases, sum(r$findings),
              paste(sprintf("%14.0f", r$paths), collapse = ""), r$r_warnings))
total_cases <- sum(vapply(rows, `[[`, 0, "cases"))
total_findings <- sum(vapply(rows, function(r) sum(r$findings), 0))
cat(sprintf("\n%s cases in %.0f s; %s findings\n", count(total_cases), elapsed,
            count(total_findings)))
for (r in rows) if (sum(r$findings)) {
  f <- r$findings[r$findings > 0]
  cat(r$target, ":", paste(names(f), f, sep = " ", collapse = ", "), "\n")
  cat(paste0("  ", head(r$notes, 5)), sep = "\n")
}
for (j in died)
  cat(sprintf("worker died: %s cases %.0f to %.0f (seed %s)\n", jobs$target[j],
              jobs$first[j], jobs$first[j] + min(chunk, cases - jobs$first[j]) - 1, seed))
for (st in blind) cat("planted fault not reported:", st, "\n")
quit(status = if (total_findings > 0 || length(died) || length(blind)) 1L else 0L)

## IF2's memory per particle against the filter's: the peak resident size
## of a fresh R process that runs one call, at two particle counts; the
## bytes per particle are the growth between them over the particles
## added, so that what a call holds whatever its size (code, the data, a
## block of initial states, R's own heap margins) does not count as a
## particle's.  Each build named in BENCH_LIBS
## ("label=library,label=library"; by default the one R_LIBS gives) runs
## the same calls, alternating, so that every figure comes from the same
## machine state.  Writes if2-memory.md beside this file.
##
##   BENCH_LIBS=before=/tmp/base/.rlib,after=.rlib Rscript bench/if2-memory.R
## BENCH_MEMORY_NP: the two particle counts (default "100000,300000"); BENCH_MEMORY_ROUNDS: rounds (default 1: peaks move little).

bench_dir <- normalizePath(Sys.getenv("BENCH_DIR", "bench"))
Nps <- as.integer(strsplit(Sys.getenv("BENCH_MEMORY_NP", "100000,300000"), ",")[[1L]])
stopifnot(length(Nps) == 2L, Nps[1L] < Nps[2L])
libs <- Sys.getenv("BENCH_LIBS", paste0("this tree=", Sys.getenv("R_LIBS")))
libs <- strsplit(strsplit(libs, ",", fixed = TRUE)[[1L]], "=", fixed = TRUE)
libs <- stats::setNames(vapply(libs, `[[`, "", 2L), vapply(libs, `[[`, "", 1L))

## One child: the data, then the call `what`, then the peak resident size
## (kB) on standard output.
child <- '
suppressPackageStartupMessages(library(oskelHost))
args <- commandArgs(trailingOnly = TRUE)
what <- args[[1L]]; Np <- as.integer(args[[2L]])
m <- if (grepl("pert", what)) pertussis_model() else budmoth_model()
set.seed(1)
times <- if (grepl("pert", what)) (1:8) * 7 / 365 else 1:20
d <- subset(simulate(m, times = times), replicate == 1)
invisible(gc())
r <- switch(what,
  pfilter_moth = , pfilter_pert = pfilter(m, data = d, Np = Np),
  if2_moth = if2(m, data = d, Np = Np, iterations = 2,
                 sd = c(growth_mean = 0.02, abundance_obs_sdlog = 0.02)),
  if2x0_moth = if2(m, data = d, Np = Np, iterations = 2, x0 = m$init(m$params),
                   sd = c(growth_mean = 0.02, abundance_obs_sdlog = 0.02)),
  if2_pert = if2(m, data = d, Np = Np, iterations = 2,
                 sd = c(reporting = 0.02, transmission = 0.02),
                 sd_init = c(fraction_1 = 0.05)))
st <- readLines("/proc/self/status")
cat(sub("^VmHWM:[[:space:]]*([0-9]+) kB$", "\\\\1", grep("^VmHWM", st, value = TRUE)), "\\n")
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
peak <- function(lib, what, n) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", script, what, n), stdout = TRUE,
                 env = paste0("R_LIBS=", lib))
  as.double(out[length(out)]) * 1024
}

whats <- c("pfilter_moth", "if2_moth", "if2x0_moth", "pfilter_pert", "if2_pert")
rounds <- as.integer(Sys.getenv("BENCH_MEMORY_ROUNDS", "1"))
got <- array(NA_real_, c(length(libs), length(whats), 2L, rounds),
             dimnames = list(names(libs), whats, NULL, NULL))
for (r in seq_len(rounds)) for (w in whats) for (k in 1:2) for (l in names(libs))
  got[l, w, k, r] <- peak(libs[[l]], w, Nps[[k]])
best <- apply(got, 1:3, min)

rev <- system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE)
rows <- list()
for (l in names(libs)) for (k in c("if2_moth", "if2x0_moth", "if2_pert")) {
  mdl <- sub("^.*_", "", k)
  per <- function(w) diff(best[l, w, ]) / diff(Nps)
  pf <- per(paste0("pfilter_", mdl))
  i2 <- per(k)
  rows[[length(rows) + 1L]] <- data.frame(
    build = l, model = c(if2_moth = "moth, 20 years", if2x0_moth = "moth, 20 years, x0 given",
                         if2_pert = "pertussis, 8 weeks, daily steps")[[k]],
    pfilter = round(pf), if2 = round(i2), beyond = round(i2 - pf),
    fixed_mb = round((best[l, k, 1L] - i2 * Nps[[1L]] -
                      (best[l, paste0("pfilter_", mdl), 1L] - pf * Nps[[1L]])) / 2^20, 1))
}
tab <- do.call(rbind, rows)
if (nzchar(Sys.getenv("BENCH_RDS"))) saveRDS(tab, Sys.getenv("BENCH_RDS"))
md <- c("# IF2 memory per particle",
        "",
        sprintf("Measured by `bench/if2-memory.R` at commit %s, %s; the builds side by side, alternating, %d rounds (the lowest peak of each).",
                rev, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), rounds),
        sprintf("Bytes per particle: the peak resident size of a fresh R process running the call at Np = %s less that at Np = %s, over the %s particles added; `fixed` is what the IF2 call holds beyond the filter's whatever its Np.",
                format(Nps[[2L]], big.mark = ","), format(Nps[[1L]], big.mark = ","),
                format(diff(Nps), big.mark = ",")),
        "IF2 runs two iterations (moth: growth_mean and abundance_obs_sdlog perturbed; pertussis: two rates and an initial fraction); `beyond` is IF2 less the filter.",
        "",
        "| build | model | pfilter B/particle | IF2 B/particle | IF2 beyond the filter | fixed beyond the filter, MB |",
        "|---|---|---:|---:|---:|---:|",
        sprintf("| %s | %s | %d | %d | %d | %.1f |",
                ifelse(tab$build == "this tree", paste("commit", rev), tab$build),
                tab$model, tab$pfilter, tab$if2, tab$beyond, tab$fixed_mb))
writeLines(md, file.path(bench_dir, "if2-memory.md"))
cat(md, sep = "\n")

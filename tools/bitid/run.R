## Bit identity of two builds of the library: the units of git revision
## `rev` and those of the working tree, each compiled with its own
## src/Makevars and linked with the driver bitid.cpp into a test-only
## shared object in a temporary directory.  Both run the same cases from
## the same R stream, chunk by chunk, and their logs (output bytes, a
## uniform drawn after every call, the library's warning and error texts)
## and the stream's state after each chunk (.Random.seed) must be
## identical, as must R's own warnings.  Exits 1 on any difference.
##
##   Rscript tools/bitid/run.R [rev] [cases] [seed] [targets]
##   make bitid REV=main CASES=1000000
##
## rev defaults to main; cases (per target) to a million; targets to all
## (a comma-separated list otherwise).  Needs oskelHost installed for the
## models' defaults.
args <- commandArgs(trailingOnly = TRUE)
arg <- function(i, default) if (length(args) >= i && nzchar(args[[i]])) args[[i]] else default
rev <- arg(1, "main")
cases <- as.numeric(arg(2, "1e6"))
seed <- as.numeric(arg(3, "1"))
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- normalizePath(dirname(file_arg))
top <- normalizePath(file.path(here, "..", ".."))
workers <- as.integer(Sys.getenv("BITID_WORKERS", "4"))
chunk <- 1e5

suppressPackageStartupMessages(library(oskelHost))
pert <- pertussis_model("negbin")
moth <- budmoth_model()
set.seed(20240102)
moth_state <- unlist(simulate(moth, times = 1:30)[30, moth$state])
defaults <- list(unname(pert$params), unname(pert$init(pert$params)),
                 unname(moth$params), unname(moth_state))

## src/ of `rev` (or of the working tree, rev = NULL) built with the driver,
## with the public headers (inst/include) beside it where the units use them.
## Not through tools/testso.R: each build must get the flags its own
## src/Makevars gives the package (visibility decides what may be inlined),
## and the old one comes from a git revision, not from the work tree.
build <- function(rev, name) {
  root <- file.path(tempfile("bitid-"), name)
  dir.create(root, recursive = TRUE)
  parts <- c("src", "inst/include")
  if (is.null(rev)) {
    for (d in parts[dir.exists(file.path(top, parts))]) {
      dir.create(file.path(root, d), recursive = TRUE)
      file.copy(list.files(file.path(top, d), full.names = TRUE), file.path(root, d))
    }
  } else {
    has <- vapply(parts, function(d) system2("git", c("-C", shQuote(top), "cat-file", "-e",
                                                      shQuote(paste0(rev, ":", d))),
                                             stdout = FALSE, stderr = FALSE) == 0, TRUE)
    tar <- tempfile(fileext = ".tar")
    st <- system2("git", c("-C", shQuote(top), "archive", "--format=tar",
                           "-o", shQuote(tar), shQuote(rev), parts[has]))
    if (st != 0 || !has[["src"]]) stop("git archive of ", rev, " failed")
    untar(tar, exdir = root)
  }
  dir <- file.path(root, "src")
  file.copy(file.path(here, "bitid.cpp"), dir)
  ## The driver names slots by the public header's constants; a revision
  ## from before that header gets the work tree's beside its units.
  if (!file.exists(file.path(root, "inst/include/oskelExamples.h")))
    file.copy(file.path(top, "inst/include/oskelExamples.h"), dir)
  mk <- file.path(dir, "Makevars")
  writeLines(c(readLines(mk),
               "PKG_LIBS = -Wl,--wrap=Rf_warning -Wl,-Bsymbolic"), mk)
  units <- list.files(dir, pattern = "\\.cpp$")
  so <- paste0("bitid_", name, .Platform$dynlib.ext)
  old <- setwd(dir)
  on.exit(setwd(old))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "SHLIB", "-o", so, units),
                                  stdout = TRUE, stderr = TRUE,
                                  env = "MAKEFLAGS=-j2"))
  if (!file.exists(so))
    stop("bitid: building ", name, " failed:\n", paste(log, collapse = "\n"))
  dyn.load(file.path(dir, so))
}
dlls <- list(old = build(rev, "old"), new = build(NULL, "new"))
targets <- .Call(getNativeSymbolInfo("bitid_targets", dlls$new))
if (nzchar(arg(4, ""))) targets <- intersect(targets, strsplit(arg(4, ""), ",")[[1]])

## One chunk of one target on one build, from a fixed stream.
run_chunk <- function(dll, target, first, n, stream_seed) {
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(stream_seed)
  r_warnings <- character()
  res <- withCallingHandlers(
    .Call(getNativeSymbolInfo("bitid_run", dll), target, n, seed, first, defaults),
    warning = function(w) {
      r_warnings <<- c(r_warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  res$seed_after <- .Random.seed
  res$r_warnings <- r_warnings
  res
}

## The cases whose records differ, from the two logs and their offsets.
differing <- function(a, b) {
  if (identical(a$offsets, b$offsets)) {
    bytes <- which(a$log != b$log)
    return(unique(findInterval(bytes - 1, a$offsets) + 1))
  }
  rec <- function(r, i) r$log[seq.int(c(0, r$offsets)[i] + 1, r$offsets[i])]
  which(!vapply(seq_along(a$offsets), function(i)
    identical(rec(a, i), rec(b, i)), TRUE))
}

jobs <- expand.grid(first = seq(0, cases - 1, by = chunk), target = targets,
                    stringsAsFactors = FALSE)
t0 <- Sys.time()
out <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  first <- jobs$first[j]; target <- jobs$target[j]
  n <- min(chunk, cases - first)
  ss <- 1e6 * match(target, targets) + first / chunk + seed
  a <- run_chunk(dlls$old, target, first, n, ss)
  b <- run_chunk(dlls$new, target, first, n, ss)
  d <- differing(a, b)
  list(target = target, n = n, diff_cases = length(d),
       first_diff = if (length(d)) first + d[1] - 1 else NA,
       seed_same = identical(a$seed_after, b$seed_after),
       rwarn_same = identical(a$r_warnings, b$r_warnings),
       warnings = b$warnings, errors = b$errors, r_warnings = length(b$r_warnings),
       bytes = length(b$log))
}, mc.cores = workers, mc.preschedule = FALSE)
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
if (any(!vapply(out, is.list, TRUE))) stop("bitid: a worker failed")

count <- function(v) formatC(v, format = "d", big.mark = ",")
cat(sprintf("bit identity: %s (old) against the working tree (new), seed %s\n",
            rev, seed))
cat(sprintf("%-24s %11s %11s %8s %9s %10s %12s %s\n", "target", "cases",
            "differences", "streams", "warnings", "errors", "R warnings", "first"))
total <- 0; bad <- 0
for (tg in targets) {
  o <- out[jobs$target == tg]
  n <- sum(vapply(o, `[[`, 0, "n"))
  dc <- sum(vapply(o, `[[`, 0, "diff_cases"))
  seeds <- sum(!vapply(o, `[[`, TRUE, "seed_same"))
  rw <- sum(!vapply(o, `[[`, TRUE, "rwarn_same"))
  fd <- suppressWarnings(min(unlist(lapply(o, `[[`, "first_diff")), na.rm = TRUE))
  total <- total + n
  bad <- bad + dc + seeds + rw
  cat(sprintf("%-24s %11s %11s %8s %9s %10s %12s %s\n", tg, count(n), count(dc),
              if (seeds) paste(seeds, "differ") else "same",
              count(sum(vapply(o, `[[`, 0, "warnings"))),
              count(sum(vapply(o, `[[`, 0, "errors"))),
              paste(count(sum(vapply(o, `[[`, 0, "r_warnings"))), if (rw) "(differ)" else ""),
              if (is.finite(fd)) paste("case", count(fd)) else "-"))
}
cat(sprintf("%s cases in %.0f s; %s differences\n", count(total), elapsed, count(bad)))
quit(status = if (bad > 0) 1L else 0L)

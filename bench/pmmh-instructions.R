## pmmh's instructions per iteration against one filter pass, counted by
## valgrind's callgrind (deterministic, so unlike a time it does not move
## with the machine's load): a whole R process is counted for two chain
## lengths and for two numbers of bare filter passes, and each figure is
## the difference over the iterations (or passes) between, so that
## start-up and set-up fall out.  The chain is the one bench/overhead.R
## times (moth, 20 years, 100 particles, two parameters, no adaptation);
## the passes run the compiled filter at the defaults on a replicate's
## generator.  Each build named in BENCH_LIBS ("label=library,...";
## default: R_LIBS as "this tree") is counted; the table goes to standard
## output and, with BENCH_RDS, to that file.
##
##   BENCH_LIBS=before=/tmp/base/.rlib,after=.rlib Rscript bench/pmmh-instructions.R

libs <- Sys.getenv("BENCH_LIBS", paste0("this tree=", Sys.getenv("R_LIBS")))
libs <- strsplit(strsplit(libs, ",", fixed = TRUE)[[1L]], "=", fixed = TRUE)
libs <- stats::setNames(vapply(libs, `[[`, "", 2L), vapply(libs, `[[`, "", 1L))
counts <- c(20L, 120L)

child <- '
suppressPackageStartupMessages(library(oskelHost))
args <- commandArgs(trailingOnly = TRUE)
what <- args[[1L]]; n <- as.integer(args[[2L]])
ns <- asNamespace("oskelHost")
moth <- budmoth_model()
set.seed(11)
moth20 <- subset(simulate(moth, times = 1:20), replicate == 1)
prior <- function(p) dnorm(log(p[["growth_mean"]]), log(18), 1, log = TRUE)
if (what == "pmmh") {
  set.seed(2)
  ## n_iter: the name every build has.
  invisible(suppressWarnings(pmmh(moth, data = moth20, Np = 100,
    proposal = c(growth_mean = 0.05, handling = 0.05), prior = prior,
    n_iter = n, adapt = NULL)))
} else {
  run <- ns$prepare_run(moth, moth$params, 0, moth$step_size, NULL,
                        c("step", "dmeasure"), data = moth20, copies = 100)
  f <- ns$compiled_run(run, y = run$y, Np = 100L,
                       log_floor = log(moth$likelihood_floor))
  RNGkind("L\'Ecuyer-CMRG")
  set.seed(2)
  for (i in seq_len(n)) .Call(ns$C_host_pfilter, f)
}
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
instructions <- function(lib, what, n) {
  out <- system2("valgrind", c("--tool=callgrind", "--trace-children=yes",
                               "--callgrind-out-file=/dev/null",
                               file.path(R.home("bin"), "Rscript"), "--vanilla",
                               script, what, n),
                 stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", lib))
  got <- grep("Collected : [0-9]+", out, value = TRUE)
  as.double(sub(".*Collected : ([0-9]+).*", "\\1", got[length(got)]))
}
tab <- do.call(rbind, lapply(names(libs), function(l) {
  per <- vapply(c("pmmh", "filter"), function(w) {
    i <- vapply(counts, function(n) instructions(libs[[l]], w, n), 0)
    diff(i) / diff(counts)
  }, 0)
  data.frame(build = l, iteration = per[["pmmh"]], pass = per[["filter"]],
             ratio = per[["pmmh"]] / per[["filter"]])
}))
if (nzchar(Sys.getenv("BENCH_RDS"))) saveRDS(tab, Sys.getenv("BENCH_RDS"))
print(tab)

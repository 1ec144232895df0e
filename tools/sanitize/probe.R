## Commits one planted fault in a process of its own, so that
## tools/sanitize/run.sh can see the memory checker report it: a checker
## that would miss it makes a clean run mean nothing.  Kinds host_* are
## planted in the host's own loop (a check build, OSKEL_HOST_PLANT); the
## others in the fuzz driver (tools/fuzz/probes.cpp, fuzz_probe).
args <- commandArgs(trailingOnly = TRUE)
top <- args[[1]]
if (args[[2]] == "host_overrun") {
  suppressPackageStartupMessages(library(oskelHost))
  Sys.setenv(OSKEL_HOST_PLANT = "1")
  invisible(simulate(budmoth_model(), times = 1:2))
} else if (args[[2]] == "host_short_state") {
  ## What an edited model handed the loop before models were checked: a
  ## state one variable short, past which the moth map reads and writes.
  suppressPackageStartupMessages(library(oskelHost))
  m <- budmoth_model()
  run <- oskelHost:::prepare_run(m, m$params, t0 = 0, dt = 1, x0 = NULL,
                                 roles = c("step", "rmeasure"), times = 1:2)
  run$x0 <- run$x0[1:5]
  invisible(oskelHost:::simulate_replicate(1, run))
} else {
  source(file.path(top, "tools", "fuzz", "fuzz.R"))
  dll <- fuzz_build(top)
  .Call(getNativeSymbolInfo("fuzz_probe", dll), args[[2]])
}
cat("probe returned\n")

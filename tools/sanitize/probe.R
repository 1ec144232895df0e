## Commits one planted fault (tools/fuzz/fuzz.cpp, fuzz_probe) in a process
## of its own, so that tools/sanitize/run.sh can see the memory checker
## report it: a checker that would miss it makes a clean run mean nothing.
args <- commandArgs(trailingOnly = TRUE)
top <- args[[1]]
source(file.path(top, "tools", "fuzz", "fuzz.R"))
dll <- fuzz_build(top)
.Call(getNativeSymbolInfo("fuzz_probe", dll), args[[2]])
cat("probe returned\n")

## Runs one test file of either suite (with the helpers beside it) as
## tools/run-tests.R runs its folder, on the same library path, and ends
## with the same summary (tools/suites.R); exits 1 when a test fails.
## Used by tools/sanitize/run.sh, which runs the files one process each
## under a memory checker.
file <- commandArgs(trailingOnly = TRUE)[[1]]
suppressPackageStartupMessages(library(testthat))
source("tools/suites.R")
res <- with_suite_library(test_package(file), test_file(
  file, package = test_package(file), load_package = "installed",
  reporter = ProgressReporter$new(show_praise = FALSE), stop_on_failure = FALSE))
quit(status = test_summary(res))

## Runs one file of tests/testthat (with the helpers beside it) and ends
## with the summary tools/run-tests.R ends with (tools/summary.R); exits 1
## when a test fails.  Used by tools/sanitize/run.sh, which runs the files
## one process each under a memory checker.
file <- commandArgs(trailingOnly = TRUE)[[1]]
suppressPackageStartupMessages(library(testthat))
source("tools/summary.R")
res <- test_file(file, reporter = ProgressReporter$new(show_praise = FALSE),
                 stop_on_failure = FALSE)
quit(status = test_summary(res))

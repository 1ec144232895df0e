## Runs one file of tests/testthat (with the helpers beside it) and ends
## with "N passed, N failed", counted as tools/run-tests.R counts them;
## exits 1 when a test fails.  Used by tools/sanitize/run.sh, which runs the
## files one process each under a memory checker.
file <- commandArgs(trailingOnly = TRUE)[[1]]
suppressPackageStartupMessages(library(testthat))
df <- as.data.frame(test_file(file, reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE))
bad <- df$failed > 0 | df$error
for (test in df$test[bad]) cat("failed test:", test, "\n")
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(!bad & !df$skipped),
            sum(bad), sum(df$skipped & !bad)))
quit(status = if (any(bad)) 1L else 0L)

## The test suites, each package's in its own folder, and the one summary
## of a run, used by tools/run-tests.R and by the sanitize runner
## (tools/sanitize/run-file.R, whose lines tools/sanitize/run.sh adds up).

test_suites <- c(oskelExamples = "tests/testthat", oskelHost = "host/tests/testthat")

## Every test file of the suites, relative to the top of the tree.
test_files <- function()
  unlist(lapply(test_suites, list.files, pattern = "^test-.*[.]R$", full.names = TRUE),
         use.names = FALSE)

## The package a test file belongs to.
test_package <- function(file) names(test_suites)[test_suites == dirname(file)]

## Prints the failed tests by name, then "N passed, N failed, N skipped".
## A test counts as failed when any of its expectations fails or it
## errors.  Takes testthat results or their data frame (rows of several
## bound together); returns the exit status, 1 when a test failed.
test_summary <- function(res) {
  df <- as.data.frame(res)
  bad <- df$failed > 0 | df$error
  for (test in df$test[bad]) cat("failed test:", test, "\n")
  cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(!bad & !df$skipped),
              sum(bad), sum(df$skipped & !bad)))
  if (any(bad)) 1L else 0L
}

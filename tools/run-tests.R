## Runs the whole suite and ends with one line: "N passed, N failed".
## A test counts as failed when any of its expectations fails or it errors.
suppressPackageStartupMessages(library(testthat))
res <- test_dir("tests/testthat", reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- sum(df$skipped & !bad)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(!bad & !df$skipped),
            sum(bad), skipped))
quit(status = if (any(bad)) 1L else 0L)

## Runs both packages' suites and ends with one line: "N passed, N failed".
## A test counts as failed when any of its expectations fails or it errors.
suppressPackageStartupMessages(library(testthat))
suites <- c(oskelExamples = "tests/testthat", oskelHost = "host/tests/testthat")
df <- do.call(rbind, lapply(names(suites), function(pkg) {
  cat(sprintf("\n== %s: %s\n", pkg, suites[[pkg]]))
  res <- test_dir(suites[[pkg]], package = pkg, load_package = "installed",
                  reporter = ProgressReporter$new(show_praise = FALSE),
                  stop_on_failure = FALSE, stop_on_warning = FALSE)
  as.data.frame(res)
}))
bad <- df$failed > 0 | df$error
skipped <- sum(df$skipped & !bad)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(!bad & !df$skipped),
            sum(bad), skipped))
quit(status = if (any(bad)) 1L else 0L)

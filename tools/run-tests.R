## Runs both packages' suites and ends with one line for the two: "N
## passed, N failed, N skipped" (tools/summary.R).
suppressPackageStartupMessages(library(testthat))
source("tools/summary.R")
suites <- c(oskelExamples = "tests/testthat", oskelHost = "host/tests/testthat")
df <- do.call(rbind, lapply(names(suites), function(pkg) {
  cat(sprintf("\n== %s: %s\n", pkg, suites[[pkg]]))
  res <- test_dir(suites[[pkg]], package = pkg, load_package = "installed",
                  reporter = ProgressReporter$new(show_praise = FALSE),
                  stop_on_failure = FALSE, stop_on_warning = FALSE)
  as.data.frame(res)
}))
quit(status = test_summary(df))

## Runs both packages' suites and ends with one line for the two: "N
## passed, N failed, N skipped" (tools/suites.R).
suppressPackageStartupMessages(library(testthat))
source("tools/suites.R")
df <- do.call(rbind, lapply(names(test_suites), function(pkg) {
  cat(sprintf("\n== %s: %s\n", pkg, test_suites[[pkg]]))
  res <- test_dir(test_suites[[pkg]], package = pkg, load_package = "installed",
                  reporter = ProgressReporter$new(show_praise = FALSE),
                  stop_on_failure = FALSE, stop_on_warning = FALSE)
  as.data.frame(res)
}))
quit(status = test_summary(df))

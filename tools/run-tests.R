## Runs both packages' suites, the library's without the host on the
## library path (tools/suites.R), and ends with one line for the two: "N
## passed, N failed, N skipped".
suppressPackageStartupMessages(library(testthat))
source("tools/suites.R")
df <- do.call(rbind, lapply(names(test_suites), function(pkg) {
  cat(sprintf("\n== %s: %s\n", pkg, test_suites[[pkg]]))
  res <- with_suite_library(pkg, test_dir(
    test_suites[[pkg]], package = pkg, load_package = "installed",
    reporter = ProgressReporter$new(show_praise = FALSE),
    stop_on_failure = FALSE, stop_on_warning = FALSE))
  as.data.frame(res)
}))
quit(status = test_summary(df))

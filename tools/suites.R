## The test suites, each package's in its own folder, the library each
## runs against, and the one summary of a run; used by tools/run-tests.R
## and by the sanitize runner (tools/sanitize/run-file.R, whose lines
## tools/sanitize/run.sh adds up).

test_suites <- c(oskelExamples = "tests/testthat", oskelHost = "host/tests/testthat")

## Every test file of the suites, relative to the top of the tree.
test_files <- function()
  unlist(lapply(test_suites, list.files, pattern = "^test-.*[.]R$", full.names = TRUE),
         use.names = FALSE)

## The package a test file belongs to.
test_package <- function(file) names(test_suites)[test_suites == dirname(file)]

## Evaluates `code` where package pkg's suite runs.  The host's suite runs
## on the library path as given.  The library's suite needs no host, and
## runs where none can be found, to prove it: a library directory holding
## only the installed oskelExamples (a link to it) ahead of R's own
## libraries, for this process and for any process it starts.  An
## oskelHost found there, or already loaded, is an error.
with_suite_library <- function(pkg, code) {
  if (pkg != "oskelExamples") return(code)
  installed <- find.package("oskelExamples")
  lib <- tempfile("library-only-")
  dir.create(lib)
  if (!file.symlink(installed, file.path(lib, "oskelExamples")))
    stop("cannot link ", installed, " into ", lib, call. = FALSE)
  old_paths <- .libPaths()
  old_env <- Sys.getenv(c("R_LIBS", "R_LIBS_USER"), unset = NA)
  on.exit({
    .libPaths(old_paths)
    for (v in names(old_env))
      if (is.na(old_env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old_env[v]))
    unlink(lib, recursive = TRUE)
  }, add = TRUE)
  .libPaths(lib)
  Sys.setenv(R_LIBS = lib, R_LIBS_USER = lib)
  if ("oskelHost" %in% loadedNamespaces() || nzchar(system.file(package = "oskelHost")))
    stop("the library's suite must run without the host, but oskelHost is ",
         if ("oskelHost" %in% loadedNamespaces()) "loaded"
         else paste("installed in", dirname(system.file(package = "oskelHost"))),
         call. = FALSE)
  cat(sprintf("(on %s; oskelHost is not there)\n",
              paste(.libPaths(), collapse = ", ")))
  code
}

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

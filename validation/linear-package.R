## The outside model package oskelLinear (host/tests/linear) for a study:
## the installed one, or else built from the source tree into a temporary
## library put first on the library path and in R_LIBS, so that worker
## processes started afterwards find it too.  `top` is the source tree.
linear_package <- function(top) {
  if (!requireNamespace("oskelLinear", quietly = TRUE)) {
    src <- file.path(top, "host", "tests", "linear")
    if (!dir.exists(src))
      stop("oskelLinear is neither installed nor in host/tests/linear")
    lib <- tempfile("linear-lib")
    copy <- tempfile("linear-src")
    dir.create(lib)
    dir.create(copy)
    stopifnot(file.copy(src, copy, recursive = TRUE))
    ## Objects of an in-place build would be taken for this build's.
    unlink(list.files(file.path(copy, "linear", "src"),
                      pattern = "[.](o|so|dll)$", full.names = TRUE))
    log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
      c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(lib),
        shQuote(file.path(copy, "linear"))), stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(log, "status")))
      stop("oskelLinear did not build:\n", paste(log, collapse = "\n"))
    .libPaths(c(lib, .libPaths()))
    Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = ":"))
  }
  asNamespace("oskelLinear")
}

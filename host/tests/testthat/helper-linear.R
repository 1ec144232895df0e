## The model from outside both packages: the test-only package oskelLinear
## (its source in tests/linear, beside this directory, so that it travels
## with the tests into an installed or checked copy).  It is installed once
## per R session into a library under tempdir(), from a copy of the source,
## and that library goes first on .libPaths(), which the runners' worker
## processes inherit.  The package's name is written once, below, and the
## tests reach it through its namespace: no repository has it, so it is
## no dependency to declare.  The test-only shim (tests/linear-shim) calls its
## callbacks one at a time, as a host would.

linear_pkg <- "oskelLinear"

linear_source <- function(dir) {
  d <- testthat::test_path("..", dir)
  if (file.exists(d)) normalizePath(d) else NULL
}

## Runs R CMD <args> in a child R whose library path is this session's
## (where oskelExamples, and so the header LinkingTo names, is found).
## R_TESTS is cleared: under R CMD check it names a startup file the child
## would not find from its directory.  Returns the output; NULL on success.
r_cmd <- function(args, wd) {
  old <- setwd(wd)
  on.exit(setwd(old), add = TRUE)
  env <- c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
           R_TESTS = "")
  was <- Sys.getenv(names(env), unset = NA)
  on.exit(restore_env(was), add = TRUE)
  do.call(Sys.setenv, as.list(env))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", args), stdout = TRUE,
                                  stderr = TRUE))
  if (is.null(attr(out, "status"))) NULL else out
}

## Sets the variables back, unsetting those that were unset (NA).
restore_env <- function(was) {
  Sys.unsetenv(names(was)[is.na(was)])
  if (any(!is.na(was))) do.call(Sys.setenv, as.list(was[!is.na(was)]))
}

## Installs oskelLinear (once per session) and puts its library first on
## .libPaths().  Returns list(lib), or list(why) when its source is not at
## hand (the suite runs from an installed copy).  A source that does not
## build is an error, in every test that asks for the package: the
## outside model is what proves the host generic, so a broken one must
## not pass as skipped.
linear_lib <- function() {
  got <- getOption("oskelHost.tests.linear")
  if (is.null(got)) {
    got <- install_linear()
    options(oskelHost.tests.linear = got)
  }
  if (!is.null(got$error)) stop(got$error, call. = FALSE)
  if (!is.null(got$lib) && !got$lib %in% .libPaths())
    .libPaths(c(got$lib, .libPaths()))
  got
}

install_linear <- function() {
  src <- linear_source("linear")
  if (is.null(src))
    return(list(why = "its source (tests/linear) is not beside tests/testthat"))
  work <- tempfile("oskelLinear-")
  dir.create(file.path(work, "lib"), recursive = TRUE)
  stopifnot(file.copy(src, work, recursive = TRUE))
  unlink(list.files(file.path(work, "linear", "src"),
                    pattern = "[.](o|so|dll)$", full.names = TRUE))
  log <- r_cmd(c("INSTALL", "--no-multiarch", "-l", "lib", "linear"), work)
  if (!is.null(log))
    return(list(error = paste(c("the outside model oskelLinear did not build (R CMD INSTALL of tests/linear):",
                                utils::tail(log, 20)), collapse = "\n")))
  list(lib = file.path(work, "lib"))
}

## Skips the calling test when the source of oskelLinear is not at hand
## (an error when it is and does not build); returns its namespace
## (pkg$linear_model() and so on).
skip_without_linear <- function() {
  got <- linear_lib()
  if (is.null(got$lib))
    testthat::skip(paste("the outside model oskelLinear is not at hand:",
                         got$why))
  loadNamespace(linear_pkg)
}

## The shim, compiled once per session against the installed header; a
## skip when its source is not at hand, an error when it does not build.
linear_shim <- function() {
  got <- getOption("oskelHost.tests.linear_shim")
  if (!is.null(got)) return(got)
  src <- linear_source("linear-shim")
  if (is.null(src)) testthat::skip("the test-only shim (tests/linear-shim) is not at hand")
  work <- tempfile("linear-shim-")
  dir.create(work)
  stopifnot(file.copy(file.path(src, "shim.c"), work))
  writeLines(sprintf("PKG_CPPFLAGS = -I\"%s\"",
                     system.file("include", package = "oskelExamples",
                                 mustWork = TRUE)),
             file.path(work, "Makevars"))
  log <- r_cmd(c("SHLIB", "-o", paste0("shim", .Platform$dynlib.ext),
                 "shim.c"), work)
  if (!is.null(log))
    stop(paste(c("the test-only shim (tests/linear-shim) did not build:", log),
               collapse = "\n"), call. = FALSE)
  got <- dyn.load(file.path(work, paste0("shim", .Platform$dynlib.ext)))
  options(oskelHost.tests.linear_shim = got)
  got
}

## A callback of oskelLinear called through the shim: kind is one of
## step, skeleton, rmeasure, dmeasure, density; the arguments are those
## of its C type after the output (the output array first, for the kinds
## that write a vector).
linear_call <- function(kind, ...) {
  fn <- getNativeSymbolInfo(paste0("linear_", kind),
                            PACKAGE = linear_pkg)$address
  .Call(getNativeSymbolInfo(paste0("shim_", kind), linear_shim()), fn, ...)
}

## The suite's own caller (tests/caller/caller.cpp): compiled once per
## session into tempdir() with R CMD SHLIB against the public header of the
## installed library, so that the callbacks are called through the
## header's function types with no host, from the work tree, from an
## installed copy and under R CMD check alike.  The wrappers below have the
## shapes the tests use: vectors named in any order (slots derived from
## the library's layouts), or raw vectors with zero-based slot vectors.
## A test harness: it checks only what keeps a mistaken test from passing
## a missing slot to the library.

caller_state <- new.env(parent = emptyenv())

caller_source <- function()
  normalizePath(testthat::test_path("..", "caller", "caller.cpp"), mustWork = TRUE)

## Compiles and loads the caller; a build that fails is an error showing
## the compiler's output.
caller_dll <- function() {
  if (!is.null(caller_state$dll)) return(caller_state$dll)
  dir <- tempfile("caller-")
  dir.create(dir)
  file.copy(caller_source(), dir)
  include <- system.file("include", package = "oskelExamples", mustWork = TRUE)
  writeLines(c("CXX_STD = CXX17", sprintf("PKG_CPPFLAGS = -I\"%s\"", include)),
             file.path(dir, "Makevars"))
  so <- paste0("caller", .Platform$dynlib.ext)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "SHLIB", "-o", so, "caller.cpp"),
                                  stdout = TRUE, stderr = TRUE,
                                  env = "MAKEFLAGS="))
  if (!file.exists(so))
    stop("the test caller did not build:\n", paste(log, collapse = "\n"),
         call. = FALSE)
  caller_state$dll <- dyn.load(file.path(dir, so))
  caller_state$symbols <- list()
  caller_state$dll
}

caller_call <- function(entry, ...) {
  sym <- caller_state$symbols[[entry]]
  if (is.null(sym)) {
    sym <- getNativeSymbolInfo(entry, caller_dll())
    caller_state$symbols[[entry]] <- sym
  }
  .Call(sym, ...)
}

## Callbacks entered through the caller in this session.
call_count <- function() caller_call("caller_count")

## A callback of the library: its name, kind, layout and reads (the
## library's callback table) and its address.  A callback object is
## passed through.
callback <- function(name) {
  if (is.list(name)) return(name)
  entry <- oskelExamples:::callback_table[[name, exact = TRUE]]
  if (is.null(entry)) stop("callback: '", name, "' is not in the table", call. = FALSE)
  c(list(name = name,
         address = getNativeSymbolInfo(name, PACKAGE = "oskelExamples")$address),
    entry)
}

## A double copy with names kept.
as_dbl <- function(v) {
  storage.mode(v) <- "double"
  v
}

## Zero-based slots of one class: those given, else from the names of v
## and the layout, else (v unnamed) the layout's order.
caller_slots <- function(cb, class, v, slots) {
  if (!is.null(slots)) return(as.integer(slots))
  wanted <- oskelExamples:::layouts[[cb$layout]][[class]]
  if (is.null(names(v))) return(seq_along(wanted) - 1L)
  s <- match(wanted, names(v)) - 1L
  if (anyNA(s)) stop("missing names: ", paste(wanted[is.na(s)], collapse = ", "),
                     call. = FALSE)
  s
}

call_step <- function(callback, x, params, t = 0, dt = 1,
                      state_slots = NULL, param_slots = NULL) {
  cb <- callback(callback)
  caller_call("caller_step", cb$address, as_dbl(x), as_dbl(params),
              caller_slots(cb, "state", x, state_slots),
              caller_slots(cb, "params", params, param_slots),
              as.double(t), as.double(dt))
}

## out: by default NA at every position of x, with its names.
call_skeleton <- function(callback, x, params, t = 0, state_slots = NULL,
                          param_slots = NULL, out = NULL) {
  cb <- callback(callback)
  if (is.null(out)) out <- setNames(rep(NA_real_, length(x)), names(x))
  caller_call("caller_skeleton", cb$address, as_dbl(out), as_dbl(x),
              as_dbl(params), caller_slots(cb, "state", x, state_slots),
              caller_slots(cb, "params", params, param_slots), as.double(t))
}

## out: by default NA for every observable, named; with obs_slots alone,
## just long enough for them.
call_rmeasure <- function(callback, x, params, state_slots = NULL,
                          param_slots = NULL, obs_slots = NULL, out = NULL) {
  cb <- callback(callback)
  obs <- oskelExamples:::layouts[[cb$layout]]$obs
  if (is.null(out))
    out <- if (is.null(obs_slots)) setNames(rep(NA_real_, length(obs)), obs)
           else rep(NA_real_, max(obs_slots, 0L) + 1L)
  caller_call("caller_rmeasure", cb$address, as_dbl(out), as_dbl(x),
              as_dbl(params), caller_slots(cb, "obs", out, obs_slots),
              caller_slots(cb, "state", x, state_slots),
              caller_slots(cb, "params", params, param_slots))
}

call_dmeasure <- function(callback, y, x, params, log = FALSE,
                          state_slots = NULL, param_slots = NULL,
                          obs_slots = NULL) {
  cb <- callback(callback)
  caller_call("caller_dmeasure", cb$address, as_dbl(y), as_dbl(x),
              as_dbl(params), as.integer(log),
              caller_slots(cb, "obs", y, obs_slots),
              caller_slots(cb, "state", x, state_slots),
              caller_slots(cb, "params", params, param_slots))
}

## x1, which the library does not read, defaults to x2.
call_density <- function(callback, x2, params, t1 = 0, t2 = 1, x1 = x2,
                         state_slots = NULL, param_slots = NULL) {
  cb <- callback(callback)
  caller_call("caller_density", cb$address, as_dbl(x1), as_dbl(x2),
              as.double(t1), as.double(t2), as_dbl(params),
              caller_slots(cb, "state", x2, state_slots),
              caller_slots(cb, "params", params, param_slots))
}

## out: by default a copy of params, so that what is not written carries
## over.
call_partrans <- function(callback, params, param_slots = NULL, out = params) {
  cb <- callback(callback)
  caller_call("caller_partrans", cb$address, as_dbl(out), as_dbl(params),
              caller_slots(cb, "params", params, param_slots))
}

## The classes of slots each kind of callback takes, in the order of its
## argument list in the public header (and of the caller's entries).
kind_classes <- oskelExamples:::kind_classes

## The test-only probe (tests/probe/probe.cpp): compiled once per session
## into tempdir() (tools/testso.R) together with the library's own src/pertussis.cpp, never
## in the work tree and never into the installed library.  It reaches the
## internal sampler, records its binomial draws where the linker can wrap
## Rf_rbinom, and calls installed exports with one array as both output
## and input.

probe_state <- new.env(parent = emptyenv())

## Compiles and loads the probe; returns the loaded object, or NULL when the
## sources are not at hand (the suite runs from an installed copy).  A
## build that fails is an error.
probe_dll <- function() {
  if (!is.null(probe_state$dll)) return(probe_state$dll)
  top <- source_dir()
  if (is.null(top)) return(NULL)
  source(file.path(top, "tools", "testso.R"), local = TRUE)
  wrap <- Sys.info()[["sysname"]] == "Linux"
  probe_state$dll <- testso_build(
    top, "probe", c("tests/probe/probe.cpp", "src/pertussis.cpp"),
    cxxflags = if (wrap) "-DPROBE_LOG_DRAWS",
    libs = if (wrap) "-Wl,--wrap=Rf_rbinom")
  probe_state$dir <- dirname(probe_state$dll[["path"]])
  probe_state$dll
}

## Skips the calling test when the probe cannot be built from sources.
skip_without_probe <- function() {
  if (is.null(probe_dll())) testthat::skip("library sources not available")
}

probe_call <- function(name, ...)
  .Call(getNativeSymbolInfo(name, probe_dll()), ...)

probe_logs_draws <- function() probe_call("probe_logs_draws")

## The sampler through the probe.  trans is pre-filled with canaries, so
## that every position the sampler writes shows, and any it should not.
## Returns list(trans, rate, draws); draws has columns n, prob, result.
probe_reulermultinom <- function(m, size, rate, dt,
                                 trans = canaries(max(m, 0L) + 3L)) {
  r <- probe_call("probe_reulermultinom", as.integer(m), as.double(size),
                  as.double(rate), as.double(dt), as.double(trans))
  names(r) <- c("trans", "rate", "draws")
  if (!is.null(r$draws))
    r$draws <- matrix(r$draws, ncol = 3L, byrow = TRUE,
                      dimnames = list(NULL, c("n", "prob", "result")))
  r
}

## An installed transformation, or skeleton, with p_out == p_in (f == x).
probe_partrans_same_array <- function(name, p, param_slots)
  probe_call("probe_partrans_same_array", callback(name)$address,
             as.double(p), as.integer(param_slots))

probe_skeleton_same_array <- function(name, x, p, state_slots, param_slots,
                                      t = 0)
  probe_call("probe_skeleton_same_array", callback(name)$address,
             as.double(x), as.double(p), as.integer(state_slots),
             as.integer(param_slots), as.double(t))

## Building and running the fuzz driver (fuzz.cpp and its units): a test-only shared
## object made of the library's own units and the driver, loaded into R.
## Sourced by tests/testthat/test-fuzz.R (a short fixed-seed slice) and by
## tools/fuzz/run.R (`make fuzz`, a million cases per target).

## The library's warnings and draws are counted at link time: the units'
## references to Rf_warning and to R's variate generators are bound to the
## driver's counting wrappers, which call the real generators.
fuzz_wrapped <- c("Rf_warning", "Rf_rnorm", "Rf_rlnorm", "Rf_rgamma",
                  "Rf_rbinom", "Rf_rpois", "Rf_rnbinom")

## The driver's own units, beside this one with the header they share
## (fuzz.h): the generic contract, the probes and values it uses, each
## model's expectations, the planted faults.
fuzz_files <- c("fuzz.cpp", "probes.cpp", "values.cpp", "budmoth_expect.cpp",
                "pertussis_expect.cpp", "sampler_expect.cpp", "selftests.cpp")

## Compiles the driver with the library's sources (from copies, in dir)
## and loads it; returns the DLL.  The units get the library's own flags.
fuzz_build <- function(top, dir = tempfile("oskel-fuzz-")) {
  source(file.path(top, "tools", "testso.R"), local = TRUE)
  testso_build(top, "oskelFuzz",
               c(file.path("tools", "fuzz", fuzz_files), "src/budmoth.cpp",
                 "src/pertussis.cpp"),
               cxxflags = c("-I.", paste0("-I\"", normalizePath(file.path(top, "tools", "fuzz")), "\"")),
               libs = paste0("-Wl,--wrap=", fuzz_wrapped), dir = dir)
}

## The planted faults (selftests.cpp) and the finding each must be
## reported under.
fuzz_planted <- c(selftest_stray_write = "stray_write",
                  selftest_draws = "stream_touched",
                  selftest_writes_input = "input_changed",
                  selftest_warns = "too_many_warnings",
                  selftest_reads_unnamed = "reads_unnamed",
                  selftest_error_writes = "error_wrote",
                  selftest_not_written = "not_written",
                  selftest_warning_text = "warning_text",
                  selftest_no_error = "error_expectation",
                  selftest_error_text = "error_text",
                  selftest_aliasing = "aliasing",
                  selftest_flag_value = "failure_value",
                  selftest_extra_draw = "draw_count")

## Guard cells around every array: 0 gives exact heap blocks, for memory
## checkers to see the arrays' ends; the canary checks then rely on them.
fuzz_guard <- function() {
  g <- Sys.getenv("OSKEL_FUZZ_GUARD")
  if (nzchar(g)) as.integer(g) else 4L
}

fuzz_targets <- function(dll, selftests = FALSE) {
  all <- .Call(getNativeSymbolInfo("fuzz_targets", dll))
  if (selftests) all[startsWith(all, "selftest_")]
  else all[!startsWith(all, "selftest_")]
}

## What the driver's row of a target states of it: list(kind, counts =
## slots passed per class, reads and writes = zero-based slots per class).
fuzz_slots <- function(dll, target)
  .Call(getNativeSymbolInfo("fuzz_slots", dll), as.character(target))

## Runs cases first .. first + cases - 1 of one target.  R's uniforms come
## from the driver's generator while it runs (every uniform R draws is
## counted there); the caller's generator and stream are restored after.
fuzz_run <- function(dll, target, cases, seed = 1, first = 0,
                     guard = fuzz_guard(), notes = 5L) {
  kinds <- RNGkind()
  genv <- globalenv()
  had_seed <- exists(".Random.seed", envir = genv, inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = genv)
  on.exit({
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (had_seed) assign(".Random.seed", old_seed, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE))
      rm(".Random.seed", envir = genv)
  }, add = TRUE)
  suppressWarnings(RNGkind("user-supplied"))
  ## R's own functions may warn (dnbinom of a count that is not whole);
  ## those are R's, not the library's, and are counted apart.
  r_warnings <- 0
  res <- withCallingHandlers(
    .Call(getNativeSymbolInfo("fuzz_run", dll), as.character(target),
          as.double(cases), as.double(seed), as.double(first),
          as.integer(guard), as.integer(notes)),
    warning = function(w) {
      r_warnings <<- r_warnings + 1
      invokeRestart("muffleWarning")
    })
  res$r_warnings <- r_warnings
  res
}

## Adds up the results of several runs of one target.
fuzz_combine <- function(runs) {
  list(target = runs[[1]]$target,
       cases = sum(vapply(runs, `[[`, 0, "cases")),
       findings = Reduce(`+`, lapply(runs, `[[`, "findings")),
       paths = Reduce(`+`, lapply(runs, `[[`, "paths")),
       r_warnings = sum(vapply(runs, `[[`, 0, "r_warnings")),
       notes = unlist(lapply(runs, `[[`, "notes")))
}

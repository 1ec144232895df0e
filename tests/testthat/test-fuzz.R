## A short fixed-seed slice of the fuzz driver (tools/fuzz/; `make
## fuzz` runs a million cases of each target).  The driver is compiled from
## the library's own units, so this needs the sources and a compiler.
top <- source_dir()
fuzz_dll <- NULL
if (!is.null(top) && nzchar(Sys.which("g++"))) {
  source(file.path(top, "tools", "fuzz", "fuzz.R"), local = TRUE)
  fuzz_dll <- fuzz_build(top)
}
slice_seed <- 20261223
slice_cases <- 2500

test_that("every callback and the sampler keep their promises on hostile input", {
  skip_if(is.null(fuzz_dll), "library sources or compiler not available")
  kinds <- RNGkind()
  set.seed(4); stream <- .Random.seed
  for (tg in fuzz_targets(fuzz_dll)) {
    r <- fuzz_run(fuzz_dll, tg, slice_cases, seed = slice_seed)
    expect(sum(r$findings) == 0,
           paste0(tg, ": ", paste(names(r$findings)[r$findings > 0], collapse = ", "),
                  "\n", paste(r$notes, collapse = "\n")))
    ## The slice must reach the paths it is there to check, or a quiet
    ## result means nothing.
    expect_gt(r$paths[["finite_output"]], 0)
    expect_gt(r$paths[["nan_output"]], 0)
    if (tg %in% c("budmoth_map", "budmoth_density"))
      expect_gt(r$paths[["raised_error"]], 0)
    if (tg %in% c("pertussis_sveirr_EM", "reulermultinom"))
      expect_gt(r$paths[["warned"]], 0)
  }
  ## The caller's generator and stream are as they were.
  expect_identical(RNGkind(), kinds)
  expect_identical(.Random.seed, stream)
})

test_that("the driver's rows and the library's callback table state the same slots", {
  skip_if(is.null(fuzz_dll), "library sources or compiler not available")
  ## The driver names slots through the header's constants, the library's
  ## table through its layouts: joined by callback, they must agree on the
  ## kind and on what is read.  The table leaves the writes to the kind:
  ## the whole state of a step or skeleton, every observable passed to a
  ## measurement simulator, and what a transformation reads.  The driver
  ## passes no slots of a class the kind does not take, and of the others
  ## the layout's whole class or the slots up to the last variable read.
  table <- oskelExamples:::callback_table
  rows <- lapply(setNames(nm = fuzz_targets(fuzz_dll)), fuzz_slots, dll = fuzz_dll)
  rows <- rows[vapply(rows, `[[`, "", "kind") != "sampler"]
  expect_setequal(names(rows), names(table))
  for (name in intersect(names(rows), names(table))) {
    row <- rows[[name]]; entry <- table[[name]]
    lay <- layout_of(entry$layout)
    classes <- names(row$counts)
    expect_identical(row$kind, entry$kind, info = name)
    named <- function(slots) Map(function(s, class) lay[[class]][s + 1L], slots, classes)
    expect_identical(named(row$reads), entry$reads[classes], info = name)
    n <- row$counts
    written <- list(
      state = if (entry$kind %in% c("step", "skeleton")) lay$state[seq_len(n[["state"]])]
              else character(0),
      params = if (entry$kind == "partrans") entry$reads$params else character(0),
      obs = if (entry$kind == "rmeasure") lay$obs[seq_len(n[["obs"]])] else character(0))
    expect_identical(named(row$writes), written[classes], info = name)
    for (class in classes) {
      taken <- class %in% kind_classes[[entry$kind]]
      last <- max(0L, match(entry$reads[[class]], lay[[class]]))
      allowed <- if (taken) c(length(lay[[class]]), last) else 0L
      expect(n[[class]] %in% allowed,
             sprintf("%s: %d %s slots passed, expected one of %s", name, n[[class]],
                     class, paste(unique(allowed), collapse = ", ")))
    }
  }
})

test_that("each planted fault is reported under its own heading", {
  skip_if(is.null(fuzz_dll), "library sources or compiler not available")
  ## The planted faults write and read a guard cell, which exact heap
  ## blocks (guard 0, for memory checkers) do not have.
  skip_if(fuzz_guard() == 0, "no guard cells under a memory checker")
  expected <- fuzz_planted
  expect_setequal(fuzz_targets(fuzz_dll, selftests = TRUE), names(expected))
  for (st in names(expected)) {
    r <- fuzz_run(fuzz_dll, st, 300, seed = slice_seed)
    ## One planted fault for every kind of finding.
    if (st == names(expected)[1]) expect_setequal(expected, names(r$findings))
    expect(r$findings[[expected[[st]]]] > 0,
           paste(st, "went unreported as", expected[[st]]))
  }
})

test_that("a case replays on its own from its seed and index", {
  skip_if(is.null(fuzz_dll), "library sources or compiler not available")
  whole <- fuzz_run(fuzz_dll, "selftest_error_writes", 40, seed = slice_seed)
  hit <- as.integer(sub(".* case ([0-9]+):.*", "\\1", whole$notes[1]))
  one <- fuzz_run(fuzz_dll, "selftest_error_writes", 1, seed = slice_seed, first = hit)
  expect_identical(one$notes, sub(" case [0-9]+:", sprintf(" case %d:", hit), whole$notes[1]))
})

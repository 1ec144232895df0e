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

test_that("the driver's rows and the host's callback table state the same slots", {
  skip_if(is.null(fuzz_dll), "library sources or compiler not available")
  ## The driver names slots through the header's constants, the host
  ## through its layout table: joined by callback, they must agree on the
  ## kind, on how many slots of each class are passed and on what is read.
  ## The host's table leaves the writes to the kind: the whole state of a
  ## step or skeleton, every observable passed to a measurement
  ## simulator, and what a transformation reads.
  written <- function(entry, lay) with(entry, list(
    state = if (kind %in% c("step", "skeleton")) lay$state[seq_len(state)]
            else character(0),
    params = if (kind == "partrans") reads$params else character(0),
    obs = if (kind == "rmeasure") lay$obs[seq_len(obs)] else character(0)))
  table <- oskelHost:::.callback_table
  rows <- lapply(setNames(nm = fuzz_targets(fuzz_dll)), fuzz_slots, dll = fuzz_dll)
  rows <- rows[vapply(rows, `[[`, "", "kind") != "sampler"]
  expect_setequal(names(rows), names(table))
  for (name in intersect(names(rows), names(table))) {
    row <- rows[[name]]; entry <- table[[name]]
    lay <- model_layout(entry$layout)
    expect_identical(row$kind, entry$kind, info = name)
    classes <- names(row$counts)
    expect_identical(row$counts, vapply(entry[classes], as.integer, 0L), info = name)
    named <- function(slots) Map(function(s, class) lay[[class]][s + 1L], slots, classes)
    expect_identical(named(row$reads), lapply(entry$reads[classes], as.character),
                     info = name)
    expect_identical(named(row$writes), written(entry, lay)[classes],
                     info = name)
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

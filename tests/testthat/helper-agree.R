## The one harness for "library against plain-R reference": the same bits,
## the same warnings and the same stream position, for one call or for
## many random cases.

## f() from the stream at seed: its value, or the refusal it raised; the
## texts of the warnings it gave (muffled unless muffle is FALSE); and
## where the stream stands afterwards.
run_seeded <- function(seed, f, muffle = TRUE) {
  set.seed(seed)
  warned <- character(0)
  keep <- function(w) {
    warned <<- c(warned, conditionMessage(w))
    if (muffle) invokeRestart("muffleWarning")
  }
  value <- withCallingHandlers(
    tryCatch(f(), error = function(e)
      structure(conditionMessage(e), class = "refused")),
    warning = keep)
  list(value = value, warnings = warned, seed = .Random.seed)
}

## How two runs differ, as text: every value bit for bit (a list element by
## element; NaN classes kept apart when nan_class), the warnings in number
## and text when `warnings`, the stream position.  A refusal agrees only
## with a refusal, whose message must match error_pattern when given.
run_differences <- function(a, b, nan_class = TRUE, warnings = TRUE,
                            error_pattern = NULL) {
  refused <- c(inherits(a$value, "refused"), inherits(b$value, "refused"))
  if (any(refused)) {
    if (!all(refused)) return(sprintf("one refused: %s vs %s",
                                      show_values(unclass(a$value)),
                                      show_values(unclass(b$value))))
    if (!is.null(error_pattern) && !grepl(error_pattern, a$value))
      return(paste("refused with", a$value))
    return(character(0))
  }
  va <- if (is.list(a$value)) a$value else list(a$value)
  vb <- if (is.list(b$value)) b$value else list(b$value)
  if (length(va) != length(vb)) return("different numbers of values")
  out <- character(0)
  for (i in seq_along(va)) {
    x <- as.double(va[[i]]); y <- as.double(vb[[i]])
    if (!identical(canonical_bits(x, nan_class), canonical_bits(y, nan_class)))
      out <- c(out, sprintf("%s: %s vs %s",
                            if (is.null(names(va))) i else names(va)[i],
                            show_values(x), show_values(y)))
  }
  if (warnings && !identical(a$warnings, b$warnings))
    out <- c(out, sprintf("%d warnings vs %d", length(a$warnings),
                          length(b$warnings)))
  if (!identical(a$seed, b$seed)) out <- c(out, "stream position differs")
  out
}

## f() and reference() from the same seed must not differ.  Without
## `warnings`, the reference's warnings are muffled and the library's left
## to the test.  Returns the run of f().
expect_agree <- function(seed, f, reference, nan_class = TRUE,
                         warnings = TRUE, info = NULL) {
  a <- run_seeded(seed, f, muffle = warnings)
  d <- run_differences(a, run_seeded(seed, reference), nan_class, warnings)
  expect(length(d) == 0L,
         paste0(paste(d, collapse = "; "),
                if (!is.null(info)) paste0(" (", info, ")")))
  invisible(a)
}

## n random cases, all drawn first from the stream at seed by make_case(),
## which returns list(lib, ref, info): lib() calls the library, ref() the
## reference; inputs for ref() must be bit copies taken before lib() runs.
## Each pair then runs from a seed of its own and must not differ.  One
## expectation for the lot; returns the library's values, so that a test
## can see what the cases reached.
expect_cases_agree <- function(n, make_case, seed, nan_class = TRUE,
                               warnings = TRUE, error_pattern = NULL) {
  set.seed(seed)
  cases <- lapply(seq_len(n), function(i) make_case())
  bad <- character(0)
  values <- vector("list", n)
  for (i in seq_len(n)) {
    cs <- cases[[i]]
    a <- run_seeded(seed + i, cs$lib)
    values[[i]] <- a$value
    d <- run_differences(a, run_seeded(seed + i, cs$ref), nan_class, warnings,
                         error_pattern)
    if (length(d))
      bad <- c(bad, sprintf("case %d (%s): %s", i, cs$info,
                            paste(d, collapse = "; ")))
  }
  expect(length(bad) == 0L,
         sprintf("%d of %d cases disagree; first: %s", length(bad), n,
                 paste(head(bad, 3L), collapse = " | ")))
  invisible(values)
}

## A vector in full, for a failure message.
show_values <- function(v) paste(format(v, digits = 17), collapse = " ")

## Bit-level comparison and stream capture, for the test suites of both
## packages: each package's check sees only its own tests, so the one copy
## is installed with the library, which the host depends on.  A suite's
## helper sources it into its own environment; expect_bits needs testthat
## attached.

logit <- function(q) log(q / (1 - q))

## Bits of a double vector, every NA folded to R's NA and every other NaN
## to R's NaN: payloads beyond that class are the arithmetic's business.
## With nan_class = FALSE all NaNs fold to one (for results of R-level
## density wrappers, which decide NA against NaN by their own rules).
canonical_bits <- function(v, nan_class = TRUE) {
  v <- as.double(unname(v))
  if (nan_class) {
    nan <- is.nan(v); na <- is.na(v) & !nan
    v[nan] <- NaN; v[na] <- NA_real_
  } else {
    v[is.na(v)] <- NaN
  }
  writeBin(v, raw())
}

expect_bits <- function(actual, expected, nan_class = TRUE, info = NULL) {
  act <- canonical_bits(actual, nan_class)
  exp <- canonical_bits(expected, nan_class)
  ok <- length(actual) == length(expected) && identical(act, exp)
  if (!ok && length(actual) == length(expected)) {
    bad <- which(vapply(seq_along(actual), function(i)
      !identical(canonical_bits(actual[i], nan_class),
                 canonical_bits(expected[i], nan_class)), TRUE))
    detail <- paste(sprintf("[%d] %s vs %s", bad,
                            format(actual[bad], digits = 17),
                            format(expected[bad], digits = 17)),
                    collapse = "; ")
  } else detail <- sprintf("lengths %d vs %d", length(actual), length(expected))
  expect(ok, paste0("not bit-identical: ", detail,
                    if (!is.null(info)) paste0(" (", info, ")")))
  invisible(actual)
}

## Runs f() from the stream at seed; returns its value and where the
## stream stands afterwards.
seeded <- function(seed, f) {
  set.seed(seed)
  value <- f()
  list(value = value, seed = .Random.seed)
}

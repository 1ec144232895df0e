## Shared by every test: the host, bit-level comparison, stream capture,
## canary-filled vectors and the R-level logit and expit.
suppressPackageStartupMessages(library(oskelHost))

logit <- function(q) log(q / (1 - q))
expit <- function(z) 1 / (1 + exp(-z))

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

## Distinct, recognisable values for the positions no slot names.
canaries <- function(n) -(7777 + seq_len(n)) / 8

## Places named values at random distinct positions of a vector of length
## n, the other positions holding canaries.  Returns the vector and the
## zero-based slots in the order of `values`.
scatter <- function(values, n = length(values) + 5L) {
  pos <- sample.int(n, length(values))
  v <- canaries(n)
  v[pos] <- values
  list(v = v, slots = as.integer(pos - 1L))
}

## Hostile doubles: every class of special value the callbacks must turn
## into a defined result.
hostile_values <- c(NaN, NA, Inf, -Inf, 0, -0, 5e-324, 2.2250738585072014e-308,
                    .Machine$double.xmax, -.Machine$double.xmax, -1, -0.5,
                    2.5, 1e300, -1e-300)

## A value drawn for one parameter: mostly its realistic value, sometimes
## hostile.
perturb <- function(v, p_hostile = 0.15) {
  hit <- runif(length(v)) < p_hostile
  v[hit] <- sample(hostile_values, sum(hit), replace = TRUE)
  v
}

## Where the library's sources are, for tests that compile a probe from
## them; NULL when run from an installed copy only.
source_dir <- function() {
  d <- Sys.getenv("OSKEL_SOURCE_DIR")
  if (nzchar(d) && file.exists(file.path(d, "src", "oskel.h"))) return(d)
  for (up in c("../..", "..", "."))
    if (file.exists(file.path(up, "src", "oskel.h")))
      return(normalizePath(up))
  NULL
}

## Shared by every test: bit-level comparison and stream capture (the
## library's inst/testing/bits.R, which the host's suite sources too),
## canary-filled vectors and the R-level expit.
source(system.file("testing", "bits.R", package = "oskelExamples", mustWork = TRUE),
       local = environment())

expit <- function(z) 1 / (1 + exp(-z))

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

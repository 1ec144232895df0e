## The host suite's harness: the host, bit-level comparison of a runner
## with its plain-R reference and stream capture (the library's
## inst/testing/bits.R, shared with its suite), and slots by name.
suppressPackageStartupMessages(library(oskelHost))
source(system.file("testing", "bits.R", package = "oskelExamples", mustWork = TRUE),
       local = environment())

## Slots by name, from the host's layout table: the zero-based slot of a
## variable, and the slots of a whole class in layout order.
slot_of <- function(layout, class, name)
  match(name, model_layout(layout)[[class]]) - 1L
layout_slots <- function(layout, class)
  seq_along(model_layout(layout)[[class]]) - 1L

## v without the entries of the given names.
drop_names <- function(v, names) v[!names(v) %in% names]

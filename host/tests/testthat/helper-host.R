## The host suite's harness: the host, bit-level comparison of a runner
## with its plain-R reference and stream capture (the library's
## inst/testing/bits.R, shared with its suite), and slots by name.
suppressPackageStartupMessages(library(oskelHost))
source(system.file("testing", "bits.R", package = "oskelExamples", mustWork = TRUE),
       local = environment())

## Slots by name, from a model's layout: the zero-based slot of a
## variable, and the slots of a whole class in layout order.
layout_names <- function(model, class)
  switch(class, state = model$state, params = names(model$params),
         obs = model$obs)
slot_of <- function(model, class, name) match(name, layout_names(model, class)) - 1L
layout_slots <- function(model, class) seq_along(layout_names(model, class)) - 1L

## v without the entries of the given names.
drop_names <- function(v, names) v[!names(v) %in% names]

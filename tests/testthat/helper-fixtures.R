## Shared fixtures: slot numbers by name and the realistic inputs the
## tests start from.  Everything here comes from the library's own tables
## and base R alone, never from another helper, so it holds whatever order
## the helpers load in.

## The library's layout of a model: the names of each class in slot order.
layout_of <- function(layout) oskelExamples:::layouts[[layout]]

## Slot numbers come from the library's layouts: variable `name` is slot
## slot_of(name) of its class (zero-based).  Names are unique across the
## layouts and their classes.
layout_slot_numbers <- local({
  tables <- lapply(c("budmoth", "pertussis"), layout_of)
  numbered <- function(names) setNames(seq_along(names) - 1L, names)
  all <- unlist(lapply(tables, function(lay) unlist(lapply(lay, numbered))))
  names(all) <- sub("^[a-z]+\\.", "", names(all))
  stopifnot(!anyDuplicated(names(all)))
  all
})
slot_of <- function(name) unname(layout_slot_numbers[name])

## Variable `name` of v, placed by the zero-based slots.
slot_value <- function(v, slots, name) v[[slots[[slot_of(name) + 1L]] + 1L]]
## The one-based position of `name` in v under the slots.
slot_position <- function(slots, name) slots[slot_of(name) + 1L] + 1L

## The slots of a whole class when the vector is in layout order.
layout_slots <- function(layout, class) seq_along(layout_of(layout)[[class]]) - 1L
bud_ss <- layout_slots("budmoth", "state")
bud_ps <- layout_slots("budmoth", "params")
pert_ss <- layout_slots("pertussis", "state")
pert_ps <- layout_slots("pertussis", "params")
pert_state_names <- layout_of("pertussis")$state
pert_param_names <- layout_of("pertussis")$params
## The five compartments, by name: no test assumes where they sit.
pert_compartments <- c("susceptible", "exposed", "infectious", "immune", "waned")

## A named vector of every variable of a class, put in layout order, so
## that the slots of the whole class (above) address it.
in_layout <- function(v, layout, class) {
  names_in_order <- layout_of(layout)[[class]]
  stopifnot(setequal(names(v), names_in_order), !anyDuplicated(names(v)))
  v[names_in_order]
}

## Realistic moth inputs for the dynamics.
budmoth_defaults <- list(
  state = c(weight = 0.55, growth = 1.8, attack = 1.4, quality = 0.8,
            abundance = 0.02, parasitism = 0.1),
  params = c(weight_mean = 0.6, weight_sd = 0.4, quality_halfsat = 0.1,
             growth_mean = 2, growth_sd = 0.3, crowding = 0.1,
             quality_effect = 2, attack_median = 1.5, attack_sdlog = 0.3,
             handling = 0.5, quality_obs_offset = 0.05,
             quality_obs_slope = 1, parasitism_obs_scale = 0.9,
             quality_obs_sdlog = 0.1, abundance_obs_sdlog = 0.2,
             parasitism_obs_sd = 0.3)
)
budmoth_defaults <- Map(in_layout, budmoth_defaults, "budmoth",
                        names(budmoth_defaults))

## Realistic moth parameters for the observations (the dynamics' set,
## with wider observation spreads) and a state they could produce.
bud_params <- replace(budmoth_defaults$params,
                      c("quality_obs_sdlog", "abundance_obs_sdlog",
                        "parasitism_obs_sd"), c(0.2, 0.3, 0.1))
bud_x <- in_layout(c(weight = 0.55, growth = 1.9, attack = 1.4, quality = 0.7,
                     abundance = 3.2, parasitism = 0.25), "budmoth", "state")

## A realistic natural-scale pertussis parameter set (rates per year) and a
## state near the endemic balance of a population of a million.
pert_params <- in_layout(
  c(birth_rate = 0.02, death_rate = 0.02, transmission = 150,
    seasonal_amplitude = 0.15, import_rate = 5, progression_rate = 45,
    recovery_rate = 20, waning_rate = 0.1, waning_ratio = 3, reporting = 0.3,
    boosting = 0.4, immunity_failure = 0.05, relative_susceptibility = 0.6,
    noise_intensity = 0.05, population = 1e6, overdispersion = 0.2,
    fraction_1 = 0.05, fraction_2 = 0.001, fraction_3 = 0.001,
    fraction_4 = 0.6, fraction_5 = 0.348),
  "pertussis", "params")
pert_state <- in_layout(c(susceptible = 62000, exposed = 140, infectious = 310,
                          immune = 640000, waned = 297550, cases = 12,
                          noise = 0.3, steps = 4, total = 1e6),
                        "pertussis", "state")

## Changes some named entries of v; the names must exist.
with_changes <- function(v, changes) {
  stopifnot(all(names(changes) %in% names(v)))
  v[names(changes)] <- unlist(changes)
  v
}

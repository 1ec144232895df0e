## The layouts of the library's models: the ordered names of each model's
## state variables, parameters and observables.  Position k of a name
## vector is slot k of the library's numbering, whose other statement is
## the enums of the public header (inst/include/oskelExamples.h); the
## host's tests check by behaviour that the two agree.  Everything else on
## the R side (slot counts, names, the tests' references) derives from
## this table.

.layouts <- list(
  budmoth = list(
    state = c("weight", "growth", "attack", "quality", "abundance",
              "parasitism"),
    params = c("weight_mean", "weight_sd", "quality_halfsat", "growth_mean",
               "growth_sd", "crowding", "quality_effect", "attack_median",
               "attack_sdlog", "handling", "quality_obs_offset",
               "quality_obs_slope", "parasitism_obs_scale",
               "quality_obs_sdlog", "abundance_obs_sdlog",
               "parasitism_obs_sd"),
    obs = c("quality_obs", "abundance_obs", "parasitism_obs")
  ),
  pertussis = list(
    state = c("susceptible", "exposed", "infectious", "immune", "waned",
              "cases", "noise", "steps", "total"),
    params = c("birth_rate", "death_rate", "transmission",
               "seasonal_amplitude", "import_rate", "progression_rate",
               "recovery_rate", "waning_rate", "waning_ratio", "reporting",
               "boosting", "immunity_failure", "relative_susceptibility",
               "noise_intensity", "population", "overdispersion",
               paste0("fraction_", 1:5)),
    ## The case-report models read the report at position 0 of the
    ## observation vector, not through obs_slots.
    obs = "reports"
  )
)

## What each layout's measurement densities can score: the set each
## observable may lie in (see .supports), and whether a missing value is
## scored.  Both case-report densities score a missing report as 1; a
## missing moth observable has no density.
.observables <- list(
  budmoth = list(support = c(quality_obs = "positive",
                             abundance_obs = "positive",
                             parasitism_obs = "fraction"),
                 missing = FALSE),
  pertussis = list(support = c(reports = "count"), missing = TRUE)
)

## The sets an observable may lie in: a test and its description.
.supports <- list(
  count = list(ok = function(y) y >= 0 & y == trunc(y) & is.finite(y),
               what = "a whole number of at least 0"),
  positive = list(ok = function(y) y > 0 & is.finite(y),
                  what = "a finite number above 0"),
  fraction = list(ok = function(y) y > 0 & y < 1,
                  what = "a number strictly between 0 and 1")
)

#' The layout of a model
#'
#' The ordered names of a model's state variables, parameters and
#' observables: slot k of the library's numbering is element k + 1.
#'
#' @param model `"budmoth"` or `"pertussis"`.
#' @return A list with character vectors `state`, `params` and `obs`.
#' @examples
#' model_layout("budmoth")$state
#' model_layout("pertussis")$params
#' @export
model_layout <- function(model = c("budmoth", "pertussis")) {
  model <- match.arg(model)
  .layouts[[model]]
}

## The kinds of callback, and the classes of slots each kind takes.
.kinds <- c(step = "one-step simulator", skeleton = "skeleton",
            rmeasure = "measurement simulator",
            dmeasure = "measurement density",
            density = "transition density",
            partrans = "parameter transformation")

.kind_classes <- list(step = c("state", "params"),
                      skeleton = c("state", "params"),
                      rmeasure = c("obs", "state", "params"),
                      dmeasure = c("obs", "state", "params"),
                      density = c("state", "params"),
                      partrans = "params")

## The thirteen callbacks: kind, layout, and the variables of each class
## whose values the callback reads, by name (what it writes follows from
## its kind).  A model's own callbacks take the model's whole slot
## arrays.  The case-report callbacks need only the pertussis slots up to
## the last they read (cases; reporting and overdispersion), and read the
## report at position 0 of the observation vector, not through obs_slots.
.callback_reads <- local({
  moth_layout <- .layouts$budmoth
  pertussis_layout <- .layouts$pertussis
  moth_drivers <- c("weight", "growth", "attack")
  moth_observed <- setdiff(moth_layout$state, moth_drivers)
  moth_obs_params <- moth_layout$params[grepl("_obs_", moth_layout$params)]
  moth_dynamics_params <- setdiff(moth_layout$params, moth_obs_params)
  moth_spreads <- c("weight_sd", "growth_sd", "attack_sdlog")
  moth_driver_params <- c("weight_mean", "weight_sd", "growth_mean",
                          "growth_sd", "attack_median", "attack_sdlog")
  compartments <- c("susceptible", "exposed", "infectious", "immune",
                    "waned")
  transformed <- setdiff(pertussis_layout$params, "population")
  flow_params <- setdiff(pertussis_layout$params,
                         c("reporting", "noise_intensity", "overdispersion",
                           paste0("fraction_", 1:5)))
  moth <- function(kind, state, params, obs = character(0))
    list(kind = kind, layout = "budmoth", whole = TRUE,
         reads = list(state = state, params = params, obs = obs))
  pertussis <- function(kind, state, params)
    list(kind = kind, layout = "pertussis", whole = TRUE,
         reads = list(state = state, params = params, obs = character(0)))
  case_reports <- function(kind)
    list(kind = kind, layout = "pertussis", whole = FALSE,
         reads = list(state = "cases",
                      params = c("reporting", "overdispersion"),
                      obs = character(0)))
  list(
    budmoth_map = moth("step", moth_observed, moth_dynamics_params),
    budmoth_skeleton = moth("skeleton", c("attack", moth_observed),
                            setdiff(moth_dynamics_params, moth_spreads)),
    budmoth_rmeasure = moth("rmeasure", moth_observed, moth_obs_params),
    budmoth_dmeasure = moth("dmeasure", moth_observed, moth_obs_params,
                            moth_layout$obs),
    budmoth_density = moth("density", moth_drivers, moth_driver_params),
    pertussis_par_trans = pertussis("partrans", character(0), transformed),
    pertussis_par_untrans = pertussis("partrans", character(0), transformed),
    pertussis_sveirr_EM = pertussis("step",
                                    setdiff(pertussis_layout$state, "total"),
                                    c(flow_params, "noise_intensity")),
    pertussis_sveirr_skel = pertussis("skeleton", compartments, flow_params),
    negbin_rmeasure = case_reports("rmeasure"),
    negbin_dmeasure = case_reports("dmeasure"),
    rounded_normal_rmeasure = case_reports("rmeasure"),
    rounded_normal_dmeasure = case_reports("dmeasure")
  )
})

## How many slots of each class a callback needs: none for a class its
## kind does not take, the whole class of its layout for a model's own
## callbacks, else up to the last variable it reads.
slot_counts <- function(entry) {
  lay <- .layouts[[entry$layout]]
  counts <- vapply(c("state", "params", "obs"), function(class) {
    if (!class %in% .kind_classes[[entry$kind]]) 0L
    else if (entry$whole) length(lay[[class]])
    else if (!length(entry$reads[[class]])) 0L
    else max(match(entry$reads[[class]], lay[[class]]))
  }, 0L)
  as.list(counts)
}

## What else the host must know of some callbacks: a skeleton's form (how
## it is used: iterated as a map or integrated as a vector field), the one
## step length a callback accepts (unit_step), and the least likelihood a
## density returns (floor).
.callback_extras <- list(
  budmoth_map = list(unit_step = 1),
  budmoth_density = list(unit_step = 1),
  budmoth_skeleton = list(form = "map"),
  pertussis_sveirr_skel = list(form = "vectorfield"),
  negbin_dmeasure = list(floor = 1e-20),
  rounded_normal_dmeasure = list(floor = 1e-20)
)

## What the host knows of each callback: kind, layout, slot counts, the
## variables read, in layout order, and the extras above.
.callback_table <- Map(function(entry, name) {
  lay <- .layouts[[entry$layout]]
  reads <- Map(function(used, all) all[all %in% used], entry$reads,
               lay[names(entry$reads)])
  c(list(kind = entry$kind, layout = entry$layout), slot_counts(entry),
    list(reads = reads), .callback_extras[[name]])
}, .callback_reads, names(.callback_reads))

## Small accessors over the tables, so that code outside this file does not
## depend on their shape.
layout_names <- function() names(.layouts)
layout_of <- function(layout) .layouts[[layout, exact = TRUE]]
callback_info <- function(name) .callback_table[[name, exact = TRUE]]
callback_names <- function() names(.callback_table)
support_of <- function(kind) .supports[[kind, exact = TRUE]]
observables_of <- function(layout) .observables[[layout, exact = TRUE]]

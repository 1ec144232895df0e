## The layouts of the library's models: the ordered names of each model's
## state variables, parameters and observables.  Position k of a name
## vector is slot k of the library's numbering.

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

##' The layout of a model: ordered names of its state variables, parameters
##' and observables, slot k being element k + 1.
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
  bud <- .layouts$budmoth
  per <- .layouts$pertussis
  bud_drivers <- c("weight", "growth", "attack")
  bud_observed <- setdiff(bud$state, bud_drivers)
  bud_obs_params <- bud$params[grepl("_obs_", bud$params)]
  bud_dynamics_params <- setdiff(bud$params, bud_obs_params)
  per_compartments <- c("susceptible", "exposed", "infectious", "immune",
                        "waned")
  per_flow_params <- setdiff(per$params, c("reporting", "noise_intensity",
                                           "overdispersion",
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
    budmoth_map = moth("step", bud_observed, bud_dynamics_params),
    budmoth_skeleton = moth("skeleton", c("attack", bud_observed),
                            setdiff(bud_dynamics_params,
                                    c("weight_sd", "growth_sd",
                                      "attack_sdlog"))),
    budmoth_rmeasure = moth("rmeasure", bud_observed, bud_obs_params),
    budmoth_dmeasure = moth("dmeasure", bud_observed, bud_obs_params,
                            bud$obs),
    budmoth_density = moth("density", bud_drivers,
                           c("weight_mean", "weight_sd", "growth_mean",
                             "growth_sd", "attack_median", "attack_sdlog")),
    pertussis_par_trans = pertussis("partrans", character(0),
                                    setdiff(per$params, "population")),
    pertussis_par_untrans = pertussis("partrans", character(0),
                                      setdiff(per$params, "population")),
    pertussis_sveirr_EM = pertussis("step", setdiff(per$state, "total"),
                                    c(per_flow_params, "noise_intensity")),
    pertussis_sveirr_skel = pertussis("skeleton", per_compartments,
                                      per_flow_params),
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

## What the host knows of each callback: kind, layout, slot counts and
## the variables read, in layout order.
.callback_table <- lapply(.callback_reads, function(entry) {
  lay <- .layouts[[entry$layout]]
  reads <- Map(function(used, all) all[all %in% used], entry$reads,
               lay[names(entry$reads)])
  c(list(kind = entry$kind, layout = entry$layout), slot_counts(entry),
    list(reads = reads))
})

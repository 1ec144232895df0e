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

## The thirteen callbacks: kind, layout, and how many slots of each class
## the callback reads (the case-report models read state slot 5 and
## parameter slots 9 and 15 of the pertussis numbering, and no obs slot).
.kinds <- c(step = "one-step simulator", skeleton = "skeleton",
            rmeasure = "measurement simulator",
            dmeasure = "measurement density",
            density = "transition density",
            partrans = "parameter transformation")

.callback_table <- local({
  bud <- function(kind) list(kind = kind, layout = "budmoth",
                             state = 6L, params = 16L, obs = 3L)
  per <- function(kind) list(kind = kind, layout = "pertussis",
                             state = 9L, params = 21L, obs = 0L)
  rep <- function(kind) list(kind = kind, layout = "pertussis",
                             state = 6L, params = 16L, obs = 0L)
  list(
    budmoth_map = bud("step"),
    budmoth_skeleton = bud("skeleton"),
    budmoth_rmeasure = bud("rmeasure"),
    budmoth_dmeasure = bud("dmeasure"),
    budmoth_density = bud("density"),
    pertussis_par_trans = per("partrans"),
    pertussis_par_untrans = per("partrans"),
    pertussis_sveirr_EM = per("step"),
    pertussis_sveirr_skel = per("skeleton"),
    negbin_rmeasure = rep("rmeasure"),
    negbin_dmeasure = rep("dmeasure"),
    rounded_normal_rmeasure = rep("rmeasure"),
    rounded_normal_dmeasure = rep("dmeasure")
  )
})

## The library's models as R sees them: the ordered names of each model's
## variables, and what each callback reads.  Position k of a name vector is
## slot k of the numbering whose C statement is the enums of the public
## header (inst/include/oskelExamples.h); the package's tests check by
## behaviour that the two agree.  Everything else on the R side (the model
## values, the tests' slot numbers) derives from these tables.

layouts <- list(
  budmoth = list(
    state = c("weight", "growth", "attack", "quality", "abundance",
              "parasitism"),
    params = c("weight_mean", "weight_sd", "quality_halfsat", "growth_mean",
               "growth_sd", "crowding", "quality_effect", "attack_median",
               "attack_sdlog", "handling", "quality_obs_offset",
               "quality_obs_slope", "parasitism_obs_scale",
               "quality_obs_sdlog", "abundance_obs_sdlog",
               "parasitism_obs_sd"),
    obs = c("quality_obs", "abundance_obs", "parasitism_obs"),
    covars = character(0)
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
    ## observation vector, which is where slot 0 puts it.
    obs = "reports",
    covars = character(0)
  )
)

## The least likelihood the case-report densities return, for parameters
## that are not finite: the models' likelihood floor.
report_floor <- 1e-20

## The kinds of callback.
callback_kinds <- c(step = "one-step simulator", skeleton = "skeleton",
                    rmeasure = "measurement simulator",
                    dmeasure = "measurement density",
                    density = "transition density",
                    partrans = "parameter transformation")

## Every export of the shared object: its kind, the layout it reads, and
## the variables of each class whose values it reads, by name (what it
## writes follows from its kind).  The model callbacks of a layout take its
## whole slot arrays; the case-report callbacks read only cases, reporting
## and overdispersion of the pertussis numbering.
callback_table <- local({
  moth <- layouts$budmoth
  pertussis <- layouts$pertussis
  moth_drivers <- c("weight", "growth", "attack")
  moth_observed <- setdiff(moth$state, moth_drivers)
  moth_obs_params <- moth$params[grepl("_obs_", moth$params)]
  moth_dynamics_params <- setdiff(moth$params, moth_obs_params)
  moth_spreads <- c("weight_sd", "growth_sd", "attack_sdlog")
  moth_driver_params <- c("weight_mean", "weight_sd", "growth_mean",
                          "growth_sd", "attack_median", "attack_sdlog")
  compartments <- pertussis$state[1:5]
  transformed <- setdiff(pertussis$params, "population")
  flow_params <- setdiff(pertussis$params,
                         c("reporting", "noise_intensity", "overdispersion",
                           paste0("fraction_", 1:5)))
  entry <- function(kind, layout, state = character(0),
                    params = character(0), obs = character(0), whole = TRUE) {
    lay <- layouts[[layout]]
    ## In layout order, whatever order they are written in here.
    list(kind = kind, layout = layout, whole = whole,
         reads = list(state = lay$state[lay$state %in% state],
                      params = lay$params[lay$params %in% params],
                      obs = lay$obs[lay$obs %in% obs]))
  }
  case_reports <- function(kind)
    entry(kind, "pertussis", "cases", c("reporting", "overdispersion"),
          whole = FALSE)
  list(
    budmoth_map = entry("step", "budmoth", moth_observed, moth_dynamics_params),
    budmoth_skeleton = entry("skeleton", "budmoth", c("attack", moth_observed),
                             setdiff(moth_dynamics_params, moth_spreads)),
    budmoth_rmeasure = entry("rmeasure", "budmoth", moth_observed,
                             moth_obs_params),
    budmoth_dmeasure = entry("dmeasure", "budmoth", moth_observed,
                             moth_obs_params, moth$obs),
    budmoth_density = entry("density", "budmoth", moth_drivers,
                            moth_driver_params),
    pertussis_par_trans = entry("partrans", "pertussis", params = transformed),
    pertussis_par_untrans = entry("partrans", "pertussis", params = transformed),
    pertussis_sveirr_EM = entry("step", "pertussis",
                                setdiff(pertussis$state, "total"),
                                c(flow_params, "noise_intensity")),
    pertussis_sveirr_skel = entry("skeleton", "pertussis", compartments,
                                  flow_params),
    negbin_rmeasure = case_reports("rmeasure"),
    negbin_dmeasure = case_reports("dmeasure"),
    rounded_normal_rmeasure = case_reports("rmeasure"),
    rounded_normal_dmeasure = case_reports("dmeasure")
  )
})

## The classes of variables each kind of callback takes slots of.
kind_classes <- list(step = c("state", "params"),
                     skeleton = c("state", "params"),
                     rmeasure = c("obs", "state", "params"),
                     dmeasure = c("obs", "state", "params"),
                     density = c("state", "params"),
                     partrans = "params")

## The scale on which the pertussis transformations map each parameter,
## as src/pertussis.cpp does it: exp/log for the rates, the amplitude,
## the relative susceptibility, the noise and the overdispersion; the
## logistic for the three probabilities; the softmax (a log-ratio
## composition) for the initial fractions; the population left alone.
pertussis_scales <- local({
  pn <- layouts$pertussis$params
  s <- stats::setNames(rep("log", length(pn)), pn)
  s[c("reporting", "boosting", "immunity_failure")] <- "logit"
  s[paste0("fraction_", 1:5)] <- "composition"
  s[["population"]] <- "fixed"
  s
})

## What else a host must know of some callbacks: how a skeleton is used
## (iterated as a map or integrated as a vector field), the one step
## length a callback accepts, the least likelihood a density returns, and
## which way a transformation maps and on which scale each parameter.
callback_extras <- list(
  budmoth_map = list(unit_step = 1),
  budmoth_density = list(unit_step = 1),
  budmoth_skeleton = list(form = "map"),
  pertussis_sveirr_skel = list(form = "vectorfield"),
  pertussis_par_trans = list(direction = "to_natural", scales = pertussis_scales),
  pertussis_par_untrans = list(direction = "to_estimation",
                               scales = pertussis_scales),
  negbin_dmeasure = list(floor = report_floor),
  rounded_normal_dmeasure = list(floor = report_floor)
)

## What a host may check a model against, in the form its model contract
## reads: for every export, its kind and, for each class of slots it
## takes, the variables at the slots it uses, in slot order, and the
## extras above.  A model's own callbacks use the whole class; the
## case-report callbacks the pertussis numbering up to the last variable
## they read, and the report at position 0 of the observation vector.
oskel_callbacks <- Map(function(entry, name) {
  lay <- layouts[[entry$layout]]
  slots <- lapply(stats::setNames(nm = kind_classes[[entry$kind]]), function(class) {
    if (entry$whole) return(lay[[class]])
    read <- entry$reads[[class]]
    last <- if (length(read)) max(match(read, lay[[class]])) else 0L
    if (class == "obs") last <- max(last, 1L)
    lay[[class]][seq_len(last)]
  })
  c(list(kind = entry$kind), slots, callback_extras[[name]])
}, callback_table, names(callback_table))

## Days in a model year: the pertussis forcing reads the day of the year as
## the fractional part of t times this.
days_per_year <- 365

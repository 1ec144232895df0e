## The library's models as values for a host: the layouts of layouts.R,
## the callbacks of each kind, the step rule, the accumulators the host
## zeroes at the start of every observation interval, the documented
## defaults, the initial state, the estimation scales, what the densities
## can score, and what plots need.  Plain data and one init function per
## model (with its form for many parameter vectors at once): nothing here
## calls a host.
##
## A model holds callback names, never native addresses: an address does
## not survive the trip to a worker process, so a host resolves the names
## where it runs, in the package named by `package`.

#' The moth model: host-plant quality, abundance and parasitism
#'
#' A model value for the runners: one step per year.
#'
#' Time is in years and every step has length exactly 1.  Abundance is in
#' larvae per kilogram of larch branches, the scale on which such
#' populations are surveyed; quality is an index between 0 and 1 of the food
#' the host plant offers (1: no penalty on growth), observed through
#' needle length in millimetres; parasitism is the fraction of larvae
#' killed by parasitoids.
#'
#' Default parameters (`budmoth_model()$params`), chosen so that the
#' deterministic map settles on a cycle of about eight and a half years,
#' abundance rising and falling over four orders of magnitude (from a few
#' hundredths to several hundred larvae per kg) and parasitism peaking a
#' year or two after abundance: the outbreak cycle that larch-feeding
#' moths show in the European Alps, with peaks every 8 to 10 years.  The
#' stochastic map keeps that cycle, with irregular peaks:
#'
#' - `weight_mean` = 0.55: the plant keeps 55% of last year's quality and moves 45% towards the target set by defoliation: recovery after an outbreak takes several years, which sets the length of the cycle
#' - `weight_sd` = 0.3: year-to-year variation of that memory, on the logit scale
#' - `quality_halfsat` = 20: larvae per kg at which defoliation halves the quality target
#' - `growth_mean` = 18: maximal yearly multiplication of a moth generation (fecundity times survival of the young stages)
#' - `growth_sd` = 4: its year-to-year spread (weather)
#' - `crowding` = 0.005: direct crowding effect per larva per kg
#' - `quality_effect` = 5: poor food (quality 0) cuts growth by a factor exp(-5)
#' - `attack_median` = 0.2: parasitoid search efficiency per larva per kg
#' - `attack_sdlog` = 0.3: its year-to-year spread, on the log scale
#' - `handling` = 0.3: saturation of the parasitoids at high host density: parasitism levels off below 1 - exp(-1 / 0.3)
#' - `quality_obs_offset`, `quality_obs_slope` = 15, 15: median needle length 15 mm on a fully defoliated tree, 30 mm at full quality
#' - `parasitism_obs_scale` = 1: parasitism observed without bias
#' - `quality_obs_sdlog`, `abundance_obs_sdlog`, `parasitism_obs_sd` = 0.05, 0.3, 0.4: needle length is measured precisely; larval counts and dissections of a sample are noisy
#'
#' The initial state (`model$init(params)`) is the low phase of the
#' cycle: quality 0.9, abundance 0.05 larvae per kg, parasitism 0.05, and
#' the three drivers at their central values (weight_mean, growth_mean,
#' attack_median).
#'
#' @return A model value (class `oskel_model`): a plain list that a host
#'   runs.  It names the package whose shared library exports the
#'   callbacks (`package`) and the callbacks by kind (`callbacks`); the
#'   layout (`state`, the names of `params`, `obs`); the step rule
#'   (`step_size`, `fixed_step`), the `time_unit` and its length in days;
#'   the `accumulators`; the documented default `params`; the function
#'   `init(params)` that makes the initial state (its attribute `columns`
#'   makes one for each column of a parameter matrix); the estimation `scales`
#'   and the initial-value parameters `ivps`; the `domains` of the
#'   parameters and state variables (the values the equations can take,
#'   which the host refuses values outside of); the set each observable lies
#'   in (`support`), whether the density scores a missing observation
#'   and its least likelihood (`likelihood_floor`); and what plots need
#'   (`display`).  The fields are those of the host's model contract
#'   (`?oskelHost::model_contract`).
#' @seealso [pertussis_model()]; `vignette("budmoth", package =
#'   "oskelExamples")`.
#' @examples
#' moth <- budmoth_model()
#' moth$callbacks
#' moth$params
#' moth$init(moth$params)
#' @export
budmoth_model <- function() {
  lay <- layouts$budmoth
  new_model(
    name = "budmoth", layout = lay,
    callbacks = c(step = "budmoth_map", skeleton = "budmoth_skeleton",
                  rmeasure = "budmoth_rmeasure", dmeasure = "budmoth_dmeasure",
                  density = "budmoth_density"),
    skeleton_type = "map", step_size = 1, fixed_step = TRUE,
    time_unit = "year", days_per_unit = days_per_year,
    accumulators = character(0),
    params = c(weight_mean = 0.55, weight_sd = 0.3, quality_halfsat = 20,
               growth_mean = 18, growth_sd = 4, crowding = 0.005,
               quality_effect = 5, attack_median = 0.2, attack_sdlog = 0.3,
               handling = 0.3, quality_obs_offset = 15,
               quality_obs_slope = 15, parasitism_obs_scale = 1,
               quality_obs_sdlog = 0.05, abundance_obs_sdlog = 0.3,
               parasitism_obs_sd = 0.4),
    init = structure(budmoth_init, columns = budmoth_init_columns),
    ## The mean memory weight is a proportion, every other parameter is
    ## positive.  No parameter acts only on the initial state.
    scales = replace(stats::setNames(rep("log", length(lay$params)),
                                     lay$params), "weight_mean", "logit"),
    ivps = character(0),
    ## What the equations need: a memory weight strictly inside (0, 1),
    ## spreads of at least 0 (0: no spread), a positive half-saturation,
    ## growth mean, attack median and needle-length offset; crowding and
    ## the quality effect of either sign.  The state: quality and
    ## parasitism are shares, abundance is not negative.
    domains = domain_table(c(
      weight_mean = "(0, 1)", weight_sd = "[0, Inf)",
      quality_halfsat = "(0, Inf)", growth_mean = "(0, Inf)",
      growth_sd = "[0, Inf)", crowding = "(-Inf, Inf)",
      quality_effect = "(-Inf, Inf)", attack_median = "(0, Inf)",
      attack_sdlog = "[0, Inf)", handling = "[0, Inf)",
      quality_obs_offset = "(0, Inf)", quality_obs_slope = "[0, Inf)",
      parasitism_obs_scale = "(0, Inf)", quality_obs_sdlog = "[0, Inf)",
      abundance_obs_sdlog = "[0, Inf)", parasitism_obs_sd = "[0, Inf)",
      weight = "[0, 1]", growth = "[0, Inf)", attack = "[0, Inf)",
      quality = "[0, 1]", abundance = "[0, Inf)", parasitism = "[0, 1]")),
    support = c(quality_obs = "positive", abundance_obs = "positive",
                parasitism_obs = "fraction"),
    ## The moth density has no value for a missing observable.
    missing_scored = FALSE, likelihood_floor = 0,
    display = list(
      shown = c("quality", "abundance", "parasitism"),
      log_scale = c("abundance", "abundance_obs"),
      signal = list(
        quality_obs = list(state = "quality", offset = "quality_obs_offset",
                           scale = "quality_obs_slope", stat = "median"),
        abundance_obs = list(state = "abundance", stat = "median"),
        parasitism_obs = list(state = "parasitism",
                              scale = "parasitism_obs_scale",
                              stat = "median")),
      units = c(weight = "share kept", growth = "per year",
                attack = "per larva per kg", quality = "index, 0 to 1",
                abundance = "larvae per kg", parasitism = "share parasitised",
                quality_obs = "needle length, mm",
                abundance_obs = "larvae per kg",
                parasitism_obs = "share parasitised"))
  )
}

## Each initial state is written by name and returned in slot order.
budmoth_init <- function(params) {
  x <- c(weight = params[["weight_mean"]], growth = params[["growth_mean"]],
         attack = params[["attack_median"]], quality = 0.9, abundance = 0.05,
         parasitism = 0.05)
  x[layouts$budmoth$state]
}

## The same for parameter sets P (a named row per parameter, a column per
## set), a column each: what a search calls once for a whole swarm, where
## init would be called per particle.  The library's tests hold the two
## forms to one written-out reference.
budmoth_init_columns <- function(P) {
  k <- ncol(P)
  x <- rbind(weight = P["weight_mean", ], growth = P["growth_mean", ],
             attack = P["attack_median", ], quality = rep(0.9, k),
             abundance = rep(0.05, k), parasitism = rep(0.05, k))
  x[layouts$budmoth$state, , drop = FALSE]
}

#' The pertussis model with negative binomial or rounded normal reports
#'
#' A model value for the runners, in years, with daily steps by default.
#'
#' Time is in years and every rate is per year.  Reports are the reported
#' cases of one observation interval: the host zeroes `cases` (and the
#' bookkeeping variables `noise` and `steps`) at the start of every
#' interval, so `cases` at an observation time counts the new infectious
#' cases since the previous one.  The one-step simulator is called in
#' equal steps of at most `step_size` years, one day by default.
#'
#' Default parameters (`pertussis_model()$params`), for a population of
#' a million before mass vaccination:
#'
#' - `population` = 1e6: a city of a million
#' - `birth_rate`, `death_rate` = 0.02, 0.02: 20 births and deaths per 1000 a year: a stationary population with a life expectancy of 50 years
#' - `progression_rate` = 365 / 8: latent period of about 8 days (incubation 7 to 10 days)
#' - `recovery_rate` = 365 / 21: infectious for about three weeks
#' - `transmission` = 15 * (365 / 21 + 0.02): basic reproduction number about 15, within the 10 to 17 usually estimated for pertussis
#' - `seasonal_amplitude` = 0.25: transmission 25% above its mean in school terms and 25% below in the holidays, the size of term forcing estimated for childhood infections
#' - `import_rate` = 5: infections brought in from outside: 5 a year if everyone were susceptible, a trickle that matters only if the infection dies out locally
#' - `waning_rate` = 1 / 30: full immunity lasts about 30 years on average
#' - `waning_ratio` = 1: waned immunity is lost as fast again (another ~30 years)
#' - `boosting` = 0.6: 60% of infection events in the waned boost immunity instead of starting an infection
#' - `immunity_failure` = 0.02: 2% of recoveries leave no immunity
#' - `relative_susceptibility` = 0.5: the waned are half as susceptible as the never infected
#' - `noise_intensity` = 0.05: environmental noise on transmission, per square-root year
#' - `reporting` = 0.1: one case in ten reported: most pertussis infections are mild and never notified
#' - `overdispersion` = 0.05 (negbin), 0.02 (rounded normal): negbin: variance mu + 0.05 mu^2, a coefficient of variation of about 22% for large counts; rounded normal: standard deviation 0.02 x cases = 20% of the expected 0.1 x cases reports
#' - `fraction_1 .. fraction_5` = 0.042, 0.001, 0.0023, 0.866, 0.0887: initial shares of susceptible, exposed, infectious, immune and waned: the long-run mean of the deterministic trajectory (4% susceptible, fewer than 1/R0 since the waned are infected too), so that a simulation starts on the attractor instead of with one huge epidemic
#'
#' The initial state (`model$init(params)`): each compartment is
#' population x its fraction (the five fractions rescaled to sum 1),
#' rounded to a whole number; `cases`, `noise` and `steps` start at 0 and
#' `total` is the sum of the five compartments.
#'
#' @param reports `"negbin"` or `"rounded_normal"`: the model of the
#'   reports.
#' @return An object of class `oskel_model`, as described in
#'   [budmoth_model()].
#' @seealso [budmoth_model()]; `vignette("pertussis", package =
#'   "oskelExamples")`.
#' @examples
#' pert <- pertussis_model()
#' pert$params
#' pert$scales
#' pert$init(pert$params)
#' pertussis_model("rounded_normal")$callbacks
#' @export
pertussis_model <- function(reports = c("negbin", "rounded_normal")) {
  choices <- eval(formals()$reports)
  if (identical(reports, choices)) reports <- choices[[1L]]
  if (!is.character(reports) || length(reports) != 1L || is.na(reports) ||
      !reports %in% choices)
    stop(sprintf("reports: expected one of %s, got %s",
                 paste0("'", choices, "'", collapse = ", "),
                 if (is.character(reports) && length(reports) == 1L)
                   sQuote(reports, FALSE)
                 else sprintf("%s of length %d", typeof(reports),
                              length(reports))),
         call. = FALSE)
  lay <- layouts$pertussis
  params <- c(birth_rate = 0.02, death_rate = 0.02,
              transmission = 15 * (days_per_year / 21 + 0.02),
              seasonal_amplitude = 0.25, import_rate = 5,
              progression_rate = days_per_year / 8,
              recovery_rate = days_per_year / 21,
              waning_rate = 1 / 30, waning_ratio = 1, reporting = 0.1,
              boosting = 0.6, immunity_failure = 0.02,
              relative_susceptibility = 0.5, noise_intensity = 0.05,
              population = 1e6,
              overdispersion = if (reports == "negbin") 0.05 else 0.02,
              fraction_1 = 0.042, fraction_2 = 0.001, fraction_3 = 0.0023,
              fraction_4 = 0.866, fraction_5 = 0.0887)
  ## The scales are those of the transformation callbacks (layouts.R):
  ## rates and sizes on the log scale, the three probabilities on the
  ## logit, the initial fractions as a log-ratio composition; the
  ## population is not estimated.
  fractions <- paste0("fraction_", 1:5)
  scales <- pertussis_scales
  new_model(
    name = paste0("pertussis_", reports), layout = lay,
    callbacks = c(step = "pertussis_sveirr_EM",
                  skeleton = "pertussis_sveirr_skel",
                  rmeasure = paste0(reports, "_rmeasure"),
                  dmeasure = paste0(reports, "_dmeasure"),
                  to_natural = "pertussis_par_trans",
                  to_estimation = "pertussis_par_untrans"),
    skeleton_type = "vectorfield", step_size = 1 / days_per_year,
    fixed_step = FALSE, time_unit = "year", days_per_unit = days_per_year,
    accumulators = c("cases", "noise", "steps"),
    params = params,
    init = structure(pertussis_init, columns = pertussis_init_columns),
    scales = scales,
    ivps = fractions,
    ## Rates of at least 0 (a waning rate of 0 is lifelong immunity),
    ## probabilities and the seasonal amplitude in [0, 1] (an amplitude
    ## above 1 would make transmission negative in the holidays), a whole
    ## positive population, initial fractions of at least 0 and not all 0.
    ## The compartments and the counts of cases and steps are whole
    ## numbers of at least 0.
    domains = domain_table(
      c(stats::setNames(rep("[0, Inf)", length(lay$params)), lay$params),
        seasonal_amplitude = "[0, 1]", reporting = "[0, 1]",
        boosting = "[0, 1]", immunity_failure = "[0, 1]",
        population = "(0, Inf)",
        stats::setNames(rep("[0, Inf)", 8),
                        c(lay$state[1:5], "cases", "steps", "total")),
        noise = "(-Inf, Inf)"),
      whole = c("population", lay$state[1:5], "cases", "steps", "total"),
      shares = list(initial = fractions)),
    ## A missing report scores 1; parameters that are not finite score the
    ## floor.
    support = c(reports = "count"), missing_scored = TRUE,
    likelihood_floor = report_floor,
    display = list(
      shown = c(lay$state[1:5], "cases"), log_scale = character(0),
      signal = list(reports = list(state = "cases", scale = "reporting",
                                   stat = "mean")),
      units = c(stats::setNames(rep("people", 5), lay$state[1:5]),
                cases = "new cases", noise = "integrated noise",
                steps = "steps", total = "people",
                reports = "reported cases"))
  )
}

pertussis_init <- function(params) {
  f <- params[paste0("fraction_", 1:5)]
  n <- round(params[["population"]] * f / sum(f))
  x <- c(susceptible = n[[1]], exposed = n[[2]], infectious = n[[3]],
         immune = n[[4]], waned = n[[5]], cases = 0, noise = 0, steps = 0,
         total = 0)
  x[["total"]] <- sum(n)
  x[layouts$pertussis$state]
}

## The same a column each (colSums adds as sum does, so each column is
## init's state to the bit).
pertussis_init_columns <- function(P) {
  k <- ncol(P)
  f <- P[paste0("fraction_", 1:5), , drop = FALSE]
  n <- round(rep(P["population", ], each = 5L) * f / rep(colSums(f), each = 5L))
  zero <- rep(0, k)
  x <- rbind(susceptible = n[1L, ], exposed = n[2L, ], infectious = n[3L, ],
             immune = n[4L, ], waned = n[5L, ], cases = zero, noise = zero,
             steps = zero, total = colSums(n))
  x[layouts$pertussis$state, , drop = FALSE]
}

## The domains of a model's variables as the host's model contract reads
## them: `intervals` gives, by name, the interval each lies in, written
## "[0, 1]" or "(0, Inf)" (a square bracket includes its bound, a round
## one does not); a name given twice takes its last interval.  `whole`
## names the variables that are whole numbers, `shares` groups of
## parameters that are shares of one whole.
domain_table <- function(intervals, whole = character(0), shares = list()) {
  intervals <- intervals[!duplicated(names(intervals), fromLast = TRUE)]
  parts <- regmatches(intervals, regexec(
    "^([[(]) *([^,]+), *([^])]+)([])])$", intervals))
  stopifnot(lengths(parts) == 5L, whole %in% names(intervals),
            unlist(shares) %in% names(intervals))
  bound <- function(k) as.double(vapply(parts, `[[`, "", k))
  group <- rep(NA_character_, length(intervals))
  for (g in names(shares)) group[names(intervals) %in% shares[[g]]] <- g
  data.frame(lower = bound(3L), upper = bound(4L),
             lower_closed = vapply(parts, `[[`, "", 2L) == "[",
             upper_closed = vapply(parts, `[[`, "", 5L) == "]",
             whole = names(intervals) %in% whole, shares = group,
             row.names = names(intervals))
}

## A model value: the defaults and the scales are written by name and
## held in slot order.  init is a function of the package, not a closure
## made here, so that two calls give identical model values.
new_model <- function(name, layout, callbacks, skeleton_type, step_size,
                      fixed_step, time_unit, days_per_unit, accumulators,
                      params, init, scales, ivps, domains, support,
                      missing_scored, likelihood_floor, display) {
  stopifnot(setequal(names(params), layout$params),
            setequal(names(scales), layout$params),
            layout$params %in% rownames(domains),
            rownames(domains) %in% c(layout$params, layout$state),
            identical(names(support), layout$obs),
            all(callbacks %in% names(callback_table)))
  structure(list(name = name, package = "oskelExamples",
                 state = layout$state, params = params[layout$params],
                 obs = layout$obs, covars = layout$covars,
                 callbacks = callbacks, skeleton_type = skeleton_type,
                 step_size = step_size, fixed_step = fixed_step,
                 time_unit = time_unit, days_per_unit = days_per_unit,
                 accumulators = accumulators, init = init,
                 scales = scales[layout$params], ivps = ivps,
                 domains = domains[intersect(c(layout$params, layout$state),
                                             rownames(domains)), ],
                 support = support, missing_scored = missing_scored,
                 likelihood_floor = likelihood_floor, display = display),
            class = "oskel_model")
}

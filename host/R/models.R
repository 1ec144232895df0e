## The library's models as values: which callbacks make up each model, its
## layout, the state variables the host zeroes at the start of every
## observation interval, its step size, a default parameter set and how an
## initial state is made from the parameters.
##
## A model holds callback names, never native addresses: an address does
## not survive the trip to a worker process, so every runner resolves the
## names where it runs.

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
#' | parameter | value | reasoning |
#' |---|---|---|
#' | weight_mean | 0.55 | the plant keeps 55% of last year's quality and moves 45% towards the target set by defoliation: recovery after an outbreak takes several years, which sets the length of the cycle |
#' | weight_sd | 0.3 | year-to-year variation of that memory, on the logit scale |
#' | quality_halfsat | 20 | larvae per kg at which defoliation halves the quality target |
#' | growth_mean | 18 | maximal yearly multiplication of a moth generation (fecundity times survival of the young stages) |
#' | growth_sd | 4 | its year-to-year spread (weather) |
#' | crowding | 0.005 | direct crowding effect per larva per kg |
#' | quality_effect | 5 | poor food (quality 0) cuts growth by a factor exp(-5) |
#' | attack_median | 0.2 | parasitoid search efficiency per larva per kg |
#' | attack_sdlog | 0.3 | its year-to-year spread, on the log scale |
#' | handling | 0.3 | saturation of the parasitoids at high host density: parasitism levels off below 1 - exp(-1 / 0.3) |
#' | quality_obs_offset, quality_obs_slope | 15, 15 | median needle length 15 mm on a fully defoliated tree, 30 mm at full quality |
#' | parasitism_obs_scale | 1 | parasitism observed without bias |
#' | quality_obs_sdlog, abundance_obs_sdlog, parasitism_obs_sd | 0.05, 0.3, 0.4 | needle length is measured precisely; larval counts and dissections of a sample are noisy |
#'
#' The initial state (`model$init(params)`) is the low phase of the
#' cycle: quality 0.9, abundance 0.05 larvae per kg, parasitism 0.05, and
#' the three drivers at their central values (weight_mean, growth_mean,
#' attack_median).
#'
#' @return An object of class `oskel_model`: a list naming the callbacks
#'   (`step`, `skeleton`, `rmeasure`, `dmeasure`, `density`, `partrans`),
#'   the layout (`state`, `param_names`, `obs`), the `accumulators`, the
#'   `step_size` (and whether it is fixed), the `time_unit`, the default
#'   `params`, the function `init(params)` that makes the initial state,
#'   and what plots need: `signal` (which state and parameters each
#'   observable measures), `shown` (the main state variables) and
#'   `log_scale`.
#' @seealso [simulate()][simulate.oskel_model], [trajectory()], [pfilter()];
#'   `vignette("budmoth", package = "oskelHost")`.
#' @examples
#' moth <- budmoth_model()
#' moth
#' moth$params
#' moth$init(moth$params)
#' @export
budmoth_model <- function() {
  new_model(
    name = "budmoth", layout = "budmoth",
    step = "budmoth_map", skeleton = "budmoth_skeleton",
    skeleton_type = "map",
    rmeasure = "budmoth_rmeasure", dmeasure = "budmoth_dmeasure",
    density = "budmoth_density", partrans = NULL,
    accumulators = character(0),
    step_size = 1, fixed_step = TRUE, time_unit = "year",
    params = c(weight_mean = 0.55, weight_sd = 0.3, quality_halfsat = 20,
               growth_mean = 18, growth_sd = 4, crowding = 0.005,
               quality_effect = 5, attack_median = 0.2, attack_sdlog = 0.3,
               handling = 0.3, quality_obs_offset = 15,
               quality_obs_slope = 15, parasitism_obs_scale = 1,
               quality_obs_sdlog = 0.05, abundance_obs_sdlog = 0.3,
               parasitism_obs_sd = 0.4),
    init = budmoth_init,
    ## Estimation scales: the mean memory weight is a proportion, every
    ## other parameter is positive.  No parameter acts only on x0.
    scales = replace(stats::setNames(rep("log", 16), .layouts$budmoth$params),
                     "weight_mean", "logit"),
    ivps = character(0),
    signal = list(
      quality_obs = list(state = "quality", offset = "quality_obs_offset",
                         scale = "quality_obs_slope", stat = "median"),
      abundance_obs = list(state = "abundance", stat = "median"),
      parasitism_obs = list(state = "parasitism",
                            scale = "parasitism_obs_scale", stat = "median")),
    shown = c("quality", "abundance", "parasitism"),
    log_scale = c("abundance", "abundance_obs")
  )
}

## Each initial state is written by name and returned in slot order.
budmoth_init <- function(params) {
  x <- c(weight = params[["weight_mean"]], growth = params[["growth_mean"]],
         attack = params[["attack_median"]], quality = 0.9, abundance = 0.05,
         parasitism = 0.05)
  x[.layouts$budmoth$state]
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
#' | parameter | value | reasoning |
#' |---|---|---|
#' | population | 1e6 | a city of a million |
#' | birth_rate, death_rate | 0.02, 0.02 | 20 births and deaths per 1000 a year: a stationary population with a life expectancy of 50 years |
#' | progression_rate | 365 / 8 | latent period of about 8 days (incubation 7 to 10 days) |
#' | recovery_rate | 365 / 21 | infectious for about three weeks |
#' | transmission | 15 * (365 / 21 + 0.02) | basic reproduction number about 15, within the 10 to 17 usually estimated for pertussis |
#' | seasonal_amplitude | 0.25 | transmission 25% above its mean in school terms and 25% below in the holidays, the size of term forcing estimated for childhood infections |
#' | import_rate | 5 | infections brought in from outside: 5 a year if everyone were susceptible, a trickle that matters only if the infection dies out locally |
#' | waning_rate | 1 / 30 | full immunity lasts about 30 years on average |
#' | waning_ratio | 1 | waned immunity is lost as fast again (another ~30 years) |
#' | boosting | 0.6 | 60% of infection events in the waned boost immunity instead of starting an infection |
#' | immunity_failure | 0.02 | 2% of recoveries leave no immunity |
#' | relative_susceptibility | 0.5 | the waned are half as susceptible as the never infected |
#' | noise_intensity | 0.05 | environmental noise on transmission, per square-root year |
#' | reporting | 0.1 | one case in ten reported: most pertussis infections are mild and never notified |
#' | overdispersion | 0.05 (negbin), 0.02 (rounded normal) | negbin: variance mu + 0.05 mu^2, a coefficient of variation of about 22% for large counts; rounded normal: standard deviation 0.02 x cases = 20% of the expected 0.1 x cases reports |
#' | fraction_1 .. fraction_5 | 0.042, 0.001, 0.0023, 0.866, 0.0887 | initial shares of susceptible, exposed, infectious, immune and waned: the long-run mean of the deterministic trajectory (4% susceptible, fewer than 1/R0 since the waned are infected too), so that a simulation starts on the attractor instead of with one huge epidemic |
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
#' @seealso `vignette("pertussis", package = "oskelHost")`.
#' @examples
#' pert <- pertussis_model()
#' pert
#' pert$params
#' pert$init(pert$params)
#' pertussis_model("rounded_normal")$dmeasure
#' @export
pertussis_model <- function(reports = c("negbin", "rounded_normal")) {
  choices <- eval(formals()$reports)
  if (!is_string(reports) && !identical(reports, choices))
    refuse("reports", "expected one of %s, got %s", quote_all(choices),
           describe(reports))
  if (is_string(reports) && !reports %in% choices)
    refuse("reports", "expected one of %s, got '%s'", quote_all(choices),
           reports)
  reports <- reports[[1L]]
  params <- c(birth_rate = 0.02, death_rate = 0.02,
              transmission = 15 * (365 / 21 + 0.02),
              seasonal_amplitude = 0.25, import_rate = 5,
              progression_rate = 365 / 8, recovery_rate = 365 / 21,
              waning_rate = 1 / 30, waning_ratio = 1, reporting = 0.1,
              boosting = 0.6, immunity_failure = 0.02,
              relative_susceptibility = 0.5, noise_intensity = 0.05,
              population = 1e6,
              overdispersion = if (reports == "negbin") 0.05 else 0.02,
              fraction_1 = 0.042, fraction_2 = 0.001, fraction_3 = 0.0023,
              fraction_4 = 0.866, fraction_5 = 0.0887)
  new_model(
    name = paste0("pertussis_", reports), layout = "pertussis",
    step = "pertussis_sveirr_EM", skeleton = "pertussis_sveirr_skel",
    skeleton_type = "vectorfield",
    rmeasure = paste0(reports, "_rmeasure"),
    dmeasure = paste0(reports, "_dmeasure"),
    density = NULL,
    partrans = c(to_natural = "pertussis_par_trans",
                 to_estimation = "pertussis_par_untrans"),
    accumulators = c("cases", "noise", "steps"),
    step_size = 1 / 365, fixed_step = FALSE, time_unit = "year",
    params = params, init = pertussis_init,
    ## Every parameter but the population is mapped by the library's
    ## transformation callbacks; the fractions act only on the initial state.
    scales = replace(stats::setNames(rep("callback", length(params)),
                                     names(params)), "population", "fixed"),
    ivps = paste0("fraction_", 1:5),
    signal = list(reports = list(state = "cases", scale = "reporting",
                                 stat = "mean")),
    shown = c("susceptible", "exposed", "infectious", "immune", "waned",
              "cases"),
    log_scale = character(0)
  )
}

pertussis_init <- function(params) {
  f <- params[paste0("fraction_", 1:5)]
  n <- round(params[["population"]] * f / sum(f))
  x <- c(susceptible = n[[1]], exposed = n[[2]], infectious = n[[3]],
         immune = n[[4]], waned = n[[5]], cases = 0, noise = 0, steps = 0,
         total = 0)
  x[["total"]] <- sum(n)
  x[.layouts$pertussis$state]
}

new_model <- function(name, layout, step, skeleton, skeleton_type, rmeasure,
                      dmeasure, density, partrans, accumulators, step_size,
                      fixed_step, time_unit, params, init, scales, ivps,
                      signal, shown, log_scale) {
  lay <- .layouts[[layout]]
  stopifnot(setequal(names(params), lay$params), !anyDuplicated(names(params)),
            all(accumulators %in% lay$state),
            setequal(names(scales), lay$params), !anyDuplicated(names(scales)),
            all(scales %in% .scale_kinds), all(ivps %in% lay$params),
            !any(scales == "callback") || !is.null(partrans),
            time_unit %in% names(.days_per_unit),
            identical(names(signal), lay$obs),
            all(c(shown, vapply(signal, `[[`, "", "state")) %in% lay$state),
            all(log_scale %in% c(lay$state, lay$obs)))
  ## The defaults and the scales are written by name; the model holds them
  ## in slot order.  init is a function of the package, not a closure made
  ## here, so that two calls give identical model values.
  params <- params[lay$params]
  scales <- scales[lay$params]
  structure(list(name = name, layout = layout, step = step,
                 skeleton = skeleton, skeleton_type = skeleton_type,
                 rmeasure = rmeasure, dmeasure = dmeasure, density = density,
                 partrans = partrans, state = lay$state,
                 param_names = lay$params, obs = lay$obs,
                 accumulators = accumulators, step_size = step_size,
                 fixed_step = fixed_step, time_unit = time_unit,
                 params = structure(params, class = "oskel_params"),
                 init = init, scales = scales, ivps = ivps, signal = signal,
                 shown = shown, log_scale = log_scale),
            class = "oskel_model")
}

## Days in one unit of model time.  A model year has 365 days: the
## calendar forcing reads the day of the year from it.
.days_per_unit <- c(day = 1, week = 7, year = 365)

## A length of model time as a person says it: in days where it is under
## a unit, with the unit's fraction beside it.
format_span <- function(span, unit) {
  plural <- function(n, what)
    sprintf("%s %s%s", format(n, digits = 4), what, if (n == 1) "" else "s")
  if (span >= 1 || unit == "day") return(plural(span, unit))
  days <- span * .days_per_unit[[unit]]
  k <- .days_per_unit[[unit]] / days
  sprintf("%s (%s)", plural(days, "day"),
          if (abs(k - round(k)) < 1e-9) sprintf("1/%d %s", as.integer(round(k)), unit)
          else plural(span, unit))
}

#' @export
print.oskel_model <- function(x, ...) {
  step <- format_span(x$step_size, x$time_unit)
  cat(sprintf("<model %s: time in %ss, %s>\n", x$name, x$time_unit,
              if (x$fixed_step) sprintf("steps of exactly %s", step)
              else sprintf("steps of at most %s by default", step)))
  cat("  state:", paste(x$state, collapse = ", "), "\n")
  if (length(x$accumulators))
    cat("  zeroed at every observation interval:",
        paste(x$accumulators, collapse = ", "), "\n")
  cat("  observed:", paste(x$obs, collapse = ", "), "\n")
  cat("  callbacks:", paste(c(x$step, x$skeleton, x$rmeasure, x$dmeasure,
                              x$density, x$partrans), collapse = ", "), "\n")
  cat(sprintf("  %d parameters, defaults in $params\n", length(x$param_names)))
  invisible(x)
}

#' Print a parameter vector as a table
#'
#' A model's parameters (`model$params`, and any vector made from it with
#' `replace()`) print as a table of names and values, each value to
#' `digits` significant digits, without exponents.
#'
#' @param x a parameter vector of class `oskel_params`.
#' @param digits significant digits of each value.
#' @param ... ignored.
#' @return `x`, invisibly.
#' @examples
#' pertussis_model()$params
#' replace(budmoth_model()$params, "handling", 0.25)
#' @export
print.oskel_params <- function(x, digits = 4, ...) {
  v <- unclass(x)
  value <- trimws(formatC(v, digits = digits, format = "fg", big.mark = ","))
  name <- format(c("parameter", names(v)))
  value <- formatC(c("value", value), width = max(5L, nchar(value)))
  cat(paste0(name, "  ", value, "\n"), sep = "")
  invisible(x)
}

## A model from a model value or a name: "budmoth", "pertussis" (negative
## binomial reports), "pertussis_negbin" or "pertussis_rounded_normal".
as_model <- function(model, arg = "model") {
  if (inherits(model, "oskel_model")) return(check_model(model, arg))
  if (is.character(model) && length(model) == 1L && !is.na(model)) {
    m <- switch(model,
                budmoth = budmoth_model(),
                pertussis = , pertussis_negbin = pertussis_model("negbin"),
                pertussis_rounded_normal = pertussis_model("rounded_normal"),
                NULL)
    if (!is.null(m)) return(m)
    refuse(arg, "'%s' is not a model; expected budmoth_model(), pertussis_model() or one of 'budmoth', 'pertussis_negbin', 'pertussis_rounded_normal'",
           model)
  }
  refuse(arg, "expected a model such as budmoth_model() or pertussis_model(), got %s",
         describe(model))
}

## A complete named vector for one class of a model's variables, returned
## in layout order.  Unknown, repeated and non-finite entries are refused
## with the argument's name; names left out take their value from
## `defaults` when given, and are refused otherwise.
named_values <- function(v, wanted, arg, what, finite = TRUE, defaults = NULL) {
  if (!is.numeric(v) || is.factor(v) || !is.null(dim(v)))
    refuse(arg, "expected a named numeric vector of %s, got %s", what,
           describe(v))
  nm <- names(v)
  if (is.null(nm) || anyNA(nm) || any(nm == ""))
    refuse(arg, "every value needs a name; the %s are: %s", what,
           paste(wanted, collapse = ", "))
  unknown <- setdiff(nm, wanted)
  if (length(unknown))
    refuse(arg, "unknown %s %s; the %s are: %s",
           if (length(unknown) > 1L) "names" else "name",
           paste0("'", unknown, "'", collapse = ", "), what,
           paste(wanted, collapse = ", "))
  if (anyDuplicated(nm))
    refuse(arg, "name '%s' appears more than once", nm[anyDuplicated(nm)])
  missing <- setdiff(wanted, nm)
  if (length(missing) && !is.null(defaults)) {
    v <- c(unclass(v), unclass(defaults)[missing])
    missing <- character(0)
  }
  if (length(missing))
    refuse(arg, "missing %s %s", if (length(missing) > 1L) "names" else "name",
           paste0("'", missing, "'", collapse = ", "))
  v <- unclass(v)[wanted]
  if (finite && !all(is.finite(v))) {
    bad <- wanted[!is.finite(v)][1L]
    refuse(arg, "'%s' is %s; expected a finite number", bad, format(v[[bad]]))
  }
  storage.mode(v) <- "double"
  v
}

## The parameters a run uses: the model's defaults, overridden by name by
## whatever `params` gives.
model_params <- function(model, params)
  named_values(params, model$param_names, "params",
               sprintf("%s parameters", model$layout),
               defaults = model$params)

## The initial state: x0 if given, else the model's init function of the
## parameters, whose failures are the parameters' fault.
model_state <- function(model, x0, params) {
  what <- sprintf("%s state variables", model$layout)
  if (!is.null(x0)) return(named_values(x0, model$state, "x0", what))
  made <- tryCatch(named_values(model$init(params), model$state, "x0", what),
                   error = function(e) e)
  if (inherits(made, "error"))
    refuse("params", "the initial state made from them (no x0 given) is not usable: %s",
           sub("^x0: ", "", conditionMessage(made)))
  made
}

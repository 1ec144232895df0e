## Times as a person gives them: calendar dates turned into model time,
## and numbered observations that look like another unit flagged.

#' Convert dates to a model's time
#'
#' The runners take observation times in the model's time unit (years for
#' both of the library's models).  Dates are converted here: time 0 is 1
#' January of the origin's year, and a model year has 365 days, since the
#' pertussis forcing reads the school calendar from the day of the year.
#' A date is placed by its year and its day of the year in a year of 365
#' days (29 February half-way between 28 February and 1 March), so that a
#' given calendar day falls on the same model day every year.
#'
#' The runners call this for `Date` times (`times`, `data$time`), with
#' `t0` a `Date` as well or a number in model time, and say which origin
#' they used in a message and in the result's `"origin"` attribute.
#'
#' @param model a model value (see [model_contract]).
#' @param dates a `Date` vector.
#' @param origin the year whose 1 January is time 0; by default the year
#'   of the earliest date.
#' @return The model times, a double vector, with attribute `"origin"`
#'   (the `Date` of time 0).
#' @examples
#' weeks <- seq(as.Date("2021-01-04"), by = "week", length.out = 4)
#' model_time(pertussis_model(), weeks)
#' model_time(pertussis_model(), weeks) * 365   # days since 1 January 2021
#' @export
model_time <- function(model, dates, origin = NULL) {
  model <- check_model(model)
  check_dates(dates, "dates")
  lt <- as.POSIXlt(dates)
  year <- lt$year + 1900L
  if (is.null(origin)) origin <- suppressWarnings(min(year, na.rm = TRUE))
  check_number(origin, "origin", what = "a whole year")
  if (origin != trunc(origin))
    refuse("origin", "is %s; expected a whole year", format(origin))
  leap <- (year %% 4L == 0L & year %% 100L != 0L) | year %% 400L == 0L
  ## Days since 1 January in a year of 365 days.
  day <- lt$yday - ifelse(leap & lt$yday >= 59L,
                          ifelse(lt$yday == 59L, 0.5, 1), 0)
  t <- ((year - origin) * calendar_year + day) / model$days_per_unit
  structure(as.double(t),
            origin = as.Date(sprintf("%d-01-01", as.integer(origin))))
}

## Dates to read as model time: at least one, every one a day.
check_dates <- function(dates, arg) {
  if (!inherits(dates, "Date") || !length(dates))
    refuse(arg, "expected a Date vector, got %s", describe(dates))
  bad <- !is.finite(unclass(dates))
  if (any(bad))
    refuse(arg, "entry %d is %s; observation times must be finite", which(bad)[1L],
           format(unclass(dates)[bad][1L]))
  invisible(dates)
}

## Dates count in years of this many days, whatever the model's unit.
calendar_year <- 365

## Times and t0 for a runner: numbers pass as they are; dates become model
## time with the origin stated.
as_model_times <- function(model, times, t0, arg) {
  if (!inherits(times, "Date")) {
    if (inherits(t0, "Date"))
      refuse("t0", "is a Date but %s is not; give both as dates or both in %ss",
             arg, model$time_unit)
    return(list(times = times, t0 = t0, origin = NULL))
  }
  check_dates(times, arg)
  if (inherits(t0, "Date")) check_dates(t0, "t0")
  origin_year <- as.POSIXlt(min(c(times, if (inherits(t0, "Date")) t0)))$year + 1900L
  tt <- model_time(model, times, origin_year)
  origin <- attr(tt, "origin")
  if (inherits(t0, "Date")) t0 <- as.double(model_time(model, t0, origin_year))
  message(sprintf("%s: dates read as %ss since %s (a year of 365 days)",
                  arg, model$time_unit, format_date(origin)))
  list(times = as.double(tt), t0 = t0, origin = origin)
}

format_date <- function(d)
  sprintf("%d %s", as.POSIXlt(d)$mday, format(d, "%B %Y"))

## Whole-numbered observation times one or seven units apart, for a model
## that steps in fractions of its unit, are more likely week or day
## numbers than 1, 2, 3... units: say what was assumed.
check_spacing <- function(model, times, arg) {
  if (model$fixed_step || length(times) < 3L || model$step_size >= 1)
    return(invisible())
  gap <- stats::median(diff(times))
  if (!all(times == round(times)) || !gap %in% c(1, 7)) return(invisible())
  span <- times[length(times)] - times[1L]
  warning(sprintf(paste0(
    "%s: %d whole-numbered times %g apart, read as %ss (the %s model's time ",
    "unit): %g %ss of observations; if they count weeks or days, give ",
    "week / 52, day / 365 or Dates"),
    arg, length(times), gap, model$time_unit, model$name, span,
    model$time_unit), call. = FALSE)
}

## The model value: the callbacks of src/linear.cpp described through the
## host's model contract and nothing else.  The order of state, params and
## obs here is the slot numbering of the enums in src/linear.cpp.

#' The linear-Gaussian model
#'
#' A model value for a host: an AR(1) latent state `x` observed with
#' Gaussian noise as `y`, in steps of exactly 1 time unit (a day):
#'
#' `x[t+1] = mu + phi (x[t] - mu) + sigma Z[t+1]`, `y[t] = x[t] + tau E[t]`,
#'
#' with `Z`, `E` independent standard normals.  The initial state is the
#' parameter `x_init` (known, with no spread), at the start time `t0`.
#'
#' Default parameters (`linear_model()$params`):
#'
#' | parameter | value | reasoning |
#' |---|---|---|
#' | mu | 0 | a centred series: the mean of `x` |
#' | phi | 0.8 | a persistent state: the correlation of `x` falls by a factor e in about 4.5 steps, so a filter's predictions matter |
#' | sigma | 1 | unit innovations: the stationary standard deviation of `x` is 1 / sqrt(1 - 0.8^2), about 1.67 |
#' | tau | 1 | observation noise as large as the innovations: `var(x) / tau^2` is about 2.8, data that inform the state without revealing it |
#' | x_init | 0 | the state starts at its mean |
#'
#' @return A model value (class `oskel_model`) with every field of the
#'   host's model contract: callbacks `linear_step`, `linear_skeleton` (a
#'   map), `linear_rmeasure`, `linear_dmeasure` and `linear_density` of
#'   this package; scales `mu` none, `phi` logit, `sigma` and `tau` log,
#'   `x_init` none; `x_init` the initial-value parameter; `y` real; a
#'   missing `y` (`NA`) scores 1; no likelihood floor.
#' @seealso [linear_kalman()] for the exact likelihood.
#' @examples
#' m <- linear_model()
#' m$params
#' m$init(m$params)
#' @export
linear_model <- function() {
  structure(list(
    name = "linear", package = "oskelLinear",
    state = "x",
    params = c(mu = 0, phi = 0.8, sigma = 1, tau = 1, x_init = 0),
    obs = "y", covars = character(0),
    callbacks = c(step = "linear_step", skeleton = "linear_skeleton",
                  rmeasure = "linear_rmeasure", dmeasure = "linear_dmeasure",
                  density = "linear_density"),
    skeleton_type = "map", step_size = 1, fixed_step = TRUE,
    time_unit = "day", days_per_unit = 1,
    accumulators = character(0),
    init = linear_init,
    scales = c(mu = "none", phi = "logit", sigma = "log", tau = "log",
               x_init = "none"),
    ivps = "x_init",
    support = c(y = "real"),
    missing_scored = TRUE, likelihood_floor = 0,
    display = list(shown = "x", log_scale = character(0),
                   signal = list(y = list(state = "x", stat = "mean")),
                   units = c(x = "level", y = "level"))),
    class = "oskel_model")
}

## A function of the package, not a closure, so that two calls give
## identical model values.
linear_init <- function(params) c(x = params[["x_init"]])

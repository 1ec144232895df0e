## Estimation scales: each model value states, per parameter, the scale on
## which it is estimated.  The scale is data ("none", "log", "logit",
## "composition", "fixed"); a model's transformation callbacks, when it
## has them, map every parameter that is not fixed, else one routine in
## the glue (host/src/if2.cpp) maps each parameter by its scale, both here
## and inside the iterated filter.

## The glue's codes for the model's scales, in slot order.
scale_codes <- function(model)
  match(model$scales[param_names(model)], scale_kinds()) - 1L

## The model's transformation callback in one direction, resolved where
## the run happens, or NULL.
partrans_address <- function(model, direction) {
  if (!direction %in% names(model$callbacks)) return(NULL)
  callback_address(model$package, model$callbacks[[direction]])
}

## Both directions through the glue, for a vector or for a matrix with a
## parameter vector per column; `codes` and `transform` may be given by a
## caller that maps many times.
apply_scales <- function(model, v, direction, codes = scale_codes(model),
                         transform = partrans_address(model, direction)) {
  .Call(C_host_apply_scales,
        list(transform = transform, values = v, codes = codes,
             to_natural = as.integer(direction == "to_natural")))
}

#' Parameters to and from the estimation scale.
#'
#' Every model value states the scale on which each of its parameters is
#' estimated (`model$scales`): `"log"` for positive parameters, `"logit"`
#' for those in (0, 1), `"composition"` for shares that sum to 1 (a
#' log-ratio composition), `"none"` for any real value.  A model with
#' transformation callbacks (the pertussis model) maps with them, the
#' others by the host, parameter by parameter.  Parameters marked
#' `"fixed"` (the pertussis `population`) are never estimated and carry
#' over unchanged.
#'
#' `to_natural(model, to_estimation(model, p))` is `p` up to rounding,
#' except that the pertussis fractions come back rescaled to sum 1.
#'
#' @param model a model value (see [model_contract]).
#' @param params named parameter vector, natural scale for
#'   `to_estimation` and estimation scale for `to_natural`; names not
#'   given take the model's defaults (mapped to the estimation scale for
#'   `to_natural`).
#' @return The full named parameter vector on the other scale, in the
#'   model's parameter order.
#' @examples
#' m <- budmoth_model()
#' z <- to_estimation(m, m$params)
#' z[c("weight_mean", "growth_mean")]          # logit and log
#' all.equal(to_natural(m, z), m$params)
#' @export
to_estimation <- function(model, params = model$params) {
  model <- check_model(model)
  p <- check_params(model, params)
  check_domain(model, p, "params")
  apply_scales(model, p, "to_estimation")
}

#' @rdname to_estimation
#' @export
to_natural <- function(model, params) {
  model <- check_model(model)
  if (missing(params))
    refuse("params", "missing; give parameters on the estimation scale")
  z <- check_values(params, param_names(model), "params",
                    sprintf("%s parameters", model$name),
                    defaults = apply_scales(model, model$params, "to_estimation"))
  apply_scales(model, z, "to_natural")
}

## Natural-scale values outside the domain of their scale: refused, since
## their estimation-scale value would be NaN or infinite.
check_domain <- function(model, p, arg) {
  s <- model$scales[names(p)]
  bad <- (s == "log" & !(p > 0)) | (s == "logit" & !(p > 0 & p < 1)) |
    (s == "composition" & !(p > 0))
  if (any(s != "fixed"))
    bad <- bad | (s != "fixed" & !is.finite(apply_scales(model, p, "to_estimation")))
  if (any(bad)) {
    k <- which(bad)[1L]
    refuse(arg, "'%s' = %s is outside its domain on the %s scale%s",
           names(p)[k], format(p[[k]]), s[[k]],
           switch(s[[k]], log = , composition = " (must be > 0)",
                  logit = " (must be in (0, 1))", ""))
  }
  invisible(p)
}

## The parameters named by a vector of perturbation sds, checked against
## the model's parameters and scales; the values must be finite and not
## negative.  `initial` says whether these are the sds of initial-value
## parameters (perturbed only at the start of an iteration) or of the
## others.  Returned in layout order.
check_sd <- function(model, sd, arg, initial) {
  if (is.null(sd) || length(sd) == 0L) return(stats::setNames(numeric(0), character(0)))
  if (!is.numeric(sd) || is.factor(sd))
    refuse(arg, "expected a named numeric vector of perturbation sds, got %s",
           describe(sd))
  if (initial && !length(model$ivps))
    refuse(arg, "the %s model has no initial-value parameters", model$name)
  nm <- names(sd)
  if (is.null(nm) || anyNA(nm) || any(nm == ""))
    refuse(arg, "every sd needs the name of its parameter")
  check_names(nm, param_names(model), arg, sprintf("%s parameters", model$name))
  fixed <- nm[model$scales[nm] == "fixed"]
  if (length(fixed))
    refuse(arg, "'%s' has no estimation scale: it is fixed in the %s model",
           fixed[1L], model$name)
  wrong <- if (initial) setdiff(nm, model$ivps) else intersect(nm, model$ivps)
  if (length(wrong))
    refuse(arg, if (initial) "'%s' is not an initial-value parameter; give its sd in sd"
                else "'%s' is an initial-value parameter; give its sd in sd_init",
           wrong[1L])
  if (!all(is.finite(sd)) || any(sd < 0)) {
    k <- which(!is.finite(sd) | sd < 0)[1L]
    refuse(arg, "'%s' is %s; a perturbation sd must be finite and >= 0",
           nm[k], format(sd[[k]]))
  }
  out <- as.double(sd)
  names(out) <- nm
  out[intersect(param_names(model), nm)]
}

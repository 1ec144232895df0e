## Estimation scales: each model value states, per parameter, the scale on
## which it is estimated.  The scale is data ("log", "logit", "none",
## "fixed", or "callback" for a parameter mapped by the model's own
## transformation callbacks); one routine in the glue (host/src/if2.cpp)
## applies it, both here and inside the iterated filter.

## Scale names and their codes in the glue; position is the code.
.scale_kinds <- c("none", "log", "logit", "fixed", "callback")

scale_codes <- function(model) match(model$scales, .scale_kinds) - 1L

## The model's transformation callback in one direction, or NULL.
partrans_callback <- function(model, direction) {
  nm <- model$partrans[[direction]]
  if (is.null(nm)) NULL else callback(nm)$address
}

## Both directions through the glue: the callback (if any) writes the
## parameters it maps, then every parameter with a generic scale is mapped
## by its code; fixed parameters carry over.
apply_scales <- function(model, v, direction) {
  .Call(C_host_apply_scales, partrans_callback(model, direction), v,
        scale_codes(model), seq_along(v) - 1L,
        as.integer(direction == "to_natural"))
}

#' Parameters to and from the estimation scale.
#'
#' Every model value states the scale on which each of its parameters is
#' estimated (`model$scales`): for the pertussis model the library's own
#' transformation callbacks (logs of rates, logits of proportions, log
#' ratios for the five initial fractions), for the moth model a scale per
#' parameter (`"log"` for positive parameters, `"logit"` for those in
#' (0, 1), `"none"` otherwise).  Parameters marked `"fixed"` (the
#' pertussis `population`) are never estimated and carry over unchanged.
#'
#' `to_natural(model, to_estimation(model, p))` is `p` up to rounding,
#' except that the pertussis fractions come back rescaled to sum 1.
#'
#' @param model a model (`budmoth_model()`, `pertussis_model()`) or its name.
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
  model <- as_model(model)
  p <- model_params(model, with_defaults(model, params))
  check_domain(model, p, "params")
  apply_scales(model, p, "to_estimation")
}

#' @rdname to_estimation
#' @export
to_natural <- function(model, params) {
  model <- as_model(model)
  if (missing(params))
    refuse("params", "missing; give parameters on the estimation scale")
  z <- model_params(model, with_defaults(model, params,
                                           to_estimation(model, model$params)))
  apply_scales(model, z, "to_natural")
}

## A named vector completed from defaults; anything else is left for
## model_params to refuse.
with_defaults <- function(model, params, defaults = model$params) {
  if (!is.numeric(params) || is.null(names(params)) || anyNA(names(params)))
    return(params)
  defaults[names(params)] <- params
  defaults
}

## Natural-scale values outside the domain of their scale: refused, since
## their estimation-scale value would be NaN or infinite.
check_domain <- function(model, p, arg) {
  s <- model$scales
  bad <- (s == "log" & !(p > 0)) | (s == "logit" & !(p > 0 & p < 1))
  if (identical(model$partrans[["to_estimation"]], NULL)) {
    z <- NULL
  } else {
    z <- apply_scales(model, p, "to_estimation")
    bad <- bad | (s == "callback" & !is.finite(z))
  }
  if (any(bad)) {
    k <- which(bad)[1L]
    refuse(arg, "'%s' = %s is outside its domain on the %s scale%s",
           names(p)[k], format(p[[k]]), s[[k]],
           switch(s[[k]], log = " (must be > 0)",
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
  unknown <- setdiff(nm, model$param_names)
  if (length(unknown))
    refuse(arg, "unknown parameter '%s'; the %s parameters are: %s",
           unknown[1L], model$layout, paste(model$param_names, collapse = ", "))
  if (anyDuplicated(nm))
    refuse(arg, "name '%s' appears more than once", nm[anyDuplicated(nm)])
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
  out[intersect(model$param_names, nm)]
}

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
  check_domain(model, p, "params", estimated = param_names(model))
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

## The domain of each estimation scale: where its estimation-scale value
## is finite.
.scale_domains <- list(
  none = list(lower = -Inf, upper = Inf),
  log = list(lower = 0, upper = Inf),
  logit = list(lower = 0, upper = 1),
  composition = list(lower = 0, upper = Inf))

## Natural-scale parameters a run can use, refused by name otherwise: each
## inside its domain (model_domains: the model's, or its scale's), whole
## where it must be, shares of one whole not all 0; and each of
## `estimated` also strictly inside the domain of its estimation scale,
## where its estimation-scale value is finite.  `arg` is the argument the
## user gave the values in, `where` the part of it ("row 2: ").
check_domain <- function(model, p, arg, estimated = character(0), where = "") {
  d <- model_domains(model)[names(p), , drop = FALSE]
  ok <- in_domain(p, d)
  if (!all(ok)) {
    k <- which(!ok)[1L]
    refuse(arg, "%s'%s' is %s; the %s model takes %s", where, names(p)[k],
           format(p[[k]], digits = 15), model$name, domain_text(d[k, ]))
  }
  for (g in unique(d$shares[!is.na(d$shares)])) {
    parts <- which(d$shares %in% g)
    if (!any(p[parts] > 0))
      refuse(arg, "%s%s are all 0; they are shares of one whole, so one at least must be above 0",
             where, quote_all(names(p)[parts]))
  }
  for (k in which(names(p) %in% estimated & model$scales[names(p)] != "fixed")) {
    s <- model$scales[[names(p)[k]]]
    dom <- .scale_domains[[s]]
    if (!(p[[k]] > dom$lower && p[[k]] < dom$upper))
      refuse(arg, "%s'%s' is %s, outside (%s, %s), the domain of its %s scale, where an estimated parameter must lie",
             where, names(p)[k], format(p[[k]], digits = 15), format(dom$lower),
             format(dom$upper), s)
  }
  invisible(p)
}

## The scale codes a runner maps with, for natural-scale parameter vectors
## P (a vector or a matrix of rows) of which only `estimated` move: a
## parameter that is not estimated is carried as it is where its scale
## could not hold it (crowding -1 on the log scale), and through its scale
## otherwise.  The transformation callbacks of a model map every
## parameter, so there a value they cannot carry is refused.
run_codes <- function(model, P, estimated, arg = "params") {
  codes <- scale_codes(model)
  P <- matrix(P, ncol = length(codes), dimnames = list(NULL, param_names(model)))
  pn <- param_names(model)
  outside <- vapply(seq_along(pn), function(k) {
    dom <- .scale_domains[[model$scales[[k]]]]
    !is.null(dom) && !pn[[k]] %in% estimated &&
      any(!(P[, k] > dom$lower & P[, k] < dom$upper))
  }, NA)
  if (!any(outside)) return(codes)
  if ("to_natural" %in% names(model$callbacks)) {
    back <- apply_scales(model, apply_scales(model, t(P), "to_estimation"),
                         "to_natural")
    lost <- which(outside & rowSums(!is.finite(back)) > 0)
    if (length(lost))
      refuse(arg, "'%s' is not estimated, and the %s model's transformation callbacks, which map every parameter, do not carry its value %s",
             pn[lost[1L]], model$name,
             format(P[which(!is.finite(back[lost[1L], ]))[1L], lost[1L]], digits = 15))
    return(codes)
  }
  codes[outside] <- match("fixed", scale_kinds()) - 1L
  codes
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

## What each scale is, as the print and estimation_scales() say it: its
## name for a reader and the estimation-scale value of a natural-scale x.
.scale_text <- list(
  none = c(scale = "none", estimated_as = "x"),
  log = c(scale = "log", estimated_as = "log(x)"),
  logit = c(scale = "logit", estimated_as = "log(x / (1 - x))"),
  composition = c(scale = "log-ratio composition",
                  estimated_as = "log(x / sum of its group)"),
  fixed = c(scale = "fixed", estimated_as = "not estimated"))

#' Estimation scales of a model's parameters
#'
#' The scale on which each parameter is estimated (by [if2()], [pmmh()],
#' [trajmatch()], [likelihood_profile()]): the perturbation sds of IF2 and
#' the proposal of PMMH are on this scale, so an sd of 0.02 on a `log`
#' parameter moves it by about 2% and on a `logit` one by about 2% of
#' its odds.  The scales are the model's `scales` field (see
#' [model_contract]); a model with transformation callbacks (the
#' pertussis model) maps with them, and its `scales` say what they do
#' (the library checks each callback against them).  `print(model)`
#' shows the same table.
#'
#' @param model a model value (see [model_contract]) or a fit.
#' @return A data frame with a row per parameter, in slot order:
#'   `parameter`; `scale`, one of `"log"`, `"logit"`, `"log-ratio
#'   composition"` (shares of one whole: each share's log over the sum of
#'   its group, the group given by the model's domains), `"none"` (the
#'   value itself) and `"fixed"` (never estimated); `estimated_as`, the
#'   estimation-scale value of a natural-scale `x` as a formula;
#'   `mapped_by`, the transformation callbacks that do the mapping (to
#'   the estimation scale, then back), `"host"`, or `"none"` for a fixed
#'   parameter; and `initial_value` (`TRUE` for the parameters of
#'   `model$ivps`, perturbed by IF2 only at the start of an iteration).
#' @examples
#' estimation_scales(pertussis_model())
#' estimation_scales(budmoth_model())[1:3, ]
#' @export
estimation_scales <- function(model) {
  if (inherits(model, fit_classes)) model <- model$model
  scales_table(check_model(model))
}

## The table of estimation_scales() for a model already checked (or being
## printed: a print shows what it is given).
scales_table <- function(model) {
  pn <- param_names(model)
  text <- do.call(rbind, .scale_text[unname(model$scales[pn])])
  cb <- model$callbacks
  by <- if ("to_natural" %in% names(cb))
    sprintf("%s, %s", cb[["to_estimation"]], cb[["to_natural"]])
  else "host"
  data.frame(parameter = pn, scale = unname(text[, "scale"]),
             estimated_as = unname(text[, "estimated_as"]),
             mapped_by = ifelse(unname(model$scales[pn]) == "fixed", "none", by),
             initial_value = pn %in% model$ivps)
}

## Plain-R references for the moth model's observation callbacks and
## transition density and for the two case-report models, built from R's
## own generators and density functions (the same routines the library
## calls), plus the case runner that checks the library against them.
##
## Slots are zero-based, as the callbacks take them; variables are read
## by name through slot_value().

## An exact copy of a double vector (NaN payloads and signed zeros kept),
## so that a later write into the original would show.
bit_copy <- function(v) readBin(writeBin(as.double(v), raw()), "double", length(v))

## Locations of the three moth observables.
ref_bud_locations <- function(x, p, ss, ps) {
  Q <- slot_value(x, ss, "quality"); N <- slot_value(x, ss, "abundance")
  P <- slot_value(x, ss, "parasitism")
  c(quality = log((slot_value(p, ps, "quality_obs_slope") * Q) +
                    slot_value(p, ps, "quality_obs_offset")),
    abundance = log(N),
    parasitism = logit(slot_value(p, ps, "parasitism_obs_scale") * P))
}

## budmoth_rmeasure: the three observables; one whose location or
## spread is not finite gets NaN and takes no draw.
ref_budmoth_rmeasure <- function(out, x, p, os, ss, ps) {
  m <- ref_bud_locations(x, p, ss, ps)
  ## Drawn in this order: quality, abundance, parasitism.
  spread <- c(quality_obs = "quality_obs_sdlog",
              abundance_obs = "abundance_obs_sdlog",
              parasitism_obs = "parasitism_obs_sd")
  gen <- list(function(m, s) rlnorm(1, m, s),
              function(m, s) rlnorm(1, m, s),
              function(m, s) expit(rnorm(1, m, s)))
  for (k in seq_along(spread)) {
    s <- slot_value(p, ps, spread[[k]])
    out[slot_position(os, names(spread)[k])] <-
      if (is.finite(m[[k]]) && is.finite(s)) gen[[k]](m[[k]], s) else NaN
  }
  out
}

## budmoth_dmeasure: two lognormal and one logit-normal log density.
ref_budmoth_dmeasure <- function(y, x, p, give_log, os, ss, ps) {
  m <- ref_bud_locations(x, p, ss, ps)
  y0 <- slot_value(y, os, "quality_obs"); y1 <- slot_value(y, os, "abundance_obs")
  y2 <- slot_value(y, os, "parasitism_obs")
  dQ <- dlnorm(y0, m[[1]], slot_value(p, ps, "quality_obs_sdlog"), log = TRUE)
  dN <- dlnorm(y1, m[[2]], slot_value(p, ps, "abundance_obs_sdlog"), log = TRUE)
  dP <- dnorm(logit(y2), m[[3]], slot_value(p, ps, "parasitism_obs_sd"), log = TRUE)
  J <- log((1 - y2) * y2)
  L <- (dQ + dN) + (dP - J)
  if (give_log != 0) L else exp(L)
}

## Log density of a weight w whose logit is normal with mean
## logit(weight_mean) and standard deviation weight_sd.
ref_weight_term <- function(w, weight_mean, weight_sd)
  dnorm(logit(w), logit(weight_mean), weight_sd, log = TRUE) - log((1 - w) * w)

## The growth and attack terms of the transition density.
ref_growth_term <- function(g, growth_mean, growth_sd) {
  scale <- (growth_sd * growth_sd) / growth_mean
  shape <- growth_mean / scale
  dgamma(g, shape, scale = scale, log = TRUE)
}
ref_attack_term <- function(a, attack_median, attack_sdlog)
  dlnorm(a, log(attack_median), attack_sdlog, log = TRUE)

## budmoth_density: the end state's three drivers scored against the
## distributions the map draws them from.  A step other than exactly 1
## is refused.
ref_budmoth_density <- function(x2, t1, t2, p, ss, ps) {
  span <- t2 - t1
  if (is.na(span) || span != 1)
    stop(sprintf("t2-t1=%s!=1 violates an assumption of this model",
                 format(span, digits = 17)), call. = FALSE)
  at <- function(v, slots, name) slot_value(v, slots, name)
  weight_term <- ref_weight_term(at(x2, ss, "weight"), at(p, ps, "weight_mean"),
                                 at(p, ps, "weight_sd"))
  growth_term <- ref_growth_term(at(x2, ss, "growth"), at(p, ps, "growth_mean"),
                                 at(p, ps, "growth_sd"))
  attack_term <- ref_attack_term(at(x2, ss, "attack"), at(p, ps, "attack_median"),
                                 at(p, ps, "attack_sdlog"))
  (growth_term + weight_term) + attack_term
}

## The case-report models read cases, reporting and overdispersion; the
## report sits at a fixed position, not placed by obs_slots.
report_position <- function() slot_of("reports") + 1L
report_floor <- oskelExamples:::report_floor
is_na_only <- function(v) is.na(v) && !is.nan(v)

ref_negbin_args <- function(x, p, ss, ps) {
  size <- 1 / slot_value(p, ps, "overdispersion")
  prob <- 1 / ((slot_value(p, ps, "reporting") * slot_value(x, ss, "cases")) / size + 1)
  c(size = size, prob = prob)
}

ref_negbin_rmeasure <- function(out, x, p, ss, ps) {
  a <- ref_negbin_args(x, p, ss, ps)
  out[report_position()] <- if (!is.finite(a[["prob"]]) || !is.finite(a[["size"]])) {
    NA_real_
  } else {
    ## R's wrapper returns an integer NA where the generator gives NaN.
    d <- rnbinom(1, a[["size"]], a[["prob"]])
    if (is.na(d)) NaN else as.double(d)
  }
  out
}

ref_negbin_dmeasure <- function(y, x, p, give_log, ss, ps) {
  report <- y[[report_position()]]
  L <- if (is_na_only(report)) 1 else {
    a <- ref_negbin_args(x, p, ss, ps)
    if (!is.finite(a[["prob"]]) || !is.finite(a[["size"]])) report_floor
    else dnbinom(report, a[["size"]], a[["prob"]]) + report_floor
  }
  if (give_log != 0) log(L) else L
}

## R's round() to no digits goes to the nearest whole number, halves to
## the even neighbour, as nearbyint does in the default rounding mode.
ref_rounded_normal_rmeasure <- function(out, x, p, ss, ps) {
  cases <- slot_value(x, ss, "cases")
  sd <- slot_value(p, ps, "overdispersion") * cases
  mean <- cases * slot_value(p, ps, "reporting")
  out[report_position()] <- if (!is.finite(sd) || !is.finite(mean)) NA_real_ else {
    d <- rnorm(1, mean, sd + report_floor)
    if (!is.na(d) && d > 0) round(d) else 0
  }
  out
}

ref_rounded_normal_dmeasure <- function(y, x, p, give_log, ss, ps) {
  cases <- slot_value(x, ss, "cases")
  sd <- slot_value(p, ps, "overdispersion") * cases
  mean <- cases * slot_value(p, ps, "reporting")
  L <- if (!is.finite(sd) || !is.finite(mean)) report_floor else {
    report <- y[[report_position()]]
    s <- sd + report_floor
    if (is_na_only(report)) 1
    else if (!is.na(report) && report > 0)
      (pnorm(report + 0.5, mean, s) - pnorm(report - 0.5, mean, s)) + report_floor
    else pnorm(report + 0.5, mean, s) + report_floor
  }
  if (give_log != 0) log(L) else L
}

## Inputs for a case-report callback in the pertussis layout, every other
## position a canary.
report_inputs <- function(cases, reporting, overdispersion) {
  x <- canaries(length(pert_ss)); x[slot_position(pert_ss, "cases")] <- cases
  p <- canaries(length(pert_ps))
  p[slot_position(pert_ps, "reporting")] <- reporting
  p[slot_position(pert_ps, "overdispersion")] <- overdispersion
  list(x = x, p = p, ss = pert_ss, ps = pert_ps)
}

## Log flags: zero asks for the likelihood, anything else for its log.
log_flags <- c(0L, 1L, -1L, 2L)


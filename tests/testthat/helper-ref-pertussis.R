## The pertussis model in plain R: term indicator, the two parameter
## transformations, the vector field, the Euler-multinomial sampler and the
## stochastic step, drawing with R's own rgamma, rpois and rbinom.  Every
## sum and product is grouped as the model defines it, so that results agree
## with the compiled callbacks bit for bit.
##
## x, p and f are whole vectors; ss and ps zero-based slots; variables are
## addressed by name.

## +1 inside the four school terms of a 365-day year, -1 outside; the day
## is compared as computed, with no tolerance.
ref_term_indicator <- function(t) {
  d <- (t - floor(t)) * 365
  inside <- function(lo, hi) !is.na(d) && d >= lo && d < hi
  if (inside(7, 100) || inside(116, 200) || inside(252, 300) ||
      inside(308, 356)) 1 else -1
}

## The estimation scale of each parameter: log for rates and positive
## sizes, logit for the probabilities, log-ratio for the initial shares;
## population is not transformed.
ref_pert_fractions <- paste0("fraction_", 1:5)
ref_pert_logit <- c("reporting", "boosting", "immunity_failure")
ref_pert_log <- setdiff(layout_of("pertussis")$params,
                        c(ref_pert_logit, ref_pert_fractions, "population"))

## Estimation scale to natural scale; returns out with the slots written.
ref_pert_par_trans <- function(out, inp, ps) {
  at <- function(name) slot_position(ps, name)
  for (k in ref_pert_log) out[at(k)] <- exp(inp[at(k)])
  for (k in ref_pert_logit) out[at(k)] <- 1 / (exp(-inp[at(k)]) + 1)
  e <- vapply(ref_pert_fractions, function(k) exp(inp[at(k)]), 0)
  S <- (((e[1] + e[2]) + e[3]) + e[4]) + e[5]
  for (i in seq_along(e)) out[at(ref_pert_fractions[i])] <- e[i] / S
  out
}

## Natural scale to estimation scale.
ref_pert_par_untrans <- function(out, inp, ps) {
  at <- function(name) slot_position(ps, name)
  lg <- function(v) suppressWarnings(log(v))
  for (k in ref_pert_log) out[at(k)] <- lg(inp[at(k)])
  for (k in ref_pert_logit) {
    v <- inp[at(k)]
    out[at(k)] <- lg(v / (1 - v))
  }
  v <- vapply(ref_pert_fractions, function(k) inp[at(k)], 0)
  T <- (((v[1] + v[2]) + v[3]) + v[4]) + v[5]
  for (i in seq_along(v)) out[at(ref_pert_fractions[i])] <- lg(v[i] / T)
  out
}

## The parameters by name, read through the slots.
ref_pert_par <- function(p, ps)
  lapply(setNames(nm = pert_param_names), function(name) slot_value(p, ps, name))

## The deterministic vector field: f with the nine derivatives written.
ref_pert_skeleton <- function(f, x, p, ss, ps, t) {
  at <- function(name) slot_position(ss, name)
  S <- x[[at("susceptible")]]; E <- x[[at("exposed")]]
  I <- x[[at("infectious")]]; R <- x[[at("immune")]]; W <- x[[at("waned")]]
  q <- ref_pert_par(p, ps)
  waned_waning_rate <- q$waning_ratio * q$waning_rate
  term <- ref_term_indicator(t)
  lambda <- (((((term * q$seasonal_amplitude) + 1) * q$transmission) * I) +
               q$import_rate) / q$population
  births <- q$population * q$birth_rate
  infection <- S * lambda
  deaths_S <- S * q$death_rate
  progression <- q$progression_rate * E
  deaths_E <- E * q$death_rate
  failed <- (q$immunity_failure * q$recovery_rate) * I
  recovery <- ((1 - q$immunity_failure) * q$recovery_rate) * I
  deaths_I <- I * q$death_rate
  waning <- q$waning_rate * R
  deaths_R <- R * q$death_rate
  boost <- ((q$relative_susceptibility * q$boosting) * lambda) * W
  reinfection <- (((1 - q$boosting) * q$relative_susceptibility) * lambda) * W
  waned_loss <- waned_waning_rate * W
  deaths_W <- q$death_rate * W
  dS <- (((births + failed) + waned_loss) - infection) - deaths_S
  dE <- ((infection + reinfection) - progression) - deaths_E
  dI <- ((progression - failed) - recovery) - deaths_I
  dR <- ((recovery + boost) - waning) - deaths_R
  dW <- (((waning - boost) - reinfection) - waned_loss) - deaths_W
  f[at("susceptible")] <- dS; f[at("exposed")] <- dE
  f[at("infectious")] <- dI; f[at("immune")] <- dR; f[at("waned")] <- dW
  f[at("cases")] <- progression
  f[at("noise")] <- 0
  f[at("steps")] <- 0
  f[at("total")] <- (((dS + dE) + dI) + dR) + dW
  f
}

## Binomial draws of the reference sampler, recorded as rows
## (trials, probability, result) while ref_pert_draws$log is not NULL.
ref_pert_draws <- new.env(parent = emptyenv())

## R's binomial generator as the library's host offers it: a double, NaN
## (not NA) for invalid arguments, and no warning of its own.  rbinom()
## returns integers whenever they fit, which loses the sign of a zero drawn
## for trial counts beyond the integer range; there the generator is the
## upper-tail binomial quantile of one uniform, which is taken directly.
ref_rbinom <- function(n, prob) {
  beyond_int <- is.finite(n) && n >= .Machine$integer.max &&
    isTRUE(prob > 0 && prob < 1)
  r <- if (beyond_int) qbinom(runif(1L), n, prob, lower.tail = FALSE)
       else suppressWarnings(rbinom(1L, n, prob))
  r <- if (is.na(r)) NaN else as.double(r)
  if (!is.null(ref_pert_draws$log))
    ref_pert_draws$log <- rbind(ref_pert_draws$log, c(n, prob, r))
  r
}
ref_rpois <- function(mu) {
  r <- suppressWarnings(rpois(1L, mu))
  if (is.na(r)) NaN else as.double(r)
}
ref_rgamma <- function(shape, scale) {
  r <- suppressWarnings(rgamma(1L, shape, scale = scale))
  if (is.na(r)) NaN else r
}

ref_sampler_warning <- "reulermultinom: result of binomial draw is not finite"

## Euler-multinomial exits of one compartment: returns trans with
## positions 1..m written (nothing when m <= 0).
ref_reulermultinom <- function(m, size, rate, dt, trans) {
  all_nan <- function() { trans[seq_len(max(m, 0L))] <- NaN; trans }
  warn <- function() warning(ref_sampler_warning, call. = FALSE)
  if (isTRUE(size < 0) || isTRUE(dt < 0)) return(all_nan())
  if (!isTRUE(floor(size + 0.5) == size)) return(all_nan())
  if (m <= 0) return(trans)
  p <- 0
  for (k in seq_len(m)) {
    if (isTRUE(rate[k] < 0)) return(all_nan())
    p <- p + rate[k]
  }
  if (!isTRUE(p > 0)) {
    trans[seq_len(m)] <- 0
    return(trans)
  }
  n <- ref_rbinom(size, 1 - exp((-p) * dt))
  if (!is.finite(n)) warn()
  if (m == 1L) {
    trans[1L] <- n
    return(trans)
  }
  for (k in seq_len(m - 1L)) {
    if (isTRUE(rate[k] > p)) p <- rate[k]
    trans[k] <- if (isTRUE(n > 0) && isTRUE(p > 0)) ref_rbinom(n, rate[k] / p)
                else 0
    if (!is.finite(n) || !is.finite(p) || !is.finite(rate[k]) ||
        !is.finite(trans[k])) warn()
    n <- n - trans[k]
    p <- p - rate[k]
  }
  trans[m] <- n
  trans
}

## One stochastic step of length dt from t: returns x updated in place at
## the state slots, with the step's draws as attribute "draws" (births and
## the five transition lists).
ref_pert_step <- function(x, p, ss, ps, t, dt) {
  at <- function(name) slot_position(ss, name)
  S <- x[[at("susceptible")]]; E <- x[[at("exposed")]]
  I <- x[[at("infectious")]]; R <- x[[at("immune")]]; W <- x[[at("waned")]]
  cases <- x[[at("cases")]]; noise <- x[[at("noise")]]
  steps <- x[[at("steps")]]
  q <- ref_pert_par(p, ps)
  term <- ref_term_indicator(t)
  sigma <- q$noise_intensity
  s2 <- sigma * sigma
  dW <- if (isTRUE(s2 > 0)) ref_rgamma(dt / s2, s2) else dt
  lambda <- ((((((term * q$seasonal_amplitude) + 1) * q$transmission) * I) *
                dW) / dt + q$import_rate) / q$population
  rate_S <- c(lambda, q$death_rate)
  rate_E <- c(q$progression_rate, q$death_rate)
  rate_I <- c(q$immunity_failure * q$recovery_rate,
              (1 - q$immunity_failure) * q$recovery_rate, q$death_rate)
  rate_R <- c(q$waning_rate, q$death_rate)
  rate_W <- c((q$boosting * q$relative_susceptibility) * lambda,
              ((1 - q$boosting) * q$relative_susceptibility) * lambda,
              q$waning_rate * q$waning_ratio, q$death_rate)
  births <- ref_rpois((q$population * q$birth_rate) * dt)
  tS <- ref_reulermultinom(2L, S, rate_S, dt, numeric(2))
  tE <- ref_reulermultinom(2L, E, rate_E, dt, numeric(2))
  tI <- ref_reulermultinom(3L, I, rate_I, dt, numeric(3))
  tR <- ref_reulermultinom(2L, R, rate_R, dt, numeric(2))
  tW <- ref_reulermultinom(4L, W, rate_W, dt, numeric(4))
  S1 <- ((((births + tI[1]) + tW[3]) - tS[1]) - tS[2]) + S
  E1 <- (((tS[1] + tW[2]) - tE[1]) - tE[2]) + E
  I1 <- (((tE[1] - tI[1]) - tI[2]) - tI[3]) + I
  R1 <- (((tI[2] + tW[1]) - tR[1]) - tR[2]) + R
  W1 <- ((((tR[1] - tW[1]) - tW[2]) - tW[3]) - tW[4]) + W
  x[at("susceptible")] <- S1; x[at("exposed")] <- E1
  x[at("infectious")] <- I1; x[at("immune")] <- R1; x[at("waned")] <- W1
  x[at("cases")] <- cases + tE[1]
  x[at("noise")] <- noise + (if (isTRUE(sigma == 0)) 0 else (dW - dt) / sigma)
  x[at("total")] <- (((S1 + E1) + I1) + R1) + W1
  x[at("steps")] <- 1 + steps
  structure(x, draws = list(births = births, S = tS, E = tE, I = tI, R = tR,
                            W = tW))
}

## The sampler through the probe and through the reference, as a pair of
## runs returning list(trans, rate, draws); the reference records its
## binomial draws the way the probe does (draws are left out where the
## probe cannot record them).
sampler_runs <- function(m, size, rate, dt, trans) {
  logged <- probe_logs_draws()
  keep <- if (logged) c("trans", "rate", "draws") else c("trans", "rate")
  list(lib = function() probe_reulermultinom(m, size, rate, dt, trans)[keep],
       ref = function() {
         ref_pert_draws$log <- matrix(numeric(0), ncol = 3L)
         on.exit(ref_pert_draws$log <- NULL)
         tr <- ref_reulermultinom(m, size, rate, dt, trans)
         list(trans = tr, rate = rate, draws = ref_pert_draws$log)[keep]
       })
}

## The pair from one seed must not differ.  Returns the probe's run.
expect_sampler_agrees <- function(seed, m, size, rate, dt,
                                  trans = canaries(max(m, 0L) + 3L),
                                  info = NULL) {
  r <- sampler_runs(m, size, rate, dt, trans)
  expect_agree(seed, r$lib, r$ref, info = info)
}

## A random pertussis case: realistic state and parameters, some values
## hostile, placed at random positions among canaries, with a time and a
## step length.
pert_case <- function(p_hostile = sample(c(0, 0.02, 0.05, 0.15), 1L)) {
  N <- 1e6 * exp(rnorm(1, 0, 0.2))
  share <- c(0.06, 1.4e-4, 3e-4, 0.64, 0.3) * exp(rnorm(5, 0, 0.5))
  comp <- round(N * share / sum(share) * c(1, runif(1, 0, 5), runif(1, 0, 5), 1, 1))
  st <- in_layout(c(setNames(comp, pert_compartments), cases = rpois(1, 30),
                    noise = rnorm(1), steps = rpois(1, 10), total = sum(comp)),
                  "pertussis", "state")
  pr <- pert_params * exp(rnorm(length(pert_params), 0, 0.4))
  pr["transmission"] <- exp(runif(1, log(50), log(500)))
  pr[c("reporting", "boosting", "immunity_failure")] <- runif(3)
  pr["seasonal_amplitude"] <- runif(1, 0, 1.2)
  pr["population"] <- round(N)
  pr[paste0("fraction_", 1:5)] <- prop.table(runif(5))
  list(x = scatter(perturb(st, p_hostile), length(st) + sample(0:5, 1L)),
       p = scatter(perturb(pr, p_hostile), length(pr) + sample(0:5, 1L)),
       t = perturb(runif(1, -2, 12), p_hostile / 2),
       dt = perturb(sample(c(1 / 52, 1 / 365, 1 / 12, runif(1, 0, 0.1)), 1L),
                    p_hostile / 2))
}

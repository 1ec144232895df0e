## What a competent R programmer would write without the library: the
## pertussis step and the moth step in plain R, drawing from R's own
## generators, once for one particle at a time and once vectorised over
## particles.  Everything that depends on neither the state nor the time
## (parameter lookups, rate sums, the exit probabilities of the
## compartments whose rates are constant) is computed once per parameter
## set and step length, as a filter would; the vectorised steps keep one
## vector per variable.
##
## The one-particle versions make the library's draws in the library's
## order (one gamma, one Poisson, then each compartment's total and split
## binomials, a split skipped when no leaver is left), so from the same
## seed they give the library's results bit for bit (the benchmark checks
## this); they leave out its handling of invalid inputs, which realistic
## states never reach.  The vectorised versions draw each kind for all
## particles at once (the same draws per particle-step: 1 gamma, 1
## Poisson, 13 binomials for pertussis), in a different order, and
## compute only what a filter reads (compartments and cases).

term_r <- function(t) {
  day <- (t - floor(t)) * 365
  if ((day >= 7 && day < 100) || (day >= 116 && day < 200) ||
      (day >= 252 && day < 300) || (day >= 308 && day < 356)) 1 else -1
}

## The split probabilities of a chain of exits with constant rates, as the
## library's sampler forms them: the running total raised to the exit's
## rate when rounding left it below, the last exit taking the rest.
split_probs <- function(rates, dt) {
  p <- 0
  for (r in rates) p <- p + r
  total <- p
  q <- numeric(length(rates) - 1L)
  for (k in seq_along(q)) {
    if (rates[k] > p) p <- rates[k]
    q[k] <- rates[k] / p
    p <- p - rates[k]
  }
  list(total = total, leave = 1 - exp((-total) * dt), split = q)
}

## Where state variables sit in a vector in layout order, looked up once
## when this file is read: the steps below hold them in their enclosures,
## so a step pays no name lookup.
state_index <- function(layout, names) match(names, model_layout(layout)$state)

## The invariants of the pertussis step for parameters p and step dt.
pertussis_constants <- function(p, dt) {
  mu <- p[["death_rate"]]; sigma <- p[["noise_intensity"]]
  rec <- p[["recovery_rate"]]; fail <- p[["immunity_failure"]]
  boost <- p[["boosting"]]; rs <- p[["relative_susceptibility"]]
  list(dt = dt, mu = mu, sigma = sigma, s2 = sigma * sigma,
       shape = dt / (sigma * sigma), amplitude = p[["seasonal_amplitude"]],
       beta = p[["transmission"]], import = p[["import_rate"]],
       pop = p[["population"]],
       births = (p[["population"]] * p[["birth_rate"]]) * dt,
       boost_rs = boost * rs, reinf_rs = (1 - boost) * rs,
       ww = p[["waning_rate"]] * p[["waning_ratio"]],
       E = split_probs(c(p[["progression_rate"]], mu), dt),
       I = split_probs(c(fail * rec, (1 - fail) * rec, mu), dt),
       R = split_probs(c(p[["waning_rate"]], mu), dt))
}

## One particle: x the whole state in layout order, k from
## pertussis_constants, t the step's start.
pertussis_step_r <- local({
  at_S <- state_index("pertussis", "susceptible")
  at_E <- state_index("pertussis", "exposed")
  at_I <- state_index("pertussis", "infectious")
  at_R <- state_index("pertussis", "immune")
  at_W <- state_index("pertussis", "waned")
  at_cases <- state_index("pertussis", "cases")
  at_noise <- state_index("pertussis", "noise")
  at_steps <- state_index("pertussis", "steps")
  written <- state_index("pertussis",
                         c("susceptible", "exposed", "infectious", "immune",
                           "waned", "cases", "noise", "steps", "total"))
  function(x, k, t) {
    S <- x[[at_S]]; E <- x[[at_E]]; I <- x[[at_I]]; R <- x[[at_R]]; W <- x[[at_W]]
    dt <- k$dt; mu <- k$mu
    dW <- if (k$s2 > 0) rgamma(1, k$shape, scale = k$s2) else dt
    lambda <- (((((term_r(t) * k$amplitude) + 1) * k$beta) * I) * dW / dt +
                 k$import) / k$pop
    births <- rpois(1, k$births)
    ## S: to E, death
    pS <- lambda + mu
    n <- rbinom(1, S, 1 - exp((-pS) * dt))
    sE <- if (n > 0) rbinom(1, n, lambda / max(pS, lambda)) else 0
    sD <- n - sE
    ## E: to I, death (constant rates)
    n <- rbinom(1, E, k$E$leave)
    eI <- if (n > 0) rbinom(1, n, k$E$split[1]) else 0
    eD <- n - eI
    ## I: to S, to R, death
    n <- rbinom(1, I, k$I$leave)
    iS <- if (n > 0) rbinom(1, n, k$I$split[1]) else 0
    n <- n - iS
    iR <- if (n > 0) rbinom(1, n, k$I$split[2]) else 0
    iD <- n - iR
    ## R: to W, death
    n <- rbinom(1, R, k$R$leave)
    rW <- if (n > 0) rbinom(1, n, k$R$split[1]) else 0
    rD <- n - rW
    ## W: to R, to E, to S, death
    wr <- k$boost_rs * lambda; we <- k$reinf_rs * lambda; ww <- k$ww
    p <- ((wr + we) + ww) + mu
    n <- rbinom(1, W, 1 - exp((-p) * dt))
    wR <- wE <- wS <- 0
    if (n > 0) {
      if (wr > p) p <- wr
      wR <- rbinom(1, n, wr / p); n <- n - wR; p <- p - wr
      if (n > 0) {
        if (we > p) p <- we
        wE <- rbinom(1, n, we / p); n <- n - wE; p <- p - we
        if (n > 0) {
          if (ww > p) p <- ww
          wS <- rbinom(1, n, ww / p); n <- n - wS
        }
      }
    }
    wD <- n
    S1 <- births + iS + wS - sE - sD + S
    E1 <- sE + wE - eI - eD + E
    I1 <- eI - iS - iR - iD + I
    R1 <- iR + wR - rW - rD + R
    W1 <- rW - wR - wE - wS - wD + W
    x[written] <- c(S1, E1, I1, R1, W1, x[[at_cases]] + eI,
                    x[[at_noise]] + if (k$sigma != 0) (dW - dt) / k$sigma else 0,
                    1 + x[[at_steps]], S1 + E1 + I1 + R1 + W1)
    x
  }
})

## All particles: s = list(S, E, I, R, W, cases) of equal-length vectors.
## A binomial with no trials gives 0, so no draw is skipped.
pertussis_step_v <- function(s, k, t) {
  np <- length(s$S); dt <- k$dt; mu <- k$mu
  dW <- if (k$s2 > 0) rgamma(np, k$shape, scale = k$s2) else dt
  lambda <- (((((term_r(t) * k$amplitude) + 1) * k$beta) * s$I) * dW / dt +
               k$import) / k$pop
  births <- rpois(np, k$births)
  pS <- lambda + mu
  n <- rbinom(np, s$S, 1 - exp((-pS) * dt))
  sE <- rbinom(np, n, lambda / pS)
  sD <- n - sE
  n <- rbinom(np, s$E, k$E$leave)
  eI <- rbinom(np, n, k$E$split[1])
  eD <- n - eI
  n <- rbinom(np, s$I, k$I$leave)
  iS <- rbinom(np, n, k$I$split[1]); n <- n - iS
  iR <- rbinom(np, n, k$I$split[2])
  iD <- n - iR
  n <- rbinom(np, s$R, k$R$leave)
  rW <- rbinom(np, n, k$R$split[1])
  rD <- n - rW
  wr <- k$boost_rs * lambda; we <- k$reinf_rs * lambda
  p <- ((wr + we) + k$ww) + mu
  n <- rbinom(np, s$W, 1 - exp((-p) * dt))
  wR <- rbinom(np, n, wr / p); n <- n - wR; p <- p - wr
  wE <- rbinom(np, n, we / p); n <- n - wE; p <- p - we
  wS <- rbinom(np, n, k$ww / p)
  wD <- n - wS
  list(S = births + iS + wS - sE - sD + s$S,
       E = sE + wE - eI - eD + s$E,
       I = eI - iS - iR - iD + s$I,
       R = iR + wR - rW - rD + s$R,
       W = rW - wR - wE - wS - wD + s$W,
       cases = s$cases + eI)
}

## The moth step's invariants.
budmoth_constants <- function(p) {
  gsd <- p[["growth_sd"]]; gm <- p[["growth_mean"]]
  scale <- (gsd * gsd) / gm
  list(wloc = log(p[["weight_mean"]] / (1 - p[["weight_mean"]])),
       wsd = p[["weight_sd"]], gsd = gsd, gm = gm, gshape = gm / scale,
       gscale = scale, aloc = log(p[["attack_median"]]), asd = p[["attack_sdlog"]],
       hs = p[["quality_halfsat"]], h = p[["handling"]],
       crowd = -p[["crowding"]], qe = p[["quality_effect"]])
}

## One particle: x the whole state in layout order.
budmoth_step_r <- local({
  at_quality <- state_index("budmoth", "quality")
  at_abundance <- state_index("budmoth", "abundance")
  at_parasitism <- state_index("budmoth", "parasitism")
  written <- state_index("budmoth", c("weight", "growth", "attack", "quality",
                                      "abundance", "parasitism"))
  function(x, k) {
    w <- 1 / (1 + exp(-rnorm(1, k$wloc, k$wsd)))
    g <- if (k$gsd == 0) k$gm else rgamma(1, k$gshape, scale = k$gscale)
    a <- rlnorm(1, k$aloc, k$asd)
    Q <- x[[at_quality]]; N <- x[[at_abundance]]; P <- x[[at_parasitism]]
    x[written] <- c(w, g, a, ((1 - w) * (k$hs / (N + k$hs))) + (Q * w),
                    ((g * N) * (1 - P)) * exp((k$crowd * N) - ((1 - Q) * k$qe)),
                    0.999999 - exp(-(((a * P) * N) + 2e-06) /
                                     ((((a * k$h) * P) * N) + 1)))
    x
  }
})

## All particles: s = list(quality, abundance, parasitism) (the drivers are
## drawn afresh each step and not carried).
budmoth_step_v <- function(s, k) {
  np <- length(s$quality)
  w <- 1 / (1 + exp(-rnorm(np, k$wloc, k$wsd)))
  g <- if (k$gsd == 0) k$gm else rgamma(np, k$gshape, scale = k$gscale)
  a <- rlnorm(np, k$aloc, k$asd)
  Q <- s$quality; N <- s$abundance; P <- s$parasitism
  aPN <- (a * P) * N
  list(quality = ((1 - w) * (k$hs / (N + k$hs))) + (Q * w),
       abundance = ((g * N) * (1 - P)) * exp((k$crowd * N) - ((1 - Q) * k$qe)),
       parasitism = 0.999999 - exp(-(aPN + 2e-06) / ((((a * k$h) * P) * N) + 1)))
}

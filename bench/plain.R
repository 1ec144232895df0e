## What a user would write without the library: the pertussis step and the
## moth step as plain R functions drawing from R's own generators, once for
## one particle at a time and once vectorised over a matrix of particles
## (one column per particle, rows named by the model's state variables).
##
## The one-particle versions make the library's draws in the library's
## order, so from the same seed they give the library's results bit for
## bit (the benchmark checks this); they leave out its handling of invalid
## inputs, which realistic states never reach and which would only slow
## them down.  The vectorised versions draw each kind for all particles at
## once: the same distributions, a different order of draws.

term_r <- function(t) {
  day <- (t - floor(t)) * 365
  if ((day >= 7 && day < 100) || (day >= 116 && day < 200) ||
      (day >= 252 && day < 300) || (day >= 308 && day < 356)) 1 else -1
}

## Leavers of one compartment by each of its competing exits.
reulermultinom_r <- function(size, rate, dt) {
  m <- length(rate)
  p <- 0
  for (r in rate) p <- p + r
  trans <- numeric(m)
  if (!(p > 0)) return(trans)
  n <- rbinom(1, size, 1 - exp((-p) * dt))
  for (k in seq_len(m - 1L)) {
    if (rate[k] > p) p <- rate[k]
    if (n > 0 && p > 0) trans[k] <- rbinom(1, n, rate[k] / p)
    n <- n - trans[k]
    p <- p - rate[k]
  }
  trans[m] <- n
  trans
}

pertussis_step_r <- function(x, p, t, dt) {
  S <- x[["susceptible"]]; E <- x[["exposed"]]; I <- x[["infectious"]]
  R <- x[["immune"]]; W <- x[["waned"]]
  mu <- p[["death_rate"]]; sigma <- p[["noise_intensity"]]
  pop <- p[["population"]]
  s2 <- sigma * sigma
  dW <- if (s2 > 0) rgamma(1, dt / s2, scale = s2) else dt
  lambda <- (((((term_r(t) * p[["seasonal_amplitude"]]) + 1) *
                 p[["transmission"]]) * I) * dW / dt + p[["import_rate"]]) / pop
  births <- rpois(1, (pop * p[["birth_rate"]]) * dt)
  fail <- p[["immunity_failure"]]; rec <- p[["recovery_rate"]]
  boost <- p[["boosting"]]; rs <- p[["relative_susceptibility"]]
  tS <- reulermultinom_r(S, c(lambda, mu), dt)
  tE <- reulermultinom_r(E, c(p[["progression_rate"]], mu), dt)
  tI <- reulermultinom_r(I, c(fail * rec, (1 - fail) * rec, mu), dt)
  tR <- reulermultinom_r(R, c(p[["waning_rate"]], mu), dt)
  tW <- reulermultinom_r(W, c((boost * rs) * lambda, ((1 - boost) * rs) * lambda,
                              p[["waning_rate"]] * p[["waning_ratio"]], mu), dt)
  S1 <- births + tI[1] + tW[3] - tS[1] - tS[2] + S
  E1 <- tS[1] + tW[2] - tE[1] - tE[2] + E
  I1 <- tE[1] - tI[1] - tI[2] - tI[3] + I
  R1 <- tI[2] + tW[1] - tR[1] - tR[2] + R
  W1 <- tR[1] - tW[1] - tW[2] - tW[3] - tW[4] + W
  x[["susceptible"]] <- S1; x[["exposed"]] <- E1; x[["infectious"]] <- I1
  x[["immune"]] <- R1; x[["waned"]] <- W1
  x[["cases"]] <- x[["cases"]] + tE[1]
  x[["noise"]] <- x[["noise"]] + if (sigma != 0) (dW - dt) / sigma else 0
  x[["total"]] <- S1 + E1 + I1 + R1 + W1
  x[["steps"]] <- 1 + x[["steps"]]
  x
}

## The exits of one compartment for every particle: size a vector, rate a
## list of rate vectors (or scalars), one per exit.  A draw with no trials
## or with probability 0 gives 0.
reulermultinom_v <- function(size, rate, dt) {
  np <- length(size); m <- length(rate)
  p <- 0
  for (r in rate) p <- p + r
  p <- rep_len(p, np)
  trans <- matrix(0, np, m)
  n <- rbinom(np, size, 1 - exp((-p) * dt))
  for (k in seq_len(m - 1L)) {
    rk <- rep_len(rate[[k]], np)
    p <- pmax(p, rk)
    trans[, k] <- rbinom(np, n, ifelse(p > 0, rk / p, 0))
    n <- n - trans[, k]
    p <- p - rk
  }
  trans[, m] <- n
  trans
}

pertussis_step_v <- function(X, p, t, dt) {
  np <- ncol(X)
  S <- X["susceptible", ]; E <- X["exposed", ]; I <- X["infectious", ]
  R <- X["immune", ]; W <- X["waned", ]
  mu <- p[["death_rate"]]; sigma <- p[["noise_intensity"]]
  pop <- p[["population"]]
  s2 <- sigma * sigma
  dW <- if (s2 > 0) rgamma(np, dt / s2, scale = s2) else rep(dt, np)
  lambda <- (((((term_r(t) * p[["seasonal_amplitude"]]) + 1) *
                 p[["transmission"]]) * I) * dW / dt + p[["import_rate"]]) / pop
  births <- rpois(np, (pop * p[["birth_rate"]]) * dt)
  fail <- p[["immunity_failure"]]; rec <- p[["recovery_rate"]]
  boost <- p[["boosting"]]; rs <- p[["relative_susceptibility"]]
  tS <- reulermultinom_v(S, list(lambda, mu), dt)
  tE <- reulermultinom_v(E, list(p[["progression_rate"]], mu), dt)
  tI <- reulermultinom_v(I, list(fail * rec, (1 - fail) * rec, mu), dt)
  tR <- reulermultinom_v(R, list(p[["waning_rate"]], mu), dt)
  tW <- reulermultinom_v(W, list((boost * rs) * lambda,
                                 ((1 - boost) * rs) * lambda,
                                 p[["waning_rate"]] * p[["waning_ratio"]], mu), dt)
  S1 <- births + tI[, 1] + tW[, 3] - tS[, 1] - tS[, 2] + S
  E1 <- tS[, 1] + tW[, 2] - tE[, 1] - tE[, 2] + E
  I1 <- tE[, 1] - tI[, 1] - tI[, 2] - tI[, 3] + I
  R1 <- tI[, 2] + tW[, 1] - tR[, 1] - tR[, 2] + R
  W1 <- tR[, 1] - tW[, 1] - tW[, 2] - tW[, 3] - tW[, 4] + W
  X["susceptible", ] <- S1; X["exposed", ] <- E1; X["infectious", ] <- I1
  X["immune", ] <- R1; X["waned", ] <- W1
  X["cases", ] <- X["cases", ] + tE[, 1]
  X["noise", ] <- X["noise", ] + if (sigma != 0) (dW - dt) / sigma else 0
  X["total", ] <- S1 + E1 + I1 + R1 + W1
  X["steps", ] <- 1 + X["steps", ]
  X
}

budmoth_step_r <- function(x, p) {
  z <- rnorm(1, log(p[["weight_mean"]] / (1 - p[["weight_mean"]])),
             p[["weight_sd"]])
  w <- 1 / (1 + exp(-z))
  gsd <- p[["growth_sd"]]; gm <- p[["growth_mean"]]
  g <- if (gsd == 0) gm else {
    scale <- (gsd * gsd) / gm
    rgamma(1, gm / scale, scale = scale)
  }
  a <- rlnorm(1, log(p[["attack_median"]]), p[["attack_sdlog"]])
  Q <- x[["quality"]]; N <- x[["abundance"]]; P <- x[["parasitism"]]
  hs <- p[["quality_halfsat"]]; h <- p[["handling"]]
  x[["weight"]] <- w; x[["growth"]] <- g; x[["attack"]] <- a
  x[["quality"]] <- ((1 - w) * (hs / (N + hs))) + (Q * w)
  x[["abundance"]] <- ((g * N) * (1 - P)) *
    exp(((-p[["crowding"]]) * N) - ((1 - Q) * p[["quality_effect"]]))
  x[["parasitism"]] <- 0.999999 -
    exp(-(((a * P) * N) + 2e-06) / ((((a * h) * P) * N) + 1))
  x
}

budmoth_step_v <- function(X, p) {
  np <- ncol(X)
  z <- rnorm(np, log(p[["weight_mean"]] / (1 - p[["weight_mean"]])),
             p[["weight_sd"]])
  w <- 1 / (1 + exp(-z))
  gsd <- p[["growth_sd"]]; gm <- p[["growth_mean"]]
  g <- if (gsd == 0) rep(gm, np) else {
    scale <- (gsd * gsd) / gm
    rgamma(np, gm / scale, scale = scale)
  }
  a <- rlnorm(np, log(p[["attack_median"]]), p[["attack_sdlog"]])
  Q <- X["quality", ]; N <- X["abundance", ]; P <- X["parasitism", ]
  hs <- p[["quality_halfsat"]]; h <- p[["handling"]]
  X["weight", ] <- w; X["growth", ] <- g; X["attack", ] <- a
  X["quality", ] <- ((1 - w) * (hs / (N + hs))) + (Q * w)
  X["abundance", ] <- ((g * N) * (1 - P)) *
    exp(((-p[["crowding"]]) * N) - ((1 - Q) * p[["quality_effect"]]))
  X["parasitism", ] <- 0.999999 -
    exp(-(((a * P) * N) + 2e-06) / ((((a * h) * P) * N) + 1))
  X
}

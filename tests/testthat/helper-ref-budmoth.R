## The moth model's dynamics in plain R, drawing with R's own generators:
## the reference the compiled map and skeleton must match bit for bit.
## x and p are whole vectors; ss and ps zero-based slots.

budmoth_defaults <- list(
  state = c(weight = 0.55, growth = 1.8, attack = 1.4, quality = 0.8,
            abundance = 0.02, parasitism = 0.1),
  params = c(weight_mean = 0.6, weight_sd = 0.4, quality_halfsat = 0.1,
             growth_mean = 2, growth_sd = 0.3, crowding = 0.1,
             quality_effect = 2, attack_median = 1.5, attack_sdlog = 0.3,
             handling = 0.5, quality_obs_offset = 0.05,
             quality_obs_slope = 1, parasitism_obs_scale = 0.9,
             quality_obs_sdlog = 0.1, abundance_obs_sdlog = 0.2,
             parasitism_obs_sd = 0.3)
)

ref_budmoth_new_parasitism <- function(a, P, N, handling)
  0.999999 - exp(-(((a * P) * N) + 2e-06) / ((((a * handling) * P) * N) + 1))

ref_budmoth_map <- function(x, p, ss, ps) {
  at <- function(k) ss[k + 1L] + 1L
  par <- function(k) p[ps[k + 1L] + 1L]
  w <- expit(rnorm(1, logit(par(0)), par(1)))
  x[at(0)] <- w
  growth_mean <- par(3); growth_sd <- par(4)
  g <- if (isTRUE(growth_sd == 0)) growth_mean else {
    scale <- (growth_sd * growth_sd) / growth_mean
    rgamma(1, growth_mean / scale, scale = scale)
  }
  x[at(1)] <- g
  a <- rlnorm(1, log(par(7)), par(8))
  x[at(2)] <- a
  Q <- x[at(3)]; N <- x[at(4)]; P <- x[at(5)]
  halfsat <- par(2)
  quality <- ((1 - w) * (halfsat / (N + halfsat))) + (Q * w)
  abundance <- ((g * N) * (1 - P)) * exp(((-par(5)) * N) - ((1 - Q) * par(6)))
  parasitism <- ref_budmoth_new_parasitism(a, P, N, par(9))
  x[at(3)] <- quality; x[at(4)] <- abundance; x[at(5)] <- parasitism
  x
}

ref_budmoth_skeleton <- function(f, x, p, ss, ps) {
  at <- function(k) ss[k + 1L] + 1L
  par <- function(k) p[ps[k + 1L] + 1L]
  a <- x[at(2)]; Q <- x[at(3)]; N <- x[at(4)]; P <- x[at(5)]
  weight_mean <- par(0); halfsat <- par(2); growth_mean <- par(3)
  f[at(0)] <- weight_mean
  f[at(1)] <- growth_mean
  f[at(2)] <- par(7)
  f[at(3)] <- ((1 - weight_mean) * (halfsat / (N + halfsat))) + (weight_mean * Q)
  f[at(4)] <- exp(((-par(5)) * N) - ((1 - Q) * par(6))) *
    ((growth_mean * N) * (1 - P))
  f[at(5)] <- ref_budmoth_new_parasitism(a, P, N, par(9))
  f
}

## A random moth case: realistic values, some hostile, placed at random
## positions among canaries.
budmoth_case <- function(p_hostile = 0.1) {
  st <- budmoth_defaults$state * exp(rnorm(6, 0, 0.5))
  st[c("weight", "quality", "parasitism")] <- runif(3)
  st["abundance"] <- rexp(1, 10)
  pr <- budmoth_defaults$params * exp(rnorm(16, 0, 0.3))
  pr["weight_mean"] <- runif(1)
  list(x = scatter(perturb(st, p_hostile), 6L + sample(0:4, 1)),
       p = scatter(perturb(pr, p_hostile), 16L + sample(0:4, 1)))
}

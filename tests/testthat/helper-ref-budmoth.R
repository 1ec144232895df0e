## The moth model's dynamics in plain R, drawing with R's own generators:
## the reference the compiled map and skeleton must match bit for bit.
## x and p are whole vectors; ss and ps zero-based slots; variables are
## addressed by name.

ref_budmoth_new_parasitism <- function(a, P, N, handling)
  0.999999 - exp(-(((a * P) * N) + 2e-06) / ((((a * handling) * P) * N) + 1))

ref_budmoth_map <- function(x, p, ss, ps) {
  at <- function(name) slot_position(ss, name)
  par <- function(name) slot_value(p, ps, name)
  w <- expit(rnorm(1, logit(par("weight_mean")), par("weight_sd")))
  x[at("weight")] <- w
  growth_mean <- par("growth_mean"); growth_sd <- par("growth_sd")
  g <- if (isTRUE(growth_sd == 0)) growth_mean else {
    scale <- (growth_sd * growth_sd) / growth_mean
    rgamma(1, growth_mean / scale, scale = scale)
  }
  x[at("growth")] <- g
  a <- rlnorm(1, log(par("attack_median")), par("attack_sdlog"))
  x[at("attack")] <- a
  Q <- x[at("quality")]; N <- x[at("abundance")]; P <- x[at("parasitism")]
  halfsat <- par("quality_halfsat")
  quality <- ((1 - w) * (halfsat / (N + halfsat))) + (Q * w)
  abundance <- ((g * N) * (1 - P)) *
    exp(((-par("crowding")) * N) - ((1 - Q) * par("quality_effect")))
  parasitism <- ref_budmoth_new_parasitism(a, P, N, par("handling"))
  x[at("quality")] <- quality; x[at("abundance")] <- abundance
  x[at("parasitism")] <- parasitism
  x
}

ref_budmoth_skeleton <- function(f, x, p, ss, ps) {
  at <- function(name) slot_position(ss, name)
  par <- function(name) slot_value(p, ps, name)
  a <- x[at("attack")]; Q <- x[at("quality")]; N <- x[at("abundance")]
  P <- x[at("parasitism")]
  weight_mean <- par("weight_mean"); halfsat <- par("quality_halfsat")
  growth_mean <- par("growth_mean")
  f[at("weight")] <- weight_mean
  f[at("growth")] <- growth_mean
  f[at("attack")] <- par("attack_median")
  f[at("quality")] <- ((1 - weight_mean) * (halfsat / (N + halfsat))) + (weight_mean * Q)
  f[at("abundance")] <- exp(((-par("crowding")) * N) - ((1 - Q) * par("quality_effect"))) *
    ((growth_mean * N) * (1 - P))
  f[at("parasitism")] <- ref_budmoth_new_parasitism(a, P, N, par("handling"))
  f
}

## A random moth case: realistic values, some hostile, placed at random
## positions among canaries.
budmoth_case <- function(p_hostile = 0.1) {
  st <- budmoth_defaults$state * exp(rnorm(length(bud_ss), 0, 0.5))
  st[c("weight", "quality", "parasitism")] <- runif(3)
  st["abundance"] <- rexp(1, 10)
  pr <- budmoth_defaults$params * exp(rnorm(length(bud_ps), 0, 0.3))
  pr["weight_mean"] <- runif(1)
  list(x = scatter(perturb(st, p_hostile), length(st) + sample(0:4, 1)),
       p = scatter(perturb(pr, p_hostile), length(pr) + sample(0:4, 1)))
}

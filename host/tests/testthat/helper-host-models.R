## Plain-R references for the host's model runners, built from one host
## call per callback call (call_step, call_rmeasure, call_dmeasure) and
## explicit loops in the order the runners use, so that a runner and its
## reference agree bit for bit and leave R's stream at the same place.

## The moth model with the three drivers fixed at their central values:
## rnorm and rlnorm with spread 0 return their location without drawing,
## and growth_sd 0 skips the gamma draw, so the map draws nothing.
budmoth_still <- function(params = budmoth_model()$params)
  replace(params, c("weight_sd", "growth_sd", "attack_sdlog"), 0)

## Interval starts, step counts and step lengths for the fixtures used
## here, written out rather than taken from the host: n steps of span / n.
ref_schedule <- function(times, t0, n) {
  start <- c(t0, times[-length(times)])
  list(start = start, n = n, h = (times - start) / n)
}

## The state after the steps of interval i, accumulators zeroed first.
ref_advance <- function(model, x, params, sched, i) {
  x[model$accumulators] <- 0
  for (k in seq_len(sched$n[i]) - 1L)
    x <- call_step(callback(model, "step"), x, params, t = sched$start[i] + k * sched$h[i],
                   dt = sched$h[i])
  x
}

ref_simulate <- function(model, params, x0, sched) {
  x <- x0
  out <- NULL
  for (i in seq_along(sched$n)) {
    x <- ref_advance(model, x, params, sched, i)
    y <- call_rmeasure(callback(model, "rmeasure"), x, params)
    out <- rbind(out, c(x, y))
  }
  out
}

## Systematic resampling: for one uniform u, the points (u + r) * s / Np,
## r = 0 .. Np - 1, each picking the first particle whose running sum of
## the weights w (cw, total s) reaches it, never one past the last
## positive weight.
ref_picks <- function(w, cw, u, n = length(w)) {
  s <- cw[length(w)]
  last <- max(which(w > 0))
  idx <- integer(n)
  j <- 1L
  for (r in seq_len(n) - 1L) {
    point <- ((u + r) * s) / n
    while (j < last && cw[j] < point) j <- j + 1L
    idx[r + 1L] <- j
  }
  idx
}

## The weighted quantiles of values v (weights w relative to the largest)
## at increasing probs: the particles of positive weight ranked by value,
## ties by particle number, NaNs last by particle number, their weights
## summed in that order, and for each p the value of the first ranked
## particle whose running sum reaches p times the total (the last one if
## none does).
ref_weighted_quantiles <- function(v, w, probs) {
  pos <- which(w > 0)
  num <- pos[!is.na(v[pos])]
  o <- c(num[order(v[num], num)], pos[is.na(v[pos])])
  cum <- numeric(length(o))
  c <- 0
  for (s in seq_along(o)) {
    c <- c + w[o[s]]
    cum[s] <- c
  }
  vapply(probs, function(p) {
    s <- 1L
    while (s < length(o) && cum[s] < p * c) s <- s + 1L
    v[o[s]]
  }, 0)
}

## The bootstrap filter: weights on the log scale, non-finite as zero,
## log-mean-exp per observation, systematic resampling from one runif per
## observation.  y is a matrix with a named row per observable.  With
## probs, the filtering distribution too (the weighted variance and
## quantiles, the predictive mean and variance); with paths = k, k paths
## traced back from k particles picked systematically by one more runif
## after the last resampling; with final, the last cloud and its weights.
ref_pfilter <- function(model, params, x0, sched, y, Np, probs = NULL,
                        paths = 0L, final = FALSE) {
  n <- length(sched$n)
  nx <- length(x0)
  X <- matrix(x0, length(x0), Np, dimnames = list(names(x0), NULL))
  cond <- ess <- rep(NA_real_, n)
  fm <- matrix(NA_real_, length(x0), n)
  fv <- pm <- pv <- matrix(NA_real_, nx, n)
  fq <- array(NA_real_, c(length(probs), nx, n))
  history <- list()
  ancestors <- list()
  kept <- NULL
  loglik <- 0
  picked_zero <- FALSE
  nonfinite <- 0L
  for (i in seq_len(n)) {
    lw <- numeric(Np)
    for (j in seq_len(Np)) {
      X[, j] <- ref_advance(model, X[, j], params, sched, i)
      lw[j] <- call_dmeasure(callback(model, "dmeasure"), y[, i], X[, j], params,
                             log = TRUE)
    }
    nonfinite <- nonfinite + sum(is.nan(lw) | lw %in% Inf)
    lw[!is.finite(lw)] <- -Inf
    lmax <- max(lw)
    if (lmax == -Inf)
      return(list(loglik = -Inf, cond_loglik = cond, ess = ess,
                  filter_mean = fm, failed = i))
    w <- exp(lw - lmax)
    s <- 0; s2 <- 0; cw <- numeric(Np)
    for (j in seq_len(Np)) {
      s <- s + w[j]; s2 <- s2 + w[j] * w[j]; cw[j] <- s
    }
    cond[i] <- lmax + log(s / Np)
    loglik <- loglik + cond[i]
    ess[i] <- (s * s) / s2
    m <- numeric(length(x0))
    for (j in seq_len(Np)) m <- m + (w[j] / s) * X[, j]
    fm[, i] <- m
    if (!is.null(probs)) {
      a <- numeric(nx)
      for (j in seq_len(Np)) a <- a + X[, j]
      a <- a / Np
      b <- f <- numeric(nx)
      for (j in seq_len(Np)) {
        d <- X[, j] - a
        e <- X[, j] - m
        b <- b + d * d
        f <- f + (w[j] / s) * (e * e)
      }
      pm[, i] <- a
      pv[, i] <- b / Np
      fv[, i] <- f
      for (k in seq_len(nx))
        fq[, k, i] <- ref_weighted_quantiles(X[k, ], w, probs)
    }
    history[[i]] <- X
    if (final && i == n) kept <- list(states = X, weights = w)
    idx <- ref_picks(w, cw, runif(1))
    picked_zero <- picked_zero || any(w[idx] == 0)
    ancestors[[i]] <- idx
    X <- X[, idx, drop = FALSE]
  }
  traced <- NULL
  if (paths > 0) {
    b <- ref_picks(w, cw, runif(1), paths)
    traced <- array(NA_real_, c(nx, n, paths))
    for (i in rev(seq_len(n))) {
      traced[, i, ] <- history[[i]][, b]
      if (i > 1L) b <- ancestors[[i - 1L]][b]
    }
  }
  list(loglik = loglik, cond_loglik = cond, ess = ess, filter_mean = fm,
       failed = 0L, picked_zero = picked_zero, nonfinite = nonfinite,
       filter_var = fv, pred_mean = pm, pred_var = pv, filter_quantiles = fq,
       paths = traced, final_states = kept$states,
       final_weights = kept$weights)
}

## The host's own filter for one replicate, from the stream as it stands.
host_pfilter_once <- function(model, params, data, Np, t0 = 0,
                              dt = model$step_size, x0 = NULL, probs = NULL,
                              paths = 0L, final = FALSE) {
  run <- oskelHost:::prepare_run(model, params, t0, dt, x0,
                                 c("step", "dmeasure"), data = data)
  run$Np <- as.integer(Np)
  run$probs <- probs
  run$paths <- as.integer(paths)
  run$final <- final
  oskelHost:::pfilter_replicate(1L, run)
}

## The moth model's log measurement density in vectorised plain R.
ref_budmoth_logdens <- function(y, Q, N, P, p) {
  logit <- function(q) log(q / (1 - q))
  dlnorm(y[["quality_obs"]], log(p[["quality_obs_slope"]] * Q +
                                   p[["quality_obs_offset"]]),
         p[["quality_obs_sdlog"]], log = TRUE) +
    dlnorm(y[["abundance_obs"]], log(N), p[["abundance_obs_sdlog"]],
           log = TRUE) +
    dnorm(logit(y[["parasitism_obs"]]), logit(p[["parasitism_obs_scale"]] * P),
          p[["parasitism_obs_sd"]], log = TRUE) -
    log((1 - y[["parasitism_obs"]]) * y[["parasitism_obs"]])
}

## Runs f under a future plan and puts the previous plan back.
with_plan <- function(strategy, f, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  f()
}

## Plain-R references for the fitting functions, over the host's one-call
## functions and R's own generators; the schedule, the stepping and the
## resampling are the runners' references (helper-host-models.R).
suppressPackageStartupMessages(library(oskelHost))

bm <- budmoth_model()
pm <- pertussis_model("negbin")

obs_matrix <- function(model, data)
  t(matrix(as.matrix(data[model$obs]), nrow(data),
           dimnames = list(NULL, model$obs)))

## Estimation scale to natural, without the host's scale routine: the
## model's callback, or log and logit written out.
ref_natural <- function(model, z) {
  if (!!"to_natural" %in% names(model$callbacks))
    return(call_partrans(callback(model, "to_natural"), z))
  s <- model$scales
  z[s == "log"] <- exp(z[s == "log"])
  z[s == "logit"] <- 1 / (1 + exp(-z[s == "logit"]))
  z
}

## IF2 as described in its help page, a particle at a time.
ref_if2 <- function(model, theta, sched, y, Np, sd, sd_init, cooling,
                    cooling_after, iterations) {
  pn <- names(model$params)
  n <- length(sched$n)
  swarm <- matrix(theta, length(pn), Np, dimnames = list(pn, NULL))
  est <- pn[pn %in% c(names(sd), names(sd_init))]
  walk <- pn[pn %in% names(sd)]
  sd_all <- c(sd, sd_init)[est]
  loglik <- numeric(iterations)
  for (m in seq_len(iterations)) {
    cool <- cooling^((((m - 1) * n) + 0:n) / (cooling_after * n))
    swarm[est, ] <- rnorm(length(est) * Np, swarm[est, ], sd_all * cool[1L])
    X <- sapply(seq_len(Np), function(j)
      model$init(ref_natural(model, swarm[, j])))
    ll <- 0
    for (i in seq_len(n)) {
      lw <- numeric(Np)
      for (j in seq_len(Np)) {
        for (k in walk)
          swarm[k, j] <- rnorm(1, swarm[k, j], sd[[k]] * cool[i + 1L])
        p <- ref_natural(model, swarm[, j])
        X[, j] <- ref_advance(model, X[, j], p, sched, i)
        lw[j] <- call_dmeasure(callback(model, "dmeasure"), y[, i], X[, j], p, log = TRUE)
      }
      lw[!is.finite(lw)] <- -Inf
      lmax <- max(lw)
      w <- exp(lw - lmax)
      s <- 0; cw <- numeric(Np)
      for (j in seq_len(Np)) { s <- s + w[j]; cw[j] <- s }
      ll <- ll + (lmax + log(s / Np))
      idx <- ref_picks(w, cw, runif(1))
      X <- X[, idx, drop = FALSE]
      swarm <- swarm[, idx, drop = FALSE]
    }
    loglik[m] <- ll
  }
  list(loglik = loglik, swarm = swarm)
}

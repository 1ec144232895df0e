## Simulation-based calibration of pmmh() (Talts, Betancourt, Simpson,
## Vehtari and Gelman 2018): for each data set, parameters drawn from the
## prior, data simulated from the model at them, a chain run on the data,
## and the rank of the drawn value among thinned posterior draws recorded.
## If the sampler targets the posterior, every rank 0..L is equally likely,
## whatever the model and prior.  Sourced by validation/sbc.R.
##
## run_sbc() takes the model as a value: anything the host's fitting
## functions accept (simulate() and pmmh() on it), with
##   prior_draw()        a named vector of the sampled parameters drawn
##                       from the prior (natural scale),
##   prior_logdensity(p) the log prior density of the full named
##                       natural-scale vector (what pmmh() takes as prior).
## Each data set's ranks are saved to scratch_dir as they finish; a rerun
## skips the finished ones (resumable.R).  Every data set has its own seed.
run_sbc <- function(name, model, params = model$params, prior_draw,
                    prior_logdensity, times, Np, proposal, n_iter, adapt,
                    thin, n_sets, seed, scratch_dir, workers = 6L,
                    t0 = 0) {
  sampled <- names(proposal)
  dir <- file.path(scratch_dir, paste0("sbc-", name))
  one <- function(i) {
    set.seed(seed + i)
    truth <- replace(params, sampled, prior_draw()[sampled])
    sim <- simulate(model, params = truth, times = times, t0 = t0)
    data <- sim[c("time", model$obs)]
    ## The chain starts at an independent prior draw, not at the truth.
    start <- replace(truth, sampled, prior_draw()[sampled])
    t_start <- Sys.time()
    ch <- suppressWarnings(
      pmmh(model, params = start, data = data, t0 = t0, Np = Np,
           proposal = proposal, prior = prior_logdensity, n_iter = n_iter,
           adapt = adapt, nsim = 1))
    secs <- as.numeric(difftime(Sys.time(), t_start, units = "secs"))
    chain <- ch$chains[[1L]]
    kept <- chain[chain$iteration > adapt[[2L]], , drop = FALSE]
    draws <- kept[seq(thin, nrow(kept), by = thin), sampled, drop = FALSE]
    ranks <- vapply(sampled, function(p) sum(draws[[p]] < truth[[p]]), 0L)
    ess <- coda::effectiveSize(coda::mcmc(as.matrix(kept[sampled])))
    data.frame(set = i, parameter = sampled, truth = truth[sampled],
               rank = ranks, L = nrow(draws), ess = ess[sampled],
               acceptance = ch$acceptance, secs = secs, row.names = NULL)
  }
  got <- run_resumable(dir, n_sets, function(i)
    tryCatch(one(i), error = function(e)
      data.frame(set = i, parameter = sampled, truth = NA, rank = NA,
                 L = NA, ess = NA, acceptance = NA, secs = NA,
                 error = conditionMessage(e))), workers)
  rows <- do.call(rbind, lapply(got$rows, function(r) r[c("set", "parameter",
    "truth", "rank", "L", "ess", "acceptance", "secs")]))
  list(name = name, rows = rows, sampled = sampled, fresh = got$fresh,
       log = got$log)
}

## Ranks 0..L pooled into bins of equal width; a chi-square test of
## uniformity over them.
sbc_test <- function(rank, L, bins) {
  b <- cut(rank, breaks = seq(-0.5, L + 0.5, length.out = bins + 1L))
  counts <- as.vector(table(b))
  p <- stats::chisq.test(counts, p = rep(1 / bins, bins))$p.value
  list(counts = counts, p = p)
}

## One histogram per sampled parameter with the 99% band of a uniform
## count per bin (binomial), as Talts et al. draw it.
sbc_plot <- function(res, bins, file) {
  d <- res$rows[!is.na(res$rows$rank), ]
  L <- d$L[1L]
  n <- length(unique(d$set))
  grDevices::png(file, 520 * length(res$sampled), 440)
  old <- graphics::par(mfrow = c(1, length(res$sampled)), mar = c(4.5, 4, 3, 1))
  on.exit({ graphics::par(old); grDevices::dev.off() })
  for (p in res$sampled) {
    r <- d$rank[d$parameter == p]
    t <- sbc_test(r, L, bins)
    band <- stats::qbinom(c(0.005, 0.995), n, 1 / bins)
    graphics::barplot(t$counts, names.arg = seq_len(bins), col = "grey75",
                      cex.main = 1,
                      border = "grey40", ylim = c(0, max(t$counts, band[2]) * 1.15),
                      xlab = sprintf("rank bin (ranks 0..%d in %d bins)", L, bins),
                      ylab = "data sets",
                      main = sprintf("%s: %s\n%d data sets, chi-square p = %.2f",
                                     res$name, p, n, t$p))
    graphics::abline(h = n / bins, col = "steelblue", lwd = 2)
    graphics::abline(h = band, col = "steelblue", lty = 2)
  }
}

## The host's estimators on the outside model oskelLinear (host/tests/linear),
## whose likelihood the Kalman filter gives exactly: measurements, not
## tests.  Three studies, each written to its section of linear.md beside
## this file with its figure:
##
##   bias  the particle filter's likelihood estimate against the Kalman
##         likelihood: unbiased on the natural scale, biased by about
##         -var/2 on the log scale;
##   if2   IF2 from dispersed starts against the Kalman MLE;
##   pmmh  the PMMH posterior against a posterior by quadrature.
##
##   make validate-linear   (LINEAR_STUDIES a comma-separated subset of
##                           bias, if2, pmmh; VALIDATE_WORKERS the workers,
##                           4 at most; VALIDATE_QUICK=1 a run that only
##                           checks that the script runs)

suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
})
dir <- normalizePath(Sys.getenv("VALIDATE_DIR", "validation"))
top <- normalizePath(Sys.getenv("OSKEL_SOURCE_DIR", file.path(dir, "..")))
workers <- min(4L, as.integer(Sys.getenv("VALIDATE_WORKERS", "4")))
studies <- strsplit(Sys.getenv("LINEAR_STUDIES", "bias,if2,pmmh"), ",")[[1]]
quick <- Sys.getenv("VALIDATE_QUICK") == "1"
small <- function(n) if (quick) max(2L, as.integer(n) %/% 20L) else as.integer(n)
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

source(file.path(dir, "linear-package.R"))
pkg <- linear_package(top)
m <- pkg$linear_model()
plan(multisession, workers = workers)

fmt <- function(v, digits = 4) formatC(v, format = "fg", digits = digits,
                                       flag = "#")
md_table <- function(df) {
  df[] <- lapply(df, function(v)
    if (is.numeric(v) && all(v == round(v) & abs(v) < 1e6, na.rm = TRUE))
      format(v)
    else if (is.numeric(v)) fmt(v) else v)
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
uptime <- function() trimws(paste(system2("uptime", stdout = TRUE),
                                  collapse = " "))
## Wall time and load of a study, for its section.
timed <- function(expr) {
  start <- Sys.time(); load_start <- uptime()
  value <- expr
  list(value = value,
       line = sprintf("Wall time %.1f minutes on %d workers. `uptime` at the start: `%s`; at the end: `%s`.",
                      as.numeric(difftime(Sys.time(), start, units = "mins")),
                      workers, load_start, uptime()))
}
png_file <- function(name) file.path(dir, name)

sections_file <- file.path(dir, "linear.rds")
sections <- if (file.exists(sections_file)) readRDS(sections_file) else list()
section <- function(name, lines) {
  sections[[name]] <<- lines
  saveRDS(sections, sections_file)
  write_results()
}
write_results <- function() {
  cpu <- tryCatch(trimws(sub("^[^:]*:", "", grep("^model name",
                  readLines("/proc/cpuinfo"), value = TRUE)[1])),
                  error = function(e) "unknown")
  head <- c("# The host on the linear-Gaussian model: Kalman comparisons", "",
            "Measurements, not tests: written by `make validate-linear`",
            "(`validation/linear.R`). The model is the outside package",
            "`oskelLinear` (`host/tests/linear`), run by the host with no change",
            "to the host; its likelihood is exact by the Kalman filter",
            "(`linear_kalman()`). Every study starts from `set.seed`, so a rerun",
            "on the same machine gives the same numbers.", "",
            sprintf("Machine: %s, %d cores shared with other work; %s; this file last written %s%s.",
                    cpu, parallel::detectCores(), R.version.string,
                    format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
                    if (quick) " (VALIDATE_QUICK: not a measurement)" else ""),
            "")
  writeLines(c(head, unlist(sections[intersect(c("bias", "if2", "pmmh"),
                                               names(sections))])),
             file.path(dir, "linear.md"))
}

## ---------------------------------------------------------------------
## (a) The filter's likelihood estimate against the Kalman likelihood.
if ("bias" %in% studies) local({
  say("bias: pfilter against Kalman")
  ## 50 observations, and their first 10, on which even a
  ## filter of one particle has a likelihood ratio whose mean 10^5
  ## filters can measure.
  design <- data.frame(n = c(rep(50L, 5), rep(10L, 4)),
                       Np = c(5L, 20L, 100L, 500L, 2000L, 1L, 2L, 5L, 20L),
                       nsim = small(c(10000, 10000, 10000, 10000, 2000,
                                      1e5, 1e5, 1e5, 1e5)))
  run <- timed({
    set.seed(301)
    data <- subset(simulate(m, times = 1:50), select = c(time, y))
    exact <- vapply(c(50L, 10L), function(n)
      pkg$linear_kalman(m$params, data$y[seq_len(n)])$loglik, 0)
    names(exact) <- c("50", "10")
    ## In calls of at most 2000 filters: pfilter's jackknife s.e. takes
    ## time quadratic in its number of filters.
    chunk <- 2000L
    d <- lapply(seq_len(nrow(design)), function(k) {
      n <- design$n[k]
      sizes <- diff(unique(c(seq(0L, design$nsim[k], by = chunk),
                             design$nsim[k])))
      ll <- unlist(lapply(sizes, function(nsim)
        suppressWarnings(pfilter(m, data = data[seq_len(n), ],
                                 Np = design$Np[k], nsim = nsim))$loglik))
      ll - exact[[as.character(n)]]
    })
    list(data = data, exact = exact, d = d)
  })
  r <- run$value
  rows <- lapply(seq_along(r$d), function(k) {
    d <- r$d[[k]]
    w <- exp(d)
    n <- length(w)
    se <- stats::sd(w) / sqrt(n)
    data.frame(n = design$n[k], Np = design$Np[k], filters = n,
               mean_ratio = mean(w), ci_low = mean(w) - 1.96 * se,
               ci_high = mean(w) + 1.96 * se,
               ## How many filters the mean rests on: (sum w)^2 / sum w^2.
               filters_carrying_mean = sum(w)^2 / sum(w^2),
               mean_log_error = mean(d), se_mean_log_error = stats::sd(d) / sqrt(n),
               minus_half_var = -stats::var(d) / 2)
  })
  tab <- do.call(rbind, rows)
  long <- tab$n == 50L
  grDevices::png(png_file("linear-bias.png"), 1200, 420, res = 100)
  op <- graphics::par(mfrow = c(1, 3), mar = c(4.5, 4.5, 2.5, 1))
  ## The short series a little to the left, so that the bars do not
  ## overlap at Np 5 and 20.
  at <- tab$Np * ifelse(long, 1, 0.85)
  pch <- ifelse(long, 16, 1)
  graphics::plot(at, tab$mean_ratio, log = "x", pch = pch,
                 ylim = range(0, 1.3, tab$ci_low, tab$ci_high),
                 xlab = "particles (Np)",
                 ylab = "mean of exp(loglik - Kalman loglik)",
                 main = "natural scale: 95% CI of the mean")
  graphics::arrows(at, tab$ci_low, at, tab$ci_high, angle = 90,
                   code = 3, length = 0.04, col = ifelse(long, "black", "grey45"))
  graphics::abline(h = 1, col = "firebrick", lty = 2)
  graphics::legend("bottomright", c("50 observations", "10 observations"),
                   pch = c(16, 1), bty = "n")
  graphics::plot(at, -tab$mean_log_error, log = "xy", pch = pch,
                 xlab = "particles (Np)",
                 ylab = "-(mean log error), var/2",
                 main = "log scale: bias against -var/2")
  graphics::points(at, -tab$minus_half_var, pch = 4, cex = 1.5,
                   col = "firebrick")
  graphics::legend("topright", c("-mean(loglik - Kalman), 50 obs.",
                                 "-mean(loglik - Kalman), 10 obs.", "var / 2"),
                   pch = c(16, 1, 4), col = c("black", "black", "firebrick"),
                   bty = "n")
  cols <- grDevices::hcl.colors(sum(long), "Dark 3")
  dens <- lapply(r$d[long], stats::density, bw = "SJ")
  graphics::plot(NA, xlim = c(-40, 3), ylim = c(0, max(vapply(dens,
                 function(z) max(z$y), 0))), xlab = "loglik - Kalman loglik",
                 ylab = "density", main = "the filters' log errors, 50 obs.")
  for (k in seq_along(dens)) graphics::lines(dens[[k]], col = cols[k], lwd = 2)
  graphics::abline(v = 0, lty = 2)
  graphics::legend("topleft", paste("Np", tab$Np[long]), col = cols, lwd = 2,
                   bty = "n")
  graphics::par(op)
  grDevices::dev.off()
  section("bias", c(
    "## (a) The filter's likelihood estimate is unbiased on the natural scale", "",
    sprintf("One data set of %d observations simulated at the default parameters (mu 0, phi 0.8, sigma 1, tau 1, x_init 0), Kalman log-likelihood %s; and its first 10 observations (%s). At each number of particles, independent `pfilter` runs at the true parameters. `mean_ratio` is the mean of exp(loglik - Kalman loglik) over the filters, whose expectation is 1 if the filter's likelihood estimate is unbiased, with a normal 95%% CI; `filters_carrying_mean` is (sum w)^2 / sum w^2 of those ratios w, the number of filters the mean effectively rests on: where it is a small fraction of the filters, the ratio's distribution is too skewed for its sample mean to be near its expectation, and the normal CI means little. On the log scale the error's mean is about -var/2 when the error is near normal (large Np); `se_mean_log_error` is its Monte Carlo s.e.",
            nrow(r$data), fmt(r$exact[["50"]], 6), fmt(r$exact[["10"]], 6)), "",
    md_table(tab), "",
    "Figure `linear-bias.png`: the mean ratio with its CI against Np (left; open circles the 10 observations); -mean of the log error and var/2 on log axes (middle); the density of the log errors on the 50 observations (right).", "",
    run$line, ""))
})

## ---------------------------------------------------------------------
## (b) IF2 against the Kalman MLE.
if ("if2" %in% studies) local({
  say("if2: IF2 from 10 starts against the Kalman MLE")
  est <- c("mu", "phi", "sigma", "tau")
  n_starts <- 10L
  ## 200 iterations, the swarm at 100 read from the trace: the first 100
  ## are draw for draw a run of 100 (the cooling depends on the
  ## iteration, not on how many follow).
  Np <- small(2000); iterations <- small(200); half <- iterations %/% 2L
  run <- timed({
    set.seed(302)
    data <- subset(simulate(m, times = 1:200), select = c(time, y))
    mle <- pkg$linear_mle(data$y, est)
    ## The s.e. from the Hessian of the Kalman log-likelihood on the
    ## natural scale.
    H <- stats::optimHess(mle$params[est], function(v)
      pkg$linear_kalman(replace(mle$params, est, v), data$y)$loglik)
    se <- sqrt(diag(solve(-H)))
    starts <- data.frame(mu = stats::runif(n_starts, -2, 2),
                         phi = stats::runif(n_starts, 0.3, 0.95),
                         sigma = exp(stats::runif(n_starts, log(0.3), log(3))),
                         tau = exp(stats::runif(n_starts, log(0.3), log(3))))
    ## x0 given: the host's IF2 cannot yet start a one-state model from
    ## its init (see linear.md), so x_init is held at its true value, 0,
    ## here and in the MLE.
    fit <- if2(m, data = data, x0 = c(x = 0), Np = Np,
               iterations = iterations,
               sd = stats::setNames(rep(0.02, length(est)), est),
               cooling = 0.5, cooling_after = 50, starts = starts)
    scored <- loglik_at_estimates(fit, Np = Np, nsim = 10)
    list(data = data, mle = mle, se = se, fit = fit, scored = scored)
  })
  r <- run$value
  tr <- r$fit$trace
  E <- r$fit$estimates[, est, drop = FALSE]
  E_half <- as.matrix(tr[tr$iteration == half, est])
  kalman_at <- function(E) vapply(seq_len(nrow(E)), function(i)
    pkg$linear_kalman(replace(r$mle$params, est, E[i, ]), r$data$y)$loglik, 0)
  kal <- kalman_at(E)
  kal_half <- kalman_at(E_half)
  n_starts <- nrow(E)
  per <- data.frame(parameter = est, mle = r$mle$params[est], se = r$se,
                    mean_at_half = colMeans(E_half),
                    sd_at_half = apply(E_half, 2, stats::sd),
                    if2_mean = colMeans(E), if2_sd = apply(E, 2, stats::sd),
                    z_mean = (colMeans(E) - r$mle$params[est]) / r$se,
                    z_mcse = (colMeans(E) - r$mle$params[est]) /
                      (apply(E, 2, stats::sd) / sqrt(n_starts)))
  names(per)[4:5] <- paste0(c("mean_", "sd_"), half)
  starts_tab <- data.frame(start = seq_len(nrow(E)),
                           round(r$fit$starts[, est, drop = FALSE], 3), E,
                           kalman_minus_max_at_half = kal_half - r$mle$loglik,
                           kalman_minus_max = kal - r$mle$loglik,
                           pfilter_minus_kalman = r$scored$loglik - kal,
                           pfilter_se = r$scored$loglik_se,
                           check.names = FALSE)
  names(starts_tab)[1L + seq_along(est)] <- paste0("start_", est)
  names(starts_tab)[names(starts_tab) == "kalman_minus_max_at_half"] <-
    sprintf("kalman_minus_max_%d", half)
  grDevices::png(png_file("linear-if2.png"), 1200, 800, res = 100)
  op <- graphics::par(mfrow = c(2, 3), mar = c(4.5, 4.5, 2.5, 1))
  cols <- grDevices::hcl.colors(n_starts, "Dark 3")
  for (p in est) {
    graphics::plot(range(tr$iteration), range(tr[[p]], r$mle$params[[p]]),
                   type = "n", xlab = "iteration", ylab = p,
                   main = sprintf("%s: MLE +- 2 s.e. shaded", p))
    graphics::rect(-10, r$mle$params[[p]] - 2 * r$se[[p]], 1e6,
                   r$mle$params[[p]] + 2 * r$se[[p]], col = "grey88",
                   border = NA)
    for (k in seq_len(n_starts)) {
      i <- tr$start == k
      graphics::lines(tr$iteration[i], tr[[p]][i], col = cols[k])
    }
    graphics::abline(h = r$mle$params[[p]], lty = 2)
  }
  graphics::plot(tr$iteration, tr$loglik - r$mle$loglik, type = "n",
                 ylim = c(max(-60, min(tr$loglik - r$mle$loglik, na.rm = TRUE)), 2),
                 xlab = "iteration",
                 ylab = "perturbed filter loglik - max",
                 main = "IF2's own log-likelihood")
  for (k in seq_len(n_starts)) {
    i <- tr$start == k
    graphics::lines(tr$iteration[i], tr$loglik[i] - r$mle$loglik, col = cols[k])
  }
  graphics::abline(h = 0, lty = 2)
  ## Room below the points for the legend.
  lim <- range(0, kal - r$mle$loglik, kal_half - r$mle$loglik,
               r$scored$loglik - r$mle$loglik)
  graphics::plot(seq_len(n_starts), kal - r$mle$loglik, pch = 16,
                 ylim = lim - c(0.6 * diff(lim), 0),
                 xlab = "start", ylab = "log-likelihood at estimate - max",
                 main = "at each IF2 estimate")
  graphics::points(seq_len(n_starts), kal_half - r$mle$loglik, pch = 1)
  graphics::points(seq_len(n_starts), r$scored$loglik - r$mle$loglik, pch = 4,
                   col = "firebrick")
  graphics::abline(h = 0, lty = 2)
  graphics::legend("bottomright",
                   c(sprintf("Kalman (exact), iteration %d", iterations),
                     sprintf("Kalman (exact), iteration %d", half),
                     sprintf("pfilter, 10 filters, iteration %d", iterations)),
                   pch = c(16, 1, 4), col = c("black", "black", "firebrick"),
                   bty = "n")
  graphics::par(op)
  grDevices::dev.off()
  section("if2", c(
    "## (b) IF2 reaches the Kalman MLE within Monte Carlo error", "",
    sprintf("One data set of %d observations simulated at the default parameters. The Kalman MLE of %s (`linear_mle()`, x_init held at 0), its log-likelihood %s and the s.e. from the Hessian of the Kalman log-likelihood. IF2 (`if2()`) from %d starts (mu uniform in (-2, 2), phi in (0.3, 0.95), sigma and tau log-uniform in (0.3, 3)) with %d particles, %d iterations, sd 0.02 on the estimation scale for every parameter, cooling to 0.5 after 50 iterations (so 0.005 at iteration 100, 0.00125 at 200); the swarm means at iteration %d are those of a run of %d iterations. x0 = 0 is given, the initial state held where x_init is. `z_mean` is (IF2 mean - MLE) / s.e.: the distance in units of the estimator's own uncertainty; `z_mcse` is the same difference over the Monte Carlo s.e. of the IF2 mean (its sd over the starts / sqrt(%d)).",
            nrow(r$data), paste(est, collapse = ", "),
            fmt(r$mle$loglik, 6), n_starts, Np, iterations, half, half,
            n_starts), "",
    md_table(per), "",
    sprintf("Each start: its estimate at iteration %d, the exact (Kalman) log-likelihood at the estimates of iterations %d and %d minus the maximum, and the `loglik_at_estimates()` estimate (10 filters of %d particles) minus the exact value there, with its s.e.:",
            iterations, half, iterations, Np), "",
    md_table(starts_tab), "",
    "Figure `linear-if2.png`: every search's trace of each parameter against the MLE and its 2 s.e. band; the perturbed filter's log-likelihood; the log-likelihood at each estimate.", "",
    run$line, ""))
})

## ---------------------------------------------------------------------
## (c) The PMMH posterior against quadrature.
if ("pmmh" %in% studies) local({
  say("pmmh: 4 chains against the grid posterior")
  est <- c("phi", "sigma")
  log_prior <- function(p)
    stats::dbeta(p[["phi"]], 2, 2, log = TRUE) +
    stats::dlnorm(p[["sigma"]], 0, 1, log = TRUE)
  n_iter <- small(20000); burn <- small(1000); n_chains <- 4L
  run <- timed({
    set.seed(303)
    data <- subset(simulate(m, times = 1:100), select = c(time, y))
    ## The grid: a coarse pass over a wide box finds where the posterior
    ## lives; the fine grids cover it with room to spare.
    coarse <- pkg$linear_posterior_grid(
      data$y, list(phi = seq(0.01, 0.99, length.out = 50),
                   sigma = seq(0.02, 4, length.out = 50)), m$params, log_prior)
    keep <- coarse[coarse$weight > 1e-8 * max(coarse$weight), ]
    step <- c(phi = 0.98 / 49, sigma = 3.98 / 49)
    box <- lapply(est, function(p)
      c(max(1e-3, min(keep[[p]]) - 2 * step[[p]]),
        min(if (p == "phi") 0.999 else Inf, max(keep[[p]]) + 2 * step[[p]])))
    names(box) <- est
    grid_at <- function(n) pkg$linear_posterior_grid(
      data$y, lapply(box, function(b) seq(b[1], b[2], length.out = n)),
      m$params, log_prior)
    g101 <- grid_at(101L)
    g201 <- grid_at(201L)
    ## The proposal: the grid posterior's covariance on the estimation
    ## scale (logit phi, log sigma), scaled for two dimensions.
    z <- cbind(stats::qlogis(g101$phi), log(g101$sigma))
    zm <- colSums(z * g101$weight)
    zc <- crossprod(sweep(z, 2, zm) * sqrt(g101$weight))
    proposal <- 2.38^2 / 2 * zc
    dimnames(proposal) <- list(est, est)
    ## The filter's particles: var(loglik) near 1 at the posterior mean,
    ## from a pilot at 200 particles (the variance goes as 1 / Np).
    post_mean <- replace(m$params, est, c(sum(g101$phi * g101$weight),
                                          sum(g101$sigma * g101$weight)))
    var_ll <- function(Np) stats::var(suppressWarnings(
      pfilter(m, post_mean, data = data, Np = Np, nsim = 200))$loglik)
    pilot <- var_ll(200)
    Np <- small(50 * ceiling(200 * pilot / 50))
    starts <- g101[sample.int(nrow(g101), n_chains, prob = g101$weight), est]
    ch <- pmmh(m, params = starts, data = data, Np = Np, proposal = proposal,
               prior = log_prior, n_iter = n_iter, adapt = NULL,
               nsim = n_chains)
    list(data = data, box = box, g101 = g101, g201 = g201,
         proposal = proposal, Np = Np, pilot = pilot, var_ll = var_ll(Np),
         starts = starts, ch = ch)
  })
  r <- run$value
  keep <- (burn + 1L):n_iter
  ml <- coda::mcmc.list(lapply(r$ch$chains, function(f)
    coda::mcmc(as.matrix(f[keep, est]))))
  pooled <- as.matrix(ml)
  probs <- c(0.025, 0.25, 0.5, 0.75, 0.975)
  ## Grid marginals: weights summed over the other parameter; quantiles by
  ## linear interpolation of the CDF between cell edges.
  marginal <- function(g, p) {
    w <- tapply(g$weight, g[[p]], sum)
    v <- as.numeric(names(w))
    h <- v[2] - v[1]
    list(v = v, w = as.numeric(w), h = h,
         density = as.numeric(w) / h,
         q = stats::approx(c(0, cumsum(w)), c(v - h / 2, v[length(v)] + h / 2),
                           probs, ties = "ordered")$y)
  }
  rows <- list()
  for (p in est) {
    g <- marginal(r$g101, p)
    g2 <- marginal(r$g201, p)
    x <- pooled[, p]
    gm <- sum(g$v * g$w); gsd <- sqrt(sum((g$v - gm)^2 * g$w))
    g2m <- sum(g2$v * g2$w); g2sd <- sqrt(sum((g2$v - g2m)^2 * g2$w))
    ess <- function(v) sum(coda::effectiveSize(coda::mcmc.list(lapply(
      split(v, rep(seq_along(r$ch$chains), each = length(keep))), coda::mcmc))))
    ess_mean <- ess(x)
    ## The sd's MCSE by the delta method, from the squared deviations.
    dev2 <- (x - mean(x))^2
    mcse_sd <- stats::sd(dev2) / sqrt(ess(dev2)) / (2 * stats::sd(x))
    qs <- stats::quantile(x, probs, names = FALSE)
    dens_at <- stats::approx(g$v, g$density, qs, rule = 2)$y
    mcse_q <- vapply(seq_along(probs), function(k) {
      ind <- as.numeric(x <= qs[k])
      sqrt(probs[k] * (1 - probs[k]) / ess(ind)) / dens_at[k]
    }, 0)
    what <- c("mean", "sd", paste0("q", probs))
    quad <- c(gm, gsd, g$q)
    quad2 <- c(g2m, g2sd, g2$q)
    mc <- c(mean(x), stats::sd(x), qs)
    mcse <- c(stats::sd(x) / sqrt(ess_mean), mcse_sd, mcse_q)
    rows[[p]] <- data.frame(parameter = p, quantity = what, quadrature = quad,
                            grid_error = quad2 - quad, pmmh = mc,
                            mcse = mcse, z = (mc - quad) / mcse,
                            ess = round(c(ess_mean, ess(dev2), vapply(qs,
                              function(q) ess(as.numeric(x <= q)), 0))))
  }
  tab <- do.call(rbind, rows)
  rownames(tab) <- NULL
  diag_tab <- data.frame(
    chain = seq_along(r$ch$chains),
    start_phi = r$starts$phi, start_sigma = r$starts$sigma,
    acceptance = vapply(r$ch$chains, function(f) mean(f$accepted[keep]), 0))
  rhat <- coda::gelman.diag(ml, autoburnin = FALSE)$psrf[, 1]
  grDevices::png(png_file("linear-pmmh.png"), 1200, 420, res = 100)
  op <- graphics::par(mfrow = c(1, 3), mar = c(4.5, 4.5, 2.5, 1))
  for (p in est) {
    g <- marginal(r$g101, p)
    h <- graphics::hist(pooled[, p], breaks = 60, plot = FALSE)
    graphics::plot(h, freq = FALSE, col = "grey85", border = "grey60",
                   xlab = p, ylim = c(0, max(h$density, g$density) * 1.05),
                   main = sprintf("%s: PMMH histogram, grid density", p))
    graphics::lines(g$v, g$density, col = "firebrick", lwd = 2)
  }
  thin <- pooled[seq(1, nrow(pooled), length.out = 2000), ]
  ph <- sort(unique(r$g101$phi)); sg <- sort(unique(r$g101$sigma))
  dens <- matrix(r$g101$density, length(ph), length(sg))
  mass <- r$g101[r$g101$density > 1e-3 * max(r$g101$density), ]
  graphics::plot(thin[, "phi"], thin[, "sigma"], pch = 16, cex = 0.4,
                 xlim = range(mass$phi), ylim = range(mass$sigma),
                 col = grDevices::adjustcolor("grey30", 0.4), xlab = "phi",
                 ylab = "sigma", main = "joint: PMMH draws, grid contours")
  graphics::contour(ph, sg, dens, add = TRUE, col = "firebrick",
                    drawlabels = FALSE, nlevels = 8)
  graphics::par(op)
  grDevices::dev.off()
  section("pmmh", c(
    "## (c) The PMMH posterior matches the quadrature posterior", "",
    sprintf("One data set of %d observations simulated at the default parameters. The posterior of phi and sigma (mu 0, tau 1, x_init 0 held) under phi ~ Beta(2, 2), sigma ~ lognormal(0, 1): by quadrature, the Kalman likelihood times the prior on a 101 x 101 grid over phi in (%s, %s), sigma in (%s, %s) (`linear_posterior_grid()`; the box from a coarse 50 x 50 pass over (0.01, 0.99) x (0.02, 4)); `grid_error` is the 201 x 201 grid's value minus the 101 x 101's. PMMH (`pmmh()`): %d chains of %d iterations, the first %d dropped, started at draws from the grid posterior, %d particles (the variance of the filter's log-likelihood at the posterior mean, from 200 filters, %s at 200 particles and %s at these), a fixed normal proposal on the estimation scale with covariance 2.38^2 / 2 times the grid posterior's there. MCSEs from coda's effective sample sizes (pooled over chains): the mean's sd / sqrt(ESS), the sd's by the delta method, a quantile's from the ESS of its indicator and the grid density there. z = (PMMH - quadrature) / MCSE; `ess` the effective sample size behind each MCSE.",
            nrow(r$data), fmt(r$box$phi[1], 3), fmt(r$box$phi[2], 3),
            fmt(r$box$sigma[1], 3), fmt(r$box$sigma[2], 3), n_chains,
            n_iter, burn, r$Np, fmt(r$pilot, 3), fmt(r$var_ll, 3)), "",
    md_table(tab), "",
    sprintf("Chains: acceptance after the dropped iterations, and the potential scale reduction factor (coda's gelman.diag) %s.",
            paste(sprintf("%s %s", names(rhat), fmt(rhat, 4)), collapse = ", ")), "",
    md_table(diag_tab), "",
    "Figure `linear-pmmh.png`: each marginal's PMMH histogram with the grid's density (red); the joint draws (2000, thinned) over the grid posterior's contours.", "",
    run$line, ""))
})

plan(sequential)
say("done: ", file.path(dir, "linear.md"))

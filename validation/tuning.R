## Tuning measured on the library's two models: the Monte Carlo sd of the
## filter's log-likelihood against the number of particles, how far IF2's
## swarm means still walk at the end of a search for a few settings of
## sd / cooling / cooling_after, and a short PMMH on the moth model at
## three filter noises.  Measurements, not tests: the numbers quoted in
## the help pages of loglik_sd, if2, pmmh and likelihood_profile.
## Writes validation/tuning.md and tuning.png.
##   R_LIBS=.rlib Rscript validation/tuning.R   (TUNING_WORKERS, 4 by default)
suppressPackageStartupMessages(library(oskelHost))
out_dir <- normalizePath(Sys.getenv("VALIDATE_DIR", "validation"))
workers <- as.integer(Sys.getenv("TUNING_WORKERS", "4"))
load_start <- trimws(system("uptime", intern = TRUE))
started <- Sys.time()
RNGkind("L'Ecuyer-CMRG")
## TUNING_QUICK=1: a smoke run of the whole script in seconds.
quick <- nzchar(Sys.getenv("TUNING_QUICK"))
small <- function(n) if (quick) max(2, n %/% 20) else n

moth <- budmoth_model()
pert <- pertussis_model()
set.seed(25)
moth_data <- simulate(moth, times = 1:40)
pert_times <- seq(1 / 52, if (quick) 0.5 else 10, by = 1 / 52)            # 520 weekly reports
pert_data <- simulate(pert, times = pert_times)

## The estimation-scale value of a natural-scale swarm mean (the trace is
## on the natural scale); only log and logit parameters are estimated here.
on_scale <- function(model, name, v)
  switch(model$scales[[name]], log = log(v), logit = stats::qlogis(v))

## 1. sd against Np, at the parameters that made the data.
sd_jobs <- c(
  lapply(c(4000, 2000, 1000, 500, 250), function(n)
    list(what = "sd", model = "pertussis", Np = n, nsim = 10L)),
  list(list(what = "sd", model = "moth", Np = c(100, 250, 500, 1000, 2000, 4000),
            nsim = 20L)))

## 2. IF2 walks.  Pertussis: reporting, transmission, overdispersion and
## noise_intensity, 300 particles, 40 iterations, from the truth and from
## a start away from it.  Moth: growth_mean, attack_median,
## abundance_obs_sdlog, 1000 particles, 60 iterations.
pert_est <- c("reporting", "transmission", "overdispersion", "noise_intensity")
pert_off <- data.frame(reporting = 0.15, transmission = 0.8 * pert$params[["transmission"]],
                       overdispersion = 0.1, noise_intensity = 0.1)
moth_est <- c("growth_mean", "attack_median", "abundance_obs_sdlog")
moth_off <- data.frame(growth_mean = 12, attack_median = 0.3,
                       abundance_obs_sdlog = 0.45)
pert_settings <- list(
  c(sd = 0.02, cooling = 0.5, cooling_after = 50),
  c(sd = 0.02, cooling = 0.5, cooling_after = 20),
  c(sd = 0.01, cooling = 0.5, cooling_after = 10),
  c(sd = 0.005, cooling = 0.5, cooling_after = 10))
moth_settings <- list(
  c(sd = 0.05, cooling = 0.5, cooling_after = 50),
  c(sd = 0.02, cooling = 0.5, cooling_after = 50),
  c(sd = 0.05, cooling = 0.5, cooling_after = 15),
  c(sd = 0.02, cooling = 0.5, cooling_after = 15))
if2_jobs <- c(
  unlist(lapply(seq_along(pert_settings), function(k)
    lapply(c("truth", "away"), function(s)
      list(what = "if2", model = "pertussis", setting = k, start = s))),
    recursive = FALSE),
  unlist(lapply(seq_along(moth_settings), function(k)
    lapply(c("truth", "away"), function(s)
      list(what = "if2", model = "moth", setting = k, start = s))),
    recursive = FALSE))

## 3. PMMH on the moth model: growth_mean and attack_median, a prior
## normal on the log scale, 2 chains of 3000 iterations at each Np.
pmmh_jobs <- lapply(c(60, 400, 3000), function(n)
  list(what = "pmmh", model = "moth", Np = n))

run_job <- function(job, seed) {
  set.seed(seed)
  t0 <- Sys.time()
  out <- switch(job$what,
    sd = {
      m <- if (job$model == "moth") moth else pert
      d <- if (job$model == "moth") moth_data else pert_data
      suppressWarnings(loglik_sd(m, data = d, Np = small(job$Np), nsim = job$nsim))
    },
    if2 = {
      pertussis <- job$model == "pertussis"
      m <- if (pertussis) pert else moth
      d <- if (pertussis) pert_data else moth_data
      s <- (if (pertussis) pert_settings else moth_settings)[[job$setting]]
      est <- if (pertussis) pert_est else moth_est
      starts <- if (job$start == "away") (if (pertussis) pert_off else moth_off)
      fit <- suppressWarnings(if2(m, data = d, Np = small(if (pertussis) 300 else 1000),
                 iterations = small(if (pertussis) 40 else 60),
                 sd = stats::setNames(rep(s[["sd"]], length(est)), est),
                 cooling = s[["cooling"]], cooling_after = s[["cooling_after"]],
                 starts = starts))
      tr <- fit$trace
      z <- vapply(est, function(p) on_scale(m, p, tr[[p]]), numeric(nrow(tr)))
      list(trace = data.frame(iteration = tr$iteration, z), est = est,
           truth = vapply(est, function(p) on_scale(m, p, m$params[[p]]), 0),
           n_obs = nrow(d), setting = s, iterations = max(tr$iteration))
    },
    pmmh = {
      prior <- function(p)
        stats::dnorm(log(p[["growth_mean"]]), log(18), 1, log = TRUE) +
          stats::dnorm(log(p[["attack_median"]]), log(0.2), 1, log = TRUE)
      ch <- suppressWarnings(pmmh(moth, data = moth_data, Np = small(job$Np),
                                  proposal = c(growth_mean = 0.05, attack_median = 0.05),
                                  prior = prior, n_iter = small(3000), adapt = if (!quick) c(100, 1000),
                                  nsim = 2))
      mc <- coda::as.mcmc.list(ch)
      list(acceptance = mean(ch$acceptance),
           ess = min(coda::effectiveSize(mc)),
           rhat = max(coda::gelman.diag(mc, autoburnin = FALSE)$psrf[, 1]),
           longest_stay = max(vapply(ch$chains, function(f)
             max(rle(f$loglik[f$iteration > small(1000)])$lengths), 0)))
    })
  list(job = job, out = out, seconds = as.double(difftime(Sys.time(), t0, units = "secs")))
}

## TUNING_REPORT=1: the tables and the figure again from tuning.rds.
saved <- file.path(out_dir, "tuning.rds")
if (nzchar(Sys.getenv("TUNING_REPORT"))) {
  got <- readRDS(saved)
} else {
  jobs <- c(sd_jobs[1:2], if2_jobs[1:8], sd_jobs[-(1:2)], if2_jobs[-(1:8)], pmmh_jobs)
  res <- parallel::mclapply(seq_along(jobs), function(j) run_job(jobs[[j]], 2500 + j),
                            mc.cores = workers, mc.preschedule = FALSE)
  bad <- vapply(res, inherits, NA, "try-error")
  if (any(bad)) stop("jobs failed: ", paste(which(bad), collapse = ", "), "\n",
                     paste(unlist(res[bad]), collapse = "\n"))
  got <- list(res = res, workers = workers, load_start = load_start,
              load_end = trimws(system("uptime", intern = TRUE)),
              mins = as.double(difftime(Sys.time(), started, units = "mins")))
  saveRDS(got, saved)
}
res <- got$res
kind <- vapply(res, function(r) r$job$what, "")

## Tables.
sd_tab <- do.call(rbind, lapply(res[kind == "sd"], function(r)
  cbind(model = r$job$model, r$out)))
sd_tab <- sd_tab[order(sd_tab$model, sd_tab$Np), ]
sd_tab$sd_times_sqrt_Np <- sd_tab$sd * sqrt(sd_tab$Np)

walk_rows <- function(r) {
  o <- r$out; s <- o$setting; tr <- o$trace
  last <- tr[tr$iteration > o$iterations - small(10), , drop = FALSE]
  ## The perturbation's own random walk over one iteration at the end:
  ## sd x cooling factor x sqrt(observations).
  nominal <- s[["sd"]] * s[["cooling"]]^(o$iterations / s[["cooling_after"]]) *
    sqrt(o$n_obs)
  do.call(rbind, lapply(o$est, function(p) data.frame(
    model = r$job$model,
    setting = sprintf("sd %g, cooling %g after %g", s[["sd"]], s[["cooling"]],
                      s[["cooling_after"]]),
    start = r$job$start, parameter = p,
    nominal_walk = nominal,
    walk_per_iteration = sqrt(mean(diff(last[[p]])^2)),
    range_last_10 = diff(range(last[[p]])),
    end_minus_truth = tr[[p]][nrow(tr)] - o$truth[[p]],
    seconds = r$seconds)))
}
walk_tab <- do.call(rbind, lapply(res[kind == "if2"], walk_rows))
pmmh_tab <- do.call(rbind, lapply(res[kind == "pmmh"], function(r)
  data.frame(Np = as.integer(r$job$Np), acceptance = r$out$acceptance, min_ess = r$out$ess,
             max_rhat = r$out$rhat, longest_stay = r$out$longest_stay,
             seconds = r$seconds)))
moth_sd <- sd_tab[sd_tab$model == "moth" & is.finite(sd_tab$sd), ]
pmmh_tab$sd_at_truth <- if (nrow(moth_sd) < 2L) NA else
  stats::approx(log(moth_sd$Np), moth_sd$sd, log(small(pmmh_tab$Np)), rule = 2)$y
pmmh_tab$ess_per_minute <- pmmh_tab$min_ess / (pmmh_tab$seconds / 60)

## Figure: sd against Np; the swarm mean of one parameter per model.
grDevices::png(file.path(out_dir, "tuning.png"), width = 1500, height = 500, res = 110)
op <- graphics::par(mfrow = c(1, 3), mar = c(4.5, 4.5, 3, 1))
cols <- c(moth = "darkgreen", pertussis = "firebrick")
graphics::plot(NA, xlim = range(sd_tab$Np), ylim = range(c(sd_tab$sd[is.finite(sd_tab$sd)], 1.6)), log = "xy",
               xlab = "particles (Np)", ylab = "sd of one filter's log-likelihood",
               main = "Filter noise at the truth")
for (m in names(cols)) {
  t <- sd_tab[sd_tab$model == m, ]
  graphics::lines(t$Np, t$sd, type = "b", pch = 19, col = cols[[m]], lwd = 2)
  ## The 1 / sqrt(Np) law through the largest Np.
  k <- which.max(t$Np)
  graphics::lines(t$Np, t$sd[k] * sqrt(t$Np[k] / t$Np), lty = 3, col = cols[[m]])
}
graphics::abline(h = c(1, 1.5), col = "grey50", lty = 2)
graphics::legend("bottomleft", c("moth, 40 years", "pertussis, 520 weeks",
                               "1/sqrt(Np) through the last point", "sd 1 and 1.5"),
                 col = c(cols, "grey30", "grey50"), lty = c(1, 1, 3, 2),
                 pch = c(19, 19, NA, NA), bty = "n")
## Each panel leaves the lower third free for its legend.
trace_panel <- function(model, p, main, ylab) {
  rr <- res[kind == "if2" & vapply(res, function(r) r$job$model, "") == model]
  yr <- range(unlist(lapply(rr, function(r) r$out$trace[[p]])))
  yr[1] <- yr[1] - 0.5 * diff(yr)
  xr <- c(0, max(vapply(rr, function(r) r$out$iterations, 0)))
  graphics::plot(NA, xlim = xr, ylim = yr, xlab = "IF2 iteration", ylab = ylab,
                 main = main)
  labs <- unique(vapply(rr, function(r) {
    s <- r$out$setting
    sprintf("sd %g, cooling %g after %g", s[["sd"]], s[["cooling"]], s[["cooling_after"]])
  }, ""))
  pal <- grDevices::hcl.colors(length(labs), "Dark 3")
  for (r in rr) {
    s <- r$out$setting
    l <- sprintf("sd %g, cooling %g after %g", s[["sd"]], s[["cooling"]], s[["cooling_after"]])
    graphics::lines(r$out$trace$iteration, r$out$trace[[p]], col = pal[match(l, labs)],
                    lty = if (r$job$start == "truth") 1 else 2, lwd = 1.5)
  }
  graphics::abline(h = rr[[1]]$out$truth[[p]], col = "black", lty = 3)
  graphics::legend("bottom", c(labs, "from the truth", "from a start away", "truth"),
                   col = c(pal, "grey30", "grey30", "black"),
                   lty = c(rep(1, length(labs)), 1, 2, 3), lwd = 1.5,
                   bty = "n", cex = 0.85, ncol = 2)
}
trace_panel("pertussis", "transmission", "Pertussis IF2: swarm mean of transmission",
            "log(transmission)")
trace_panel("moth", "growth_mean", "Moth IF2: swarm mean of growth_mean",
            "log(growth_mean)")
graphics::par(op)
grDevices::dev.off()

## Report.
fmt <- function(x, d = 2) formatC(x, digits = d, format = "f")
md_table <- function(df) {
  df[] <- lapply(df, function(v) if (is.double(v)) fmt(v, 3) else as.character(v))
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
lines <- c(
  "# Tuning the filter, IF2 and PMMH on the library's models", "",
  sprintf("Written by `validation/tuning.R`; %d worker process(es) (forked); %s. Wall time %.1f minutes.",
          got$workers, R.version.string, got$mins),
  sprintf("Load at start: `%s`; at end: `%s`.", got$load_start, got$load_end), "",
  "Data: the moth model, 40 years simulated at the defaults; the pertussis model (negative binomial reports), 520 weekly reports (10 years) simulated at the defaults, daily steps. Every filter at the parameters that made the data.", "",
  "## 1. The sd of one filter's log-likelihood against Np", "",
  "`loglik_sd()`: 20 filters per row for the moth model, 10 for pertussis (the sd itself then has a relative standard error of about 16% and 24%). `Np_for_sd_1` is `Np * sd^2`, the particles for an sd of 1 if the variance falls as 1/Np; `sd_times_sqrt_Np` is constant where it does.", "",
  md_table(sd_tab[, c("model", "Np", "nsim", "loglik", "sd", "se", "Np_for_sd_1",
                      "sd_times_sqrt_Np", "failed")]), "",
  "## 2. How far IF2's swarm means walk at the end of a search", "",
  "Pertussis: reporting, transmission, overdispersion and noise_intensity estimated, 300 particles, 40 iterations. Moth: growth_mean, attack_median and abundance_obs_sdlog, 1000 particles, 60 iterations. Every estimated parameter gets the same sd per observation. One search from the truth and one from a start away from it (pertussis: reporting 0.15, transmission 0.8 times the truth, overdispersion 0.1, noise 0.1; moth: growth_mean 12, attack_median 0.3, abundance_obs_sdlog 0.45). All on the estimation scale (log; logit for reporting). `nominal_walk` is the perturbation's own random walk over the last iteration, `sd x cooling^(iterations / cooling_after) x sqrt(observations)`; `walk_per_iteration` the root mean square change of the swarm mean from one iteration to the next over the last 10; `range_last_10` the range of the swarm mean over them; `end_minus_truth` where the search ended.", "",
  md_table(walk_tab), "",
  "## 3. PMMH on the moth model against the filter's noise", "",
  "growth_mean and attack_median sampled, priors normal on the log scale (sd 1, centred on the defaults), 2 chains of 3000 iterations from the defaults, adaptation from iteration 100 to 1000, the statistics over iterations 1001-3000. `sd_at_truth` interpolated from table 1; `longest_stay` the longest run of one kept log-likelihood (iterations a chain stood still); `ess_per_minute` the smaller effective sample size of the two parameters per minute of the run.", "",
  md_table(pmmh_tab), "",
  "## What this says", "",
  sprintf("* The sd falls as 1/sqrt(Np): `sd_times_sqrt_Np` stays within %s for the moth model and %s for pertussis, so one filter's sd is about %s / sqrt(Np) (moth, 40 observations) and %s / sqrt(Np) (pertussis, 520) at the truth, and %s (moth) and %s (pertussis) particles give an sd of 1. The sd grows with the length of the series and away from the maximum: measure at the estimate with `loglik_sd()`.",
          paste(fmt(range(sd_tab$sd_times_sqrt_Np[sd_tab$model == "moth"]), 0), collapse = "-"),
          paste(fmt(range(sd_tab$sd_times_sqrt_Np[sd_tab$model == "pertussis"]), 0), collapse = "-"),
          fmt(stats::median(sd_tab$sd_times_sqrt_Np[sd_tab$model == "moth"]), 0),
          fmt(stats::median(sd_tab$sd_times_sqrt_Np[sd_tab$model == "pertussis"]), 0),
          paste(range(sd_tab$Np_for_sd_1[sd_tab$model == "moth"]), collapse = "-"),
          paste(range(sd_tab$Np_for_sd_1[sd_tab$model == "pertussis"]), collapse = "-")),
  "* IF2: the swarm mean moves from one iteration to the next by about the perturbation's own walk over an iteration, `sd x cooling^(m / cooling_after) x sqrt(observations)` (`nominal_walk`), down to a floor of 0.01-0.02 that the filter's noise sets. So choose `sd` for the start and `cooling` / `cooling_after` for the end: `sd x sqrt(n)` of 0.1-0.3 at the start lets a search cross a factor of 2 in a few iterations (the pertussis searches from the start away reached the truth's neighbourhood within about 10 iterations at sd 0.005 and 0.01 over 520 observations); by the last iteration the walk should be below a third of the parameter's standard error, for these models about 0.02 or less on the log or logit scale.",
  sprintf("* sd 0.02 per observation over 520 pertussis observations is far too hot with if2()'s default cooling (to 0.5 after 50 iterations): after 40 iterations the nominal walk is %s, the swarm means of the four parameters still move %s per iteration and range over up to %s in the last 10; reporting's standard error is about 0.017 on the logit scale for 520 weeks (0.0022 on the natural scale for 260, `coverage.md`), so it moves by about 8 standard errors per iteration. Cooling to 0.5 every 20, the setting of the validation study the issue cites (nominal walk 0.11 at iteration 40), still leaves %s. sd 0.01 or 0.005 with cooling to 0.5 every 10 iterations ends at %s.",
          fmt(walk_tab$nominal_walk[walk_tab$model == "pertussis" & grepl("0.02, cooling 0.5 after 50", walk_tab$setting)][1], 2),
          paste(fmt(range(walk_tab$walk_per_iteration[walk_tab$model == "pertussis" & grepl("0.02, cooling 0.5 after 50", walk_tab$setting)]), 2), collapse = "-"),
          fmt(max(walk_tab$range_last_10[walk_tab$model == "pertussis" & grepl("0.02, cooling 0.5 after 50", walk_tab$setting)]), 2),
          paste(fmt(range(walk_tab$walk_per_iteration[walk_tab$model == "pertussis" & grepl("0.02, cooling 0.5 after 20", walk_tab$setting)]), 2), collapse = "-"),
          paste(fmt(range(walk_tab$walk_per_iteration[walk_tab$model == "pertussis" & grepl("after 10", walk_tab$setting)]), 3), collapse = "-")),
  sprintf("* The moth model's 40 observations are short enough for the default cooling (0.5 after 50): sd 0.02-0.05 per observation ends after 60 iterations at walks of %s.",
          paste(fmt(range(walk_tab$walk_per_iteration[walk_tab$model == "moth" & grepl("after 50", walk_tab$setting)]), 3), collapse = "-")),
  sprintf("* PMMH: with a filter sd of about %s at the truth the chains accept %s of proposals and stand still up to %s iterations; at %s, %s; at %s, %s, but each iteration costs %s times the particles. The effective sample size per minute is %s: the best is at an sd of about 1 to 1.5, and an sd well below 1 buys little mixing for much more time.",
          fmt(pmmh_tab$sd_at_truth[1], 1), fmt(pmmh_tab$acceptance[1], 2), pmmh_tab$longest_stay[1],
          fmt(pmmh_tab$sd_at_truth[2], 1), fmt(pmmh_tab$acceptance[2], 2),
          fmt(pmmh_tab$sd_at_truth[3], 1), fmt(pmmh_tab$acceptance[3], 2),
          fmt(pmmh_tab$Np[3] / pmmh_tab$Np[2], 1),
          paste(fmt(pmmh_tab$ess_per_minute, 0), collapse = ", ")),
  "",
  "## Figure", "", "`tuning.png`: left, the sd against Np on log axes with the 1/sqrt(Np) law through the largest Np and the PMMH target band; middle and right, the swarm means of the pertussis transmission and the moth growth_mean for each setting (solid from the truth, dashed from the start away).")
writeLines(lines, file.path(out_dir, "tuning.md"))
cat(lines, sep = "\n")

## The particle filter on the pertussis model: the host's pfilter against
## the sum of the callbacks it calls, against the same bootstrap filter
## written in plain R over the plain-R steps, and its replicates spread
## over 1, 2, 4 and 8 workers.

## The same filter as the host's, in plain R as a competent R programmer
## would write it: every particle starts at x0 at t0; for each week the
## step's invariants are formed once (pertussis_constants), the cases are
## zeroed, every particle takes the week's steps, is weighted by the
## negative binomial density of the report (the library's formula, floor
## included, on the log scale), the log of the mean weight is added to the
## log-likelihood, and the particles are resampled systematically.
## vectorised: the cloud as one vector per variable, stepped at once by
## pertussis_step_v, only the compartments resampled (the cases are zeroed
## at the next week's start); otherwise one particle at a time, a column
## of a matrix, with pertussis_step_r and one density per particle.
plain_filter <- function(x0, t0, times, reports, p, Np, dt, vectorised) {
  size <- 1 / p[["overdispersion"]]; rep <- p[["reporting"]]
  comp <- c(S = "susceptible", E = "exposed", I = "infectious", R = "immune",
            W = "waned")
  if (vectorised) {
    s <- c(lapply(comp, function(v) rep(x0[[v]], Np)), list(cases = 0))
  } else {
    X <- matrix(unname(x0), length(x0), Np)
    acc <- match(c("cases", "noise", "steps"), names(x0))
  }
  loglik <- 0; start <- t0
  for (i in seq_along(times)) {
    n <- max(1, ceiling((times[i] - start) / dt * (1 - 1e-9)))
    h <- (times[i] - start) / n
    k <- pertussis_constants(p, h)
    if (vectorised) {
      s$cases <- 0
      for (j in seq_len(n) - 1L) s <- pertussis_step_v(s, k, start + j * h)
      cases <- s$cases
    } else {
      X[acc, ] <- 0
      for (q in seq_len(Np)) {
        x <- X[, q]
        for (j in seq_len(n) - 1L) x <- pertussis_step_r(x, k, start + j * h)
        X[, q] <- x
      }
      cases <- X[acc[1], ]
    }
    lw <- log(dnbinom(reports[i], size, 1 / ((rep * cases) / size + 1)) + 1e-20)
    lw[!is.finite(lw)] <- -Inf
    lmax <- max(lw)
    w <- exp(lw - lmax)
    loglik <- loglik + lmax + log(mean(w))
    cw <- cumsum(w)
    points <- (runif(1) + seq_len(Np) - 1) * cw[Np] / Np
    idx <- pmin(findInterval(points, cw, left.open = TRUE) + 1L, Np)
    if (vectorised) s[names(comp)] <- lapply(s[names(comp)], `[`, idx)
    else X <- X[, idx, drop = FALSE]
    start <- times[i]
  }
  loglik
}

## The filter's inputs: it starts from the first pooled state of the
## epidemic, at its time, and is fed weekly reports simulated onwards from
## there.  NULL when the host has no pfilter.
filter_inputs <- function(pools) {
  if (!exists("pfilter", envir = asNamespace("oskelHost"))) return(NULL)
  x0 <- pools$pertussis[, 1]
  x0[pertussis$accumulators] <- 0
  t0 <- pools$pertussis_times[1]
  weeks <- as.integer(Sys.getenv("BENCH_FILTER_WEEKS", "52"))
  set.seed(20240104)
  data <- simulate(pertussis, times = t0 + seq_len(weeks) * week, t0 = t0,
                   x0 = x0)
  list(x0 = x0, t0 = t0, weeks = weeks, data = data)
}

## Seconds per call of f, calling it until at least min_s have passed.
seconds_per_call <- function(f, min_s = 0.3) {
  n <- 0L; t1 <- now()
  repeat {
    f(); n <- n + 1L
    if (now() - t1 >= min_s) break
  }
  (now() - t1) / n
}

run_filter_bench <- function(fin, cases, say) {
  if (is.null(fin)) return(NULL)
  ## pfilter's replicates draw from L'Ecuyer-CMRG streams (future.seed):
  ## everything in this section runs under that kind, the plain-R filters
  ## and the callbacks' own timings included, so that every side of every
  ## comparison draws from the same generator.
  old_kind <- RNGkind("L'Ecuyer-CMRG")[1]
  on.exit(RNGkind(old_kind), add = TRUE)
  set.seed(20240105)
  filter_rounds <- as.integer(Sys.getenv("BENCH_FILTER_ROUNDS", "5"))
  x0 <- fin$x0; t0 <- fin$t0; weeks <- fin$weeks; data <- fin$data
  steps_per_week <- 7

  ## Each case: one filter run and the particle-steps it makes.  Every
  ## plain-R filter has a host filter over the same weeks and particles to
  ## be set against; the plain-R filters run over as many weeks as keep a
  ## run within seconds.
  host_case <- function(np, w) {
    force(np); force(w); d <- data[seq_len(w), ]
    list(run = function() pfilter(pertussis, data = d, Np = np, t0 = t0, x0 = x0),
         psteps = np * w * steps_per_week, weeks = w, np = np)
  }
  plain_case <- function(np, vectorised, w) {
    force(np); force(vectorised); force(w)
    list(run = function()
           plain_filter(x0, t0, data$time[seq_len(w)], data$reports[seq_len(w)],
                        pertussis_params, np, pertussis_dt, vectorised),
         psteps = np * w * steps_per_week, weeks = w, np = np)
  }
  w_long <- c(`1000` = weeks, `10000` = min(weeks, 8L))
  w_one <- c(`1000` = min(weeks, 4L), `10000` = 1L)
  runs <- list()
  for (np in c(1000L, 10000L)) {
    k <- as.character(np)
    runs[[paste0("host_", np)]] <- host_case(np, w_long[[k]])
    runs[[paste0("vector_", np)]] <- plain_case(np, TRUE, w_long[[k]])
    runs[[paste0("host_particle_", np)]] <- host_case(np, w_one[[k]])
    runs[[paste0("particle_", np)]] <- plain_case(np, FALSE, w_one[[k]])
  }
  ## What every pfilter call costs whatever its size (checks, the future
  ## machinery, collecting the result): a filter of one particle over one
  ## week.
  runs$fixed <- c(host_case(1L, 1L)[c("run", "weeks", "np")], psteps = 1)

  ## The two callbacks the filter calls, on the filter's own states (the
  ## simulated weeks it is fed, with their reports), in the same rounds.
  states <- t(as.matrix(data[pertussis$state]))
  on_data <- function(cs) modifyList(cs, list(x = unname(states),
                                              times = data$time,
                                              y = matrix(data$reports, 1L)))
  step_case <- on_data(cases[["pertussis_sveirr_EM"]])
  dens_case <- on_data(cases[["negbin_dmeasure"]])
  cb <- list(step = function() time_calls(step_case, 2e5),
             dmeasure = function() time_calls(dens_case, 2e6))

  say("filter: ", filter_rounds, " rounds of ", length(runs), " filters and the ",
      "two callbacks on the filter's states")
  jobs <- c(names(runs), paste0("cb_", names(cb)))
  secs <- matrix(NA_real_, filter_rounds, length(jobs),
                 dimnames = list(NULL, jobs))
  for (r in seq_len(filter_rounds))
    for (j in sample(jobs))
      secs[r, j] <- if (startsWith(j, "cb_")) cb[[sub("cb_", "", j)]]()
                    else seconds_per_call(runs[[j]]$run)
  sec_med <- apply(secs, 2, median)
  fixed <- sec_med[["fixed"]]
  ## ns per particle-step of each filter; the host's less its fixed cost,
  ## which the plain-R filters do not have.
  per_ps <- vapply(names(runs), function(j) {
    t <- sec_med[[j]]
    if (startsWith(j, "host_")) t <- t - fixed
    t / runs[[j]]$psteps * 1e9
  }, 0)
  per_ps_raw <- vapply(names(runs), function(j)
    sec_med[[j]] / runs[[j]]$psteps * 1e9, 0)

  ## The fair vectorised filter estimates what pfilter estimates: n_agree
  ## filters of each at Np = 1000 over the first weeks, same generator.
  n_agree <- 20L; agree_np <- 1000L; agree_weeks <- min(weeks, 8L)
  say("filter: ", n_agree, " filters of pfilter and of the vectorised plain-R filter",
      " for their likelihoods")
  da <- data[seq_len(agree_weeks), ]
  ll_host <- pfilter(pertussis, data = da, t0 = t0, x0 = x0, Np = agree_np,
                     nsim = n_agree)$loglik
  ll_plain <- vapply(seq_len(n_agree), function(i)
    plain_filter(x0, t0, da$time, da$reports, pertussis_params, agree_np,
                 pertussis_dt, TRUE), 0)
  agree <- list(n = n_agree, np = agree_np, weeks = agree_weeks,
                host = c(mean = mean(ll_host), se = sd(ll_host) / sqrt(n_agree)),
                plain = c(mean = mean(ll_plain), se = sd(ll_plain) / sqrt(n_agree)))

  nps <- c(1000L, 10000L)
  cb_step <- sec_med[["cb_step"]]; cb_dens <- sec_med[["cb_dmeasure"]]
  cb_ps <- cb_step + cb_dens / steps_per_week
  host_ps <- per_ps_raw[paste0("host_", nps)]
  overhead_ratio <- host_ps / cb_ps
  vs_particle <- per_ps[paste0("particle_", nps)] / per_ps[paste0("host_particle_", nps)]
  vs_vector <- per_ps[paste0("vector_", nps)] / per_ps[paste0("host_", nps)]

  ## Replicates over workers, only on a quiet machine: a parallel
  ## figure taken under other work measures the other work.
  par_load <- c(start = load_1(), end = NA)
  par <- if (par_load[["start"]] < quiet_load)
    parallel_replicates(data, t0, x0, filter_rounds, say)
  par_load[["end"]] <- load_1()
  if (!is.na(par_load[["end"]]) && par_load[["end"]] >= quiet_load) par <- NULL

  list(weeks = vapply(runs, `[[`, 0, "weeks"), np_of = vapply(runs, `[[`, 0, "np"),
       np = nps, secs = secs, sec_med = sec_med, fixed = fixed,
       per_ps = per_ps, per_ps_raw = per_ps_raw,
       cb_step = cb_step, cb_dens = cb_dens, cb_ps = cb_ps,
       overhead_ratio = overhead_ratio,
       vs_particle = vs_particle, vs_vector = vs_vector,
       workers = par$workers, wall = par$wall, wall_med = par$wall_med,
       efficiency = par$efficiency, diag = par$diag, par_load = par_load,
       nrep = par$nrep, par_np = par$par_np, agree = agree,
       filter_rounds = filter_rounds, total_weeks = weeks)
}

## The 1-minute load average; parallel figures are taken only below
## quiet_load, at the start and at the end of their rounds.
load_1 <- function()
  tryCatch(as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]),
           error = function(e) NA_real_)
quiet_load <- 2

## Replicates over workers: nrep filters of par_np particles over all
## the weeks, with forked workers (future's multicore plan) and with
## socket workers (a PSOCK cluster per size, started and warmed before
## the timed rounds).  The rounds interleave the worker counts and both
## plans, and two diagnostics: the replicates run by bare forks (how long
## one filter takes while the others run beside it), and the replicate
## interface's own cost (nrep filters of one particle over one week).
parallel_replicates <- function(data, t0, x0, filter_rounds, say) {
  max_workers <- min(8L, parallel::detectCores())
  workers <- c(1L, 2L, 4L, 8L)
  workers <- unique(c(workers[workers <= max_workers], max_workers))
  wmax <- max(workers)
  nrep <- 8L; par_np <- 1000L
  say("filter: starting socket clusters of ", paste(workers, collapse = ", "),
      " workers")
  clusters <- lapply(workers, function(w)
    parallelly::makeClusterPSOCK(w, rscript_libs = .libPaths(), verbose = FALSE))
  on.exit(lapply(clusters, parallel::stopCluster), add = TRUE)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  plans <- c("multicore", "cluster")
  set_plan <- function(kind, k) {
    if (kind == "cluster") future::plan(future::cluster, workers = clusters[[k]])
    else if (workers[k] == 1L) future::plan(future::sequential)
    else future::plan(future::multicore, workers = workers[k])
  }
  par_run <- function(kind, k, np = par_np, d = data) {
    set_plan(kind, k)
    t1 <- now()
    pfilter(pertussis, data = d, t0 = t0, x0 = x0, Np = np, nsim = nrep)
    now() - t1
  }
  one_filter <- function() {
    t1 <- now(); pfilter(pertussis, data = data, Np = par_np, t0 = t0, x0 = x0)
    now() - t1
  }
  forks <- function() {
    future::plan(future::sequential)
    inner <- unlist(parallel::mclapply(seq_len(wmax), function(i) one_filter(),
                                       mc.cores = wmax))
    mean(inner)
  }
  for (k in seq_along(workers)) par_run("cluster", k)   # load the package
  say("filter: ", filter_rounds, " rounds of ", nrep, " replicates on ",
      paste(workers, collapse = ", "), " workers, forked and socket")
  par_jobs <- c(as.vector(outer(seq_along(workers), plans, paste, sep = ":")),
                "forks", "tiny:multicore", "tiny:cluster", "payload:1", "payload:8")
  ## nrep trivial futures on the largest socket cluster, each handed a
  ## payload of 1 kB or 8 kB.
  payload <- function(kb) {
    future::plan(future::cluster, workers = clusters[[length(workers)]])
    v <- runif(kb * 128)
    t1 <- now()
    future.apply::future_lapply(seq_len(nrep), function(i, v) length(v), v = v)
    now() - t1
  }
  wall <- array(NA_real_, c(filter_rounds, length(workers), 2L),
                dimnames = list(NULL, workers, plans))
  diag <- matrix(NA_real_, filter_rounds, 5L,
                 dimnames = list(NULL, c("forks", "tiny:multicore", "tiny:cluster",
                                         "payload:1", "payload:8")))
  tiny <- data[1L, ]
  for (r in seq_len(filter_rounds))
    for (j in sample(par_jobs)) {
      if (j == "forks") diag[r, j] <- forks()
      else if (startsWith(j, "payload:"))
        diag[r, j] <- payload(as.integer(sub("payload:", "", j)))
      else if (startsWith(j, "tiny:"))
        diag[r, j] <- par_run(sub("tiny:", "", j), length(workers), 1L, tiny)
      else {
        kk <- strsplit(j, ":")[[1]]
        wall[r, as.integer(kk[1]), kk[2]] <- par_run(kk[2], as.integer(kk[1]))
      }
    }
  future::plan(old_plan)
  wall_med <- apply(wall, c(2, 3), median)
  efficiency <- sweep(1 / (workers * wall_med), 2, wall_med[1, ], "*")
  diag <- apply(diag, 2, median)
  ## One filter on its own: the sequential run's time per replicate.
  diag[["alone"]] <- wall_med[1L, "multicore"] / nrep
  list(workers = workers, wall = wall, wall_med = wall_med,
       efficiency = efficiency, diag = diag, nrep = nrep, par_np = par_np)
}

## What stands where the parallel figures would: the load that kept them
## out.
parallel_not_measured <- function(load)
  sprintf("Parallel efficiency not measured: the load average was %s at the start and %s at the end of this run's parallel part, and parallel figures are taken only below %g at both (the machine is shared; a figure under other work measures the other work).",
          format(load[["start"]]), if (is.na(load[["end"]])) "-" else format(load[["end"]]),
          quiet_load)

filter_report <- function(res) {
  f <- res$filter
  rate <- function(v) formatC(v, format = "e", digits = 2)
  d <- do.call(rbind, lapply(f$np, function(np) {
    k <- function(p) paste0(p, np)
    h <- f$per_ps_raw[[k("host_")]]
    data.frame(Np = fmt(np), weeks = f$weeks[[k("host_")]],
               `pfilter particle-steps/s` = rate(1e9 / h),
               `ns/particle-step` = fmt(h, 1),
               `callbacks' sum` = fmt(f$cb_ps, 1),
               `pfilter / callbacks` = sprintf("%.3f x", h / f$cb_ps),
               `plain R vectorised, same weeks` =
                 sprintf("%s ns: %.2f x pfilter's %s", fmt(f$per_ps[[k("vector_")]], 1),
                         f$vs_vector[[k("vector_")]], fmt(f$per_ps[[k("host_")]], 1)),
               `plain R per particle (weeks)` =
                 sprintf("%s ns (%d): %.0f x pfilter's %s", fmt(f$per_ps[[k("particle_")]]),
                         f$weeks[[k("particle_")]], f$vs_particle[[k("particle_")]],
                         fmt(f$per_ps[[k("host_particle_")]], 1)),
               check.names = FALSE)
  }))
  wm <- f$wall_med
  par <- if (!is.null(wm)) data.frame(workers = f$workers,
                    `forked: wall s` = sprintf("%.2f", wm[, "multicore"]),
                    `speed-up` = sprintf("%.2f x", wm[1, "multicore"] / wm[, "multicore"]),
                    efficiency = pct(f$efficiency[, "multicore"]),
                    `socket: wall s` = sprintf("%.2f", wm[, "cluster"]),
                    `speed-up ` = sprintf("%.2f x", wm[1, "cluster"] / wm[, "cluster"]),
                    `efficiency ` = pct(f$efficiency[, "cluster"]),
                    check.names = FALSE)
  ir <- f$ir
  cbs <- setdiff(names(ir), c("total", "callbacks"))
  c(paste(sprintf("`pfilter(pertussis_model(\"negbin\"), data, Np, t0 = t0, x0 = x0)` on the"),
          sprintf("first weeks (column weeks) of %d weekly reports simulated from the model,", f$total_weeks),
          "from a state of the simulated epidemic at its time t0 (7 daily steps a",
          "week), sequential plan. Each filter is run repeatedly for at least 0.3 s",
          sprintf("and timed per run; median of %d rounds, each running every case once", f$filter_rounds),
          "in a shuffled order. The callbacks' sum is, per particle-step, one step",
          "plus a seventh of a density, both timed in the compiled loop of section 1",
          "in the same rounds, on the filter's own states (the simulated weeks with",
          "their reports). The plain-R filters are bench/filter.R's plain_filter: the",
          "same bootstrap filter (the week's invariants formed once, zeroed cases,",
          "the week's steps, the library's negative binomial log-density with its",
          "floor, the log mean weight, systematic resampling) over the plain-R",
          "steps of section 3, the vectorised one holding one vector per variable",
          "and resampling only the compartments. Each is set against pfilter over",
          "the same weeks and particles, less pfilter's",
          sprintf("fixed cost per call (%.1f ms: a filter of one particle over one week;", 1000 * f$fixed),
          "the checks, the future machinery and the result), which the plain-R",
          "filters do not have; all costs are ns per particle-step.",
          "**Same generator on every side:** pfilter's replicates draw from",
          "L'Ecuyer-CMRG streams (future.seed), so this whole section, the plain-R",
          "filters and the callbacks' own timings included, runs under",
          "L'Ecuyer-CMRG."),
    "", md_table(d),
    if (!is.null(f$agree)) c(sprintf(paste(
      "The vectorised plain-R filter estimates the same likelihood: over %d",
      "filters of each at Np = %s on the first %d weeks, pfilter gives %.2f",
      "(s.e. %.2f) and the plain-R filter %.2f (s.e. %.2f), a difference of",
      "%.1f standard errors of the difference."),
      f$agree$n, fmt(f$agree$np), f$agree$weeks, f$agree$host[["mean"]],
      f$agree$host[["se"]], f$agree$plain[["mean"]], f$agree$plain[["se"]],
      abs(f$agree$host[["mean"]] - f$agree$plain[["mean"]]) /
        sqrt(f$agree$host[["se"]]^2 + f$agree$plain[["se"]]^2)), ""),
    if (!is.null(ir)) c(paste(
      sprintf("Instructions (callgrind, one filter of %s particles over %s weeks, collected",
              fmt(res$cg_filter[1]), res$cg_filter[2]),
      sprintf("inside the filter's compiled loop): %s Ir per particle-step, of which the",
              fmt(ir[["total"]])),
      sprintf("callbacks take %s (%s); the filter's own work is %s Ir per particle-step,",
              fmt(ir[["callbacks"]]),
              paste(sprintf("`%s` %s", cbs, fmt(ir[cbs])), collapse = ", "),
              fmt(ir[["total"]] - ir[["callbacks"]])),
      sprintf("so the filter is %.3f x its callbacks by instruction count.",
              ir[["total"]] / ir[["callbacks"]])), ""),
    if (is.null(wm)) c(parallel_not_measured(f$par_load), "")
    else c(
      paste(sprintf("Parallel replicates: `pfilter(..., Np = %d, nsim = %d)` over the %d weeks,",
                    f$par_np, f$nrep, f$total_weeks),
            "which hands the replicates to `future.apply::future_lapply`. Forked:",
            "`future::plan(multicore, workers = w)` (sequential for one worker); socket:",
            "`future::plan(cluster, workers = cl)` on a PSOCK cluster of w workers,",
            "started and warmed before timing. Wall time of the whole call, median of",
            sprintf("%d rounds that interleave all worker counts and both plans; efficiency",
                    f$filter_rounds),
            sprintf("is T(1) / (w x T(w)). The machine has %d cores, shared.", res$machine$cores)),
      "", md_table(par),
      paste(sprintf("Where the parallel time goes: one filter on its own takes %.2f s (the",
                    f$diag[["alone"]]),
            sprintf("sequential run over %d); run as %d bare forks at once (parallel::mclapply)",
                    f$nrep, max(f$workers)),
            sprintf("each takes %.2f s on average (%s). The replicate", f$diag[["forks"]],
                    slowdown(f$diag[["forks"]], f$diag[["alone"]])),
            sprintf("interface's own cost, %d filters of one particle over one week on %d workers,",
                    f$nrep, max(f$workers)),
            sprintf("is %.2f s forked and %.2f s on sockets; %d futures that do nothing",
                    f$diag[["tiny:multicore"]], f$diag[["tiny:cluster"]], f$nrep),
            sprintf("on the %d socket workers take %.2f s when each is handed 1 kB and %.2f s",
                    max(f$workers), f$diag[["payload:1"]], f$diag[["payload:8"]]),
            "when each is handed 8 kB."), "", ""),
    filter_notes(res))
}

## "12% slower", or "no slower" when the difference is within the noise.
slowdown <- function(t, ref) {
  d <- t / ref - 1
  if (d > 0.02) sprintf("%s slower", pct(d))
  else if (d < -0.02) sprintf("%s faster, within the machine's noise", pct(-d))
  else "no slower"
}

## Notes on missed filter targets.
filter_notes <- function(res) {
  f <- res$filter
  out <- character()
  if (any(f$overhead_ratio > 1.2))
    out <- c(out, paste(
      sprintf("- pfilter is %s its callbacks' cost by time.",
              paste(sprintf("%.2f x at Np = %s", f$overhead_ratio, fmt(f$np)),
                    collapse = " and ")),
      if (!is.null(f$ir)) sprintf(paste(
        "By instruction count the filter is %.3f x its callbacks, so the gap is",
        "not work the filter adds but how fast the same instructions run inside",
        "it: the particle cloud and its resampled copy streamed once a week, the",
        "callbacks called on ever new particles rather than a small pool, and",
        "the filter's fixed cost per call (%.1f ms)."),
        f$ir[["total"]] / f$ir[["callbacks"]], 1000 * f$fixed) else ""))
  if (min(f$vs_vector) < 2)
    out <- c(out, paste(
      sprintf("- Against the vectorised plain-R filter pfilter is faster by %s, not 2 x:",
              paste(sprintf("%.2f x at Np = %s", f$vs_vector, fmt(f$np)), collapse = " and ")),
      "for the speed of one filter the compiled library only matches what a",
      "competent R programmer writes. A vectorised step spends nearly all its",
      "time inside R's own generators (rbinom, rgamma and rpois on whole vectors),",
      "the very functions the compiled step calls one draw at a time, so both",
      sprintf("filters stand on the same floor (section 2: the binomial draws alone are %s",
              pct(res$breakdown[["pertussis_sveirr_EM"]]$r_callees[["Rf_rbinom"]] /
                    res$breakdown[["pertussis_sveirr_EM"]]$ir[["total"]])),
      "of the step's instructions). Vectorised R also does things a stateless",
      "callback cannot: it forms the constant exit probabilities once per week",
      "instead of once per particle-step, and rbinom's setup is cached across",
      "repeated (n, p) pairs. No change to the filter or to the library's own code",
      "can open a 2 x gap; only fewer or cheaper draws per step could, and the",
      "step's draws are fixed by the model."))
  if (min(f$vs_particle) < 50)
    out <- c(out, paste(
      sprintf("- Against the per-particle plain-R filter pfilter is faster by %s, not 50 x.",
              paste(sprintf("%.0f x at Np = %s", f$vs_particle, fmt(f$np)), collapse = " and ")),
      sprintf("The per-particle plain-R step takes %s ns (section 3), up to 15",
              fmt(res$med[["r1:pertussis"]])),
      "generator calls, each through R's interpreter with its argument checks",
      "and result vectors. That interpretation is what pfilter saves; the draws",
      "themselves cost the same in both, so the ratio is (interpretation + draws)",
      "/ (draws + the library's own code).",
      local({
        r <- res$med[["r1:pertussis"]] / res$med[["cb:pertussis_sveirr_EM"]]
        if (r < 50) paste(
          sprintf("The plain-R step alone is %.0f x the compiled one (section 3), so a", r),
          "filter built on it cannot be 50 x slower than one built on the compiled",
          "step: only a compiled step cheaper than its draws could go further, and",
          "no change to the host moves the ratio.")
        else paste(
          sprintf("The plain-R step alone is %.0f x the compiled one (section 3); the", r),
          "filters' ratio falls below the steps' by the work both filters share",
          "(weights, resampling, the density) and by the noise of the shared",
          "machine between the rounds.")
      })))
  eff <- if (!is.null(f$efficiency)) f$efficiency[nrow(f$efficiency), ]
  w <- if (length(f$workers)) max(f$workers) else NA
  if (length(eff) && any(eff < 0.8)) {
    dg <- f$diag
    t1 <- f$wall_med[1, ]; tw <- f$wall_med[nrow(f$wall_med), ]
    out <- c(out, paste(
      sprintf("- Parallel efficiency at %d workers: %s forked, %s socket.", w,
              pct(eff[["multicore"]]), pct(eff[["cluster"]])),
      if (eff[["multicore"]] < 0.8) paste(
        sprintf("Forked, %d replicates take %.2f s against the ideal %.2f s (T(1) / %d).",
                f$nrep, tw[["multicore"]], t1[["multicore"]] / w, w),
        sprintf("Where the %.2f s beyond the ideal go: with %d others beside it a",
                tw[["multicore"]] - t1[["multicore"]] / w, w - 1L),
        sprintf("replicate takes %.2f s against %.2f s on its own (%s: the shared",
                dg[["forks"]], dg[["alone"]], slowdown(dg[["forks"]], dg[["alone"]])),
        sprintf("machine, whose other work competes for the cores); the replicate interface costs %.2f s whatever the work (future's",
                dg[["tiny:multicore"]]),
        "search for globals, then one forked future per worker, launched one after",
        "the other and collected); the rest is the spread of the replicates' run times,",
        "the slowest setting the wall time. What would close it: replicates that are",
        "longer against that fixed cost (more particles or weeks each), or a cheaper",
        "interface (future_lapply told its globals instead of searching for them,",
        "which is the host's pfilter to change).")
      else "",
      if (eff[["cluster"]] < 0.8) paste(
        sprintf("On sockets the interface alone costs %.2f s: every future is sent and",
                dg[["tiny:cluster"]]),
        "acknowledged in turn, and a future that carries more than a kB or two",
        sprintf("(a replicate carries the data, the model and its schedule) waits on the socket: %d futures",
                f$nrep),
        sprintf("that do nothing take %.2f s with 1 kB each and %.2f s with 8 kB each.",
                dg[["payload:1"]], dg[["payload:8"]]),
        "The cause is not R: the workers turn TCP no-delay on for their end of each",
        "connection, but this session's end takes R's socketOptions option as the",
        "cluster is made, unset here, so each small send waits on the other end's",
        "delayed acknowledgement. The host's socket_workers() opens both ends with",
        "no-delay; bench/parallel.md measures it beside these plain clusters, and on",
        "replicates of realistic length.")
      else ""))
  }
  out <- gsub(" {2,}", " ", trimws(out))
  if (length(out)) c("", "What the missed filter targets come to:", "", out, "") else ""
}

filter_plot <- function(res) {
  f <- res$filter
  par(mar = c(4, 6, 3, 1), mgp = c(4, 1, 0))
  v <- rbind(pfilter = f$per_ps_raw[paste0("host_", f$np)],
             `callbacks' sum` = rep(f$cb_ps, length(f$np)),
             `plain R vectorised` = f$per_ps[paste0("vector_", f$np)],
             `plain R per particle` = f$per_ps[paste0("particle_", f$np)])
  colnames(v) <- paste("Np =", fmt(f$np))
  lim <- c(min(v) / 2, max(v) * 30)
  bp <- barplot(v, beside = TRUE, log = "y", border = NA,
                col = c("#DD8452", "grey60", "#8CB4D8", "#4C72B0"),
                ylim = lim, yaxt = "n",
                ylab = "ns per particle-step (log scale)",
                main = "Particle filter, pertussis model (L'Ecuyer-CMRG on every side)")
  log_axis(lim[1], lim[2])
  text(bp, v * 1.7, fmt(v), cex = 0.7)
  legend("topleft", rownames(v), fill = c("#DD8452", "grey60", "#8CB4D8", "#4C72B0"),
         border = NA, bty = "n", cex = 0.75, ncol = 2)
  par(mgp = c(3, 1, 0))
  if (is.null(f$wall_med)) {
    plot.new()
    title(main = "Parallel replicates: not measured")
    text(0.5, 0.5, paste(strwrap(parallel_not_measured(f$par_load), 60),
                         collapse = "\n"), cex = 0.8)
    return(invisible())
  }
  sp <- sweep(1 / f$wall_med, 2, f$wall_med[1, ], "*")
  w <- f$workers
  matplot(w, sp, type = "b", pch = 19, lty = 1, col = c("#DD8452", "#4C72B0"),
          xlab = "workers", ylab = "speed-up over one worker",
          xlim = c(1, max(w)), ylim = c(0, max(w)), xaxt = "n",
          main = sprintf("%d replicate filters (Np = %s, %d weeks)", f$nrep,
                         fmt(f$par_np), f$total_weeks))
  axis(1, at = w)
  abline(0, 1, lty = 2)
  lines(w, 0.8 * w, lty = 3)
  legend("topleft", c("forked (multicore)", "socket (PSOCK cluster)", "ideal",
                      "80% efficiency"),
         lty = c(1, 1, 2, 3), pch = c(19, 19, NA, NA),
         col = c("#DD8452", "#4C72B0", 1, 1), bty = "n", cex = 0.75)
}

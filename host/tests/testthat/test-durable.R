## Durable analyses: continuing a fit equals one long run, checkpoints
## resume bit for bit after a killed run, a checkpoint of another call is
## refused, interrupts and killed workers lose only unfinished work, user
## functions carry their globals, fits feed the runners, profile starts
## follow the focal value.

moth <- budmoth_model()
set.seed(1)
moth_data <- subset(simulate(moth, times = 1:12), replicate == 1)
sd2 <- c(growth_mean = 0.05, abundance_obs_sdlog = 0.05)
two_starts <- data.frame(growth_mean = c(12, 20))
log_prior <- function(p) dnorm(log(p[["growth_mean"]]), log(18), 1, log = TRUE)

with_plan <- function(strategy, expr, ...) {
  old <- if (identical(strategy, future::sequential)) future::plan(strategy)
         else future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  force(expr)
}

## A result's parts that hold numbers and states, without the prepared
## run (whose functions are compared by what they do, not by identity).
bits <- function(x) {
  x <- unclass(x)
  x$run <- NULL
  x
}

test_that("if2 continued equals one run of the total length, values, trace, states and stream", {
  cases <- list(
    list(first = 2, then = c(1, 2)),     # cooling position carried over twice
    list(first = 1, then = 3))
  for (cs in cases) {
    total <- cs$first + sum(cs$then)
    set.seed(3)
    long <- if2(moth, data = moth_data, Np = 40, iterations = total, sd = sd2,
                cooling_after = 2, starts = two_starts)
    after_long <- .Random.seed
    set.seed(3)
    fit <- if2(moth, data = moth_data, Np = 40, iterations = cs$first, sd = sd2,
               cooling_after = 2, starts = two_starts)
    for (k in cs$then) fit <- if2(fit, iterations = k)
    expect_identical(bits(fit), bits(long))
    expect_identical(.Random.seed, after_long)
  }
  ## A continuation draws nothing from R's stream.
  set.seed(3)
  fit <- if2(moth, data = moth_data, Np = 40, iterations = 1, sd = sd2)
  s <- .Random.seed
  a <- if2(fit, iterations = 1)
  expect_identical(.Random.seed, s)
  set.seed(99)
  expect_identical(bits(if2(fit, iterations = 1)), bits(a))
  expect_error(if2(fit, iterations = 1, Np = 10), "^Np: a continuation")
  expect_error(if2(fit), "^iterations: missing")
})

test_that("pmmh continued equals one longer chain, across and after the adaptation phase", {
  run_chain <- function(n) pmmh(moth, data = moth_data, Np = 20,
                                proposal = c(growth_mean = 0.1, handling = 0.1),
                                prior = log_prior, iterations = n, adapt = c(4, 20),
                                nsim = 2)
  set.seed(5)
  long <- run_chain(40)
  after_long <- .Random.seed
  set.seed(5)
  ch <- run_chain(20)
  ch <- pmmh(ch, iterations = 7)       # inside nothing, after the phase
  ch <- pmmh(ch, iterations = 13)
  expect_identical(bits(ch), bits(long))
  expect_identical(.Random.seed, after_long)
  set.seed(5)
  early <- pmmh(moth, data = moth_data, Np = 20,
                proposal = c(growth_mean = 0.1, handling = 0.1),
                prior = log_prior, iterations = 25, adapt = c(4, 20), nsim = 2)
  set.seed(5)
  short <- pmmh(moth, data = moth_data, Np = 20,
                proposal = c(growth_mean = 0.1, handling = 0.1),
                prior = log_prior, iterations = 21, adapt = c(4, 20), nsim = 2)
  expect_identical(bits(pmmh(short, iterations = 4)), bits(early))
  expect_error(pmmh(ch, iterations = 5, prior = log_prior), "^prior: a continuation")
  expect_error(pmmh(ch), "^iterations: missing")
})

test_that("a checkpoint resumes bit for bit, computing only what is missing, and refuses another call", {
  dir <- tempfile("cp-")
  call <- function(seed = 4, Np = 30, cp = dir) {
    set.seed(seed)
    pfilter(moth, data = moth_data, Np = Np, nsim = 5, checkpoint = cp)
  }
  ref <- suppressWarnings(call(cp = NULL))
  ref_stream <- .Random.seed
  first <- suppressWarnings(call())
  expect_identical(bits(first), bits(ref))
  expect_length(saved_files(dir), 5L)
  ## Replicates lost, a stray temporary file, a file that is not this
  ## call's: only the missing are computed, the result is the same.
  unlink(file.path(dir, saved_files(dir)[c(2, 5)]))
  writeLines("half", file.path(dir, ".writing-abc.rds"))
  writeLines("garbage", file.path(dir, "replicate-000003.rds"))
  n0 <- call_count()
  expect_message(again <- suppressWarnings(call()),
                 "pfilter: 2 of 5 filters taken from the checkpoint")
  expect_identical(bits(again), bits(ref))
  expect_identical(.Random.seed, ref_stream)
  ## All there: nothing computed.
  n0 <- call_count()
  expect_message(third <- suppressWarnings(call()), "5 of 5")
  expect_identical(call_count(), n0)
  expect_identical(bits(third), bits(ref))
  ## Another call: refused, naming what differs.
  expect_error(call(seed = 5), "^checkpoint: .*another call \\(differing: random seeds\\)")
  expect_error(call(Np = 31), "differing: settings\\)")
  set.seed(4)
  expect_error(suppressWarnings(pfilter(moth, params = c(handling = 0.25),
                                        data = moth_data, Np = 30, nsim = 5,
                                        checkpoint = dir)),
               "differing: parameters\\)")
  set.seed(4)
  expect_error(pfilter(moth, data = moth_data[-1, ], Np = 30, nsim = 5,
                       checkpoint = dir), "differing: data")
  expect_error(simulate(moth, times = 1:3, checkpoint = dir), "differing: runner")
  rm(".Random.seed", envir = globalenv())
  expect_error(pfilter(moth, data = moth_data, Np = 30, checkpoint = tempfile()),
               "^checkpoint: R's random stream is not seeded")
  expect_error(call(cp = 3), "^checkpoint: expected a directory name")
  f <- tempfile()
  writeLines("x", f)
  expect_error(call(cp = f), "^checkpoint: .* is a file")
})

test_that("every checkpointing runner resumes to the uninterrupted result", {
  fixtures <- list(
    simulate = function(cp) simulate(moth, nsim = 3, seed = 2, times = 1:5,
                                     checkpoint = cp),
    if2 = function(cp) { set.seed(2); if2(moth, data = moth_data, Np = 30,
                                          iterations = 3, sd = sd2,
                                          starts = two_starts, checkpoint = cp) },
    pmmh = function(cp) { set.seed(2); pmmh(moth, data = moth_data, Np = 20,
                                            proposal = c(growth_mean = 0.1),
                                            prior = log_prior, iterations = 30,
                                            adapt = c(3, 10), nsim = 2,
                                            checkpoint = cp) },
    profile = function(cp) { set.seed(2); likelihood_profile(
      moth, data = moth_data, focal = "growth_mean", grid = c(12, 15, 18, 21, 24),
      Np = 30, iterations = 2, sd = c(abundance_obs_sdlog = 0.05), nsim_eval = 2,
      checkpoint = cp) },
    loglik_at_estimates = function(cp) {
      set.seed(2)
      fit <- if2(moth, data = moth_data, Np = 30, iterations = 1, sd = sd2,
                 starts = two_starts)
      loglik_at_estimates(fit, nsim = 3, checkpoint = cp)
    })
  old <- options(oskelHost.checkpoint_every = 7)
  on.exit(options(old))
  for (name in names(fixtures)) {
    f <- fixtures[[name]]
    ref <- suppressWarnings(f(NULL))
    dir <- tempfile("cp-")
    expect_identical(bits(suppressWarnings(f(dir))), bits(ref), label = name)
    files <- saved_files(dir)
    unlink(file.path(dir, files[length(files)]))
    expect_message(got <- suppressWarnings(f(dir)), "taken from the checkpoint",
                   label = name)
    expect_identical(bits(got), bits(ref), label = name)
  }
})

test_that("a chain or search resumes from the state saved in the middle, bit for bit", {
  old <- options(oskelHost.checkpoint_every = 5)
  on.exit(options(old))
  runs <- list(
    pmmh = list(f = function(cp) { set.seed(8); pmmh(moth, data = moth_data, Np = 20,
                                                     proposal = c(growth_mean = 0.1),
                                                     prior = log_prior, iterations = 23,
                                                     adapt = c(3, 12), checkpoint = cp) },
                at = 15L, n = 23L),
    if2 = list(f = function(cp) { set.seed(8); if2(moth, data = moth_data, Np = 30,
                                                   iterations = 4, sd = sd2,
                                                   checkpoint = cp) },
               at = 2L, n = 4L))
  for (name in names(runs)) {
    r <- runs[[name]]
    ref <- suppressWarnings(r$f(NULL))
    dir <- tempfile("cp-")
    suppressWarnings(r$f(dir))
    ## As a run killed in the middle leaves it: the finished replicate
    ## gone, the state saved at iteration `at` in its place.
    store <- list(dir = dir, id = readRDS(file.path(dir, "call.rds"))$id,
                  prefix = "replicate-")
    unlink(file.path(dir, saved_files(dir)))
    set.seed(8)
    ## The state at `at`, from a run stopped there.
    partial <- suppressWarnings(if (name == "pmmh")
      pmmh(moth, data = moth_data, Np = 20, proposal = c(growth_mean = 0.1),
           prior = log_prior, iterations = r$at, adapt = c(3, 12))
      else if2(moth, data = moth_data, Np = 30, iterations = r$at, sd = sd2))
    store_put(store, segment_key(store, 1L), partial$state[[1L]])
    expect_message(got <- suppressWarnings(r$f(dir)),
                   sprintf("goes on from iteration %d", r$at), label = name)
    expect_identical(bits(got), bits(ref), label = name)
  }
})

## The runs a child process is killed in, with what the test compares.
child_fixture <- c(
  "suppressMessages(library(oskelHost))",
  "moth <- budmoth_model()",
  "set.seed(1)",
  "moth_data <- subset(simulate(moth, times = 1:12), replicate == 1)",
  "log_prior <- function(p) dnorm(log(p[['growth_mean']]), log(18), 1, log = TRUE)",
  "options(oskelHost.checkpoint_every = 10)",
  "long_runs <- list(",
  "  pfilter = function(cp) { set.seed(6); pfilter(moth, data = moth_data, Np = 4000, nsim = 12, checkpoint = cp) },",
  "  if2 = function(cp) { set.seed(6); if2(moth, data = moth_data, Np = 300, iterations = 12, sd = c(growth_mean = 0.05, abundance_obs_sdlog = 0.05), starts = data.frame(growth_mean = c(12, 16, 20, 24)), checkpoint = cp) },",
  "  pmmh = function(cp) { set.seed(6); pmmh(moth, data = moth_data, Np = 150, proposal = c(growth_mean = 0.1), prior = log_prior, iterations = 150, adapt = c(5, 50), nsim = 2, checkpoint = cp) })")

test_that("a run killed (SIGKILL) at a random point resumes to the uninterrupted result, sequential and multisession", {
  env <- new.env()
  eval(parse(text = child_fixture), envir = env)
  for (plan_name in c("sequential", "multisession")) {
    for (name in names(env$long_runs)) {
      label <- paste(name, plan_name)
      cp <- tempfile("cp-")
      child <- start_child(c(child_fixture,
        if (plan_name == "multisession") multisession_code(2L),
        "writeLines('go', file.path(child_dir, 'started'))",
        sprintf("r <- suppressWarnings(long_runs[[%s]](%s))", deparse(name), deparse(cp)),
        "writeLines('done', file.path(child_dir, 'done'))"))
      ## Some work saved, then killed a random moment later.
      wait_for(function() length(saved_files(cp, "[.]rds$")) > 1L,
               paste(label, "to save work"), child)
      Sys.sleep(stats::runif(1, 0, 0.3))
      finished <- file.exists(file.path(child, "done"))
      tools::pskill(child_pid(child), tools::SIGKILL)
      wait_for(function() !alive(child_pid(child)), "the child to die")
      if (plan_name == "multisession") {
        ## Orphaned workers stop computing.
        workers <- as.integer(readLines(file.path(child, "workers")))
        wait_for(function() !any(vapply(workers, alive, NA)),
                 paste(label, "orphaned workers to stop"), child)
      }
      ref <- suppressWarnings(env$long_runs[[name]](NULL))
      said <- character(0)
      got <- withCallingHandlers(
        with_plan(if (plan_name == "sequential") future::sequential
                  else future::multisession,
                  suppressWarnings(env$long_runs[[name]](cp)),
                  workers = 2),
        message = function(m) {
          said <<- c(said, conditionMessage(m))
          invokeRestart("muffleMessage")
        })
      ## The child and the workers run outside a memory checker, where R
      ## sums in extended precision: the swarm means of the searches they
      ## finished (IF2's estimates, over 300 particles) then agree with
      ## this process's only to rounding.
      if (nzchar(Sys.getenv("OSKEL_MEMCHECK")))
        expect_equal(bits(got), bits(ref), tolerance = 1e-12, label = label)
      else expect_identical(bits(got), bits(ref), label = label)
      if (!finished)
        expect_true(any(grepl("taken from the checkpoint|goes on from iteration", said)),
                    label = label)
    }
  }
})

## The long pfilter of the child's fixture, run here with the checkpoint
## a child left, equals the same run uninterrupted, bit for bit.
expect_resumes_to_uninterrupted <- function(cp) {
  env <- new.env()
  eval(parse(text = child_fixture), envir = env)
  ref <- suppressWarnings(env$long_runs$pfilter(NULL))
  expect_identical(bits(suppressMessages(suppressWarnings(env$long_runs$pfilter(cp)))),
                   bits(ref))
}

test_that("after an interrupt under multisession the busy workers are stopped and restarted, the next call runs at once, and the checkpoint resumes", {
  cp <- tempfile("cp-")
  child <- start_child(c(child_fixture, multisession_code(2L),
    "ref_small <- local({ future::plan(future::sequential); on.exit(future::plan(future::multisession, workers = 2)); set.seed(3); pfilter(moth, data = moth_data, Np = 50, nsim = 4)$loglik })",
    "pids <- unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid()))))",
    "writeLines(as.character(pids), file.path(child_dir, 'workers'))",
    "said <- character(0)",
    sprintf("r <- tryCatch(withCallingHandlers(suppressWarnings(long_runs$pfilter(%s)), message = function(m) said <<- c(said, conditionMessage(m))), interrupt = function(i) 'interrupted')", deparse(cp)),
    "writeLines(said, file.path(child_dir, 'messages'))",
    "set.seed(3); small <- suppressWarnings(pfilter(moth, data = moth_data, Np = 50, nsim = 4))$loglik",
    "after <- unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid()))))",
    "saveRDS(list(status = if (identical(r, 'interrupted')) 'interrupted' else 'finished', same = identical(small, ref_small), after = after), file.path(child_dir, 'result.tmp'))",
    "file.rename(file.path(child_dir, 'result.tmp'), file.path(child_dir, 'result.rds'))"))
  wait_for(function() file.exists(file.path(child, "workers")) &&
             length(saved_files(cp)) > 0L, "a filter to finish", child)
  tools::pskill(child_pid(child), tools::SIGINT)
  wait_for(function() file.exists(file.path(child, "result.rds")), "the child's result", child)
  res <- readRDS(file.path(child, "result.rds"))
  workers <- as.integer(readLines(file.path(child, "workers")))
  if (res$status == "interrupted") {
    expect_match(readLines(file.path(child, "messages")),
                 "pfilter: interrupted with [1-9][0-9]* of 12 filters finished; [12] running futures? cancelled; the finished ones are in the checkpoint.*started afresh",
                 all = FALSE)
    ## The old workers end (the busy ones killed, the others stopped).
    wait_for(function() !any(vapply(workers, alive, NA)), "the old workers to end")
    expect_length(intersect(res$after, workers), 0L)
  }
  expect_true(res$same)
  expect_resumes_to_uninterrupted(cp)
})

test_that("a killed worker fails the call naming the lost replicates, the next call works, and the rerun completes", {
  cp <- tempfile("cp-")
  child <- start_child(c(child_fixture, multisession_code(2L),
    "options(oskelHost.replicates_per_future = 1)",
    sprintf("e <- tryCatch(suppressWarnings(long_runs$pfilter(%s)), error = function(e) conditionMessage(e))", deparse(cp)),
    "set.seed(3); small <- suppressWarnings(pfilter(moth, data = moth_data, Np = 50, nsim = 4))$loglik",
    "future::plan(future::sequential); set.seed(3); ref <- suppressWarnings(pfilter(moth, data = moth_data, Np = 50, nsim = 4))$loglik",
    "saveRDS(list(error = if (is.character(e)) e, same = identical(small, ref)), file.path(child_dir, 'result.tmp'))",
    "file.rename(file.path(child_dir, 'result.tmp'), file.path(child_dir, 'result.rds'))"))
  wait_for(function() file.exists(file.path(child, "workers")) &&
             length(saved_files(cp)) > 0L, "a filter to finish", child)
  workers <- as.integer(readLines(file.path(child, "workers")))
  tools::pskill(workers[[1L]], tools::SIGKILL)
  wait_for(function() file.exists(file.path(child, "result.rds")), "the child's result", child)
  res <- readRDS(file.path(child, "result.rds"))
  if (!is.null(res$error))
    expect_match(res$error, "^pfilter: a worker died .* with filters [0-9, -]+ not finished; [0-9]+ of 12 finished; the finished ones are in the checkpoint: the same call again computes only the rest; the plan's workers were started afresh")
  expect_true(res$same)
  expect_resumes_to_uninterrupted(cp)
})

test_that("finished replicates kept without a checkpoint resume with the directory the message names", {
  set.seed(4)
  ref <- suppressWarnings(pfilter(moth, data = moth_data, Np = 30, nsim = 4))
  ## What spread() holds when stopped after replicates 1 and 3.
  run <- prepare_run(moth, moth$params, 0, 1, NULL, c("step", "dmeasure"),
                     data = moth_data)
  run$Np <- 30L
  set.seed(4)
  keep_stream({
    seeds <- draw_seeds(4L)
    reps <- lapply(1:4, function(i) {
      assign(".Random.seed", seeds[[i]], envir = globalenv())
      counted(i, pfilter_replicate, run, function(...) NULL)
    })
  })
  have <- c(TRUE, FALSE, TRUE, FALSE)
  said <- keep_finished(reps, have, travelling_run(run), seeds, NULL, "pfilter", TRUE)
  dir <- sub("^.*with checkpoint = \"([^\"]+)\".*$", "\\1", said)
  expect_true(dir.exists(dir))
  set.seed(4)
  expect_message(got <- suppressWarnings(pfilter(moth, data = moth_data, Np = 30,
                                                 nsim = 4, checkpoint = dir)),
                 "2 of 4 filters taken")
  expect_identical(bits(got), bits(ref))
})

test_that("a prior with a global variable runs on multisession workers as it does here", {
  assign("prior_centre", log(18), envir = globalenv())
  on.exit(rm("prior_centre", envir = globalenv()))
  prior <- function(p) dnorm(log(p[["growth_mean"]]), prior_centre, 1, log = TRUE)
  environment(prior) <- globalenv()
  run <- function() {
    set.seed(6)
    pmmh(moth, data = moth_data, Np = 20, proposal = c(growth_mean = 0.1),
         prior = prior, iterations = 20, adapt = NULL, nsim = 2)
  }
  ref <- suppressWarnings(run())
  got <- suppressWarnings(with_plan(future::multisession, run(), workers = 2))
  expect_identical(got$chains, ref$chains)
  ## Globals found through helpers and enclosing functions too.
  assign("helper", function(x) x + offset, envir = globalenv())
  assign("offset", 1, envir = globalenv())
  on.exit(rm("helper", "offset", envir = globalenv()), add = TRUE)
  f <- travelling(local({ k <- 2; function(x) helper(x) * k },
                        envir = new.env(parent = globalenv())))
  e <- environment(f)
  expect_setequal(ls(e), c("helper", "k"))
  expect_identical(get("offset", environment(e$helper)), 1)
})

test_that("fits feed simulate, pfilter, trajectory, trajectory_loglik, pmmh and profiles", {
  set.seed(2)
  one <- if2(moth, data = moth_data, Np = 30, iterations = 1, sd = sd2)
  tm <- trajmatch(moth, data = moth_data, estimate = "abundance_obs_sdlog")
  for (fit in list(one, tm)) {
    est <- fit_estimate(fit)
    expect_identical(simulate(fit, times = 1:4, nsim = 2, seed = 1),
                     simulate(moth, times = 1:4, nsim = 2, seed = 1, params = est))
    set.seed(3)
    a <- suppressWarnings(pfilter(fit, data = moth_data, Np = 30))
    set.seed(3)
    b <- suppressWarnings(pfilter(moth, est, data = moth_data, Np = 30))
    expect_identical(a, b)
    expect_identical(trajectory(fit, times = 1:4), trajectory(moth, est, times = 1:4))
    expect_identical(trajectory_loglik(fit, data = moth_data),
                     trajectory_loglik(moth, est, data = moth_data))
    ## params override the estimate by name.
    over <- replace(est, "handling", 0.3)
    expect_identical(trajectory(fit, params = c(handling = 0.3), times = 1:4),
                     trajectory(moth, over, times = 1:4))
  }
  set.seed(4)
  ch <- pmmh(tm, data = moth_data, Np = 20, proposal = c(growth_mean = 0.1),
             prior = log_prior, iterations = 10, adapt = NULL)
  expect_identical(ch$params, tm$estimate)
  med <- summary(ch)$parameters
  expect_identical(trajectory(ch, times = 1:3),
                   trajectory(moth, replace(tm$estimate, med$parameter, med$median),
                              times = 1:3))
  set.seed(5)
  several <- if2(moth, data = moth_data, Np = 30, iterations = 1, sd = sd2,
                 starts = data.frame(growth_mean = c(12, 20), row.names = c("low", "high")))
  expect_error(pfilter(several, data = moth_data, Np = 10), "^model: the IF2 fit holds 2 searches")
  s <- suppressWarnings(loglik_at_estimates(several, nsim = 2))
  expect_identical(s$search, c("low", "high"))
  high <- if2_searches(several, "high")
  expect_identical(coef(high), several$estimates["high", several$estimated])
  expect_identical(high$trace, {
    t <- several$trace[several$trace$start == 2L, ]; rownames(t) <- NULL; t })
  expect_identical(summary(high)$search, "high")
  expect_identical(suppressWarnings(loglik_at_estimates(if2_searches(several, c(2, 1)),
                                                       nsim = 1))$search,
                   c("high", "low"))
  expect_error(if2_searches(several, "middle"), "^i: no search named 'middle'")
  ## A chosen search continues as it would have in the whole fit.
  expect_identical(bits(if2(high, iterations = 1)),
                   bits(if2_searches(if2(several, iterations = 1), "high")))
})

test_that("profile starts follow the focal value, by a function or a data frame with its column, and a profile takes more values", {
  grid <- c(12, 15, 18, 21, 24)
  prof <- function(starts, g = grid) {
    set.seed(9)
    suppressWarnings(likelihood_profile(moth, data = moth_data, focal = "growth_mean",
                                        grid = g, Np = 20, iterations = 1,
                                        sd = c(handling = 0.05), nsim_eval = 1,
                                        starts = starts))
  }
  by_fun <- prof(function(g) data.frame(handling = c(0.1, 0.2) * g / 12))
  frame <- data.frame(growth_mean = rep(grid, each = 2),
                      handling = unlist(lapply(grid, function(g) c(0.1, 0.2) * g / 12)))
  expect_identical(by_fun$searches$start_handling, frame$handling)
  expect_identical(prof(frame)$searches, by_fun$searches)
  expect_error(prof(frame[-(1:2), ]), "^starts: has no row whose growth_mean is the grid value 12")
  expect_error(prof(function(g) "x"), "^starts: the function returned")
  ## More grid values: the new searches are those a profile of them alone
  ## makes from the same stream.
  base <- prof(NULL)
  s <- .Random.seed
  added <- c(27, 30, 33, 36, 39)
  more <- suppressWarnings(likelihood_profile(base, grid = added))
  assign(".Random.seed", s, envir = globalenv())
  alone <- suppressWarnings(likelihood_profile(moth, data = moth_data, focal = "growth_mean",
                                               grid = added, Np = 20, iterations = 1,
                                               sd = c(handling = 0.05), nsim = 1))
  expect_identical(more$searches, rbind(base$searches, alone$searches))
  expect_identical(more$points$growth_mean, c(grid, added))
  expect_error(likelihood_profile(base, grid = 30, Np = 5), "^Np: adding to a profile")
})

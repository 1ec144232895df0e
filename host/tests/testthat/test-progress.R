## Progress: every runner declares as many steps as it signals, nested
## runs included; a single long filter reports chunks of observations;
## and progress changes no number and draws nothing.

bm <- budmoth_model()
pm <- pertussis_model()
set.seed(1)
b_data <- simulate(bm, times = 1:12)
p_data <- simulate(pm, times = seq(1 / 52, 0.5, by = 1 / 52))

## The steps each progressor declares and the amounts signalled, with
## the value, from a run with progress on.
count_progress <- function(expr) {
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  n <- new.env()
  n$declared <- 0; n$signalled <- 0; n$updates <- 0L; n$progressors <- 0L
  value <- withCallingHandlers(expr, progression = function(p) {
    if (identical(p$type, "initiate")) {
      n$declared <- n$declared + p$steps
      n$progressors <- n$progressors + 1L
    }
    if (identical(p$type, "update")) {
      n$signalled <- n$signalled + p$amount
      n$updates <- n$updates + 1L
    }
  })
  list(value = value, declared = n$declared, signalled = n$signalled,
       updates = n$updates, progressors = n$progressors)
}

prior <- function(p) stats::dnorm(log(p[["growth_mean"]]), log(18), 1, log = TRUE)
runners <- list(
  simulate = function() simulate(bm, nsim = 3, times = 1:5),
  pfilter_one = function() pfilter(pm, data = p_data, Np = 20),
  pfilter_few = function() pfilter(bm, data = b_data, Np = 20, nsim = 3),
  pfilter_many = function() pfilter(bm, data = b_data, Np = 10, nsim = 25),
  if2 = function() if2(bm, data = b_data, Np = 20, iterations = 3,
                       sd = c(growth_mean = 0.05),
                       starts = data.frame(growth_mean = c(12, 20))),
  loglik_at_estimates = function()
    loglik_at_estimates(if2(bm, data = b_data, Np = 20, iterations = 2,
                            sd = c(growth_mean = 0.05)), nsim = 2),
  pmmh = function() pmmh(bm, data = b_data, Np = 20,
                         proposal = c(growth_mean = 0.05), prior = prior,
                         n_iter = 30, adapt = NULL, nsim = 2),
  pmmh_continued = function()
    pmmh(pmmh(bm, data = b_data, Np = 20, proposal = c(growth_mean = 0.05),
              prior = prior, n_iter = 7, adapt = NULL), n_iter = 5),
  if2_continued = function()
    if2(if2(bm, data = b_data, Np = 20, iterations = 2,
            sd = c(growth_mean = 0.05)), iterations = 3),
  profile = function()
    likelihood_profile(bm, data = b_data, focal = "growth_mean",
                       grid = c(14, 16, 18, 20, 22), Np = 20, iterations = 2,
                       sd = c(attack_median = 0.05), Np_eval = 20, nsim = 2,
                       starts = data.frame(attack_median = c(0.15, 0.25))),
  trajmatch = function() trajmatch(bm, data = b_data,
                                   estimate = c("abundance_obs_sdlog", "growth_mean")),
  trajmatch_bfgs = function() trajmatch(bm, data = b_data,
                                        estimate = "abundance_obs_sdlog"),
  fit_path = function() fit_path(bm, path = simulate(bm, times = 1:30, seed = 4),
                                 estimate = "growth_mean"),
  loglik_sd = function() loglik_sd(bm, data = b_data, Np = c(10, 20), nsim = 2))

## A fit keeps its objective function, a closure made afresh by every run.
without_closures <- function(v) {
  if (is.list(v)) v[vapply(v, is.function, NA)] <- NULL
  v
}

test_that("every runner signals the steps it declares, and progress changes nothing", {
  for (who in names(runners)) {
    set.seed(11)
    on <- suppressWarnings(count_progress(runners[[who]]()))
    stream_on <- .Random.seed
    set.seed(11)
    off <- suppressWarnings(runners[[who]]())
    expect_identical(.Random.seed, stream_on, info = who)
    expect_identical(without_closures(on$value), without_closures(off),
                     info = who)
    expect_gt(on$declared, 0, label = who)
    expect_identical(on$signalled, on$declared, info = who)
  }
})

test_that("a single long filter reports chunks of observations; many filters one step each", {
  ## 26 weekly reports of daily steps, one filter of 600 particles (109,200
  ## particle steps): 13 chunks of 2 observations.
  one <- suppressWarnings(count_progress(pfilter(pm, data = p_data, Np = 600)))
  expect_identical(c(one$declared, one$updates), c(13, 13))
  expect_identical(progress_chunks(26L, 1L), 13L)
  ## With 20 particles it is over in a few milliseconds: one step.
  small <- suppressWarnings(count_progress(pfilter(pm, data = p_data, Np = 20)))
  expect_identical(c(small$declared, small$updates), c(1, 1))
  expect_identical(progress_chunks(26L, 1L, 20 * 26 * 7), 1L)
  ## Chunks of whole numbers of observations, never more than there are.
  expect_identical(progress_chunks(520L, 1L), 20L)
  expect_identical(progress_chunks(7L, 1L), 7L)
  expect_identical(progress_chunks(520L, 3L), 7L)
  expect_identical(progress_chunks(520L, 20L), 1L)
  many <- suppressWarnings(count_progress(pfilter(bm, data = b_data, Np = 10, nsim = 25)))
  expect_identical(c(many$declared, many$updates), c(25, 25))
  ## A filter that fails early signals the chunks it did not reach at once.
  ## (Parasitism measured without error: no particle explains the first.)
  failed <- suppressWarnings(count_progress(
    pfilter(bm, params = replace(bm$params, "parasitism_obs_sd", 0),
            data = b_data, Np = 1e4)))
  expect_identical(failed$value$loglik, -Inf)
  expect_identical(failed$value$failures$observation, 1L)
  expect_identical(c(failed$signalled, failed$declared), c(12, 12))
  expect_identical(failed$updates, 1L)
  ## trajmatch: an update per evaluation, the rest at the end.
  tm <- count_progress(trajmatch(bm, data = b_data, estimate = "abundance_obs_sdlog"))
  expect_gt(tm$updates, 2L)
  expect_identical(tm$signalled, as.double(evaluation_budget("BFGS", list(), 1L)))
})

test_that("a filter's progress from a worker counts the same", {
  run <- function() {
    set.seed(5)
    suppressWarnings(count_progress(pfilter(pm, data = p_data, Np = 600, nsim = 2)))
  }
  op <- options(parallelly.maxWorkers.localhost = Inf)
  on.exit(options(op), add = TRUE)
  on <- with_plan(future::multisession, run, workers = 2)
  here <- with_plan(future::sequential, run)
  expect_identical(on$value$loglik, here$value$loglik)
  expect_identical(on$signalled, on$declared)
  expect_identical(on$declared, 2 * progress_chunks(26L, 2L))
  expect_identical(here$declared, on$declared)
  expect_identical(on$updates, here$updates)
})

test_that("a resumed call signals, at once, the work it takes from its checkpoint", {
  old <- options(oskelHost.checkpoint_every = 5)
  on.exit(options(old))
  ## Whole replicates taken: two of three filters of chunked progress.
  dir <- tempfile("cp-")
  f <- function() {
    set.seed(2)
    suppressWarnings(pfilter(bm, data = b_data, Np = 1e4, nsim = 3, checkpoint = dir))
  }
  ref <- f()
  unlink(file.path(dir, saved_files(dir)[1L]))
  expect_message(got <- count_progress(f()), "2 of 3 filters taken from the checkpoint")
  expect_identical(got$value$loglik, ref$loglik)
  expect_identical(c(got$signalled, got$declared), c(3, 3) * progress_chunks(12L, 3L))
  ## A search and a chain resumed from the state saved in the middle.
  runs <- list(
    if2 = function(cp, n) {
      set.seed(8)
      if2(bm, data = b_data, Np = 20, iterations = n, sd = c(growth_mean = 0.05),
          checkpoint = cp)
    },
    pmmh = function(cp, n) {
      set.seed(8)
      pmmh(bm, data = b_data, Np = 20, proposal = c(growth_mean = 0.05),
           prior = prior, n_iter = n, adapt = NULL, checkpoint = cp)
    })
  for (name in names(runs)) {
    dir <- tempfile("cp-")
    suppressWarnings(runs[[name]](dir, 12L))
    store <- list(dir = dir, id = readRDS(file.path(dir, "call.rds"))$id,
                  prefix = "replicate-")
    unlink(file.path(dir, saved_files(dir)))
    partial <- suppressWarnings(runs[[name]](NULL, 5L))
    store_put(store, segment_key(store, 1L), partial$state[[1L]])
    expect_message(got <- suppressWarnings(count_progress(runs[[name]](dir, 12L))),
                   "goes on from iteration 5", label = name)
    expect_identical(c(got$signalled, got$declared), c(12, 12), label = name)
  }
})

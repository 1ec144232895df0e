## How replicates are grouped into futures, and socket workers.
`%||%` <- function(a, b) if (is.null(a)) b else a

moth <- budmoth_model()
pert <- pertussis_model("negbin")
set.seed(5)
moth_data <- subset(simulate(moth, times = 1:8), replicate == 1)
weeks <- (1:6) * 7 / 365

## Each runner with 5 replicates: a result and the stream after it.
runners <- list(
  simulate = function() simulate(pert, times = weeks, nsim = 5),
  pfilter = function() {
    pf <- pfilter(moth, data = moth_data, Np = 40, nsim = 5)
    pf[c("loglik", "cond_loglik", "ess", "filter_mean")]
  })

run_under <- function(f, size, strategy, ...) {
  old_opt <- options(oskelHost.replicates_per_future = size)
  old_plan <- future::plan(strategy, ...)
  on.exit({ future::plan(old_plan); options(old_opt) }, add = TRUE)
  set.seed(99)
  value <- f()
  list(value = value, stream = .Random.seed)
}

test_that("grouping replicates into futures changes no number and leaves the stream where it was", {
  setups <- list(
    list(size = 1, strategy = future::sequential),
    list(size = 2, strategy = future::sequential),
    list(size = 5, strategy = future::sequential),
    list(size = NULL, strategy = future::multicore, workers = 2),
    list(size = 1, strategy = future::multicore, workers = 2),
    list(size = 3, strategy = future::multicore, workers = 2))
  for (name in names(runners)) {
    ref <- run_under(runners[[name]], NULL, future::sequential)
    for (s in setups) {
      got <- do.call(run_under, c(list(runners[[name]]), s))
      expect_identical(got, ref, label = sprintf("%s, %s per future, %d workers",
        name, format(s$size %||% "default"), s$workers %||% 1L))
    }
  }
})

test_that("the group size is the number of replicates each future runs", {
  ## Forked workers: a process per future.  Every search calls init once
  ## per particle and iteration, in the process its future runs in.
  log <- tempfile()
  base <- moth$init
  spy <- moth
  spy$init <- function(p) {
    cat(Sys.getpid(), "\n", file = log, append = TRUE)
    base(p)
  }
  processes <- function(size) {
    unlink(log)
    old_opt <- options(oskelHost.replicates_per_future = size)
    old_plan <- future::plan(future::multicore, workers = 2)
    on.exit({ future::plan(old_plan); options(old_opt) })
    set.seed(1)
    if2(spy, data = moth_data, Np = 2, iterations = 1, sd = c(growth_mean = 0.1),
        starts = data.frame(growth_mean = 14:18))
    length(setdiff(unique(scan(log, quiet = TRUE)), Sys.getpid()))
  }
  expect_identical(processes(1), 5L)
  expect_identical(processes(5), 1L)
  expect_identical(processes(NULL), 2L)
})

test_that("a bad group size is refused, naming the option", {
  for (bad in list(0, 1.5, "2", NA, c(1, 2))) {
    old <- options(oskelHost.replicates_per_future = bad)
    expect_error(simulate(moth, times = 1:2, nsim = 2),
                 "^options\\(oskelHost.replicates_per_future\\)",
                 label = format(bad))
    options(old)
  }
})

test_that("socket workers run replicates as the sequential plan does, and the user's socket option is put back", {
  for (preset in list(NULL, "no-delay")) {
    old <- options(socketOptions = preset)
    ## Stopped below by hand: with autoStop the first cluster's finalizer
    ## can run at a later garbage collection and close the connection
    ## numbers the second cluster has reused.
    cl <- socket_workers(2, autoStop = FALSE)
    expect_identical(getOption("socketOptions"), preset)
    got <- run_under(runners$pfilter, NULL, future::cluster, workers = cl)
    parallel::stopCluster(cl)
    options(old)
    expect_identical(got, run_under(runners$pfilter, NULL, future::sequential))
  }
  expect_error(socket_workers(0), "^workers")
  expect_error(socket_workers(list(2)), "^workers")
})


test_that("under the sequential plan the replicates run here exactly as in sequential futures: values, stream, messages, warnings and failures", {
  ## A plan of two sequential levels is not the plain sequential plan, so
  ## it goes through futures: the reference for the path without them.
  said <- function(expr) {
    msgs <- character(0)
    value <- withCallingHandlers(
      tryCatch(expr, error = function(e) structure(conditionMessage(e), class = "failed")),
      message = function(m) {
        msgs <<- c(msgs, gsub("oskel-checkpoint-[0-9a-f]+", "DIR", conditionMessage(m)))
        invokeRestart("muffleMessage")
      },
      warning = function(w) {
        msgs <<- c(msgs, paste("warning:", conditionMessage(w)))
        invokeRestart("muffleWarning")
      })
    list(value = value, said = msgs,
         stream = get0(".Random.seed", envir = globalenv()))
  }
  inner <- function(j, run, progress) {
    warning("inner ", j)
    stats::runif(1)
  }
  funs <- list(
    draws = function(i, run, progress) {
      message("replicate ", i)
      if (i == 2) warning("odd")
      stats::rnorm(2)
    },
    nested = function(i, run, progress)
      tallied(i, replicate_values(2, inner, run)),
    fails = function(i, run, progress) {
      if (i == 2) stop("no good at ", i)
      stats::runif(1)
    },
    refuses = function(i, run, progress) {
      if (i == 3) refuse("params", "replicate %d refused", i)
      stats::runif(1)
    })
  for (size in list(NULL, 1, 2)) for (name in names(funs)) {
    go <- function(strategy) {
      old_opt <- options(oskelHost.replicates_per_future = size)
      old_plan <- future::plan(strategy)
      on.exit({ future::plan(old_plan); options(old_opt) })
      set.seed(21)
      said(run_replicates("test", 3, funs[[name]], list(a = 1)))
    }
    here <- go(future::sequential)
    expect_identical(here, go(list(future::sequential, future::sequential)),
                     label = sprintf("%s, %s per future", name, format(size %||% "default")))
  }
  expect_true(sequential_plan())
  old_plan <- future::plan(list(future::sequential, future::sequential))
  on.exit(future::plan(old_plan))
  expect_false(sequential_plan())
})

test_that("a future names the package's replicate function, and a function of the caller's goes as it is", {
  expect_identical(unclass(shipped(pfilter_replicate)), "pfilter_replicate")
  expect_identical(unclass(shipped(pfilter_replicate)), "pfilter_replicate")
  own <- function(i, run, progress) i
  expect_identical(shipped(own), own)
  old_plan <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old_plan))
  set.seed(2)
  forked <- run_replicates("test", 3, simulate_replicate,
                           prepare_run(moth, moth$params, 0, 1, NULL,
                                       c("step", "rmeasure"), times = 1:4))
  future::plan(future::sequential)
  set.seed(2)
  expect_identical(forked, run_replicates("test", 3, simulate_replicate,
                                          prepare_run(moth, moth$params, 0, 1, NULL,
                                                      c("step", "rmeasure"), times = 1:4)))
})

test_that("a filter's replicate function carries its chunk count, not its caller's frame", {
  ## Made where a megabyte of data sits: what a future would ship.
  made <- function() {
    big <- stats::runif(1e5)
    chunked_filter(length(big) %/% 100000L + 2L)
  }
  f <- made()
  expect_lt(length(serialize(f, NULL)), 1e4)
  expect_identical(get("chunks", environment(f)), 3L)
})

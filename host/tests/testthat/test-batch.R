## The batch-scheduler path without a scheduler: which jobs the stall
## watch counts as stuck, which plans take the path, the options' checks,
## the jobs' watch on the heartbeat, and what the end of a call leaves.
## tools/cluster/check.R (make cluster-test) runs the path on Slurm.

test_that("the watch counts a job stuck only when waiting cannot help it", {
  nodes <- data.frame(node = c("a1", "a2", "b1"),
                      partition = c("a", "a", "b"),
                      lost = c(FALSE, TRUE, TRUE),
                      usable = c(TRUE, FALSE, FALSE))
  jobs <- data.frame(
    id = as.character(1:9),
    name = paste0("x-", 1:9),
    state = c("RUNNING", "RUNNING", "COMPLETING", "PENDING", "PENDING",
              "PENDING", "PENDING", "PENDING", "PENDING"),
    partition = c("a", "a", "a", "a", "a", "a", "b", "a", "a"),
    nodes = c("a1", "a2", "a2", "", "", "", "", "", ""),
    reason = c("None", "None", "None", "Priority", "Resources", "BeginTime",
               "Resources",
               "Nodes required for job are DOWN, DRAINED or reserved for jobs in higher priority partitions",
               "JobHeldUser"))
  stuck <- oskelHost:::slurm_stuck(jobs, nodes)
  ## 2, 3: on a lost node; 7: its partition has no usable node; 8, 9: a
  ## reason that waiting does not lift.
  expect_identical(names(stuck), c("2", "3", "7", "8", "9"))
  expect_match(stuck[["2"]], "^Slurm job 2 \\(x-2\\) is RUNNING on node a2, which is down or not answering$")
  expect_match(stuck[["7"]], "PENDING \\(Resources\\), and no node of its partition can take it$")
  expect_match(stuck[["8"]], "^Slurm job 8 \\(x-8\\) is PENDING \\(Nodes required")
  expect_length(oskelHost:::slurm_stuck(jobs[0, ], nodes), 0L)
})

test_that("only a batch scheduler's plan takes the batch path", {
  skip_if_not_installed("future.batchtools")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  expect_null(oskelHost:::batch_plan_kind())
  tmpl <- system.file("batchtools", "slurm.tmpl", package = "oskelHost")
  future::plan(future.batchtools::batchtools_slurm, template = tmpl)
  expect_identical(oskelHost:::batch_plan_kind(), "slurm")
  future::plan(future.batchtools::batchtools_local)
  expect_null(oskelHost:::batch_plan_kind())
})

test_that("timeouts that are not a positive number are refused before any job", {
  skip_if_not_installed("future.batchtools")
  old <- future::plan(future.batchtools::batchtools_slurm,
                      template = system.file("batchtools", "slurm.tmpl",
                                             package = "oskelHost"))
  on.exit(future::plan(old))
  root <- getOption("future.cache.path", ".future")
  had_root <- dir.exists(root)
  for (opt in c("oskelHost.batch_stall_timeout",
                "oskelHost.batch_heartbeat_timeout")) {
    for (bad in list(0, -1, NA_real_, "600", c(1, 2))) {
      old_opt <- options(stats::setNames(list(bad), opt))
      expect_error(simulate(budmoth_model(), times = 1:3, nsim = 2),
                   sprintf("^options\\(%s\\): .*a number of seconds above 0", opt),
                   class = "oskel_refusal")
      options(old_opt)
    }
  }
  expect_identical(dir.exists(root), had_root)
})

## gone() is called once per look (expect_match would call it twice).
test_that("a job takes its session for gone once the heartbeat has not changed for the timeout", {
  file <- tempfile("beat-")
  on.exit(unlink(file))
  now <- as.POSIXct("2026-01-01", tz = "UTC")
  clock <- function() now
  beat <- function(x) writeLines(x, file)
  beat("1")
  gone <- oskelHost:::heartbeat_watch(file, timeout = 10, clock = clock)
  expect_null(gone())
  ## Changing beats keep it alive, however long the job runs.
  for (k in 2:20) {
    now <- now + 3
    beat(as.character(k))
    expect_null(gone())
  }
  ## Still within the timeout, then past it.
  now <- now + 9
  expect_null(gone())
  now <- now + 3
  why <- gone()
  expect_match(why, sprintf("^its heartbeat file %s has not changed for 12 s, beyond options\\(oskelHost.batch_heartbeat_timeout = 10\\)$", file))
  ## A beat again: alive; the file removed: gone once the timeout passes.
  now <- now + 3
  beat("21")
  expect_null(gone())
  unlink(file)
  now <- now + 3
  expect_null(gone())
  now <- now + 11
  why <- gone()
  expect_match(why, "has been missing for 11 s")
  ## Asked more often than the watch's round, it reads the file only
  ## once a round.
  gone <- oskelHost:::heartbeat_watch(file, timeout = 1, clock = clock)
  expect_null(gone())
  now <- now + 1.5
  expect_null(gone())
  now <- now + 1
  why <- gone()
  expect_match(why, "has been missing for 2 s")
})

test_that("a batch job watches the heartbeat, a local worker the session's process, a remote worker nothing", {
  here <- list(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
  expect_null(oskelHost:::master_watch(here)())
  ## A job on this machine, as in make cluster-test: the heartbeat's
  ## first look starts its clock.
  file <- tempfile("beat-")
  job <- list(pid = 2147483646L, host = here$host, heartbeat = file, beat = 1)
  expect_null(oskelHost:::master_watch(job)())
  ended <- oskelHost:::master_watch(list(pid = 2147483646L, host = here$host))
  expect_match(ended(), "^process 2147483646 has ended$")
  elsewhere <- list(pid = 2147483646L, host = paste0(here$host, "-elsewhere"))
  expect_null(oskelHost:::master_watch(elsewhere)())
})

## A call's state as batch_call() makes it, over a registry root of fake
## registries: the call's own, another call's, and future.batchtools'
## session information.
fake_call <- function(kind, made_root = TRUE) {
  root <- tempfile("batch-root-")
  session <- file.path(root, "20260101_000000-abc")
  mine <- file.path(session, c("oskel1x2-1_11", "oskel1x2-2_22"))
  for (d in mine) dir.create(d, recursive = TRUE)
  writeLines("R", file.path(session, "sessioninfo.txt"))
  call <- new.env()
  call$label <- "oskel1x2"
  call$root <- root
  call$kind <- kind
  call$made_root <- made_root
  call$futures <- list()
  list(call = call, root = root, session = session, mine = mine)
}

test_that("a call that cannot cancel its jobs keeps its registries and says where", {
  x <- fake_call("batch")
  on.exit(unlink(x$root, recursive = TRUE))
  other <- file.path(x$session, "oskel1x3-1_33")
  dir.create(other)
  expect_setequal(oskelHost:::batch_registries(x$call), x$mine)
  msg <- oskelHost:::batch_end(x$call, unsettled = TRUE)
  expect_identical(msg, sprintf(
    "the call's batch registries are kept in %s: only Slurm's jobs are cancelled here: cancel the call's jobs with the scheduler's own command",
    x$session))
  expect_true(all(dir.exists(c(x$mine, other))))
  ## Once is enough: a second end of the same call says nothing.
  expect_identical(oskelHost:::batch_end(x$call), "")
})

## A future as the call holds it: its registry's directory and its result.
fake_future <- function(dir, result = NULL) {
  f <- new.env()
  f$config <- list(reg = list(file.dir = dir))
  f$result <- result
  f
}

test_that("a call whose jobs are all over removes its registries, then the directories it leaves empty", {
  ## After a failure: the registries are there.
  x <- fake_call("batch")
  on.exit(unlink(x$root, recursive = TRUE))
  expect_identical(oskelHost:::batch_end(x$call), "")
  expect_false(dir.exists(x$root))
  ## After a success future.batchtools has removed the registries; the
  ## session directory goes unless another call keeps something there,
  ## and a root that was there before the call stays.
  for (other_call in c(TRUE, FALSE)) {
    x <- fake_call("batch", made_root = FALSE)
    on.exit(unlink(x$root, recursive = TRUE), add = TRUE)
    x$call$futures <- lapply(x$mine, fake_future, result = "collected")
    unlink(x$mine, recursive = TRUE)
    other <- file.path(x$session, "oskel1x3-1_33")
    if (other_call) dir.create(other)
    expect_identical(oskelHost:::batch_end(x$call), "")
    expect_identical(dir.exists(x$session), other_call)
    expect_true(dir.exists(x$root))
  }
})

test_that("a future whose job gave no result is retired, so that it no longer holds a worker", {
  x <- fake_call("batch")
  lost <- fake_future(x$mine[1L])
  done <- fake_future(x$mine[2L], result = "collected")
  on.exit(unlink(x$root, recursive = TRUE))
  x$call$futures <- list(lost, NULL, done)
  oskelHost:::batch_end(x$call)
  expect_s3_class(lost$result, "FutureResult")
  expect_s3_class(lost$result$conditions[[1L]]$condition, "error")
  expect_identical(done$result, "collected")
})

test_that("on a batch plan the replicates go through the one wrapper: the same numbers, a checkpoint resumed, nothing left behind", {
  skip_if_not_installed("future.batchtools")
  skip_on_os("windows")
  ## Another scheduler's plan, with jobs forked from this session: the
  ## batch path without Slurm (no cancelling, no stall watch).
  old_plan <- future::plan(future.batchtools::batchtools_custom,
                           cluster.functions = batchtools::makeClusterFunctionsMulticore(ncpus = 2))
  wd <- tempfile("batch-wd-")
  dir.create(wd)
  old_wd <- setwd(wd)
  on.exit({ future::plan(old_plan); setwd(old_wd) })
  expect_identical(oskelHost:::batch_plan_kind(), "batch")
  moth <- budmoth_model()
  set.seed(11)
  obs <- subset(simulate(moth, times = 1:20), replicate == 1)
  run <- function(checkpoint = NULL) {
    set.seed(3)
    suppressWarnings(pfilter(moth, data = obs, Np = 50, nsim = 3,
                             checkpoint = checkpoint))
  }
  ref <- with_plan(future::sequential, run)
  seed_ref <- with_plan(future::sequential, function() { run(); .Random.seed })
  cp <- tempfile("cp-")
  expect_identical(run(cp), ref)
  expect_identical(.Random.seed, seed_ref)
  expect_false(dir.exists(".future"))
  unlink(file.path(cp, "replicate-000002.rds"))
  expect_message(again <- run(cp), "^pfilter: 2 of 3 filters taken from the checkpoint\n$")
  expect_identical(again, ref)
  expect_false(dir.exists(".future"))
})

## The batch-scheduler path without a scheduler: which jobs the stall
## watch counts as stuck, which plans take the path, the option's check,
## and what a failed call leaves where it cannot cancel its jobs.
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

test_that("a stall timeout that is not a positive number is refused first", {
  skip_if_not_installed("future.batchtools")
  old <- future::plan(future.batchtools::batchtools_slurm,
                      template = system.file("batchtools", "slurm.tmpl",
                                             package = "oskelHost"))
  on.exit(future::plan(old))
  on.exit(options(oskelHost.batch_stall_timeout = NULL), add = TRUE)
  for (bad in list(0, -1, NA_real_, "600", c(1, 2))) {
    options(oskelHost.batch_stall_timeout = bad)
    expect_error(simulate(budmoth_model(), times = 1:3, nsim = 2),
                 "^options\\(oskelHost.batch_stall_timeout\\): is .*; a number of seconds above 0 is needed$")
  }
})

test_that("a failed call that cannot cancel its jobs keeps its registries and says where", {
  root <- tempfile("batch-root-")
  on.exit(unlink(root, recursive = TRUE))
  session <- file.path(root, "20260101_000000-abc")
  mine <- file.path(session, c("oskel1x2-1_11", "oskel1x2-2_22"))
  other <- file.path(session, "oskel1x3-1_33")
  for (d in c(mine, other)) dir.create(d, recursive = TRUE)
  call <- new.env()
  call$label <- "oskel1x2"
  call$root <- root
  call$kind <- "batch"
  expect_setequal(oskelHost:::batch_registries(call), mine)
  msg <- oskelHost:::batch_cleanup(call)
  expect_true(startsWith(msg, sprintf(
    "The call's batch registries are kept in %s: only Slurm's jobs are cancelled here",
    session)))
  expect_true(all(dir.exists(c(mine, other))))
  ## Once is enough: a second cleanup of the same call says nothing.
  expect_identical(oskelHost:::batch_cleanup(call), "")
})

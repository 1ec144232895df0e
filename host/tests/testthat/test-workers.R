test_that("a cluster stopped by hand is not stopped again when collected, closing another's connections", {
  first <- socket_workers(1)
  number <- as.integer(first[[1]]$con)
  parallel::stopCluster(first)
  rm(first)
  ## The new cluster's connection takes the number the first one freed.
  second <- socket_workers(1)
  on.exit(parallel::stopCluster(second), add = TRUE)
  expect_identical(as.integer(second[[1]]$con), number)
  invisible(gc())
  expect_identical(unlist(parallel::clusterEvalQ(second, 1 + 1)), 2)
  ## Left alone, a cluster is stopped when collected.
  third <- socket_workers(1)
  con <- third[[1]]$con
  rm(third)
  invisible(gc())
  expect_false(isTRUE(parallelly::isConnectionValid(con)))
})

test_that("a machine ssh cannot reach is refused at once, naming it", {
  expect_error(socket_workers("no-such-host.invalid"),
               "^workers: .*'no-such-host.invalid'")
  expect_error(socket_workers(2, autoStop = NA), "^autoStop")
})

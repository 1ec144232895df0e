## How replicates are spread over the workers of the current future plan,
## and socket workers that do not stall on small messages.

## Replicates i = 1..n of FUN(i, ...), each on its own stream derived from
## R's current one (future.seed = TRUE: a stream per element, so neither
## the plan nor the grouping below changes a number).  By default one
## future per worker, each running its share of replicates in turn, so the
## fixed cost of a future (sending it, starting it, collecting it) is paid
## once per worker, not per replicate; a batch scheduler's workers count is
## large, so there each replicate is a job.  The option
## oskelHost.replicates_per_future fixes the group size instead (1: a
## future per replicate, for uneven replicates or jobs with a time limit).
## On a batch scheduler's plan the call also cleans up after itself and
## watches its jobs (batch.R).
replicate_lapply <- function(n, FUN, ...) {
  size <- getOption("oskelHost.replicates_per_future")
  if (!is.null(size))
    size <- check_count(size, "options(oskelHost.replicates_per_future)",
                        "replicates")
  kind <- batch_plan_kind()
  if (!is.null(kind))
    return(batch_lapply(n, FUN, ..., size = size, kind = kind))
  future.apply::future_lapply(
    seq_len(n), FUN, ...,
    future.seed = TRUE, future.packages = "oskelHost",
    future.scheduling = 1, future.chunk.size = size)
}

#' Socket workers with TCP no-delay on both ends.
#'
#' Starts a cluster of R worker processes connected by sockets, as
#' `parallelly::makeClusterPSOCK()` does, for `future::plan(cluster,
#' workers = )`.  The workers turn off the delayed send on their end of each
#' connection; the end in this session takes R's `socketOptions` option as
#' the connection is opened, and unset it leaves the delay on, so a small
#' message can wait for the other end's delayed acknowledgement, a cost
#' paid per future whatever its work.  Here the option is `"no-delay"`
#' only while the connections are opened, then put back as it was.
#'
#' The workers must be able to load both packages: for workers on other
#' machines, install them there and say where with `rscript_libs`.
#'
#' @param workers number of workers on this machine, or host names (one
#'   worker per name, repeated names for several on one host).
#' @param ... passed to `parallelly::makeClusterPSOCK()` (e.g.
#'   `rscript_libs`, `user`, `homogeneous`).
#' @return A cluster object (class `cluster`); stop it with
#'   `parallel::stopCluster()`, or let it stop when it is garbage
#'   collected (`autoStop = TRUE` unless given in `...`).
#' @examples
#' cl <- socket_workers(2)
#' old <- future::plan(future::cluster, workers = cl)
#' set.seed(1)
#' sim <- simulate(budmoth_model(), times = 1:10, nsim = 4)
#' future::plan(old)
#' parallel::stopCluster(cl)
#' @export
socket_workers <- function(workers = parallelly::availableCores(), ...) {
  if (!(is.character(workers) && length(workers) >= 1L && !anyNA(workers)))
    workers <- check_count(workers, "workers", "workers")
  args <- list(...)
  if (is.null(args$autoStop)) args$autoStop <- TRUE
  old <- options(socketOptions = "no-delay")
  on.exit(options(old), add = TRUE)
  do.call(parallelly::makeClusterPSOCK, c(list(workers), args))
}

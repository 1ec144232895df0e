## Socket workers that do not stall on small messages.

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
  auto <- is.null(args$autoStop) || isTRUE(args$autoStop)
  args$autoStop <- FALSE
  old <- options(socketOptions = "no-delay")
  on.exit(options(old), add = TRUE)
  cl <- do.call(parallelly::makeClusterPSOCK, c(list(workers), args))
  if (auto) stop_when_collected(cl) else cl
}

## The cluster, stopped when it is garbage collected unless it was stopped
## already.  R numbers its connections and gives a closed connection's
## number to the next one opened, so a second stop of a cluster stopped by
## hand, late, in the finalizer, would close whatever connections hold
## those numbers by then (another cluster's): the finalizer stops only a
## cluster whose connections are all still its own.
stop_when_collected <- function(cl) {
  env <- new.env()
  env$cluster <- cl
  reg.finalizer(env, function(e) {
    own <- vapply(e$cluster, function(node)
      isTRUE(parallelly::isConnectionValid(node$con)), TRUE)
    if (all(own)) try(parallel::stopCluster(e$cluster), silent = TRUE)
  })
  attr(cl, "gcMe") <- env
  cl
}

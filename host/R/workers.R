## Socket workers that do not stall on small messages, fail at once on a
## machine ssh cannot reach, and are stopped by the garbage collector only
## while their connections are still theirs.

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
#' machines, install them there and say where with `rscript_libs`.  A
#' machine other than this one is reached by ssh; each is tried once
#' (without a password prompt) before any worker starts, so that a name
#' ssh cannot reach is refused at once rather than after the workers'
#' connection timeouts.  With `rshcmd` given, the command is the user's and
#' nothing is tried.
#'
#' A cluster that is stopped when garbage collected (the default) is
#' stopped only if its connections are still its own: after
#' `parallel::stopCluster()` by hand R may give their numbers to a newer
#' cluster's connections, which a second stop of the old cluster would
#' otherwise close.
#'
#' @param workers number of workers on this machine, or host names (one
#'   worker per name, repeated names for several on one host).
#' @param ... passed to `parallelly::makeClusterPSOCK()` (e.g.
#'   `rscript_libs`, `user`, `homogeneous`); `autoStop = FALSE` leaves the
#'   cluster running until it is stopped by hand.
#' @return A cluster object (class `cluster`); stop it with
#'   `parallel::stopCluster()`, or let it stop when it is garbage
#'   collected.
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
  auto <- if (is.null(args$autoStop)) TRUE else check_flag(args$autoStop, "autoStop")
  args$autoStop <- FALSE
  if (is.character(workers)) reach_hosts(workers, args)
  old <- options(socketOptions = "no-delay")
  on.exit(options(old), add = TRUE)
  cl <- do.call(parallelly::makeClusterPSOCK, c(list(workers), args))
  if (auto) stop_when_collected(cl) else cl
}

## The machines among `hosts` that are not this one, each reached once by
## ssh as the workers would be (the same user and options), with no
## password prompt: ssh's own message if it cannot.
reach_hosts <- function(hosts, args) {
  here <- c("localhost", "127.0.0.1", Sys.info()[["nodename"]])
  remote <- setdiff(unique(hosts), here)
  if (!length(remote) || !is.null(args$rshcmd)) return(invisible())
  ssh <- Sys.which("ssh")
  if (!nzchar(ssh))
    refuse("workers", "'%s' is another machine, reached by ssh, and ssh is not installed here",
           remote[1L])
  for (h in remote) {
    out <- suppressWarnings(system2(
      ssh, c("-o", "BatchMode=yes", "-o", "ConnectTimeout=15", args$rshopts,
             if (!is.null(args$user)) c("-l", args$user), h, "exit"),
      stdout = TRUE, stderr = TRUE, timeout = 60))
    status <- attr(out, "status")
    if (!is.null(status) && status != 0)
      refuse("workers", "cannot reach '%s' by ssh without a password (exit status %d): %s",
             h, status, paste(out, collapse = " "))
  }
  invisible()
}

## The cluster stopped by the garbage collector once nothing refers to
## it.  Under the attribute parallelly's print and auto-stop look for, so
## that print says so and parallelly registers no second stop of its own.
stop_when_collected <- function(cl) {
  env <- new.env(parent = emptyenv())
  env$cluster <- cl
  reg.finalizer(env, function(e) stop_own_nodes(e$cluster))
  attr(cl, "gcMe") <- env
  cl
}

## Stops the nodes whose connections are still the ones they opened.  R
## reuses a closed connection's number, and a connection object closes
## whatever connection has its number now; its id (conn_id) tells the
## two apart.
stop_own_nodes <- function(cl) {
  own <- vapply(cl, function(node) connection_is_own(node$con), NA)
  if (any(own)) try(parallel::stopCluster(cl[own]), silent = TRUE)
  invisible()
}

connection_is_own <- function(con) {
  if (!inherits(con, "connection")) return(FALSE)
  now <- tryCatch(getConnection(as.integer(con)), error = function(e) NULL)
  !is.null(now) && identical(attr(now, "conn_id"), attr(con, "conn_id"))
}

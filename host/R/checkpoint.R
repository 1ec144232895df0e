## Checkpoints: a directory where every finished replicate of a call (and
## the latest state of a long search or chain) is kept as it finishes, so
## that the same call run again computes only what is missing.  A
## directory belongs to one call: the call's fingerprint (model, data,
## parameters, settings, package versions and the replicates' seeds) is
## written first, and a call with another fingerprint is refused.
##
## Every file is written to a temporary name in the same directory and
## renamed into place, so a file under its final name is always complete:
## a crash leaves at most a stray temporary file, which is never read.

#' Checkpoints, resuming, continuing and interrupts
#'
#' Long analyses survive interrupts, crashes and killed workers.
#'
#' **Checkpoints.** `simulate`, `pfilter`, `if2`, `pmmh`,
#' `likelihood_profile` and `loglik_at_estimates` take `checkpoint`, a
#' directory (made if absent).  Each replicate, search, chain or grid value
#' is saved there as soon as it finishes, by the process that computed it;
#' `if2` searches also save their state after every iteration and `pmmh`
#' chains every `getOption("oskelHost.checkpoint_every", 100)` iterations.
#' Running the same call again, with the same checkpoint and from the same
#' random stream (the same `set.seed()`), takes what is there, computes
#' only the rest (a search or chain goes on from its last saved state) and
#' returns a result identical, bit for bit, to an uninterrupted run, under
#' any `future::plan()`; a message says how much was taken.  The directory
#' records the call's fingerprint: the model value, the data, the
#' parameters, every setting, the versions of R and of the packages, and
#' the random seeds of the replicates.  A call whose fingerprint differs
#' is refused (error naming `checkpoint` and what differs): use another
#' directory, or delete this one to start afresh.  An unseeded session
#' cannot resume (its seeds would differ), so `checkpoint` needs a seeded
#' stream (`set.seed()` first, or `seed =` for `simulate`).  Every file is
#' written under a temporary name and renamed, so a crash never leaves a
#' half-written file that reads as finished work.  On a batch scheduler
#' the directory must be on a file system the jobs share.
#'
#' **Continuing.** `if2(fit, iterations = k)` continues every search of
#' an [if2()] fit by `k` iterations from its swarm, its cooling position
#' and its own random stream, and `pmmh(chain, n_iter = k)` continues
#' every chain of a [pmmh()] result by `k` iterations from its point, its
#' proposal, its adaptation sums and its own stream.  The result equals
#' the one run of the total length bit for bit: values, trace, and each
#' search's or chain's stream.  A continuation draws nothing from R's
#' stream (each search or chain goes on with its own), so it is
#' reproducible whatever R's stream, and `.Random.seed` is left as it was.
#' Settings (particles, sds, cooling, prior, adaptation phase) are the
#' fit's; data and the rest are the fit's too.  `likelihood_profile(pr,
#' grid = , starts = )` adds grid values or searches to a profile `pr`.
#'
#' **Interrupts.** On an interrupt (Ctrl-C) or an error, the futures still
#' running are cancelled: their workers are stopped, and under
#' `plan(multisession)` (or `plan(cluster, workers = n)`) the plan's
#' workers are started afresh, so the next call starts at once.  Workers
#' of a cluster object made by the user (`plan(cluster, workers = cl)`)
#' cannot be restarted by the host: the message then says to make a new
#' cluster.  What had finished is in the checkpoint when one was given;
#' without one, the finished replicates are saved in a new temporary
#' directory that the message names: the same call with `checkpoint =`
#' that directory computes only the rest.  A worker that dies (killed, out
#' of memory) fails the call with an error naming the replicates it held;
#' the other replicates are collected (and checkpointed) first, the
#' workers are restarted, and the same call with the same checkpoint
#' computes only the lost ones.  On a batch scheduler's plan
#' (future.batchtools) a job that ends without a result is such a loss:
#' the error (class `oskel_batch_error`) names the job, its state and its
#' node.  Workers on this machine stop computing when the session that
#' started them is gone (checked at every progress step: an iteration of
#' `if2`, a replicate, 50 `pmmh` iterations); batch jobs, on any node,
#' when the heartbeat file the session rewrites every 2 s beside their
#' registries has not changed for
#' `getOption("oskelHost.batch_heartbeat_timeout", 600)` seconds.
#'
#' **User functions travel.** A `pmmh` prior or a profile's `starts`
#' function is sent to the workers with the values of the global variables
#' it uses (found as `future` finds them for its own expressions), so a
#' prior such as `function(p) dlnorm(p[["growth_mean"]], centre, 1, log =
#' TRUE)` with `centre` defined at top level works under every plan.  The
#' values are those at the time of the call.
#'
#' @name checkpoints
NULL

## The files of a checkpoint directory.
checkpoint_call_file <- "call.rds"
checkpoint_temp_prefix <- ".writing-"

## Iterations of a chain between saves of its state.
checkpoint_every <- function() {
  every <- getOption("oskelHost.checkpoint_every", 100L)
  check_count(every, "options(oskelHost.checkpoint_every)", "iterations")
}

## The md5 of a value, through a canonical form in which functions are
## their text and their globals (byte code and source references differ
## between equal functions).
value_md5 <- function(x) {
  f <- tempfile("oskel-md5-")
  on.exit(unlink(f))
  con <- file(f, "wb")
  serialize(canonical(x), con, xdr = TRUE, version = 2L)
  close(con)
  unname(tools::md5sum(f))
}

canonical <- function(x, depth = 0L) {
  if (is.function(x)) {
    env <- environment(x)
    where <- if (is.null(env) || is_package_env(env)) environmentName(env)
             else if (depth < 5L) canonical(as.list(env, sorted = TRUE),
                                             depth + 1L)
    return(list(text = deparse(x), where = where))
  }
  if (is.environment(x)) return(environmentName(x))
  if (is.list(x)) {
    at <- attributes(x)
    x <- lapply(unclass(x), canonical, depth = depth)
    attributes(x) <- at
  }
  x
}

is_package_env <- function(env)
  identical(env, baseenv()) || identical(env, emptyenv()) ||
    isNamespace(env) || startsWith(environmentName(env), "package:")

## The fingerprint of a call: an md5 per part, so that a mismatch can say
## what differs.  `run` is the prepared run (settings included), `seeds`
## the replicates' seeds.
call_fingerprint <- function(who, run, seeds) {
  data_fields <- c("y", "times", "t0", "dt", "x0", "x0_given", "origin")
  model <- run$model
  parts <- list(
    runner = who,
    model = model,
    data = run[intersect(data_fields, names(run))],
    parameters = run$params,
    settings = run[setdiff(names(run), c("model", "params", data_fields))],
    versions = list(R = R.version.string,
                    host = as.character(utils::packageVersion("oskelHost")),
                    model = if (is_string(model$package) &&
                                nzchar(system.file(package = model$package)))
                              as.character(utils::packageVersion(model$package))),
    seeds = seeds)
  vapply(parts, value_md5, "")
}

part_names <- c(runner = "runner", model = "model", data = "data",
                parameters = "parameters", settings = "settings",
                versions = "package versions", seeds = "random seeds")

## Opens (or makes) checkpoint directory `dir` for a call of fingerprint
## `print`: a store that knows where to save and what belongs to it.
open_checkpoint <- function(dir, print) {
  if (!is_string(dir) || !nzchar(dir))
    refuse("checkpoint", "expected a directory name (one string), got %s",
           describe(dir))
  if (file.exists(dir) && !dir.exists(dir))
    refuse("checkpoint", "'%s' is a file, not a directory", dir)
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE, showWarnings = FALSE))
    refuse("checkpoint", "cannot make the directory '%s'", dir)
  dir <- normalizePath(dir, mustWork = TRUE)
  id <- value_md5(print)
  call_file <- file.path(dir, checkpoint_call_file)
  if (file.exists(call_file)) {
    had <- tryCatch(readRDS(call_file), error = function(e) NULL)
    if (is.null(had) || !identical(had$id, id)) {
      differ <- if (is.null(had)) "its record cannot be read"
                else paste(part_names[names(print)[had$print[names(print)] != print]],
                           collapse = ", ")
      if (!nzchar(differ)) differ <- "the call"
      refuse("checkpoint", "'%s' holds the work of another call (differing: %s); give another directory, or delete this one to start afresh",
             dir, differ)
    }
  } else {
    atomic_save(list(id = id, print = print, made = Sys.time()), call_file)
  }
  list(dir = dir, id = id)
}

## saveRDS to a temporary name in the same directory, then renamed: the
## final name only ever holds a complete file.
atomic_save <- function(value, file) {
  tmp <- tempfile(checkpoint_temp_prefix, tmpdir = dirname(file), fileext = ".rds")
  on.exit(if (file.exists(tmp)) unlink(tmp))
  saveRDS(value, tmp)
  if (!file.rename(tmp, file))
    stop(sprintf("checkpoint: cannot rename '%s' to '%s'", tmp, file),
         call. = FALSE)
  invisible(file)
}

## What a store holds under a key: the value, or NULL when absent or not
## this call's (an unreadable file counts as absent).
store_get <- function(store, key) {
  file <- file.path(store$dir, paste0(key, ".rds"))
  if (!file.exists(file)) return(NULL)
  got <- tryCatch(readRDS(file), error = function(e) NULL)
  if (is.null(got) || !identical(got$id, store$id)) return(NULL)
  got["value"]
}

store_put <- function(store, key, value)
  atomic_save(list(id = store$id, value = value),
              file.path(store$dir, paste0(key, ".rds")))

store_drop <- function(store, key)
  unlink(file.path(store$dir, paste0(key, ".rds")))

## The keys of replicate i of a call, finished and in progress.
replicate_key <- function(store, i) sprintf("%s%06d", store$prefix, i)
segment_key <- function(store, i) paste0(replicate_key(store, i), "-state")

## A replicate's hook for saving its state as it goes (segment) and
## finding the state a killed run left: `load()` gives the saved state or
## NULL, `save(state)` keeps it.  Without a store both do nothing.
segment_hook <- function(store, i) {
  if (is.null(store))
    return(list(load = function() NULL, save = function(state) invisible()))
  key <- segment_key(store, i)
  list(load = function() store_get(store, key)$value,
       save = function(state) store_put(store, key, state))
}

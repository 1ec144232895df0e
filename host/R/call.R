## Resolving callbacks and calling them one at a time.
##
## The library checks nothing, so everything is checked here, in R, before
## the glue is entered: a refusal is an R error that names the argument,
## and no callback has been called when it is raised.

#' Resolve a callback of oskelExamples by name
#'
#' Looks the callback up in the library's shared object with
#' [getNativeSymbolInfo()] and pairs its address with what the host knows
#' of it: its kind (one-step simulator, skeleton, measurement simulator or
#' density, transition density, parameter transformation), the layout of
#' the model it reads and how many slots of each class it needs.
#'
#' @param name the callback's exported name, such as `"budmoth_map"`, or a
#'   callback object (looked up again by its name).
#' @return An object of class `oskel_callback`: a list with `name`,
#'   `address`, `kind`, `layout` and the slot counts `state`, `params`,
#'   `obs`.
#' @seealso [call_step()] and its siblings to call it.
#' @examples
#' callback("budmoth_map")
#' callback("negbin_dmeasure")$kind
#' @export
callback <- function(name) {
  ## A callback object is looked up again by its name: its kind, slot
  ## counts and address are the table's, never the object's, so an object
  ## altered or made by hand cannot send the glue to a wrong address or
  ## with too few slots.  The address is resolved afresh on every call: a
  ## kept one dangles once the library is unloaded (or loaded again).
  if (inherits(name, "oskel_callback")) name <- unclass(name)$name
  if (!is.character(name) || length(name) != 1L || is.na(name))
    stop("callback: expected the name of a callback as one string, got ",
         describe(name), call. = FALSE)
  info <- callback_info(name)
  if (is.null(info))
    stop(sprintf("callback: '%s' is not a callback of oskelExamples; known: %s",
                 name, paste(callback_names(), collapse = ", ")),
         call. = FALSE)
  loadNamespace("oskelExamples")
  if (!is.loaded(name, PACKAGE = "oskelExamples"))
    stop("callback: the shared library of oskelExamples is not loaded (was it ",
         "dyn.unload()ed?); load it again with library.dynam(\"oskelExamples\", ",
         "\"oskelExamples\", .libPaths()) or restart R", call. = FALSE)
  sym <- getNativeSymbolInfo(name, PACKAGE = "oskelExamples")
  structure(c(list(name = name, address = sym$address), info),
            class = "oskel_callback")
}

#' @export
print.oskel_callback <- function(x, ...) {
  cat(sprintf("<%s: %s of the %s model>\n", x$name, .kinds[[x$kind]],
              x$layout))
  invisible(x)
}

expect_kind <- function(callback, kind) {
  cb <- callback(callback)
  if (!identical(cb$kind, kind))
    stop(sprintf("callback: '%s' is a %s, not a %s", cb$name,
                 .kinds[[cb$kind]], .kinds[[kind]]), call. = FALSE)
  cb
}

describe <- function(v) {
  if (is.null(v)) return("NULL")
  cls <- if (is.factor(v)) "factor" else typeof(v)
  sprintf("%s of length %d", cls, length(v))
}

refuse <- function(arg, fmt, ...)
  stop(paste0(arg, ": ", sprintf(fmt, ...)), call. = FALSE)

## A double copy of a numeric vector, names kept.  Logical, character,
## factor, list and NULL are refused rather than coerced.
as_doubles <- function(v, arg) {
  if (!is.numeric(v) || is.factor(v) || !is.null(dim(v)) && length(dim(v)) > 1L)
    refuse(arg, "expected a numeric vector, got %s", describe(v))
  if (length(v) == 0L) refuse(arg, "expected a numeric vector, got length 0")
  nm <- names(v)
  v <- as.double(v)
  names(v) <- nm
  v
}

## A time or step length: one number; NaN and infinities pass, since the
## callbacks define what they do with them.
as_time <- function(v, arg) {
  if (!is.numeric(v) || is.factor(v) || length(v) != 1L)
    refuse(arg, "expected one number, got %s", describe(v))
  as.double(v)
}

## A log flag: TRUE/FALSE or a whole number, not NA.
as_flag <- function(v, arg) {
  if (!(is.logical(v) || is.numeric(v)) || is.factor(v) || length(v) != 1L)
    refuse(arg, "expected TRUE, FALSE or a whole number, got %s", describe(v))
  if (is.na(v)) refuse(arg, "is NA; expected TRUE, FALSE or a whole number")
  if (v != trunc(v) || abs(v) > .Machine$integer.max)
    refuse(arg, "expected a whole number within the integer range, got %s",
           format(v))
  as.integer(v)
}

## Zero-based slot positions into a vector of length len.
check_slots <- function(s, need, len, arg, vec, distinct) {
  if (!is.numeric(s) || is.factor(s))
    refuse(arg, "expected integer slot positions, got %s", describe(s))
  if (length(s) < need)
    refuse(arg, "%d slots given, the model needs %d", length(s), need)
  first <- function(hit) which(hit)[1L]   # the first entry at fault
  if (anyNA(s)) refuse(arg, "entry %d is NA", first(is.na(s)))
  if (any(s != trunc(s)))
    refuse(arg, "entry %d is %s, not a whole number", first(s != trunc(s)),
           format(s[first(s != trunc(s))]))
  if (any(s < 0))
    refuse(arg, "entry %d is %s, a negative position", first(s < 0),
           format(s[first(s < 0)]))
  if (any(s >= len))
    refuse(arg, "entry %d is %s, beyond the %d positions of %s (slots count from 0)",
           first(s >= len), format(s[first(s >= len)]), len, vec)
  s <- as.integer(s)
  if (distinct && anyDuplicated(s[seq_len(need)]))
    refuse(arg, "entry %d repeats position %d; the positions written must be distinct",
           anyDuplicated(s[seq_len(need)]), s[anyDuplicated(s[seq_len(need)])])
  s
}

## Slots for one class of variables of a callback: the raw slot vector if
## given, else derived from the names of the vector and the layout.
slots_for <- function(cb, class, v, slots, vec, arg, distinct = FALSE) {
  need <- cb[[class]]
  if (!is.null(slots))
    return(check_slots(slots, need, length(v), arg, vec, distinct))
  if (need == 0L) return(integer(0))
  wanted <- .layouts[[cb$layout]][[class]][seq_len(need)]
  nm <- names(v)
  if (is.null(nm))
    refuse(vec, "has no names; name its %s variables (%s) or give %s",
           cb$layout, paste(wanted, collapse = ", "), arg)
  missing <- setdiff(wanted, nm)
  if (length(missing))
    refuse(vec, "missing %s: %s", if (length(missing) > 1L) "names" else "name",
           paste0("'", missing, "'", collapse = ", "))
  dup <- intersect(wanted, nm[duplicated(nm)])
  if (length(dup))
    refuse(vec, "name '%s' appears more than once", dup[1L])
  as.integer(match(wanted, nm) - 1L)
}

## Observation vector for the case-report models: the report goes at
## position 0.  A named vector is reordered so that "reports" comes first.
reports_first <- function(y, obs_slots) {
  nm <- names(y)
  if (!is.null(obs_slots) || is.null(nm)) return(y)
  i <- match("reports", nm)
  if (is.na(i)) refuse("y", "missing name: 'reports'")
  if (sum(nm == "reports", na.rm = TRUE) > 1L)
    refuse("y", "name 'reports' appears more than once")
  c(y[i], y[-i])
}

prefill <- function(out, len, nm, arg) {
  if (is.null(out)) return(structure(rep(NA_real_, len), names = nm))
  out <- as_doubles(out, arg)
  if (length(out) < len)
    refuse(arg, "has %d positions, the slots need at least %d", length(out), len)
  out
}

## A given output is written by the input's slots, so its names must be the
## input's (or the layout's where the slots are the layout's); with
## nothing to check them against they are dropped rather than trusted.
agree_names <- function(out, want, arg, what) {
  if (is.null(names(out))) return(out)
  if (is.null(want)) return(unname(out))
  if (!identical(names(out), want)) {
    i <- which(names(out) != want | is.na(names(out)))[1L]
    refuse(arg, "position %d is named '%s' but is written as '%s' of %s",
           i, names(out)[i], want[i], what)
  }
  out
}

#' Call one callback of the library
#'
#' Each function calls one kind of callback once, through the host's
#' glue, after checking every argument: types, lengths, names and slot
#' ranges.  A refusal is an R error that starts with the argument's name,
#' raised before anything is called.  Whatever the callback writes into
#' is a copy, so the caller's vectors are never modified.
#'
#' Vectors may be named, in any order: the slots are then derived from the
#' names and the model's layout ([model_layout()]).  Or they may be given
#' raw, with zero-based slot vectors saying where each variable sits.
#'
#' - `call_step()`: a one-step simulator; returns a copy of `x` advanced
#'   from `t` by `dt`, drawing from R's random stream.
#' - `call_skeleton()`: a skeleton; returns `out` (by default NA wherever
#'   the callback does not write) with the next state (map) or the
#'   derivative (vector field) at the state slots.
#' - `call_rmeasure()`: a measurement simulator; returns the observation
#'   vector with the drawn observables written.
#' - `call_dmeasure()`: a measurement density; the likelihood of `y` given
#'   `x`, or its log.
#' - `call_density()`: a transition density; the log density of the move
#'   from `x1` at `t1` to `x2` at `t2`.
#' - `call_partrans()`: a parameter transformation; returns `out`, by
#'   default a copy of `params`, with the transformed values at the
#'   parameter slots (a parameter the transformation does not write, such
#'   as `population`, carries over).
#'
#' @param callback a callback name or object (see [callback()]) of the
#'   right kind.
#' @param x state vector.
#' @param params parameter vector.
#' @param t,t1,t2 times.
#' @param dt step length (exactly 1 for the moth map).
#' @param state_slots,param_slots,obs_slots zero-based positions of the
#'   model's variables in `x`, `params` and the observation vector; `NULL`
#'   to derive them from names.
#' @param out vector the callback writes into (a copy is made).
#' @param y observation vector.
#' @param log `TRUE` for the log density.
#' @param x1,x2 states before and after a transition; `x1` defaults to
#'   `x2` (the library's transition density does not read it).
#' @return See the list above.
#' @examples
#' moth <- budmoth_model()
#' x <- moth$init(moth$params)
#' set.seed(1)
#' call_step("budmoth_map", x, moth$params, dt = 1)
#' call_skeleton("budmoth_skeleton", x, moth$params)
#' y <- call_rmeasure("budmoth_rmeasure", x, moth$params)
#' call_dmeasure("budmoth_dmeasure", y, x, moth$params, log = TRUE)
#' pert <- pertussis_model()
#' est <- call_partrans("pertussis_par_untrans", pert$params)
#' all.equal(call_partrans("pertussis_par_trans", est), unclass(pert$params))
#' @name call_step
#' @export
call_step <- function(callback, x, params, t = 0, dt = 1,
                      state_slots = NULL, param_slots = NULL) {
  cb <- expect_kind(callback, "step")
  x <- as_doubles(x, "x")
  params <- as_doubles(params, "params")
  ss <- slots_for(cb, "state", x, state_slots, "x", "state_slots", TRUE)
  ps <- slots_for(cb, "params", params, param_slots, "params", "param_slots")
  t <- as_time(t, "t")
  dt <- as_time(dt, "dt")
  .Call(C_host_step, cb$address, x, params, ss, ps, t, dt)
}

#' @rdname call_step
#' @export
call_skeleton <- function(callback, x, params, t = 0, state_slots = NULL,
                          param_slots = NULL, out = NULL) {
  cb <- expect_kind(callback, "skeleton")
  x <- as_doubles(x, "x")
  params <- as_doubles(params, "params")
  out <- prefill(out, length(x), names(x), "out")
  ss <- slots_for(cb, "state", x, state_slots, "x", "state_slots", TRUE)
  if (length(out) != length(x))
    refuse("out", "has %d positions, x has %d; the state slots index both",
           length(out), length(x))
  out <- agree_names(out, names(x), "out", "x")
  ps <- slots_for(cb, "params", params, param_slots, "params", "param_slots")
  t <- as_time(t, "t")
  .Call(C_host_skeleton, cb$address, out, x, params, ss, ps, t)
}

## The most positions call_rmeasure makes for obs_slots when out is not
## given; a longer observation vector is passed as out.
made_obs_positions <- 2^20

#' @rdname call_step
#' @export
call_rmeasure <- function(callback, x, params, state_slots = NULL,
                          param_slots = NULL, obs_slots = NULL, out = NULL) {
  cb <- expect_kind(callback, "rmeasure")
  x <- as_doubles(x, "x")
  params <- as_doubles(params, "params")
  obs <- .layouts[[cb$layout]]$obs
  if (cb$obs == 0L) {
    out <- prefill(out, 1L, obs, "out")
    os <- if (is.null(obs_slots)) integer(0)
          else check_slots(obs_slots, 0L, length(out), "obs_slots", "out", FALSE)
  } else if (is.null(obs_slots)) {
    out <- prefill(out, length(obs), obs, "out")
    os <- seq_len(cb$obs) - 1L
  } else if (is.null(out)) {
    ## The observation vector is made just long enough for the slots, so
    ## they are checked before it is made, against a bound on its size.
    os <- check_slots(obs_slots, cb$obs, made_obs_positions, "obs_slots",
                      "an observation vector made without 'out'", TRUE)
    out <- prefill(NULL, max(os) + 1L, NULL, "out")
  } else {
    out <- prefill(out, 1L, NULL, "out")
    os <- check_slots(obs_slots, cb$obs, length(out), "obs_slots", "out", TRUE)
  }
  if (!is.null(names(out))) {
    ## Position 0 holds the report for the case-report models, else the
    ## observables sit at obs_slots in layout order.
    at <- if (cb$obs == 0L) 1L else os + 1L
    want <- names(out)
    want[at] <- obs[seq_along(at)]
    out <- agree_names(out, want, "out", "the observations")
  }
  ss <- slots_for(cb, "state", x, state_slots, "x", "state_slots")
  ps <- slots_for(cb, "params", params, param_slots, "params", "param_slots")
  .Call(C_host_rmeasure, cb$address, out, x, params, os, ss, ps)
}

#' @rdname call_step
#' @export
call_dmeasure <- function(callback, y, x, params, log = FALSE,
                          state_slots = NULL, param_slots = NULL,
                          obs_slots = NULL) {
  cb <- expect_kind(callback, "dmeasure")
  y <- as_doubles(y, "y")
  x <- as_doubles(x, "x")
  params <- as_doubles(params, "params")
  give_log <- as_flag(log, "log")
  if (cb$obs == 0L) {
    y <- reports_first(y, obs_slots)
    os <- if (is.null(obs_slots)) integer(0)
          else check_slots(obs_slots, 0L, length(y), "obs_slots", "y", FALSE)
  } else {
    os <- slots_for(cb, "obs", y, obs_slots, "y", "obs_slots")
  }
  ss <- slots_for(cb, "state", x, state_slots, "x", "state_slots")
  ps <- slots_for(cb, "params", params, param_slots, "params", "param_slots")
  .Call(C_host_dmeasure, cb$address, y, x, params, give_log, os, ss, ps)
}

#' @rdname call_step
#' @export
call_density <- function(callback, x2, params, t1 = 0, t2 = 1, x1 = NULL,
                         state_slots = NULL, param_slots = NULL) {
  cb <- expect_kind(callback, "density")
  x2 <- as_doubles(x2, "x2")
  x1 <- if (is.null(x1)) x2 else as_doubles(x1, "x1")
  if (length(x1) != length(x2))
    refuse("x1", "has %d positions, x2 has %d; the state slots index both",
           length(x1), length(x2))
  params <- as_doubles(params, "params")
  ss <- slots_for(cb, "state", x2, state_slots, "x2", "state_slots")
  ps <- slots_for(cb, "params", params, param_slots, "params", "param_slots")
  t1 <- as_time(t1, "t1")
  t2 <- as_time(t2, "t2")
  .Call(C_host_density, cb$address, x1, x2, t1, t2, params, ss, ps)
}

#' @rdname call_step
#' @export
call_partrans <- function(callback, params, param_slots = NULL,
                          out = params) {
  cb <- expect_kind(callback, "partrans")
  params <- as_doubles(params, "params")
  out <- as_doubles(out, "out")
  if (length(out) != length(params))
    refuse("out", "has %d positions, params has %d; the parameter slots index both",
           length(out), length(params))
  out <- agree_names(out, names(params), "out", "params")
  ps <- slots_for(cb, "params", params, param_slots, "params", "param_slots",
                  TRUE)
  .Call(C_host_partrans, cb$address, out, params, ps)
}

## Callbacks called through the glue since the host was loaded: lets a
## test see that a refused call called nothing.  Not exported.
call_count <- function() .Call(C_host_call_count)

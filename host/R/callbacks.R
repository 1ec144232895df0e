## Resolving a model's callbacks by name in its package, and calling them
## one at a time.
##
## The callbacks check nothing, so everything is checked here, in R, before
## the glue is entered: a refusal is an R error that names the argument,
## and no callback has been called when it is raised.

## The classes of slots each kind of callback takes, in the order of its
## argument list (oskelExamples.h).
.kind_classes <- list(step = c("state", "params"),
                      skeleton = c("state", "params"),
                      rmeasure = c("obs", "state", "params"),
                      dmeasure = c("obs", "state", "params"),
                      density = c("state", "params"),
                      partrans = "params")

## The kind of callback a model's role takes.
role_kind <- function(role) .roles[[role]]

## A model's names of one class of variables.
layout_class <- function(model, class)
  switch(class, state = model$state, params = param_names(model),
         obs = model$obs)

## What a package states of its callbacks (see ?model_contract), or NULL.
package_catalogue <- function(package)
  get0("oskel_callbacks", envir = asNamespace(package), inherits = FALSE)

## Every callback of the model must resolve in its package; where the
## package states its callbacks, each must be of its role's kind, and the
## model's layout must put the same variables at the slots it uses.
check_callbacks <- function(model, arg) {
  pkg <- model$package
  if (!requireNamespace(pkg, quietly = TRUE))
    refuse(paste0(arg, "$package"), "package '%s' cannot be loaded; is it installed where this R session looks (.libPaths())?",
           pkg)
  catalogue <- package_catalogue(pkg)
  bad <- function(fmt, ...) refuse(paste0(arg, "$callbacks"), fmt, ...)
  for (role in names(model$callbacks)) {
    name <- model$callbacks[[role]]
    if (!is.loaded(name, PACKAGE = pkg))
      bad("'%s' is not exported by the shared library of %s (is it loaded? see callback())",
          name, pkg)
    if (is.null(catalogue)) next
    entry <- catalogue[[name, exact = TRUE]]
    if (is.null(entry))
      bad("'%s' is not among the callbacks %s states", name, pkg)
    kind <- role_kind(role)
    if (!identical(entry$kind, kind))
      bad("'%s' is a %s, not a %s", name,
          if (is_string(entry$kind) && entry$kind %in% names(.kinds))
            .kinds[[entry$kind]] else "callback of unknown kind",
          .kinds[[kind]])
    for (class in .kind_classes[[kind]]) {
      uses <- entry[[class]]
      have <- layout_class(model, class)
      if (length(have) < length(uses) || !identical(have[seq_along(uses)], uses))
        refuse(paste0(arg, "$", class),
               "'%s' reads its %s as %s, in slot order; the model has %s",
               name, class, paste(uses, collapse = ", "),
               paste(utils::head(have, length(uses)), collapse = ", "))
    }
    if (!is.null(entry$form) && !identical(model$skeleton_type, entry$form))
      refuse(paste0(arg, "$skeleton_type"), "'%s' is used as a %s; got '%s'",
             name, entry$form, model$skeleton_type)
    if (!is.null(entry$unit_step) &&
        !(model$fixed_step && model$step_size == entry$unit_step))
      refuse(paste0(arg, "$step_size"),
             "'%s' takes steps of exactly %g only: fixed_step must be TRUE and step_size %g",
             name, entry$unit_step, entry$unit_step)
    if (!is.null(entry$direction) && !identical(role, entry$direction))
      bad("'%s' maps %s, so it cannot be the model's %s",
          name, if (identical(entry$direction, "to_natural"))
            "to the natural scale" else "to the estimation scale", role)
    if (!is.null(entry$scales)) check_stated_scales(model, name, entry$scales, arg)
    if (!is.null(entry$floor) && model$likelihood_floor != entry$floor)
      refuse(paste0(arg, "$likelihood_floor"),
             "'%s' never scores below %g; the model says %g", name, entry$floor,
             model$likelihood_floor)
  }
  invisible(model)
}

## A transformation's stated scales (a scale by parameter name) against
## the model's: what estimation_scales() reports and the domain checks
## read must be what the callback does.
check_stated_scales <- function(model, name, stated, arg) {
  ms <- model[["scales", exact = TRUE]]
  if (!is.character(ms) || is.null(names(ms))) return(invisible())
  for (p in intersect(names(stated), names(ms)))
    if (!identical(ms[[p]], stated[[p]]))
      refuse(paste0(arg, "$scales"),
             "'%s' is '%s', but the transformation callback '%s' maps it on the '%s' scale",
             p, ms[[p]], name, stated[[p]])
  invisible()
}

## The variables at the slots a callback of the model uses: what its
## package states, or the model's whole classes.
callback_slots <- function(model, name, kind) {
  catalogue <- package_catalogue(model$package)
  entry <- if (!is.null(catalogue)) catalogue[[name, exact = TRUE]]
  classes <- stats::setNames(nm = c("state", "params", "obs"))
  lapply(classes, function(class)
    if (!class %in% .kind_classes[[kind]]) character(0)
    else if (!is.null(entry)) entry[[class]]
    else layout_class(model, class))
}

## The address of a callback, resolved where the run happens.
callback_address <- function(package, name) {
  if (!isNamespaceLoaded(package)) loadNamespace(package)
  address <- .Call(C_host_resolve, name, package)
  if (is.null(address))
    stop(sprintf("callback: the shared library of %s is not loaded (was it dyn.unload()ed?); load it again with library.dynam(\"%s\", \"%s\", .libPaths()) or restart R",
                 package, package, package), call. = FALSE)
  address
}

## The addresses of a model's callbacks by role, for the roles a run
## needs; NULL for an optional role the model does not fill.
resolve_callbacks <- function(model, roles = names(model$callbacks)) {
  stats::setNames(lapply(roles, function(r)
    if (r %in% names(model$callbacks))
      callback_address(model$package, model$callbacks[[r]])), roles)
}

#' A callback of a model, resolved for calling
#'
#' Looks up the callback that `model` gives for `which` (its field in
#' `model$callbacks`) in the shared library of `model$package` (the
#' lookup [is.loaded()] makes), and pairs its address with its kind and the
#' variables at the slots it uses (see [model_contract]).
#'
#' @param model a model value (see [model_contract]).
#' @param which the callback's role: `"step"`, `"skeleton"`,
#'   `"rmeasure"`, `"dmeasure"`, `"density"`, `"to_natural"` or
#'   `"to_estimation"`.
#' @return An object of class `oskel_callback`: a list with `name`,
#'   `package`, `role`, `kind`, `address`, `slots` (the variables of each
#'   class at the slots it uses) and the `model` it came from.
#' @seealso [call_step()] and its siblings to call it.
#' @examples
#' callback(budmoth_model(), "step")
#' callback(pertussis_model(), "dmeasure")$kind
#' @export
callback <- function(model, which) {
  model <- check_model(model)
  if (missing(which))
    refuse("which", "missing; give the callback's role, one of %s",
           quote_all(names(model$callbacks)))
  which <- check_string(which, "which", names(model$callbacks))
  name <- model$callbacks[[which]]
  kind <- role_kind(which)
  structure(list(name = name, package = model$package, role = which,
                 kind = kind, address = callback_address(model$package, name),
                 slots = callback_slots(model, name, kind), model = model),
            class = "oskel_callback")
}

#' @export
print.oskel_callback <- function(x, ...) {
  cat(sprintf("<%s: %s (%s) of the model %s, in %s>\n", x$name,
              .kinds[[x$kind]], x$role, x$model$name, x$package))
  invisible(x)
}

## A callback object is made again from its model and role: its kind,
## slots and address are never taken from the object, so an object
## altered by hand cannot send the glue to a wrong address or with too
## few slots.  The address is resolved afresh on every call: a kept one
## dangles once the library is unloaded (or loaded again).
expect_kind <- function(cb, kind) {
  if (!inherits(cb, "oskel_callback"))
    refuse("callback", "expected a callback made by callback(model, which), got %s",
           describe(cb))
  cb <- unclass(cb)
  cb <- callback(cb$model, cb$role)
  if (!identical(cb$kind, kind))
    refuse("callback", "'%s' is a %s, not a %s", cb$name, .kinds[[cb$kind]],
           .kinds[[kind]])
  cb
}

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
## given, else derived from the names of the vector and the variables at
## the callback's slots.
slots_for <- function(cb, class, v, slots, vec, arg, distinct = FALSE) {
  wanted <- cb$slots[[class]]
  need <- length(wanted)
  if (!is.null(slots))
    return(check_slots(slots, need, length(v), arg, vec, distinct))
  if (need == 0L) return(integer(0))
  nm <- names(v)
  if (is.null(nm))
    refuse(vec, "has no names; name its variables (%s) or give %s",
           paste(wanted, collapse = ", "), arg)
  missing <- setdiff(wanted, nm)
  if (length(missing))
    refuse(vec, "missing %s: %s", if (length(missing) > 1L) "names" else "name",
           quote_all(missing))
  dup <- intersect(wanted, nm[duplicated(nm)])
  if (length(dup))
    refuse(vec, "name '%s' appears more than once", dup[1L])
  as.integer(match(wanted, nm) - 1L)
}

## A named observation vector in slot order, its other entries after: a
## callback may read its observables at fixed positions (the library's
## case-report models read the report at position 0 whatever the slots
## say), so the names decide the positions, not only the slots.
obs_in_order <- function(cb, y, obs_slots) {
  wanted <- cb$slots$obs
  if (!is.null(obs_slots) || is.null(names(y)) || !all(wanted %in% names(y)) ||
      any(duplicated(names(y)[names(y) %in% wanted])))
    return(y)
  at <- match(wanted, names(y))
  c(y[at], y[-at])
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

#' Call one callback of a model
#'
#' Each function calls one kind of callback once, through the host's
#' glue, after checking every argument: types, lengths, names and slot
#' ranges.  A refusal is an R error that starts with the argument's name,
#' raised before anything is called.  Whatever the callback writes into
#' is a copy, so the caller's vectors are never modified.
#'
#' Vectors may be named, in any order: the slots are then derived from the
#' names and the variables at the callback's slots (`callback$slots`, the
#' model's layout).  Or they may be given raw, with zero-based slot vectors
#' saying where each variable sits.  A callback may read its observables at
#' fixed positions whatever `obs_slots` say (the library's case-report
#' models read the report at position 0): name `y` to let the host place
#' it.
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
#'   as the pertussis `population`, carries over).
#'
#' @param callback a callback of the right kind, made by [callback()].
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
#' call_step(callback(moth, "step"), x, moth$params, dt = 1)
#' call_skeleton(callback(moth, "skeleton"), x, moth$params)
#' y <- call_rmeasure(callback(moth, "rmeasure"), x, moth$params)
#' call_dmeasure(callback(moth, "dmeasure"), y, x, moth$params, log = TRUE)
#' pert <- pertussis_model()
#' est <- call_partrans(callback(pert, "to_estimation"), pert$params)
#' all.equal(call_partrans(callback(pert, "to_natural"), est), pert$params)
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
  obs <- cb$slots$obs
  if (is.null(obs_slots)) {
    out <- prefill(out, length(obs), obs, "out")
    os <- seq_along(obs) - 1L
  } else if (is.null(out)) {
    ## The observation vector is made just long enough for the slots, so
    ## they are checked before it is made, against a bound on its size.
    os <- check_slots(obs_slots, length(obs), made_obs_positions, "obs_slots",
                      "an observation vector made without 'out'", TRUE)
    out <- prefill(NULL, max(os) + 1L, NULL, "out")
  } else {
    out <- prefill(out, 1L, NULL, "out")
    os <- check_slots(obs_slots, length(obs), length(out), "obs_slots", "out",
                      TRUE)
  }
  if (!is.null(names(out))) {
    ## The observables sit at obs_slots in slot order.
    want <- names(out)
    want[os[seq_along(obs)] + 1L] <- obs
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
  y <- obs_in_order(cb, as_doubles(y, "y"), obs_slots)
  x <- as_doubles(x, "x")
  params <- as_doubles(params, "params")
  give_log <- as_flag(log, "log")
  os <- slots_for(cb, "obs", y, obs_slots, "y", "obs_slots")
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

## Callbacks called since the host was loaded, by the single-call glue and
## by every runner: lets a test see that a refused call called nothing.
## Not exported.
call_count <- function() .Call(C_host_call_count)

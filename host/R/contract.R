## The model contract: what a value must hold for the runners to run it,
## and the one check of it.  The host knows no model by name; a model is a
## plain list a user can edit, and the runners hand its layout and callback
## names straight to compiled loops, so every field a runner reads is
## checked here before anything is called.  Fields are read with exact
## matching: `m$step_size <- NULL` must not find another field.

#' The model contract
#'
#' Every runner of the host (`simulate()`, [trajectory()], [pfilter()],
#' [if2()], [trajmatch()], [path_logdensity()], [fit_path()],
#' [likelihood_profile()], [pmmh()]) takes a model value: a list of class
#' `oskel_model` with the fields below.  The host checks the whole value
#' once, when a runner is called, and refuses a field it cannot use with an
#' error that names it (`model$scales: ...`).  `budmoth_model()` and
#' `pertussis_model()` of the package oskelExamples are such values; a
#' package of one's own can make others.
#'
#' @section Callbacks:
#' A model's equations are C functions with the argument lists of the
#' public header `oskelExamples.h` (installed in `include/` of the package
#' oskelExamples; a package gets it with `LinkingTo: oskelExamples`), one
#' function type per kind.  The host resolves each callback by its name,
#' where it runs (in this session or on a worker): it loads the namespace
#' of `package` and looks the name up with
#' `getNativeSymbolInfo(name, PACKAGE = package)`, in the shared library of
#' that name.  A name the library does not export is refused.  The host
#' cannot see a C function's argument list: a callback given for a kind
#' must have that kind's type, which is the model author's promise.
#'
#' A package may also state what its callbacks are, as a list
#' `oskel_callbacks` in its namespace: for each exported name, its `kind`
#' (`"step"`, `"skeleton"`, `"rmeasure"`, `"dmeasure"`, `"density"` or
#' `"partrans"`) and, for each class of slots the kind takes (`state`,
#' `params`, `obs`), the variables at the slots the callback uses, in slot
#' order; and where they apply, `form` (how a skeleton is used: `"map"`
#' or `"vectorfield"`), `unit_step` (the one step length a callback
#' accepts), `floor` (the least likelihood a density returns) and, for a
#' transformation, `direction` (`"to_natural"` or `"to_estimation"`: the
#' role it can fill) and, optionally, `scales` (a named character vector:
#' the scale on which it maps each parameter, in the terms of a model's
#' `scales`, `"fixed"` for one it leaves alone).  When it
#' does, every model naming its callbacks is checked
#' against that statement: a callback given for another kind, or a layout
#' that puts other variables at the slots a callback uses, or a step
#' rule, skeleton type, likelihood floor or scale that disagrees, is refused
#' before anything runs, so that an edited model cannot send a callback
#' past the end of the host's arrays.  The package oskelExamples states
#' its callbacks so.
#'
#' Every callback is called with the model's whole slot arrays: variable k
#' of a class sits at position k - 1 of the vector the host passes (slot
#' k - 1), in the order of `state`, the names of `params`, and `obs`.  The
#' host loads R's random stream before the simulators (`step`,
#' `rmeasure`) run and saves it after; the other kinds must not draw, so a
#' run of only those leaves the stream, or a session without one, as it
#' was.
#'
#' @section Fields:
#' \describe{
#'   \item{`name`}{one string, the model's name in messages and prints.}
#'   \item{`package`}{one string: the installed package whose shared
#'     library exports the callbacks.}
#'   \item{`state`, `obs`}{the names of the state variables and of the
#'     observables, in slot order: distinct, non-empty strings, at least
#'     one of each.}
#'   \item{`params`}{a named double vector: the default value of every
#'     parameter, in slot order; its names are the parameter layout.}
#'   \item{`covars`}{optional; the host passes no covariates, so it must be
#'     empty.}
#'   \item{`callbacks`}{a named character vector of callback names:
#'     `step` (one-step simulator), `skeleton`, `rmeasure` (measurement
#'     simulator) and `dmeasure` (measurement density) are required;
#'     `density` (transition density) is optional, and so are
#'     `to_natural` and `to_estimation` (parameter transformations), given
#'     both or neither.}
#'   \item{`skeleton_type`}{`"map"` (the skeleton gives the next state,
#'     one step on) or `"vectorfield"` (it gives the derivative).}
#'   \item{`step_size`, `fixed_step`}{a positive step length and whether
#'     every step must be exactly that long (`TRUE`) or at most that long
#'     (`FALSE`).  A model with a fixed step of 1 is a discrete-time
#'     model.}
#'   \item{`time_unit`, `days_per_unit`}{the unit of model time as one
#'     string (`"year"`) and its length in days (365 for a year of 365
#'     days), used to read dates as model time.}
#'   \item{`accumulators`}{state variables the host sets to 0 at the start
#'     of every observation interval (for instance a case count that
#'     accumulates over the interval).}
#'   \item{`init`}{a function of the complete named natural-scale parameter
#'     vector returning the initial state: a named numeric vector with
#'     every state variable once, finite.  It is called where the run
#'     happens, once per run (per particle in IF2, unless it has a
#'     `columns` attribute).  Optionally its attribute `columns` is `init`
#'     for many parameter vectors at once: a function of a numeric matrix
#'     with a row per parameter (named, in slot order) and a column per
#'     parameter vector, returning a numeric matrix with a row per state
#'     variable (named) and a column per parameter vector, each column
#'     what `init` gives for its column.  IF2 makes its swarm's initial
#'     states with it, in blocks of particles, in place of a call of `init`
#'     per particle.  At the defaults it must give exactly what `init`
#'     gives.  A function put in place of `init` has no such attribute, so
#'     its own states are used.}
#'   \item{`scales`}{a named character vector, one entry per parameter: the
#'     scale on which it is estimated, one of `"none"`, `"log"`,
#'     `"logit"`, `"composition"` (a log-ratio composition of several
#'     parameters) or `"fixed"` (never estimated).  A model with
#'     transformation callbacks maps every parameter that is not fixed with
#'     them, and its scales say what they do (checked against the
#'     `scales` its package states for them, when it does, and tested
#'     against the callbacks themselves by oskelExamples);
#'     without them the host maps each parameter by its scale, and
#'     `"composition"` is not available.  [estimation_scales()] lists
#'     them by name, with the formula of each.}
#'   \item{`ivps`}{the parameters that act only on the initial state
#'     (through `init`): perturbed only at the start of an IF2 iteration.}
#'   \item{`domains`}{optional: the values the model can take, as a data
#'     frame with a row per variable it bounds (row names: every parameter,
#'     and any state variables the initial state must respect) and columns
#'     `lower`, `upper` (numbers, `-Inf` and `Inf` for none),
#'     `lower_closed`, `upper_closed` (whether the bound itself is allowed),
#'     `whole` (the value must be a whole number: a count) and `shares`
#'     (`NA`, or the name of a group of parameters that are shares of one
#'     whole, which the model rescales to sum 1: none below its bound and
#'     not all of them 0).  Every runner refuses parameters (`params`,
#'     `starts`, `grid`) and initial states (`x0`, or what `init` makes)
#'     outside them, naming the variable; the defaults must lie inside.  A
#'     parameter that is estimated must also lie inside the domain of its
#'     estimation scale (`log`: above 0; `logit`: between 0 and 1;
#'     `composition`: above 0) with a finite value on it; one that is not
#'     estimated is carried as it is.  Without the field each parameter's
#'     domain is its scale's (`log` above 0, `logit` in (0, 1),
#'     `composition` shares of one whole, at least 0; any finite number
#'     otherwise), and state variables are only required to be finite.}
#'   \item{`support`}{a named character vector, one entry per observable:
#'     the set its values lie in, `"real"` (finite), `"positive"` (finite,
#'     above 0), `"fraction"` (strictly between 0 and 1) or `"count"` (a
#'     whole number of at least 0).  Data outside it are refused.}
#'   \item{`missing_scored`}{`TRUE` when the measurement density scores a
#'     missing (`NA`) observation, `FALSE` when data must have none.}
#'   \item{`likelihood_floor`}{the least likelihood the measurement density
#'     returns (0 when it has none): an observation at which every particle
#'     scores no more than that is flagged as unexplained.}
#'   \item{`display`}{optional, for plots: `shown` (the main state
#'     variables), `log_scale` (variables drawn on a log axis), `signal`
#'     (for an observable, the state variable it measures and the
#'     parameters that scale and offset it, and whether that is its `mean`
#'     or `median`), `units` (named strings).}
#' }
#'
#' @section What is checked:
#' Every field above, for type, length, names and consistency (the
#' accumulators are state variables, the scales name every parameter, a
#' fixed step of a discrete-time model, ...), and that every callback name
#' resolves in `package`.  What `init` returns is checked each time it is
#' called, like a given `x0`.  The values of `params` are the defaults and
#' must be finite and inside their domains.
#'
#' A model value that passed is passed again without the checks while it
#' stays identical (any change to a field makes another value, checked
#' afresh) and its package stays loaded with every callback; a run
#' resolves its callbacks again wherever it runs.
#'
#' @name model_contract
NULL

## The kinds of callback (the function types of oskelExamples.h), the
## roles a model gives callbacks for and the kind of each, and the roles
## every model must fill.
.kinds <- c(step = "one-step simulator", skeleton = "skeleton",
            rmeasure = "measurement simulator",
            dmeasure = "measurement density", density = "transition density",
            partrans = "parameter transformation")
.roles <- c(step = "step", skeleton = "skeleton", rmeasure = "rmeasure",
            dmeasure = "dmeasure", density = "density",
            to_natural = "partrans", to_estimation = "partrans")
.required_roles <- c("step", "skeleton", "rmeasure", "dmeasure")

## The sets an observable may lie in: a test and its description.
.supports <- list(
  real = list(ok = function(y) is.finite(y), what = "a finite number"),
  count = list(ok = function(y) y >= 0 & y == trunc(y) & is.finite(y),
               what = "a whole number of at least 0"),
  positive = list(ok = function(y) y > 0 & is.finite(y),
                  what = "a finite number above 0"),
  fraction = list(ok = function(y) y > 0 & y < 1,
                  what = "a number strictly between 0 and 1")
)

## The scales a parameter may be estimated on; their codes are the glue's
## (host/src/if2.cpp), read once from it.
scale_kinds <- function() .Call(C_host_scale_kinds)

param_names <- function(model) names(model$params)

## A model value checked against the contract: returned unchanged, or the
## first bad field refused by name.  `arg` is the argument that holds it.
## A value that passed before is passed again at once, while what the
## check read outside it is as it was (model_key()).
check_model <- function(model, arg = "model") {
  kept_value("model", model_key(model), function() check_model_now(model, arg))
  model
}

## What a passed check of a model depends on: the value itself (a changed
## field makes another value), its package's namespace as loaded now
## (unloaded and loaded again, its catalogue and library may differ) and
## which callbacks are loaded (a library unloaded after the check is
## refused again).  A value too broken to say is keyed by itself alone,
## and it never passes.
model_key <- function(model) {
  pkg <- if (is.list(model)) model[["package", exact = TRUE]]
  cbs <- if (is.list(model)) model[["callbacks", exact = TRUE]]
  if (!is_string(pkg) || !nzchar(pkg) || !is.character(cbs) || anyNA(cbs))
    return(list(model))
  list(model, if (isNamespaceLoaded(pkg)) asNamespace(pkg),
       vapply(cbs, is.loaded, NA, PACKAGE = pkg))
}

check_model_now <- function(model, arg) {
  if (!inherits(model, "oskel_model") || !is.list(model))
    refuse(arg, "expected a model value (class oskel_model), such as budmoth_model() or pertussis_model() of oskelExamples; got %s",
           if (is.list(model)) "a list without that class" else describe(model))
  field <- function(f) model[[f, exact = TRUE]]
  bad <- function(f, fmt, ...) refuse(paste0(arg, "$", f), fmt, ...)
  string <- function(f)
    if (!is_string(field(f))) bad(f, "expected one string, got %s", describe(field(f)))
  names_of <- function(f, least = 1L) {
    v <- field(f)
    if (!is.character(v) || anyNA(v) || any(v == "") || length(v) < least)
      bad(f, "expected %s names as a character vector, got %s",
          if (least > 0L) "one or more" else "zero or more", describe(v))
    if (anyDuplicated(v)) bad(f, "'%s' appears more than once", v[anyDuplicated(v)])
    v
  }
  subset_of <- function(f, of, what) {
    v <- names_of(f, 0L)
    out <- setdiff(v, of)
    if (length(out))
      bad(f, "%s is not one of the %s: %s", quote_all(out), what,
          paste(of, collapse = ", "))
  }
  ## A named vector with one entry per name of `over`, each one of `kinds`.
  per_name <- function(f, over, what, kinds) {
    v <- field(f)
    nm <- names(v)
    if (!is.character(v) || anyNA(v) || length(v) != length(over) ||
        is.null(nm) || anyDuplicated(nm) || !all(over %in% nm))
      bad(f, "expected a named character vector with one entry per %s (%s), got %s",
          what, paste(over, collapse = ", "),
          if (is.character(v)) sprintf("names %s", quote_all(names(v))) else describe(v))
    if (!all(v %in% kinds))
      bad(f, "'%s' is not one of %s", v[!v %in% kinds][1L], quote_all(kinds))
  }

  string("name")
  string("package")
  state <- names_of("state")
  obs <- names_of("obs")
  params <- field("params")
  if (!is.numeric(params) || is.factor(params) || !is.null(dim(params)) ||
      length(params) == 0L)
    bad("params", "expected the default parameters as a named numeric vector, got %s",
        describe(params))
  pn <- names(params)
  if (is.null(pn) || anyNA(pn) || any(pn == ""))
    bad("params", "every default needs its parameter's name")
  if (anyDuplicated(pn)) bad("params", "'%s' appears more than once", pn[anyDuplicated(pn)])
  if (!all(is.finite(params)))
    bad("params", "'%s' is %s; the defaults must be finite",
        pn[!is.finite(params)][1L], format(params[!is.finite(params)][1L]))
  clash <- intersect(state, c(pn, obs))
  if (length(clash) || length(intersect(pn, obs)))
    bad("state", "'%s' names more than one kind of variable",
        c(clash, intersect(pn, obs))[1L])
  if (length(field("covars")))
    bad("covars", "the host passes no covariates; expected none, got %s",
        describe(field("covars")))

  cbs <- field("callbacks")
  if (!is.character(cbs) || is.null(names(cbs)) || anyNA(cbs) ||
      any(cbs == ""))
    bad("callbacks", "expected callback names named by kind (%s), got %s",
        paste(names(.roles), collapse = ", "), describe(cbs))
  check_names(names(cbs), names(.roles), paste0(arg, "$callbacks"),
              "callback roles")
  missing <- setdiff(.required_roles, names(cbs))
  if (length(missing))
    bad("callbacks", "has no %s; the model needs a %s", quote_all(missing[1L]),
        .kinds[[.roles[[missing[1L]]]]])
  if (sum(c("to_natural", "to_estimation") %in% names(cbs)) == 1L)
    bad("callbacks", "gives one direction of the parameter transformation; give both to_natural and to_estimation, or neither")
  if ("to_natural" %in% names(cbs) && cbs[["to_natural"]] == cbs[["to_estimation"]])
    bad("callbacks", "to_natural and to_estimation are the same callback '%s'",
        cbs[["to_natural"]])

  type <- field("skeleton_type")
  if (!is_string(type) || !type %in% c("map", "vectorfield"))
    bad("skeleton_type", "expected 'map' or 'vectorfield', got %s", shown(type))
  size <- field("step_size")
  if (!is.numeric(size) || length(size) != 1L || !is.finite(size) || size <= 0)
    bad("step_size", "expected one positive finite step length, got %s", shown(size))
  fixed <- field("fixed_step")
  if (!is.logical(fixed) || length(fixed) != 1L || is.na(fixed))
    bad("fixed_step", "expected TRUE or FALSE, got %s", describe(fixed))
  lf <- field("likelihood_floor")
  if (!is.numeric(lf) || length(lf) != 1L || !is.finite(lf) || lf < 0 || lf >= 1)
    bad("likelihood_floor", "expected one number in [0, 1), the least likelihood the density returns (0 for none), got %s",
        shown(lf))
  ## Every name must resolve in the package, and agree with what the
  ## package states of it, before the other fields are read.
  check_callbacks(model, arg)
  string("time_unit")
  days <- field("days_per_unit")
  if (!is.numeric(days) || length(days) != 1L || !is.finite(days) || days <= 0)
    bad("days_per_unit", "expected the days in one %s as one positive number, got %s",
        field("time_unit"), shown(days))

  subset_of("accumulators", state, "state variables")
  if (!is.function(field("init")))
    bad("init", "expected a function of the parameters that gives the initial state, got %s",
        describe(field("init")))
  check_init_columns(model, arg)
  kinds <- scale_kinds()
  per_name("scales", pn, "parameter", kinds)
  if (!"to_natural" %in% names(cbs) && any(field("scales") == "composition"))
    bad("scales", "'%s' is on the composition scale, which only transformation callbacks apply; the model has none",
        pn[field("scales")[pn] == "composition"][1L])
  subset_of("ivps", pn, "parameters")
  check_domains(model, arg)
  per_name("support", obs, "observable", names(.supports))
  scored <- field("missing_scored")
  if (!is.logical(scored) || length(scored) != 1L || is.na(scored))
    bad("missing_scored", "expected TRUE or FALSE, got %s", describe(scored))
  check_display(field("display"), state, obs, pn, paste0(arg, "$display"))
  invisible(TRUE)
}

## The optional column form of a model's init (its attribute "columns"):
## a function that gives, for the defaults as one column, exactly the
## state init gives for them (a broken one fails here, not in the middle
## of a search).
check_init_columns <- function(model, arg) {
  f <- init_columns(model)
  if (is.null(f)) return(invisible())
  where <- paste0(arg, "$init")
  if (!is.function(f))
    refuse(where, "its attribute \"columns\" must be a function of a parameter matrix (a column per parameter vector) that gives the initial states, a column each; got %s",
           describe(f))
  p <- model$params
  got <- tryCatch(f(matrix(p, dimnames = list(names(p), NULL))),
                  error = function(e) e)
  if (inherits(got, "error"))
    refuse(where, "its columns form fails at the defaults as one column: %s",
           conditionMessage(got))
  got <- state_columns(model, got, 1L, where)
  one <- tryCatch(as.double(model$init(p)[model$state]), error = function(e) NULL)
  if (!identical(as.double(got), one))
    refuse(where, "at the defaults its columns form gives %s, but init gives %s; each column must be what init gives for it",
           paste(format(as.double(got), digits = 15), collapse = ", "),
           if (is.null(one)) "an error" else paste(format(one, digits = 15), collapse = ", "))
  invisible()
}

## The column form of the model's init, or NULL.
init_columns <- function(model) attr(model$init, "columns", exact = TRUE)

## The initial states init's column form gives for the parameter matrix
## P: a double matrix with a row per state variable in slot order and a
## column per column of P.
init_columns_at <- function(model, P)
  state_columns(model, init_columns(model)(P), ncol(P), "model$init")

## X as a matrix of states (rows taken by the state variables' names), or
## refused for `where` when it is not one of `k` columns.
state_columns <- function(model, X, k, where) {
  state <- model$state
  if (!is.matrix(X) || !is.numeric(X) || ncol(X) != k ||
      !all(state %in% rownames(X)))
    refuse(where, "its columns form must give a numeric matrix with a row named for each state variable (%s) and %d column%s, got %s",
           paste(state, collapse = ", "), k, if (k == 1L) "" else "s",
           if (is.matrix(X)) sprintf("a %s matrix of %d x %d", typeof(X), nrow(X), ncol(X))
           else describe(X))
  X <- X[state, , drop = FALSE]
  storage.mode(X) <- "double"
  X
}

## The columns of a domain table and the type each holds.
.domain_columns <- c(lower = "double", upper = "double", lower_closed = "logical",
                     upper_closed = "logical", whole = "logical",
                     shares = "character")

## The domains of a model that states them: a table of the documented
## form, a row for every parameter and for state variables only, and the
## defaults inside.
check_domains <- function(model, arg) {
  d <- model[["domains", exact = TRUE]]
  if (is.null(d)) return(invisible())
  f <- paste0(arg, "$domains")
  if (!is.data.frame(d))
    refuse(f, "expected a data frame with a row per variable and columns %s, got %s",
           paste(names(.domain_columns), collapse = ", "), describe(d))
  for (col in names(.domain_columns)) {
    v <- d[[col]]
    ok <- if (.domain_columns[[col]] == "double") is.numeric(v) && !anyNA(v)
          else if (col == "shares") is.character(v) || (is.logical(v) && all(is.na(v)))
          else is.logical(v) && !anyNA(v)
    if (!ok)
      refuse(f, "column '%s' must hold %s, got %s", col,
             switch(col, lower = , upper = "numbers (-Inf or Inf for no bound)",
                    shares = "group names or NA", "TRUE or FALSE"),
             if (is.null(v)) "none" else describe(v))
  }
  rn <- rownames(d)
  pn <- param_names(model)
  if (anyDuplicated(rn)) refuse(f, "'%s' has more than one row", rn[anyDuplicated(rn)])
  stray <- setdiff(rn, c(pn, model$state))
  if (length(stray))
    refuse(f, "row '%s' is neither a parameter nor a state variable", stray[1L])
  if (length(setdiff(pn, rn)))
    refuse(f, "has no row for the parameter '%s'; give every parameter's domain",
           setdiff(pn, rn)[1L])
  empty <- d$lower > d$upper | (d$lower == d$upper & !(d$lower_closed & d$upper_closed))
  if (any(empty))
    refuse(f, "the domain of '%s' holds no value", rn[empty][1L])
  grouped <- rn[!is.na(d$shares)]
  if (length(setdiff(grouped, pn)))
    refuse(f, "'%s' is a state variable; only parameters are shares",
           setdiff(grouped, pn)[1L])
  ## The defaults are values a run can use.
  tryCatch(check_domain(model, model$params, "params"),
           oskel_refusal = function(e)
             refuse(paste0(arg, "$params"), "a default is outside its domain: %s",
                    sub("^params: ", "", conditionMessage(e))))
  invisible()
}

## The domains every run checks: the model's table with a row for every
## parameter, in slot order, then those of state variables; without one,
## each parameter's scale's.  Asked for several times by every call, of
## the same model: kept.
model_domains <- function(model)
  kept_value("domains", list(model), function() make_domains(model))

make_domains <- function(model) {
  d <- model[["domains", exact = TRUE]]
  if (!is.null(d)) {
    d <- d[c(param_names(model), intersect(model$state, rownames(d))), ,
           drop = FALSE]
    d$shares <- as.character(d$shares)
  } else {
    s <- unname(model$scales[param_names(model)])
    d <- data.frame(lower = ifelse(s %in% c("log", "logit", "composition"), 0, -Inf),
                    upper = ifelse(s == "logit", 1, Inf),
                    lower_closed = s == "composition", upper_closed = FALSE,
                    whole = FALSE, shares = ifelse(s == "composition", "composition", NA),
                    row.names = param_names(model))
  }
  d
}

## The rows of model_domains() for the given names as a list of columns,
## what in_domain() and domain_text() read, without a data frame's
## subsetting (an unknown name gives a row of NA, as there).
domain_rows <- function(model, names)
  kept_value("domain rows", list(model, names), function() {
    d <- model_domains(model)
    i <- match(names, rownames(d))
    lapply(d, `[`, i)
  })

## A domain as the messages and the print say it: "[0, 1]", "(0, Inf)",
## "a whole number in (0, Inf)".
domain_text <- function(d, whole = TRUE) {
  iv <- sprintf("%s%s, %s%s", ifelse(d$lower_closed & is.finite(d$lower), "[", "("),
                vapply(d$lower, format, ""), vapply(d$upper, format, ""),
                ifelse(d$upper_closed & is.finite(d$upper), "]", ")"))
  if (whole) ifelse(d$whole, paste("a whole number in", iv), iv) else iv
}

## Which entries of v (named by rows of domain table d) lie in their domain.
## A matrix is judged entry by entry, a row per variable of d.
in_domain <- function(v, d) domain_test(d)(v)

## in_domain(v, d) as a function of v, the table read once: for a loop
## that checks many points against the same domains.  For a value that is
## not NA, v >= lower is v > lower or v == lower (elementwise, so that the
## bounds recycle down the rows of a matrix of points).
domain_test <- function(d) {
  lower <- d$lower; upper <- d$upper
  lower_closed <- d$lower_closed; upper_closed <- d$upper_closed
  whole <- d$whole
  function(v)
    !is.na(v) & (v > lower | lower_closed & v == lower) &
      (v < upper | upper_closed & v == upper) & (!whole | v == trunc(v))
}

## The optional plot hints: names they use must be the model's.
check_display <- function(d, state, obs, pn, arg) {
  if (is.null(d)) return(invisible())
  if (!is.list(d)) refuse(arg, "expected a list of plot hints, got %s", describe(d))
  check_names(names(d), c("shown", "log_scale", "signal", "units"), arg, "hints")
  in_set <- function(v, of, f) {
    if (!is.null(v) && (!is.character(v) || !all(v %in% of)))
      refuse(paste0(arg, "$", f), "names %s, not all variables of the model",
             if (is.character(v)) quote_all(setdiff(v, of)) else describe(v))
  }
  in_set(d$shown, state, "shown")
  in_set(d$log_scale, c(state, obs), "log_scale")
  in_set(names(d$units), c(state, obs), "units")
  if (!is.null(d$signal)) {
    in_set(names(d$signal), obs, "signal")
    for (o in names(d$signal)) {
      s <- d$signal[[o]]
      if (!is.list(s) || !is_string(s$state) || !s$state %in% state ||
          !all(unlist(s[c("scale", "offset")]) %in% pn))
        refuse(paste0(arg, "$signal$", o),
               "expected list(state =, scale =, offset =, stat =) naming a state variable and parameters")
    }
  }
  invisible()
}

#' @export
print.oskel_model <- function(x, ...) {
  step <- format_span(x$step_size, x$time_unit, x$days_per_unit)
  cat(sprintf("<model %s (callbacks of %s): time in %ss, %s>\n", x$name,
              x$package, x$time_unit,
              if (x$fixed_step) sprintf("steps of exactly %s", step)
              else sprintf("steps of at most %s by default", step)))
  cat("  state:", paste(x$state, collapse = ", "), "\n")
  if (length(x$accumulators))
    cat("  zeroed at every observation interval:",
        paste(x$accumulators, collapse = ", "), "\n")
  cat("  observed:", paste(x$obs, collapse = ", "), "\n")
  cat("  callbacks:", paste(sprintf("%s %s", names(x$callbacks), x$callbacks),
                            collapse = ", "), "\n")
  cat(sprintf("  %d parameters, defaults in $params, domains, estimation scales (estimation_scales(), mapped by %s):\n",
              length(x$params),
              if ("to_natural" %in% names(x$callbacks))
                "the transformation callbacks" else "the host"))
  dom <- model_domains(x)[names(x$params), , drop = FALSE]
  tab <- data.frame(parameter = names(x$params),
                    default = trimws(formatC(unname(x$params), digits = 4,
                                             format = "fg", big.mark = ",")),
                    domain = paste0(domain_text(dom, whole = FALSE),
                                    ifelse(dom$whole, " whole", "")),
                    scale = scales_table(x)$scale)
  print(tab, row.names = FALSE, right = FALSE)
  if (length(x$ivps))
    cat("  initial-value parameters (perturbed by IF2 only at the start of an iteration):",
        paste(x$ivps, collapse = ", "), "\n")
  invisible(x)
}

## A length of model time as a person says it: in days where it is under
## a unit, with the unit's fraction beside it.
format_span <- function(span, unit, days_per_unit) {
  plural <- function(n, what)
    sprintf("%s %s%s", format(n, digits = 4), what, if (n == 1) "" else "s")
  if (span >= 1 || unit == "day") return(plural(span, unit))
  days <- span * days_per_unit
  k <- days_per_unit / days
  sprintf("%s (%s)", plural(days, "day"),
          if (abs(k - round(k)) < 1e-9) sprintf("1/%d %s", as.integer(round(k)), unit)
          else plural(span, unit))
}

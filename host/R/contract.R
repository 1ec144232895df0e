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
#' Every callback is called with the model's whole slot arrays: variable k
#' of a class sits at position k - 1 of the vector the host passes (slot
#' k - 1), in the order of `state`, the names of `params`, and `obs`.  The
#' host loads R's random stream before a run and saves it after.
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
#'     happens, once per run (per particle in IF2).}
#'   \item{`scales`}{a named character vector, one entry per parameter: the
#'     scale on which it is estimated, one of `"none"`, `"log"`,
#'     `"logit"`, `"composition"` (a log-ratio composition of several
#'     parameters) or `"fixed"` (never estimated).  A model with
#'     transformation callbacks maps every parameter that is not fixed with
#'     them, and its scales say what they do; without them the host maps
#'     each parameter by its scale, and `"composition"` is not available.}
#'   \item{`ivps`}{the parameters that act only on the initial state
#'     (through `init`): perturbed only at the start of an IF2 iteration.}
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
#' called.  The values of `params` are the defaults and must be finite.
#'
#' @name model_contract
NULL

#' oskelExamples: ready-made stochastic model callbacks
#'
#' The package's shared object exports exactly the callbacks below, with C
#' linkage and unmangled names, for a state-space modelling host to resolve
#' by name and call with plain arrays:
#'
#' | kind | callbacks |
#' |---|---|
#' | one-step simulator | `budmoth_map`, `pertussis_sveirr_EM` |
#' | skeleton | `budmoth_skeleton` (a map), `pertussis_sveirr_skel` (a vector field) |
#' | measurement simulator | `budmoth_rmeasure`, `negbin_rmeasure`, `rounded_normal_rmeasure` |
#' | measurement density | `budmoth_dmeasure`, `negbin_dmeasure`, `rounded_normal_dmeasure` |
#' | transition density | `budmoth_density` |
#' | parameter transformation | `pertussis_par_trans`, `pertussis_par_untrans` |
#'
#' A host finds a callback with
#' `getNativeSymbolInfo(name, PACKAGE = "oskelExamples")$address` once the
#' namespace is loaded (or, from C or C++, with `dlsym()` on the shared
#' object), and calls it with the argument list of its kind.  The six argument lists, and the slot numbering of
#' both models, are declared for C and C++ hosts in the installed header
#' `include/oskelExamples.h` (`system.file("include", package =
#' "oskelExamples")`).  Every vector is a `double *` and every slot array a
#' `const int *`: variable k of vector v is `v[slots[k]]`, so the host may
#' place the variables anywhere.  Results go through the first argument
#' only.
#'
#' The callbacks draw only from R's generators and never save or restore
#' R's random stream: the host calls `GetRNGstate()` before and
#' `PutRNGstate()` after.  They keep no state and allocate nothing; only
#' `budmoth_map` and `budmoth_density` raise an error (a step other than
#' exactly 1), and only the Euler-multinomial sampler inside
#' `pertussis_sveirr_EM` warns.
#'
#' Each model is also described in R, as a value a host runs:
#' [budmoth_model()] and [pertussis_model()] give its layout (the ordered
#' names whose positions are the header's slot numbers), its callbacks by
#' kind, step rule, accumulators, documented defaults, initial state,
#' estimation scales and what its densities score.  The list
#' `oskel_callbacks` states each export's kind and the variables at the
#' slots it uses (and, for the pertussis transformations, the scale on
#' which each maps every parameter), for a host to check models against.  The package needs
#' no host for any of this.
#'
#' The package `oskelHost` is such a host, written in R: it runs any model
#' value that meets its contract (simulation, trajectories, particle
#' filter, fitting).  `demo("overview", package = "oskelExamples")` tours
#' both models through it.
#'
#' @examples
#' loadNamespace("oskelExamples")
#' syms <- c("budmoth_map", "pertussis_sveirr_EM", "negbin_dmeasure")
#' vapply(syms, function(s)
#'   is.loaded(s, PACKAGE = "oskelExamples"), TRUE)
#' info <- getNativeSymbolInfo("budmoth_map", PACKAGE = "oskelExamples")
#' class(info$address)
#' @useDynLib oskelExamples
"_PACKAGE"

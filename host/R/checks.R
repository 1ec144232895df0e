## The one vocabulary of argument checks.  Every exported function checks
## its arguments with these before anything is called or drawn; a refusal
## is an R error whose message starts with the argument's name and whose
## call is the user's call of the exported function, so that R prints
## "Error in pfilter(...) : Np: is 0; at least 1 is needed".

## The outermost call of an exported function of the host, head named as
## the user wrote it; NULL outside one.  A call given through do.call()
## with large arguments is shown by its name only.
user_call <- function() {
  ns <- environment(user_call)
  exported <- c(getNamespaceExports(ns),
                ls(get(".__S3MethodsTable__.", envir = ns)))
  for (i in seq_len(sys.nframe())) {
    f <- sys.function(i)
    if (!identical(environment(f), ns)) next
    for (name in exported) {
      if (!identical(get0(name, envir = ns, inherits = FALSE), f)) next
      cl <- sys.call(i)
      head <- if (is.name(cl[[1L]])) cl[[1L]] else as.name(sub("[.]oskel_.*$", "", name))
      cl[[1L]] <- head
      ## Values spliced in by do.call() are deparsed only when small: a
      ## long vector would be written out whole, however compact in memory.
      spliced <- vapply(as.list(cl)[-1L], function(a)
        !is.language(a) && (length(a) > 100L || is.list(a) && any(lengths(a) > 100L)),
        NA)
      if (any(spliced) || sum(nchar(deparse(cl, width.cutoff = 200L))) > 200L)
        cl <- as.call(list(head, quote(...)))
      return(cl)
    }
  }
  NULL
}

refuse <- function(arg, fmt, ...) {
  msg <- paste0(arg, ": ", sprintf(fmt, ...))
  stop(structure(class = c("oskel_refusal", "error", "condition"),
                 list(message = msg, call = user_call())))
}

describe <- function(v) {
  if (is.null(v)) return("NULL")
  cls <- if (is.factor(v)) "factor" else typeof(v)
  sprintf("%s of length %d", cls, length(v))
}

## A value as the message shows it: a number as written, anything else by
## its type and length.
shown <- function(v) {
  if (is.numeric(v) && length(v) == 1L && !is.factor(v)) format(v, digits = 15)
  else describe(v)
}

is_string <- function(v) is.character(v) && length(v) == 1L && !is.na(v)

quote_all <- function(v) paste0("'", v, "'", collapse = ", ")

## One number in a range, closed unless an end is named open; finite
## unless finite = FALSE.  Returns it as a double.
## `what` says what is expected, for the message ("a positive finite
## step length"); by default the range.
check_number <- function(v, arg, lower = -Inf, upper = Inf, open = character(0),
                         finite = TRUE, what = range_text(lower, upper, open, finite)) {
  if (!is.numeric(v) || is.factor(v) || length(v) != 1L)
    refuse(arg, "expected one number, %s; got %s", what, describe(v))
  v <- as.double(v)
  low_ok <- if ("lower" %in% open) v > lower else v >= lower
  high_ok <- if ("upper" %in% open) v < upper else v <= upper
  if (is.na(v) || (finite && !is.finite(v)) || !low_ok || !high_ok)
    refuse(arg, "is %s; expected %s", format(v, digits = 15), what)
  v
}

range_text <- function(lower, upper, open = character(0), finite = TRUE) {
  if (lower == -Inf && upper == Inf)
    return(if (finite) "a finite number" else "a number")
  sprintf("a number in %s%s, %s%s", if ("lower" %in% open || lower == -Inf) "(" else "[",
          format(lower), format(upper),
          if ("upper" %in% open || upper == Inf) ")" else "]")
}

## Probabilities for quantiles: in [0, 1], returned sorted and without
## repeats.
check_probs <- function(probs, arg) {
  if (!is.numeric(probs) || is.factor(probs) || !is.null(dim(probs)))
    refuse(arg, "expected a vector of probabilities, got %s", describe(probs))
  bad <- which(is.na(probs) | probs < 0 | probs > 1)
  if (length(bad))
    refuse(arg, "entry %d is %s; probabilities lie in [0, 1]", bad[1L],
           format(probs[bad[1L]], digits = 15))
  sort(unique(as.double(probs)))
}

## A share in (0, 1), or (0, 1] with upper_closed.
check_fraction <- function(v, arg, upper_closed = FALSE)
  check_number(v, arg, 0, 1, open = c("lower", if (!upper_closed) "upper"))

## A whole number of `what`, at least `least`, within R's integer range.
check_count <- function(n, arg, what, least = 1) {
  if (!is.numeric(n) || is.factor(n) || length(n) != 1L || !is.finite(n) ||
      n != trunc(n))
    refuse(arg, "expected a whole number of %s, got %s", what, shown(n))
  if (n < least) refuse(arg, "is %s; at least %s %s needed", format(n),
                        format(least), if (least == 1) "is" else "are")
  if (n > .Machine$integer.max)
    refuse(arg, "is %s, more %s than one call may take (%d)", format(n), what,
           .Machine$integer.max)
  as.integer(n)
}

## TRUE or FALSE.
check_flag <- function(v, arg) {
  if (!is.logical(v) || length(v) != 1L || is.na(v))
    refuse(arg, "expected TRUE or FALSE, got %s", describe(v))
  v
}

## One string, one of `choices` when given.
check_string <- function(v, arg, choices = NULL) {
  if (!is_string(v))
    refuse(arg, "expected %s as one string, got %s",
           if (is.null(choices)) "a name" else paste("one of", quote_all(choices)),
           describe(v))
  if (!is.null(choices) && !v %in% choices)
    refuse(arg, "'%s' is not one of %s", v, quote_all(choices))
  v
}

## A function.
check_function <- function(v, arg, what) {
  if (!is.function(v)) refuse(arg, "expected %s, got %s", what, describe(v))
  v
}

## Names, each one of `wanted` and none twice; `what` says what they are
## ("budmoth parameters").
check_names <- function(nm, wanted, arg, what) {
  if (is.null(nm) || anyNA(nm) || any(nm == ""))
    refuse(arg, "every value needs a name; the %s are: %s", what,
           paste(wanted, collapse = ", "))
  unknown <- setdiff(nm, wanted)
  if (length(unknown))
    refuse(arg, "unknown %s %s; the %s are: %s",
           if (length(unknown) > 1L) "names" else "name", quote_all(unknown),
           what, paste(wanted, collapse = ", "))
  if (anyDuplicated(nm))
    refuse(arg, "name '%s' appears more than once", nm[anyDuplicated(nm)])
  invisible(nm)
}

## A complete named vector for one class of a model's variables, returned
## in layout order.  Unknown, repeated and non-finite entries are refused
## with the argument's name; names left out take their value from
## `defaults` when given, and are refused otherwise.
check_values <- function(v, wanted, arg, what, defaults = NULL) {
  ## Already complete, in layout order and finite (a run's own values
  ## passed on): returned as the checks below would return it.
  if (is.double(v) && identical(attributes(v), list(names = wanted)) &&
      all(is.finite(v)))
    return(v)
  if (!is.numeric(v) || is.factor(v) || !is.null(dim(v)))
    refuse(arg, "expected a named numeric vector of %s, got %s", what,
           describe(v))
  check_names(names(v), wanted, arg, what)
  missing <- setdiff(wanted, names(v))
  if (length(missing) && !is.null(defaults)) {
    v <- c(unclass(v), unclass(defaults)[missing])
    missing <- character(0)
  }
  if (length(missing))
    refuse(arg, "missing %s %s", if (length(missing) > 1L) "names" else "name",
           quote_all(missing))
  v <- unclass(v)[wanted]
  if (!all(is.finite(v))) {
    bad <- wanted[!is.finite(v)][1L]
    refuse(arg, "'%s' is %s; expected a finite number", bad, format(v[[bad]]))
  }
  storage.mode(v) <- "double"
  v
}

## The parameters a run uses: the model's defaults, overridden by name by
## whatever `params` gives.
check_params <- function(model, params, arg = "params")
  check_values(params, param_names(model), arg,
               sprintf("%s parameters", model$name), defaults = model$params)

## The names of parameters to estimate: known, with an estimation scale,
## none twice; initial-value parameters only when the initial state is
## made from them.  Returned in layout order.
check_estimated <- function(model, estimate, arg, x0 = NULL) {
  if (!is.character(estimate) || length(estimate) == 0L || anyNA(estimate))
    refuse(arg, "expected the names of the parameters to estimate, got %s",
           describe(estimate))
  check_names(estimate, param_names(model), arg,
              sprintf("%s parameters", model$name))
  fixed <- estimate[model$scales[estimate] == "fixed"]
  if (length(fixed))
    refuse(arg, "'%s' has no estimation scale: it is fixed in the %s model",
           fixed[1L], model$name)
  if (!is.null(x0) && any(estimate %in% model$ivps))
    refuse(arg, "'%s' acts only on the initial state, and x0 is given",
           estimate[estimate %in% model$ivps][1L])
  param_names(model)[param_names(model) %in% estimate]
}

## The observations in slot order: a matrix with a row per observable and
## a column per time, with the times.  Each value must be one the model's
## density can score (its supports), or NA where the density scores a
## missing one.
check_data <- function(model, data, arg = "data")
  kept_value("data", data_key(model, data),
             function() check_data_now(model, data, arg), keep = 1L)

## What check_data_now reads of the data: its class, its names and the
## columns it looks at (not the others, which the key would keep alive).
data_key <- function(model, data)
  list(model, class(data), names(data),
       if (is.list(data)) unclass(data)[intersect(names(data),
                                                  c("time", "replicate", model$obs))])

check_data_now <- function(model, data, arg) {
  if (!is.data.frame(data))
    refuse(arg, "expected a data frame with columns time and %s, got %s",
           paste(model$obs, collapse = ", "), describe(data))
  need <- c("time", model$obs)
  missing <- setdiff(need, names(data))
  if (length(missing))
    refuse(arg, "has no column %s; the %s model needs %s", quote_all(missing),
           model$name, paste(need, collapse = ", "))
  twice <- need[need %in% names(data)[duplicated(names(data))]]
  if (length(twice))
    refuse(arg, "has more than one column named '%s'", twice[1L])
  if ("replicate" %in% names(data) && anyNA(data$replicate))
    refuse(paste0(arg, "$replicate"), "row %d is NA; every row needs its replicate",
           which(is.na(data$replicate))[1L])
  if ("replicate" %in% names(data) && length(unique(data$replicate)) > 1L)
    refuse(arg, "holds %d replicates; pass one, e.g. subset(data, replicate == 1)",
           length(unique(data$replicate)))
  values <- matrix(NA_real_, length(model$obs), nrow(data))
  for (k in seq_along(model$obs)) {
    col <- model$obs[[k]]
    v <- data[[col]]
    at <- paste0(arg, "$", col)
    ## A column of nothing but NA reads as logical: missing values.
    if (is.logical(v) && all(is.na(v))) v <- as.double(v)
    if (!is.numeric(v) || is.factor(v))
      refuse(at, "is not numeric (%s)", describe(v))
    v <- as.double(v)
    if (!model$missing_scored && anyNA(v)) {
      i <- which(is.na(v))[1L]
      refuse(at, "row %d is %s; the %s model has no density for a missing %s: drop the row",
             i, format(v[i]), model$name, col)
    }
    support <- .supports[[model$support[[col]]]]
    bad <- is.nan(v) | (!is.na(v) & !support$ok(v))
    if (any(bad)) {
      i <- which(bad)[1L]
      refuse(at, "row %d is %s; %s must be %s%s", i, format(v[i], digits = 15),
             col, support$what, if (model$missing_scored) ", or NA if missing" else "")
    }
    values[k, ] <- v
  }
  list(times = data$time, values = values)
}

## The value of a check that draws nothing and says nothing but a
## refusal, kept with its inputs (`key`, a list) for the next calls: a
## runner called again on the same data (a loop over parameters, a
## chain) does not check them again.  Only values are kept, so a refusal
## is raised afresh every time; `make` computes the value.  A slot keeps
## its last `keep` keys, the newest first, and what they refer to stays
## alive until newer ones replace them: keys hold only what the check
## reads.  Numbers in keys match bit for bit (0 and -0 differ).
kept_value <- function(slot, key, make, keep = 4L) {
  kept <- kept_checks[[slot]]
  for (k in kept) if (identical(k$key, key, num.eq = FALSE)) return(k$value)
  value <- make()
  kept_checks[[slot]] <- c(list(list(key = key, value = value)),
                           utils::head(kept, keep - 1L))
  value
}
kept_checks <- new.env(parent = emptyenv())

## Arguments that reached `...` without being used are misspellings or
## arguments of another function: refused rather than ignored.
refuse_unknown <- function(dots, known) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  first <- which(nm == "" | !nm %in% known)[1L]
  if (is.na(first)) return(invisible())
  if (nm[first] == "")
    refuse("...", "an unnamed extra argument was given; the arguments are: %s",
           paste(known, collapse = ", "))
  near <- known[agrepl(nm[first], known, max.distance = 0.2)]
  refuse(nm[first], "is not an argument of this function%s; the arguments are: %s",
         if (length(near)) sprintf(" (did you mean %s?)", near[1L]) else "",
         paste(known, collapse = ", "))
}

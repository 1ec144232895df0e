## Validation of a model value against the library's own tables.
##
## A model is a plain list a user can edit, and the runners hand its
## layout and callback names straight to compiled loops, so every field is
## checked against the layout and callback tables before anything is
## called.  Fields are read with exact matching: `m$step <- NULL` must not
## find `step_size`.

## The model fields that name callbacks: the kind each must be, and
## whether a model may go without it.
.callback_fields <- list(
  step = list(kind = "step", optional = FALSE),
  skeleton = list(kind = "skeleton", optional = FALSE),
  rmeasure = list(kind = "rmeasure", optional = FALSE),
  dmeasure = list(kind = "dmeasure", optional = FALSE),
  density = list(kind = "density", optional = TRUE),
  partrans = list(kind = "partrans", optional = TRUE)
)

## The model fields that must equal a layout's name vector.
.layout_fields <- c(state = "state", param_names = "params", obs = "obs")

is_string <- function(v) is.character(v) && length(v) == 1L && !is.na(v)

quote_all <- function(v) paste0("'", v, "'", collapse = ", ")

## Returns the model unchanged, or refuses naming the first bad field.
check_model <- function(model, arg = "model") {
  if (!is.list(model))
    refuse(arg, "expected a model such as budmoth_model() or pertussis_model(), got %s",
           describe(model))
  field <- function(f) model[[f, exact = TRUE]]
  bad <- function(f, fmt, ...) refuse(paste0(arg, "$", f), fmt, ...)

  layout <- field("layout")
  if (!is_string(layout) || is.null(layout_of(layout)))
    bad("layout", "expected one of %s, got %s", quote_all(layout_names()),
        if (is_string(layout)) sQuote(layout, FALSE) else describe(layout))
  lay <- layout_of(layout)
  if (!is_string(field("name")))
    bad("name", "expected one string, got %s", describe(field("name")))

  ## Names in slot order: a reordered or shortened vector would label the
  ## library's slots wrongly or send it past the end of the host's arrays.
  for (f in names(.layout_fields)) {
    want <- lay[[.layout_fields[[f]]]]
    got <- field(f)
    if (!identical(got, want)) {
      how <- if (!is.character(got)) describe(got)
             else if (length(got) != length(want))
               sprintf("%d names", length(got))
             else if (setequal(got, want)) "the same names in another order"
             else sprintf("unknown %s", quote_all(setdiff(got, want)))
      bad(f, "must be the %s layout's %d names in slot order (%s); got %s",
          layout, length(want), paste(want, collapse = ", "), how)
    }
  }

  for (f in names(.callback_fields)) {
    want <- .callback_fields[[f]]
    v <- field(f)
    if (is.null(v)) {
      if (want$optional) next
      bad(f, "missing; the model needs a %s", .kinds[[want$kind]])
    }
    if (!is.character(v) || length(v) < 1L || anyNA(v) ||
        (f != "partrans" && length(v) != 1L))
      bad(f, "expected the name of a %s as one string, got %s",
          .kinds[[want$kind]], describe(v))
    if (f == "partrans" &&
        !identical(sort(names(v)), c("to_estimation", "to_natural")))
      bad(f, "expected two names, to_natural and to_estimation")
    for (name in v) {
      info <- callback_info(name)
      if (is.null(info))
        bad(f, "'%s' is not a callback of oskelExamples", name)
      if (!identical(info$kind, want$kind))
        bad(f, "'%s' is a %s, not a %s", name, .kinds[[info$kind]],
            .kinds[[want$kind]])
      if (!identical(info$layout, layout))
        bad(f, "'%s' reads the %s layout; the model's layout is %s", name,
            info$layout, layout)
    }
  }

  form <- callback_info(field("skeleton"))$form
  if (!identical(field("skeleton_type"), form))
    bad("skeleton_type", "'%s' is used as a %s; got %s", field("skeleton"), form,
        if (is_string(field("skeleton_type"))) sQuote(field("skeleton_type"), FALSE)
        else describe(field("skeleton_type")))

  acc <- field("accumulators")
  if (!is.character(acc) || anyNA(acc))
    bad("accumulators", "expected state variable names, got %s", describe(acc))
  if (length(setdiff(acc, lay$state)))
    bad("accumulators", "%s is not a state variable; the %s state variables are: %s",
        quote_all(setdiff(acc, lay$state)), layout, paste(lay$state, collapse = ", "))
  if (anyDuplicated(acc))
    bad("accumulators", "'%s' appears more than once", acc[anyDuplicated(acc)])

  size <- field("step_size")
  fixed <- field("fixed_step")
  if (!is.numeric(size) || length(size) != 1L || !is.finite(size) || size <= 0)
    bad("step_size", "expected one positive finite step length, got %s",
        if (is.numeric(size) && length(size) == 1L) format(size) else describe(size))
  if (!is.logical(fixed) || length(fixed) != 1L || is.na(fixed))
    bad("fixed_step", "expected TRUE or FALSE, got %s", describe(fixed))
  unit <- callback_info(field("step"))$unit_step
  if (!is.null(unit) && (!fixed || size != unit))
    bad("step_size", "'%s' takes steps of exactly %g only: fixed_step must be TRUE and step_size %g",
        field("step"), unit, unit)
  if (!is_string(field("time_unit")))
    bad("time_unit", "expected one string, got %s", describe(field("time_unit")))

  if (!is.function(field("init")))
    bad("init", "expected a function of the parameters that gives the initial state, got %s",
        describe(field("init")))
  named_values(field("params"), lay$params, paste0(arg, "$params"),
               sprintf("%s parameters", layout))
  model
}

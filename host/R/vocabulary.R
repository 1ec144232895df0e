## The argument names every runner shares (see ?oskelHost): nsim for
## independent replicates, iterations for the iteration count, starts for
## several starts, estimate for what is estimated.  The spellings they
## replace keep working for one release, with a warning.

## A warning that an argument's old spelling was used; classed so that
## callers (and tests) can tell it from the callbacks' warnings.
deprecated_argument <- function(who, old, new) {
  msg <- sprintf("%s: %s is deprecated and will be refused in the next release; use %s",
                 who, old, new)
  warning(structure(class = c("oskel_deprecated", "deprecatedWarning",
                              "warning", "condition"),
                    list(message = msg, call = NULL)))
}

## The formal names of an exported function, as refuse_unknown lists them.
formal_names <- function(f) setdiff(names(formals(f)), "...")

## The perturbation sds of the estimated parameters.  With `estimate`,
## `sd` is one number for every estimated parameter or sds named by them;
## without it, the names of sd and sd_init are what is estimated.  Either
## way, an initial-value parameter named in sd moves to sd_init: it acts
## only on the initial state, so it is perturbed only at the start of an
## iteration.
resolve_sds <- function(model, estimate, sd, sd_init, x0) {
  if (!is.null(estimate)) {
    estimate <- check_estimated(model, estimate, "estimate", x0)
    if (is.numeric(sd) && length(sd) == 1L && is.null(names(sd)) &&
        !is.factor(sd)) {
      rest <- setdiff(estimate, names(sd_init))
      sd <- stats::setNames(rep(as.double(sd), length(rest)), rest)
    } else if (is.numeric(sd) && !is.null(names(sd))) {
      extra <- setdiff(c(names(sd), names(sd_init)), estimate)
      if (length(extra))
        refuse("sd", "names '%s', which estimate does not", extra[[1L]])
    }
    if (is.numeric(sd) && !is.null(names(sd))) {
      lack <- setdiff(estimate, c(names(sd), names(sd_init)))
      if (length(lack))
        refuse("sd", "gives no sd for '%s', which estimate names", lack[[1L]])
    }
  } else if (is.numeric(sd) && length(sd) == 1L && is.null(names(sd))) {
    refuse("sd", "one unnamed sd needs estimate, the names of the parameters it perturbs")
  }
  if (is.numeric(sd) && !is.null(names(sd))) {
    ivp <- intersect(names(sd), model$ivps)
    if (length(ivp)) {
      both <- intersect(ivp, names(sd_init))
      if (length(both))
        refuse("sd", "'%s' has an sd in both sd and sd_init", both[[1L]])
      sd_init <- c(sd_init, sd[ivp])
      sd <- sd[setdiff(names(sd), ivp)]
    }
  }
  list(sd = sd, sd_init = sd_init)
}

## pmmh's proposal with `estimate`: one number, the sd of every estimated
## parameter; named sds or a named covariance matrix must name them all.
resolve_proposal <- function(model, estimate, proposal, x0) {
  if (is.null(estimate)) {
    if (is.numeric(proposal) && length(proposal) == 1L &&
        is.null(names(proposal)) && !is.matrix(proposal))
      refuse("proposal", "one unnamed sd needs estimate, the names of the parameters it moves")
    return(proposal)
  }
  estimate <- check_estimated(model, estimate, "estimate", x0)
  if (is.numeric(proposal) && length(proposal) == 1L &&
      is.null(names(proposal)) && !is.matrix(proposal))
    return(stats::setNames(rep(as.double(proposal), length(estimate)), estimate))
  nm <- if (is.matrix(proposal)) rownames(proposal) else names(proposal)
  if (!is.null(nm) && !setequal(nm, estimate))
    refuse("proposal", "names %s; estimate names %s", quote_all(nm),
           quote_all(estimate))
  proposal
}

## pmmh's starts: a data frame, a row per chain and a column per
## parameter to start away from params, made into the full rows the
## chains start from (the form params took before).
resolve_chain_starts <- function(model, params, starts, nsim, nsim_given) {
  if (is.data.frame(params))
    refuse("params", "give one parameter vector when starts gives the chains' starts")
  rows <- start_matrix(model, check_params(model, params), starts,
                       if (is.data.frame(starts)) names(starts))
  if (nsim_given && nsim != nrow(rows))
    refuse("nsim", "is %s, but starts has %d rows, one per chain", format(nsim),
           nrow(rows))
  as.data.frame(rows)
}

## The observations a fit was made from, a row per time.
data_frame_of <- function(run) obs_frame(run$model, run$times, run$y)

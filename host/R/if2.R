## Iterated filtering (IF2): a particle filter whose particles carry their
## own parameters, perturbed by a random walk on the estimation scale that
## cools from iteration to iteration, so that the swarm of parameters
## concentrates near the maximum of the likelihood.  The loop over
## observations and particles of each iteration runs in the glue
## (host/src/if2.cpp); the iterations and the initial states run here.

#' Maximum likelihood by iterated filtering (IF2).
#'
#' Each search keeps `Np` particles, each with its own parameter vector on
#' the estimation scale (see [to_estimation()]).  At the start of every
#' iteration each particle's estimated parameters get a Gaussian
#' perturbation, and its initial state is made from them
#' (`model$init`); then, at every observation, the estimated parameters
#' other than initial-value ones are perturbed again, mapped to the
#' natural scale, and the particle is stepped and weighed with them;
#' particles are resampled systematically together with their parameters.
#' Initial-value parameters (`model$ivps`), which act only on the initial
#' state, are perturbed only at the start of an iteration.  The swarm at
#' the last observation carries over to the next iteration.
#'
#' What is estimated is `estimate`, or else the parameters named in `sd`
#' and `sd_init` (see [oskelHost] for the names every runner shares).
#'
#' The perturbation sds cool geometrically and smoothly: at observation
#' `i` of `n` in iteration `m` they are multiplied by
#' `cooling^(((m - 1) * n + i) / (cooling_after * n))`, so that after
#' `cooling_after` iterations the fraction `cooling` of them remains.
#' With every sd 0 one iteration is `pfilter` at
#' `to_natural(model, to_estimation(model, params))`, draw for draw.
#'
#' Several searches (a row of `starts` each) are spread over futures,
#' each on its own stream (those of `future.seed = TRUE`), so after
#' `set.seed(s)` the result is the same under every `future::plan()`.
#' Progress is reported through `progressr` (one step per iteration).
#'
#' The log-likelihood in the trace is that of the perturbed filter: it is
#' not the model's log-likelihood at any parameter set, and is lower than
#' it while the sds are large.  [loglik_at_estimates()] runs `pfilter`
#' replicates at each search's estimate for the likelihood itself.
#'
#' `if2(fit, iterations = k)` continues the searches of an IF2 fit by `k`
#' iterations, equal bit for bit to one run of the total length (see
#' [checkpoints]); any other fit starts new searches at its estimate (see
#' [fits]).
#'
#' @section Choosing sd, cooling and cooling_after:
#' The sds are on the estimation scale ([estimation_scales()]): 0.02 on a
#' log parameter is a 2% step.  Over one iteration a parameter perturbed
#' at every observation random-walks by about `sd * sqrt(n)` (`n`
#' observations) times the cooling factor, and the swarm mean moves by
#' about that much from one iteration to the next, down to a floor set
#' by the filter's noise (measured on both models, `validation/tuning.md`
#' of the source).  So:
#' * choose `sd` so that `sd * sqrt(n)` is about 0.1 to 0.3: enough to
#'   cross a factor of 2 in a few iterations.  For 520 weekly pertussis
#'   reports that is an sd of 0.005 to 0.01; for 40 years of moth data,
#'   0.02 to 0.05.  `sd_init` (an initial-value parameter, perturbed once
#'   per iteration) is itself the walk per iteration: 0.05 to 0.2.
#' * choose `cooling` and `cooling_after` so that at the last iteration
#'   `m` the walk `sd * sqrt(n) * cooling^(m / cooling_after)` is below a
#'   third of the parameter's standard error, about 0.02 on the log or
#'   logit scale for these models.  The default, to 0.5 after 50
#'   iterations, suits short series (the moth's 40 observations: walks of
#'   0.02 to 0.08 per iteration after 60 iterations) but is far too hot for
#'   long ones: with 520 pertussis reports and sd 0.02 the swarm means
#'   still moved 0.14 to 0.33 per iteration after 40 (reporting by about 8
#'   of its standard errors), and 0.05 to 0.16 with cooling to 0.5 every
#'   20; sd 0.005 or 0.01 cooling to 0.5 every 10 iterations moved 0.006
#'   to 0.024 and reached the truth from a start away within about 10
#'   iterations.
#' * `Np`: a quarter to half of what a scoring filter needs for an sd of
#'   1 ([loglik_sd()]), since the swarm averages over iterations; more
#'   when the searches fail at some observation.
#' * Judge a search by its trace (`plot(fit)`): the swarm means should
#'   level off and then hardly move; several starts should end together,
#'   and [loglik_at_estimates()] compares their ends.
#'
#' @inheritParams pfilter
#' @param params named natural-scale parameters: the values of the
#'   parameters not estimated, and the start of every search for those
#'   `starts` does not name; names not given take the model's defaults.
#' @param Np number of particles, each with its own parameters.
#' @param iterations number of iterations of each search.
#' @param estimate names of the parameters to estimate.  Without it, the
#'   parameters named in `sd` and `sd_init` are estimated.
#' @param sd perturbation sds on the estimation scale: one number for
#'   every parameter in `estimate`, or sds named by parameter (without
#'   `estimate`, the names say what is estimated).  An initial-value
#'   parameter (`model$ivps`: the pertussis `fraction_*`) named here is
#'   perturbed only at the start of each iteration; the others at every
#'   observation.
#' @param sd_init named perturbation sds of initial-value parameters,
#'   applied at the start of each iteration only (the same as naming them
#'   in `sd`; kept for earlier calls).
#' @param cooling fraction of the sds remaining after `cooling_after`
#'   iterations, in (0, 1].
#' @param cooling_after number of iterations over which the sds fall to
#'   the fraction `cooling`.
#' @param starts a data frame of starting values (natural scale), a row
#'   per search and a column per parameter to start away from `params`;
#'   by default one search from `params`.  Its row names, when given, name
#'   the searches.
#' @param checkpoint `NULL`, or a directory where each search's state is
#'   saved after every iteration and each finished search kept, so that
#'   the same call run again computes only what is missing (see
#'   [checkpoints]).
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.
#' @return An object of class `oskel_if2`: `estimates` (a matrix, a row per
#'   search, of the full natural-scale parameter vector at the end: the
#'   mean of the swarm on the estimation scale, mapped back), `trace` (a
#'   data frame: `start`, `iteration` (0 is the start), the perturbed
#'   filter's `loglik`, the number of observations at which every
#'   particle had likelihood zero (`failed`: those add `-Inf` and leave
#'   the swarm unresampled) and the swarm mean of each estimated
#'   parameter),
#'   `starts` (a matrix of the full starting parameter vectors), and the
#'   settings of the run, `model`, `params` and `data` (the observations,
#'   a row per time).  `coef()` gives the estimated parameters, named,
#'   for one search, a data frame of them with a row per search for
#'   several (named by search; [if2_searches()] keeps some), and with
#'   `which = "best"` the best (see [if2-methods]).  `state` holds what a
#'   continuation goes on from (each search's swarm, trace, iterations
#'   done and random stream).
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:20)
#' fit <- if2(m, data = d, Np = 100, iterations = 3,
#'            estimate = c("growth_mean", "abundance_obs_sdlog"), sd = 0.05)
#' fit
#' coef(fit)
#' @export
if2 <- function(model, params = model$params, data, t0 = 0,
                dt = model$step_size, x0 = NULL, Np, iterations, sd,
                sd_init = NULL, cooling = 0.5, cooling_after = 50,
                starts = NULL, checkpoint = NULL, estimate = NULL, ...) {
  refuse_unknown(list(...), formal_names(if2))
  if (inherits(model, "oskel_if2"))
    return(continue_if2(model, match.call(), iterations, checkpoint))
  taken <- taken_from(model, if (!missing(params)) params, !missing(params))
  model <- check_model(taken$model); params <- taken$params
  if (!missing(sd)) {
    sds <- resolve_sds(model, estimate, sd, sd_init, x0)
    sd <- sds$sd; sd_init <- sds$sd_init
  }
  run <- if2_setup(model, params, data, t0, dt, x0, Np, iterations, sd,
                   sd_init, cooling, cooling_after, starts)
  run$search_names <- search_names(starts, nrow(run$starts))
  searches <- run_replicates("if2", nrow(run$starts), if2_replicate, run,
                             steps = nrow(run$starts) * run$iterations,
                             checkpoint = checkpoint, what = "searches")
  flag_searches(searches, run)
  fit <- collect_searches(searches, run)
  fit$data <- data_frame_of(run)
  fit
}

## An IF2 fit continued by `iterations` iterations: every search from
## its swarm, its cooling position and its own stream, as if it had run
## the total length in one call.
continue_if2 <- function(fit, call, iterations, checkpoint) {
  iterations <- check_continuation(fit, call, iterations, !missing(iterations),
                                   "the fit's data and settings", "IF2 fit")
  run <- fit$run
  run$iterations <- fit$iterations + iterations
  run$from <- fit$state
  n <- nrow(run$starts)
  seeds <- structure(lapply(fit$state, `[[`, "rng"), given = TRUE)
  searches <- run_replicates("if2", n, if2_replicate, run,
                             steps = n * iterations, checkpoint = checkpoint,
                             seeds = seeds, what = "searches")
  run$from <- NULL
  flag_searches(searches, run)
  out <- collect_searches(searches, run)
  out$data <- fit$data
  out
}

## What every continuation checks first: only `iterations` (and
## `checkpoint`) beside the result, a count of them, and a state to go on
## from.  `keeps` says what the result keeps, `holder` what it is.
check_continuation <- function(result, call, iterations, given, keeps, holder) {
  extra <- setdiff(names(call)[-1L], c("model", "iterations", "checkpoint"))
  if (length(extra))
    refuse(extra[[1L]], "a continuation keeps the %s; give only iterations (and checkpoint)",
           keeps)
  if (!given)
    refuse("iterations", "missing; give the number of iterations to add")
  iterations <- check_count(iterations, "iterations", "iterations")
  if (is.null(result$state))
    refuse("model", "this %s holds no state to continue from", holder)
  iterations
}

## Everything a search needs, checked once: the starts (one search from
## params unless starts gives rows) and the scale codes the searches map
## with.  `grid` is how many times the searches will run (a profile's
## grid values), for the limits on the work.
if2_setup <- function(model, params, data, t0, dt, x0, Np, iterations, sd,
                      sd_init, cooling, cooling_after, starts = NULL,
                      grid = 1) {
  if (missing(data)) refuse("data", "missing; give a data frame of observations")
  if (missing(Np)) refuse("Np", "missing; give the number of particles")
  Np <- check_count(Np, "Np", "particles")
  if (missing(iterations)) refuse("iterations", "missing; give the number of iterations")
  iterations <- check_count(iterations, "iterations", "iterations")
  if (missing(sd)) refuse("sd", "missing; give perturbation sds by parameter name")
  sd <- check_sd(model, sd, "sd", initial = FALSE)
  sd_init <- check_sd(model, sd_init, "sd_init", initial = TRUE)
  if (!length(sd) && !length(sd_init))
    refuse("sd", "names no parameter; nothing would be estimated")
  if (length(sd_init) && !is.null(x0))
    refuse("sd_init", "x0 is given, so the initial-value parameters do not act")
  cooling <- check_number(cooling, "cooling", 0, 1, open = "lower",
                          what = "in (0, 1], the fraction of the sds left after cooling_after iterations")
  cooling_after <- check_count(cooling_after, "cooling_after", "iterations")
  est <- c(names(sd), names(sd_init))
  p <- check_params(model, params)
  check_domain(model, p, "params")
  start <- start_matrix(model, p, starts, est)
  searches <- as.double(nrow(start)) * grid
  ## What params gives the searches: the starts of the estimated
  ## parameters that starts leaves out.
  check_domain(model, p, "params", setdiff(est, names(starts)))
  check_size(as.double(Np) * (2 * length(model$state) + 4 * length(p)), "Np",
             "the particles and parameters of one search")
  check_size((iterations + 1) * (length(est) + 3), "iterations",
             "the trace of one search")
  run <- prepare_run(model, p, t0, dt, x0, c("step", "dmeasure", "to_natural"),
                     data = data, copies = as.double(Np) * iterations * searches)
  c(run, list(Np = Np, sd = sd, sd_init = sd_init, cooling = cooling,
              cooling_after = cooling_after, iterations = iterations,
              starts = start, codes = run_codes(model, start, est, "params")))
}

## The starting parameter vectors, a row each: params with the columns of
## starts put in, every value inside its domain, and the estimated ones
## (`estimated`) inside their scales' domains.
start_matrix <- function(model, params, starts, estimated = character(0)) {
  if (is.null(starts)) starts <- data.frame(row.names = 1L)
  if (!is.data.frame(starts) || nrow(starts) == 0L)
    refuse("starts", "expected a data frame with a row per search, got %s",
           describe(starts))
  check_names(names(starts), param_names(model), "starts",
              sprintf("%s parameters", model$name))
  out <- matrix(params, nrow(starts), length(params), byrow = TRUE,
                dimnames = list(NULL, names(params)))
  for (nm in names(starts)) {
    v <- starts[[nm]]
    if (!is.numeric(v) || !all(is.finite(v)))
      refuse("starts", "column '%s' must hold finite numbers", nm)
    out[, nm] <- as.double(v)
  }
  for (i in seq_len(nrow(out)))
    check_domain(model, out[i, ], "starts", intersect(estimated, names(starts)),
                 where = sprintf("row %d: ", i))
  out
}

## The cooling factors of iteration m: at its start, then at each of its
## n observations.
cooling_factors <- function(run, m) {
  n <- length(run$times)
  run$cooling^((((m - 1) * n) + 0:n) / (run$cooling_after * n))
}

## Search i, from the stream as it stands: from its start, or going on
## from the state of a fit being continued (run$from), or from the state a
## killed run saved in the checkpoint (run$segment), with its stream.
if2_replicate <- function(i, run, progress = function(...) NULL) {
  from <- run$from[[i]]
  saved <- if (!is.null(run$segment)) run$segment$load()
  if (!is.null(saved)) {
    from <- saved
    assign(".Random.seed", saved$rng, envir = globalenv())
    message(sprintf("if2: search %d goes on from iteration %d saved in the checkpoint",
                    i, saved$iterations))
    ## The iterations done before are this call's progress too.
    progress(amount = saved$iterations - c(run$from[[i]]$iterations, 0L)[1L])
  }
  if2_search(apply_scales(run$model, run$starts[i, ], "to_estimation",
                          run_scale_codes(run)), run, progress, from,
             run$segment$save)
}

## One search from theta (estimation scale, full vector), from the stream
## as it stands; or, given `from` (a search's state after some
## iterations), going on from there.  `save`, if given, keeps the state
## after every iteration.
if2_search <- function(theta, run, progress = function(...) NULL,
                       from = NULL, save = NULL) {
  model <- run$model
  codes <- run_scale_codes(run)
  pnames <- param_names(model)
  Np <- run$Np
  est <- pnames[pnames %in% c(names(run$sd), names(run$sd_init))]
  sd_all <- c(run$sd, run$sd_init)[est]
  perturbed <- match(names(run$sd), pnames) - 1L
  rows <- match(est, pnames)
  ## Only the estimated rows vary across particles: the swarm keeps those
  ## (a row each), `base` the full vector every particle shares otherwise.
  base <- if (is.null(from)) theta else from$swarm[, 1L]
  names(base) <- pnames
  compiled <- compiled_run(run, y = run$y, codes = codes, base = unname(base),
                           rows = rows - 1L, perturbed = perturbed,
                           sd = unname(run$sd))
  to_natural <- compiled$to_natural
  trace <- matrix(NA_real_, run$iterations + 1L, length(est) + 2L,
                  dimnames = list(NULL, c("loglik", "failed", est)))
  if (is.null(from)) {
    swarm <- matrix(theta[rows], length(rows), Np)
    trace[1L, -(1:2)] <- apply_scales(model, theta, "to_natural", codes,
                                      to_natural)[est]
    done <- 0L
  } else {
    swarm <- from$swarm[rows, , drop = FALSE]
    dimnames(swarm) <- NULL
    done <- from$iterations
    trace[seq_len(done + 1L), ] <- from$trace[seq_len(done + 1L), ]
  }
  means <- shared_means(base, rows, Np)
  full <- function() {
    out <- matrix(base, length(base), Np, dimnames = list(pnames, NULL))
    out[rows, ] <- swarm
    out
  }
  floored <- 0
  state <- function(m, whole = full())
    list(swarm = whole, trace = trace[seq_len(m + 1L), , drop = FALSE],
         iterations = m, rng = get(".Random.seed", envir = globalenv()))
  for (m in seq.int(done + 1L, length.out = max(0L, run$iterations - done))) {
    cool <- cooling_factors(run, m)
    swarm[] <- stats::rnorm(length(rows) * Np, swarm, sd_all * cool[1L])
    compiled$theta <- swarm
    compiled$X0 <- initial_states(run, swarm, base, rows, codes, to_natural)
    compiled$cooling <- cool[-1L]
    ## What the last iteration's compiled loop and this one's start left
    ## freed before the compiled loop allocates, so that a large swarm's
    ## peak is what it holds.
    if (Np >= collect_from) gc(full = FALSE)
    r <- .Call(C_host_if2, compiled)
    compiled$theta <- compiled$X0 <- NULL
    swarm <- r$theta
    r$theta <- NULL
    trace[m + 1L, ] <- c(r$loglik, r$failed,
                         swarm_estimate(model, swarm, means, rows, codes,
                                        to_natural)[est])
    floored <- floored_count(r$cond_loglik, model)
    if (!is.null(save)) save(state(m))
    progress()
  }
  ## The last iteration's garbage freed before the whole swarm is made.
  compiled <- r <- NULL
  if (Np >= collect_from) gc(full = FALSE)
  whole <- full()
  list(estimate = swarm_estimate(model, swarm, means, rows, codes, to_natural),
       trace = trace, swarm = whole, state = state(run$iterations, whole),
       floored = floored)
}

## The observations at which every particle scored only the density's
## floor, from the conditional log-likelihoods: a density never below
## its floor gives exactly log(floor) there, and more wherever a particle
## scores more.
floored_count <- function(cond_loglik, model)
  sum(is.finite(cond_loglik) & cond_loglik <= log(model$likelihood_floor))

## What a filter would flag, said of the searches' last iteration: the
## observations no particle explained, and estimates the model cannot
## take.
flag_searches <- function(searches, run) {
  n <- length(run$times)
  last <- nrow(searches[[1L]]$trace)
  failed <- vapply(searches, function(s) s$trace[[last, "failed"]], 0)
  floored <- vapply(searches, function(s) as.double(c(s$floored, 0)[1L]), 0)
  which_ones <- function(k)
    if (length(searches) == 1L) ""
    else sprintf(" (in %d of %d searches, first search %d)", sum(k > 0),
                 length(searches), which(k > 0)[1L])
  if (any(failed > 0))
    warning(sprintf("if2: in the last iteration every particle had likelihood zero at %s of %d observations%s; those add -Inf and the estimate is not a fit: use smaller sds, more particles or other starts",
                    format(max(failed)), n, which_ones(failed)), call. = FALSE)
  if (any(floored > 0))
    warning(sprintf("if2: in the last iteration every particle scored only the density's floor at %s of %d observations%s; no particle explains those data, so the estimate is not a fit",
                    format(max(floored)), n, which_ones(floored)), call. = FALSE)
  est <- c(names(run$sd), names(run$sd_init))
  d <- model_domains(run$model)[est, , drop = FALSE]
  for (i in seq_along(searches)) {
    v <- searches[[i]]$estimate[est]
    out <- !in_domain(v, d)
    if (any(out)) {
      k <- which(out)[1L]
      warning(sprintf("if2: the estimate of '%s'%s is %s, outside %s, the %s model's domain: the perturbations swept the swarm out of it; use smaller sds",
                      est[k], if (length(searches) > 1L) sprintf(" of search %d", i) else "",
                      format(v[[k]], digits = 6), domain_text(d[k, , drop = FALSE]),
                      run$model$name), call. = FALSE)
      break
    }
  }
  invisible()
}

## The scale codes a run's searches map with (run_codes), or the model's
## for a run made before they were kept.
run_scale_codes <- function(run)
  if (is.null(run$codes)) scale_codes(run$model) else run$codes

## The swarm's estimate: its mean on the estimation scale, mapped back.
## `means` holds the means of the rows every particle shares.
swarm_estimate <- function(model, swarm, means, rows, codes, to_natural) {
  means[rows] <- rowMeans(swarm)
  apply_scales(model, means, "to_natural", codes, to_natural)
}

## The number of particles from which an iteration collects its garbage
## as it goes (each block of initial states leaves a few hundred bytes a
## particle: R's calls of init, the checks), instead of leaving it to
## pile up until R's next collection: there a young-generation
## collection takes a millisecond or two of an iteration's second or
## more.
collect_from <- 20000L

## The swarm means of the shared rows, as rowMeans() gives them over Np
## equal values (which need not be the value itself), once a search.
shared_means <- function(base, rows, Np) {
  row <- matrix(0, 1L, Np)
  for (k in setdiff(seq_along(base), rows)) {
    row[] <- base[[k]]
    base[[k]] <- rowMeans(row)
  }
  base
}

## The columns of the swarm made and checked together in initial_states:
## enough to keep the R loop's overhead small, few enough that the
## natural-scale copies and their checks stay a small part of the memory.
init_block <- 2048L

## Each particle's initial state, a column each, from its own parameters
## (the swarm's varying rows over base); a given x0 serves every particle
## as one column.
initial_states <- function(run, swarm, base, rows, codes, to_natural,
                           block = init_block) {
  if (run$x0_given) return(matrix(run$x0, length(run$x0), 1L))
  model <- run$model
  init <- model$init
  by_columns <- is.function(init_columns(model))
  state <- model$state
  Np <- ncol(swarm)
  X <- matrix(0, length(state), Np)
  ok <- logical(Np)
  bad <- NULL
  for (from in seq(1L, Np, by = block)) {
    cols <- from:min(Np, from + block - 1L)
    theta <- matrix(base, length(base), length(cols),
                    dimnames = list(names(base), NULL))
    theta[rows, ] <- swarm[, cols]
    natural <- apply_scales(model, theta, "to_natural", codes, to_natural)
    ## A state per column, whatever the number of state variables (vapply
    ## drops a one-row result to a vector); from init's column form in one
    ## call when it has one.
    Xb <- if (by_columns) init_columns_at(model, natural)
          else matrix(vapply(seq_along(cols), function(j) init(natural[, j])[state],
                             numeric(length(state))), length(state))
    X[, cols] <- Xb
    ok[cols] <- usable_states(model, Xb, natural)
    if (is.null(bad) && !all(ok[cols])) {
      j <- which(!ok[cols])[1L]
      bad <- list(j = cols[[j]], natural = natural[, j],
                  x = stats::setNames(Xb[, j], state))
    }
    if (Np >= collect_from) gc(full = FALSE)
  }
  if (is.null(bad)) return(X)
  if (!by_columns) {
    initial_state(model, NULL, bad$natural)
    refuse("model$init", "the initial state it made for particle %d is not usable", bad$j)
  }
  ## What the checks of a given initial state say of that column.
  why <- tryCatch({ initial_state(model, bad$x, bad$natural); NULL },
                  error = function(e) sub("^x0: ", "", conditionMessage(e)))
  refuse("model$init", "the initial state its columns form made for particle %d is not usable%s",
         bad$j, if (is.null(why)) "" else paste0(": ", why))
}

## Which initial states init made for a swarm (a column per particle) are
## usable, as initial_state() checks one: finite, named for every state
## variable and inside the model's domains, wherever the particle's
## parameters are inside theirs.  A particle perturbed out of them (an
## overflow, a negative rate) is the filter's to weigh, at zero; a column
## init made unusable from parameters it should take is refused.
usable_states <- function(model, X, natural) {
  d <- model_domains(model)
  pd <- d[param_names(model), , drop = FALSE]
  takes <- colSums(!matrix(in_domain(natural, pd), nrow(natural))) == 0
  rows <- match(intersect(model$state, rownames(d)), model$state)
  ok <- !takes | colSums(!is.finite(X)) == 0
  if (length(rows))
    ok <- ok & (!takes | colSums(!matrix(in_domain(X[rows, , drop = FALSE],
                                                   d[model$state[rows], , drop = FALSE]),
                                         length(rows))) == 0)
  ok
}

## The fit of a run's searches.  Searches keep their numbers (the trace's
## `start`) and names (the estimates' row names) through if2_searches() and
## continuations; `state` holds what a continuation goes on from.
collect_searches <- function(searches, run) {
  n <- length(searches)
  number <- if (is.null(run$search_number)) seq_len(n) else run$search_number
  run$search_number <- number
  if (is.null(run$search_names)) run$search_names <- as.character(number)
  est <- colnames(searches[[1L]]$trace)[-(1:2)]
  estimates <- do.call(rbind, lapply(searches, `[[`, "estimate"))
  rownames(estimates) <- run$search_names
  trace <- do.call(rbind, lapply(seq_along(searches), function(i)
    data.frame(start = number[[i]], iteration = 0:run$iterations,
               searches[[i]]$trace, check.names = FALSE)))
  run$segment <- NULL
  structure(list(estimates = estimates, trace = trace, starts = run$starts,
                 estimated = est, sd = run$sd, sd_init = run$sd_init,
                 Np = run$Np, iterations = run$iterations,
                 cooling = run$cooling, cooling_after = run$cooling_after,
                 model = run$model, params = run$params,
                 data_times = run$times, y = run$y, t0 = run$t0, dt = run$dt,
                 x0 = if (run$x0_given) run$x0, run = run,
                 state = lapply(searches, `[[`, "state")),
            class = "oskel_if2")
}

#' @export
print.oskel_if2 <- function(x, ...) {
  n <- nrow(x$estimates)
  cat(sprintf("<IF2, model %s: %d %s of %d iterations, %d particles, %d observations>\n",
              x$model$name, n, if (n == 1L) "search" else "searches",
              x$iterations, x$Np, length(x$data_times)))
  cat("  estimated:", paste(x$estimated, collapse = ", "), "\n")
  last <- x$trace[x$trace$iteration == x$iterations, ]
  cat(sprintf("  last perturbed log-likelihood: %s (not the model's; see loglik_at_estimates())\n",
              paste(format(last$loglik, digits = 6), collapse = ", ")))
  invisible(x)
}

## A row per search: its number and name, the perturbed filter's last
## log-likelihood, the starts and the estimates of the estimated parameters.
search_table <- function(object) {
  last <- object$trace[object$trace$iteration == object$iterations, ]
  number <- object$run$search_number
  if (is.null(number)) number <- seq_len(nrow(object$estimates))
  out <- data.frame(start = number, search = rownames(object$estimates),
                    perturbed_loglik = last$loglik)
  st <- object$starts[, object$estimated, drop = FALSE]
  colnames(st) <- paste0("start_", colnames(st))
  cbind(out, st, object$estimates[, object$estimated, drop = FALSE])
}

#' Plot the traces of an IF2 fit
#'
#' A panel for the perturbed filter's log-likelihood, then one per
#' estimated parameter: the swarm mean at each iteration, a line per
#' search, named in the legend (iteration 0 is the start).  Parameters are
#' drawn on the natural scale, as the estimates are given, unless `scale
#' = "estimation"` (the scale the perturbations act on: log, logit, ...;
#' see [to_estimation()]); the axis says which.  The first iterations,
#' far from the estimate, can squeeze the rest: `skip` drops them, or
#' `log_iterations = TRUE` spreads the early ones.  A known `truth` (the
#' parameters data were simulated at) is drawn as a dashed line.
#'
#' The log-likelihood is that of the perturbed filter, below the model's
#' while the perturbations are large; [loglik_at_estimates()] scores the
#' estimates.
#'
#' @param x a result of [if2()].
#' @param parameters the estimated parameters to draw; by default all.
#' @param truth a named vector of known parameter values (natural scale),
#'   drawn as dashed lines; names that are not drawn are ignored.
#' @param scale `"natural"` or `"estimation"`.
#' @param skip the number of first iterations not drawn.
#' @param log_iterations draw iterations on a log axis (then from 1).
#' @param ... passed to the `plot()` call of each panel.
#' @return `x`, invisibly.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:20)
#' fit <- if2(m, data = d, Np = 100, iterations = 10,
#'            sd = c(growth_mean = 0.05, abundance_obs_sdlog = 0.05),
#'            starts = data.frame(growth_mean = c(12, 25),
#'                                abundance_obs_sdlog = c(0.2, 0.5)))
#' plot(fit, truth = m$params)
#' plot(fit, skip = 3, scale = "estimation")
#' @export
plot.oskel_if2 <- function(x, parameters = x$estimated, truth = NULL,
                           scale = "natural", skip = 0, log_iterations = FALSE, ...) {
  m <- x$model
  if (!is.character(parameters) || !length(parameters) ||
      length(setdiff(parameters, x$estimated)))
    refuse("parameters", "expected names of estimated parameters (%s), got %s",
           paste(x$estimated, collapse = ", "), describe(parameters))
  truth <- check_truth(m, truth)
  scale <- check_string(scale, "scale", c("natural", "estimation"))
  skip <- check_number(skip, "skip", 0, x$iterations, open = "upper",
                       what = sprintf("a number of iterations in [0, %d)", x$iterations))
  log_iterations <- check_flag(log_iterations, "log_iterations")
  tr <- x$trace
  est <- x$estimated
  if (scale == "estimation") {
    ## Each row's parameters mapped whole: a model's own transformation
    ## callbacks may mix parameters (shares that sum to 1).
    P <- matrix(x$params, length(x$params), nrow(tr),
                dimnames = list(names(x$params), NULL))
    P[est, ] <- t(as.matrix(tr[est]))
    tr[est] <- t(apply_scales(m, P, "to_estimation")[match(est, names(x$params)), ,
                                                      drop = FALSE])
    if (length(truth))
      truth <- apply_scales(m, replace(x$params, names(truth), truth),
                            "to_estimation")[names(truth)]
  }
  keep <- tr$iteration >= max(skip, if (log_iterations) 1)
  tr <- tr[keep, , drop = FALSE]
  what <- c("loglik", parameters)
  nc <- ceiling(sqrt(length(what)))
  spare <- nc * ceiling(length(what) / nc) > length(what)
  key <- NULL
  old <- graphics::par(mfrow = c(ceiling(length(what) / nc), nc),
                       mar = c(4, 4.5, 2.2, 1), mgp = c(2.6, 0.8, 0))
  on.exit(graphics::par(old))
  starts <- unique(tr$start)
  cols <- grDevices::hcl.colors(max(length(starts), 2L), "Dark 3")[seq_along(starts)]
  names <- rownames(x$estimates)
  scale_text <- function(w) {
    if (scale == "natural") return("natural scale")
    switch(as.character(m$scales[[w]]), log = "log scale", logit = "logit scale",
           composition = "log-ratio scale", none = "natural scale (unmapped)",
           "estimation scale")
  }
  for (w in what) {
    v <- tr[[w]]
    ok <- is.finite(v)
    tw <- if (w %in% names(truth)) truth[[w]]
    if (!any(ok)) {                    # every iteration failed: no curve
      graphics::plot.new()
      graphics::title(main = w)
      next
    }
    graphics::plot(range(tr$iteration), range(v[ok], tw), type = "n",
                   log = if (log_iterations) "x" else "",
                   xlab = if (log_iterations) "iteration (log scale)" else "iteration",
                   ylab = if (w == "loglik") "log-likelihood" else scale_text(w),
                   main = if (w == "loglik") "Perturbed filter's log-likelihood" else w,
                   las = 1, ...)
    if (!is.null(tw)) graphics::abline(h = tw, lty = 2, lwd = 1.4)
    for (k in seq_along(starts)) {
      i <- tr$start == starts[k]
      graphics::lines(tr$iteration[i], v[i], col = cols[k], lwd = 1.3)
    }
    if (w == "loglik") {
      rows <- if (length(starts) <= filters_named)
        lapply(seq_along(starts), function(k)
          line_entry(sprintf("search %s", names[k]), cols[k], 1.3))
      else list(line_entry(sprintf("%d searches, a line each", length(starts)),
                           cols[1L], 1.3))
      if (length(truth)) rows <- c(rows, list(list(text = "truth", col = "black",
                                                   lwd = 1.4, lty = 2)))
      ## In the grid's spare cell when there is one, else over this panel.
      if (spare) key <- rows else legend_rows(rows, where = "bottomright")
    }
  }
  if (spare) {
    graphics::plot.new()
    legend_rows(key, where = "center", cex = 1.1)
  }
  invisible(x)
}

## Known parameter values to draw on a fit's plot: named, numeric, of
## the model's parameters; NULL stays NULL.
check_truth <- function(model, truth, arg = "truth") {
  if (is.null(truth)) return(NULL)
  if (!is.numeric(truth) || is.factor(truth))
    refuse(arg, "expected a named numeric vector of parameter values, got %s",
           describe(truth))
  check_names(names(truth), param_names(model), arg,
              sprintf("%s parameters", model$name))
  unlist(truth)
}

#' The log-likelihood at each search's estimate, by particle filter.
#'
#' Runs [pfilter()] with `nsim` independent filters at every estimate of
#' an [if2()] fit, on the fit's data and settings.
#'
#' The combined log-likelihood at each estimate is the log of the mean
#' likelihood over the filters.  Its Monte Carlo standard error `loglik_se`
#' is the jackknife over the filters, which grows with their spread; the
#' delta method's `loglik_se_delta` is given beside it for comparison only:
#' it cannot exceed about 1 however far apart the filters are (with two
#' filters, at most 1), so at a poor estimate it understates the error
#' many times over.  To compare searches whose ends differ by a few
#' log-likelihood units, aim at a `loglik_se` of 0.2 to 0.5: `nsim`
#' filters of `Np` particles whose single sd ([loglik_sd()]) is about 1
#' give `1 / sqrt(nsim)`.  Progress: a step per filter.
#'
#' @param fit the result of [if2()].
#' @param Np number of particles of each filter; by default the fit's.
#' @param nsim number of filters at each estimate.
#' @param checkpoint `NULL`, or a directory where each estimate's filters
#'   are saved as they finish (see [checkpoints]).
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.
#' @return A data frame, a row per search: `start` (the search's number),
#'   `search` (its name, as [if2_searches()] takes it: the link to the
#'   fit's searches, kept by name), the starting value of
#'   each estimated parameter (`start_` and its name), its estimate, the
#'   `loglik` at the estimate, its Monte Carlo standard error by the
#'   jackknife `loglik_se` (`NA` with one filter) and by the delta method
#'   `loglik_se_delta`.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:20)
#' fit <- if2(m, data = d, Np = 100, iterations = 2,
#'            sd = c(growth_mean = 0.05))
#' loglik_at_estimates(fit, nsim = 3)
#' @export
loglik_at_estimates <- function(fit, Np = fit$Np, nsim = 10,
                                checkpoint = NULL, ...) {
  refuse_unknown(list(...), formal_names(loglik_at_estimates))
  if (!inherits(fit, "oskel_if2"))
    refuse("fit", "expected the result of if2(), got %s", describe(fit))
  Np <- check_count(Np, "Np", "particles")
  nsim <- check_count(nsim, "nsim", "filters")
  store <- if (!is.null(checkpoint))
    scoring_checkpoint(checkpoint, fit, Np, nsim)
  scored <- score_estimates(fit, Np, nsim, store,
                            progressr::progressor(steps = nrow(fit$estimates) * nsim))
  report_warnings("loglik_at_estimates", scored$tally)
  scored$value
}

## One checkpoint for all the estimates' filters: the call is the fit's
## estimates and run, the filters' settings and R's stream at the start
## (from which every set's seeds follow).
scoring_checkpoint <- function(dir, fit, Np, nsim) {
  stream <- get0(".Random.seed", globalenv(), inherits = FALSE)
  if (is.null(stream))
    refuse("checkpoint", "R's random stream is not seeded, so a rerun could not be the same call; call set.seed() first")
  run <- fit$run
  run$estimates <- fit$estimates
  run$Np_eval <- Np
  run$nsim_eval <- nsim
  open_checkpoint(dir, call_fingerprint("loglik_at_estimates", run,
                                        list(stream, RNGkind())))
}

## Each search's estimate scored by nsim filters, estimate after estimate
## (each set spread over the plan as pfilter() spreads it): the summary
## table with the log-likelihood and its standard error, and the
## filters' warnings uncounted.  `store`, an open checkpoint, keeps each
## set's filters under the search's name; `progress` gets a step per
## filter.
score_estimates <- function(fit, Np, nsim, store = NULL,
                            progress = function(...) NULL) {
  run <- fit$run
  run$Np <- Np
  run$segment <- NULL
  check_size(2 * as.double(Np) * (length(run$model$state) + 1), "Np",
             "the particles of one filter")
  tally <- list()
  names <- rownames(fit$estimates)
  if (is.null(names)) names <- as.character(seq_len(nrow(fit$estimates)))
  ll <- t(vapply(seq_len(nrow(fit$estimates)), function(i) {
    at <- at_params(run, fit$estimates[i, ])
    reps <- replicate_values(nsim, pfilter_replicate, at, progress,
                             checkpoint = store,
                             who = "loglik_at_estimates", what = "filters",
                             prefix = sprintf("search-%s-filter-", names[[i]]))
    tally <<- c(tally, reps)
    pf <- collect_filters(lapply(reps, `[[`, "value"), at)
    c(pf$estimate, pf$se_jackknife, pf$se)
  }, numeric(3)))
  out <- search_table(fit)
  out$perturbed_loglik <- NULL
  out$loglik <- ll[, 1L]
  out$loglik_se <- ll[, 2L]
  out$loglik_se_delta <- ll[, 3L]
  list(value = out, tally = tally)
}

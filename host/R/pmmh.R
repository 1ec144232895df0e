## Particle marginal Metropolis-Hastings: a random-walk Metropolis chain on
## the estimation scale whose likelihood is a particle filter's estimate.
##
## The estimate at the current point is kept, never drawn again: that is
## what makes the chain's target the exact posterior despite the noise of
## the filter.  Proposals move on the estimation scale while the prior is
## given on the natural scale, so the target density in the chain's
## coordinates carries the log Jacobian of the map to the natural scale.

#' Particle marginal Metropolis-Hastings
#'
#' Samples the posterior of some of a model's parameters given data by a
#' random-walk Metropolis chain on the estimation scale (see
#' [to_estimation()]).  At each iteration a proposal is drawn from a
#' normal centred on the current point; if the prior there is not zero, a
#' particle filter with `Np` particles estimates its likelihood, and the
#' proposal is accepted with probability
#' `min(1, exp(l' + log prior' + log J' - l - log prior - log J))`,
#' where `l` is the filter's log-likelihood estimate (kept for the current
#' point, never estimated again), `prior` is evaluated on the natural scale
#' and `J` is the Jacobian determinant of the map from the estimation scale
#' to the natural scale for the sampled parameters.  A proposal where the
#' prior is zero, or that the model cannot take (a value that overflows on
#' the natural scale, or lies outside the model's domains, see
#' [model_contract]), is rejected without running the filter.  A chain
#' whose start has log-likelihood `-Inf` (every particle failed at some
#' observation) moves to the first proposal with a finite one; proposals
#' with `-Inf` are rejected.
#'
#' The proposal covariance starts as given and, during the adaptation
#' phase `adapt = c(from, to)`, is replaced at each iteration by
#' `2.38^2 / d (C + 1e-6 I)`, `C` the covariance of the chain so far and `d`
#' the number of sampled parameters (the adaptive Metropolis rule); from
#' iteration `to` on it is fixed at its last value, so the chain after the
#' adaptation phase is a Markov chain with a fixed kernel.  Samples from the
#' adaptation phase should be discarded; [coda::as.mcmc.list()] does so by
#' default.
#'
#' `pmmh(chain, iterations = k)` continues every chain of a `pmmh` result by
#' `k` iterations from its point, proposal, adaptation sums and own
#' stream, equal bit for bit to one longer chain with the same adaptation
#' phase (see [checkpoints]); an IF2 or trajectory-matching fit in place of
#' `model` starts the chains at its estimate (see [fits]).  The `prior`
#' is sent to the workers with the values of the globals it uses.
#'
#' `nsim` chains run independently, each on its own stream (those of
#' `future.seed = TRUE`), spread over the workers
#' of the current `future::plan()`: after `set.seed(s)` the chains do not
#' depend on the plan.  Progress is reported through `progressr`: a
#' step per iteration of each chain, signalled about every half second.
#'
#' @section Choosing Np and the proposal:
#' The chain keeps the filter's estimate at its current point, so a lucky
#' overestimate holds it still: choose `Np` so that the sd of one
#' filter's log-likelihood at the posterior mode (an IF2 or trajectory
#' matching estimate) is about 1 to 1.5, measured with [loglik_sd()].  On
#' the moth model (40 years, growth_mean and attack_median sampled,
#' `validation/tuning.md` of the source) a filter sd of 1.4 gave an
#' acceptance of 10% and stays of up to 137 iterations, 1.0 gave 29%, and
#' 0.3 gave 38% at 7.5 times the particles: the effective samples per
#' minute were 543, 540 and 104.  Give `proposal` sds on the estimation
#' scale ([estimation_scales()]) near the posterior sds (from a profile
#' or a short pilot chain), and let the adaptation phase (`adapt`) tune
#' the covariance; after it, an acceptance of 0.15 to 0.35 is usual.
#' Acceptance far below that with a long stay at one log-likelihood (the
#' `loglik` column repeats) means too few particles; check several
#' chains from spread-out starts with coda's `gelman.diag` and
#' `effectiveSize` on [coda::as.mcmc.list()].
#'
#' @inheritParams pfilter
#' @param params natural-scale parameters where every chain starts unless
#'   `starts` says otherwise (a named vector, completed from the model's
#'   defaults).  A data frame of starts here, a row per chain, still works
#'   for one release, with a warning: give it as `starts`.
#' @param estimate names of the parameters to sample.  Without it, the
#'   names of `proposal` say what is sampled.
#' @param proposal the starting proposal on the estimation scale: one
#'   standard deviation for every parameter in `estimate`, standard
#'   deviations named by parameter, or a covariance matrix with the
#'   parameter names as dimnames.  The parameters not sampled stay at
#'   `params`.
#' @param starts a data frame of starting values (natural scale), a row
#'   per chain and a column per parameter to start away from `params`;
#'   `nsim` is then its number of rows.
#' @param prior a function of the full named natural-scale parameter vector
#'   returning the log prior density (up to a constant); `-Inf` outside the
#'   support.
#' @param iterations iterations per chain (`n_iter`, its old name, still
#'   works for one release, with a warning).
#' @param adapt the adaptation phase, `c(from, to)` in iterations (from at
#'   least 2: the covariance needs two samples); `NULL` for a fixed
#'   proposal.  By default from iteration 100 to `iterations %/% 2`, or
#'   none when `iterations` is under 202, too few for that window.
#' @param nsim number of chains.
#' @param ... nothing else: a misspelt or unknown argument is refused by
#'   name.

#' @return An object of class `oskel_pmmh`: `chains`, a list with one data
#'   frame per chain (columns `iteration`, the sampled parameters on the
#'   natural scale, `loglik`, `log_prior`, `accepted`); `acceptance`, the
#'   acceptance rate of each chain after the adaptation phase; `proposal`,
#'   each chain's final proposal covariance; `parameters`, `n_iter`,
#'   `adapt`, `Np`, `model`, `params`, `data` (the observations, a row per
#'   time), and `state`, what a continuation goes on from.  Convert it
#'   with [coda::as.mcmc.list()] for coda's diagnostics (`gelman.diag`,
#'   `effectiveSize`, `plot`); `coef()`, `vcov()`, `confint()`, `window()`
#'   and `summary()` read the posterior (see [pmmh-methods]).
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:10)
#' prior <- function(p) dnorm(log(p[["growth_mean"]]), log(18), 0.5, log = TRUE)
#' ch <- pmmh(m, data = d, Np = 50, estimate = "growth_mean", proposal = 0.1,
#'            prior = prior, iterations = 60, adapt = NULL)
#' ch
#' @export
pmmh <- function(model, params = model$params, data, t0 = 0,
                 dt = model$step_size, x0 = NULL, Np, proposal, prior,
                 iterations = 1000, adapt = default_adaptation(iterations),
                 nsim = 1, checkpoint = NULL, starts = NULL, estimate = NULL,
                 ...) {
  dots <- list(...)
  call <- match.call()
  if ("n_iter" %in% names(dots)) {
    if (!missing(iterations))
      refuse("n_iter", "is the old name of iterations; give iterations only")
    deprecated_argument("pmmh", "n_iter", "iterations")
    iterations <- dots$n_iter
    dots$n_iter <- NULL
    names(call)[names(call) == "n_iter"] <- "iterations"
  }
  refuse_unknown(dots, formal_names(pmmh))
  if (inherits(model, "oskel_pmmh"))
    return(continue_pmmh(model, call, iterations, checkpoint))
  taken <- taken_from(model, if (!missing(params)) params, !missing(params))
  model <- check_model(taken$model); params <- taken$params
  if (!missing(proposal))
    proposal <- resolve_proposal(model, estimate, proposal, x0)
  if (!is.null(starts)) {
    params <- resolve_chain_starts(model, params, starts, nsim, !missing(nsim))
    nsim <- nrow(params)
  } else if (is.data.frame(params)) {
    deprecated_argument("pmmh", "a data frame of starts in params", "starts")
  }
  run <- pmmh_setup(model, params, data, t0, dt, x0, Np, proposal, prior,
                    iterations, adapt, nsim)
  chains <- run_replicates("pmmh", run$nsim, pmmh_replicate, run,
                           steps = run$nsim * pmmh_steps(run$n_iter),
                           checkpoint = checkpoint, what = "chains")
  flag_chains(chains, run)
  out <- collect_chains(chains, run)
  out$data <- data_frame_of(run)
  out
}

## Chains continued by n_iter iterations: each from its point, proposal,
## adaptation sums and own stream, as if it had run the total length in
## one call (the adaptation phase is the chains' own).
continue_pmmh <- function(chain, call, n_iter, checkpoint) {
  n_iter <- check_continuation(chain, call, n_iter, "iterations" %in% names(call),
                               "chains' data, prior and settings", "chain")
  run <- chain$run
  run$n_iter <- chain$n_iter + n_iter
  run$from <- chain$state
  seeds <- structure(lapply(chain$state, `[[`, "rng"), given = TRUE)
  chains <- run_replicates("pmmh", run$nsim, pmmh_replicate, run,
                           steps = run$nsim * pmmh_steps(n_iter),
                           checkpoint = checkpoint, seeds = seeds,
                           what = "chains")
  run$from <- NULL
  flag_chains(chains, run)
  out <- collect_chains(chains, run)
  out$data <- chain$data
  out
}

## The default adaptation window: from iteration 100 to half the chain,
## none where the chain is too short for it.
default_adaptation <- function(n_iter) {
  if (is.numeric(n_iter) && length(n_iter) == 1L && !is.na(n_iter) &&
      n_iter %/% 2 > 100) c(from = 100, to = n_iter %/% 2)
}

## What a filter would flag, said of the chains: points whose filter
## failed or explained no observation, where the chain stayed.
flag_chains <- function(chains, run) {
  stuck <- vapply(chains, function(ch) sum(ch$loglik == -Inf), 0)
  if (any(stuck > 0))
    warning(sprintf("pmmh: %s of the %d iterations%s sat where every particle of the filter had likelihood zero at some observation (log-likelihood -Inf); start elsewhere or use more particles",
                    format(max(stuck)), run$n_iter,
                    if (length(chains) > 1L) sprintf(" of chain %d", which.max(stuck)) else ""),
            call. = FALSE)
  unexplained <- vapply(chains, function(ch) as.double(ch$unexplained), 0)
  if (any(unexplained > 0))
    warning(sprintf("pmmh: at %s of the %d iterations%s the chain sat where every particle scored only the density's floor at some observation; no particle explains those data there",
                    format(max(unexplained)), run$n_iter,
                    if (length(chains) > 1L) sprintf(" of chain %d", which.max(unexplained)) else ""),
            call. = FALSE)
  invisible()
}

## Progress: a step per iteration, signalled in one amount at most every
## this many seconds (a signal costs more than an iteration of a small
## filter; an iteration of a long one can take seconds), the rest at the
## end of the chain.
pmmh_tick_seconds <- 0.5
pmmh_steps <- function(n) as.integer(n)

## Everything a chain needs, checked once: the filter's run, the sampled
## parameters and their starting proposal, the starts, the prior.
pmmh_setup <- function(model, params, data, t0, dt, x0, Np, proposal,
                       prior, n_iter, adapt, nsim) {
  if (missing(data)) refuse("data", "missing; give a data frame of observations")
  if (missing(Np)) refuse("Np", "missing; give the number of particles")
  if (missing(proposal))
    refuse("proposal", "missing; give proposal sds by name, or a covariance matrix")
  if (missing(prior))
    refuse("prior", "missing; give a function of the natural-scale parameters returning the log prior density")
  check_function(prior, "prior", "a function returning a log density")
  n_iter <- check_count(n_iter, "iterations", "iterations")
  nsim <- check_count(nsim, "nsim", "chains")
  Np <- check_count(Np, "Np", "particles")
  cov0 <- proposal_covariance(proposal, model, x0)
  est <- colnames(cov0)
  starts <- chain_starts(model, params, est, nsim)
  if (!is.null(adapt)) {
    if (!is.numeric(adapt) || length(adapt) != 2L || anyNA(adapt) ||
        any(adapt != trunc(adapt)) || adapt[[1L]] < 2 ||
        adapt[[2L]] <= adapt[[1L]] || adapt[[2L]] > n_iter)
      refuse("adapt", "expected c(from, to), whole iterations with 2 <= from < to <= iterations (%d), or NULL; got %s",
             n_iter, paste(format(adapt), collapse = ", "))
    adapt <- as.integer(adapt)
  }
  check_size(2 * as.double(Np) * (length(model$state) + 1), "Np",
             "the particles of one filter")
  check_size(as.double(n_iter) * (length(est) + 3), "iterations",
             "the samples of one chain")
  run <- prepare_run(model, starts[1L, ], t0, dt, x0, c("step", "dmeasure"),
                     data = data, copies = as.double(Np) * n_iter * nsim)
  given_rows <- is.data.frame(params)
  for (i in seq_len(nsim)) {
    check_domain(model, starts[i, ], "params", est,
                 where = if (given_rows) sprintf("row %d: ", i) else "")
    lp <- check_log_prior(prior(starts[i, ]), sprintf("the start of chain %d", i))
    if (lp == -Inf)
      refuse("params", "chain %d starts where the prior is zero", i)
  }
  c(run, list(Np = Np, est = est, cov0 = cov0, starts = starts,
              prior = prior, n_iter = n_iter, adapt = adapt, nsim = nsim,
              codes = run_codes(model, starts, est)))
}

## The starting proposal covariance, named by the sampled parameters:
## parameters with an estimation scale, not initial-value ones when x0 is
## given.
proposal_covariance <- function(proposal, model, x0 = NULL) {
  if (is.matrix(proposal)) {
    nm <- rownames(proposal)
    if (is.null(nm) || !identical(nm, colnames(proposal)))
      refuse("proposal", "a covariance matrix needs the parameter names as both row and column names")
    cov0 <- proposal
  } else {
    if (!is.numeric(proposal) || is.null(names(proposal)) ||
        length(proposal) == 0L)
      refuse("proposal", "expected standard deviations named by parameter, or a covariance matrix; got %s",
             describe(proposal))
    nm <- names(proposal)
    if (anyNA(proposal) || any(!is.finite(proposal)) || any(proposal <= 0))
      refuse("proposal", "'%s' is %s; standard deviations must be positive and finite",
             nm[!(is.finite(proposal) & proposal > 0)][1L],
             format(proposal[!(is.finite(proposal) & proposal > 0)][1L]))
    cov0 <- diag(as.double(proposal)^2, length(proposal))
    dimnames(cov0) <- list(nm, nm)
  }
  check_estimated(model, nm, "proposal", x0)
  if (!is.numeric(cov0) || !all(is.finite(cov0)) ||
      !isTRUE(all.equal(cov0, t(cov0))) ||
      inherits(try(chol(cov0), silent = TRUE), "try-error"))
    refuse("proposal", "the covariance matrix is not symmetric positive definite")
  storage.mode(cov0) <- "double"
  cov0
}

## A log prior density: one number, not NA or NaN, not +Inf.
check_log_prior <- function(lp, where) {
  if ((!is.numeric(lp) && !is.logical(lp)) || length(lp) != 1L)
    refuse("prior", "returned %s at %s; expected one number, -Inf outside the support",
           describe(lp), where)
  if (is.na(lp) || lp == Inf)
    refuse("prior", "returned %s at %s; expected one number, -Inf outside the support",
           format(lp), where)
  as.double(lp)
}

## One row of full natural-scale parameters per chain.
chain_starts <- function(model, params, est, nsim) {
  if (!is.data.frame(params)) {
    p <- check_params(model, params)
    return(matrix(p, nsim, length(p), byrow = TRUE,
                  dimnames = list(NULL, names(p))))
  }
  if (nrow(params) != nsim)
    refuse("params", "has %d rows of starts for %d chains (nsim)", nrow(params), nsim)
  rows <- lapply(seq_len(nrow(params)), function(i)
    check_params(model, unlist(params[i, ])))
  do.call(rbind, rows)
}

## The compiled filter of a chain, whose parameters and initial state are
## set for each point.
chain_filter <- function(run)
  compiled_run(run, y = run$y, Np = run$Np,
               log_floor = log(run$model$likelihood_floor))

## The filter's log-likelihood at natural-scale parameters p, from the
## stream as it stands.
filter_loglik <- function(filter, run, p, x0 = at_params(run, p)$x0) {
  filter$params <- p
  filter$x0 <- x0
  r <- .Call(C_host_pfilter, filter)
  ## The observations no particle explained ride along with the value.
  ll <- r$loglik
  attr(ll, "unexplained") <- sum(r$floored, na.rm = TRUE)
  ll
}

## log |det d natural / d estimation| over the sampled parameters at the
## estimation-scale point theta, by central differences of the model's own
## transformation: one routine for every kind of scale, all 2d points
## mapped by one call.
log_jacobian <- function(scales, theta, est, at = match(est, names(theta)))
  jacobian_at(scales, length(theta), at)(theta)

## log_jacobian as a function of theta for a chain: the indices it moves
## and reads worked out once.  Point k moves parameter at[k] up, point
## d + k moves it down; J[r, k] is the change of parameter at[r] between
## them.
jacobian_at <- function(scales, n, at) {
  d <- length(at)
  k <- seq_len(d)
  up <- at + (k - 1L) * n
  down <- up + d * n
  rows <- rep(at, d) + rep((k - 1L) * n, each = d)
  rows_down <- rows + d * n
  by_column <- rep(k, each = d)
  function(theta) {
    x <- theta[at]
    h <- abs(x)
    h[h < 1] <- 1
    h <- 1e-5 * h
    points <- matrix(theta, n, 2L * d)
    points[up] <- x + h
    points[down] <- x - h
    nat <- scales(points)
    J <- matrix((nat[rows] - nat[rows_down]) / (2 * h)[by_column], d, d)
    ## determinant()'s method for a matrix, called directly.
    det <- determinant.matrix(J, logarithm = TRUE)
    if (det$sign <= 0) -Inf else as.double(det$modulus)
  }
}

## The initial state at natural-scale parameters p inside their domains,
## as at_params(run, p)$x0 makes it, without remaking the domain tables at
## every point.  A state the quick checks do not pass is made again by
## at_params, so that what it refuses and how is unchanged.
x0_maker <- function(run) {
  if (run$x0_given) {
    x0 <- run$x0
    return(function(p) x0)
  }
  model <- run$model
  d <- model_domains(model)
  rows <- intersect(model$state, rownames(d))
  state_ok <- domain_test(d[rows, , drop = FALSE])
  slots <- match(rows, model$state)
  plain <- list(names = model$state)
  none <- function(e) NULL
  function(p) {
    x <- tryCatch(model$init(p), error = none)
    if (is.double(x) && identical(attributes(x), plain) && all(is.finite(x)) &&
        all(state_ok(x[slots]))) x
    else at_params(run, p)$x0
  }
}

## Chain i, from the stream as it stands: from its start, or going on from
## the state of the chain being continued (run$from), or from the state a
## killed run saved in the checkpoint (run$segment), with its stream.
pmmh_replicate <- function(i, run, progress) {
  from <- run$from[[i]]
  saved <- if (!is.null(run$segment)) run$segment$load()
  if (!is.null(saved)) {
    from <- saved
    assign(".Random.seed", saved$rng, envir = globalenv())
    message(sprintf("pmmh: chain %d goes on from iteration %d saved in the checkpoint",
                    i, saved$iterations))
    ## The iterations done before are this call's progress too.
    progress(amount = saved$iterations - c(run$from[[i]]$iterations, 0L)[1L])
  }
  pmmh_chain(run, run$starts[i, ], progress, from, run$segment$save)
}

## One chain from the stream as it stands: per iteration, length(est)
## normal draws for the proposal, then, where the prior is positive, the
## filter's draws and one uniform.  Given `from` (a chain's state after
## some iterations) it goes on from there; `save`, if given, keeps the
## state every checkpoint_every() iterations.
pmmh_chain <- function(setup, start, progress = function(...) NULL,
                       from = NULL, save = NULL) {
  model <- setup$model
  est <- setup$est
  d <- length(est)
  n <- setup$n_iter
  codes <- run_scale_codes(setup)
  transform <- partrans_address(model, "to_natural")
  ## apply_scales(model, z, "to_natural", codes, transform), its list made
  ## once.
  mapping <- list(transform = transform, values = NULL, codes = codes,
                  to_natural = 1L)
  to_nat <- function(z) {
    mapping$values <- z
    .Call(C_host_apply_scales, mapping)
  }
  rnorm <- stats::rnorm
  runif <- stats::runif
  prior <- setup$prior
  adapt <- setup$adapt
  ## What every iteration checks and makes, set up once.
  in_domains <- domain_test(model_domains(model)[param_names(model), , drop = FALSE])
  x0_at <- x0_maker(setup)
  at <- match(est, param_names(model))
  est_names <- list(est, est)
  jacobian <- jacobian_at(to_nat, length(param_names(model)), at)
  filter <- chain_filter(setup)
  ## The adaptive Metropolis rule scales the chain's covariance so.
  cov_factor <- 2.38^2 / d
  out <- matrix(NA_real_, n, d, dimnames = list(NULL, est))
  lls <- lps <- numeric(n)
  accepted <- logical(n)
  if (is.null(from)) {
    theta <- apply_scales(model, start, "to_estimation", codes)
    nat <- start
    ll <- filter_loglik(filter, setup, nat, x0_at(nat))
    lp <- setup$prior(nat)
    lj <- jacobian(theta)
    C <- setup$cov0
    ## Running sums of the estimation-scale chain for the adaptive
    ## covariance.
    s1 <- numeric(d)
    s2 <- matrix(0, d, d)
    done <- 0L
  } else {
    theta <- from$theta; nat <- from$nat
    ll <- from$ll; lp <- from$lp; lj <- from$lj
    C <- from$C; s1 <- from$s1; s2 <- from$s2
    done <- from$iterations
    kept <- seq_len(done)
    out[kept, ] <- from$samples
    lls[kept] <- from$loglik
    lps[kept] <- from$log_prior
    accepted[kept] <- from$accepted
  }
  L <- chol(C)
  state <- function(k)
    list(theta = theta, nat = nat, ll = ll, lp = lp, lj = lj, C = C,
         s1 = s1, s2 = s2, iterations = k,
         samples = out[seq_len(k), , drop = FALSE], loglik = lls[seq_len(k)],
         log_prior = lps[seq_len(k)], accepted = accepted[seq_len(k)],
         rng = get(".Random.seed", envir = globalenv()))
  every <- if (!is.null(save)) checkpoint_every()
  unexplained <- 0L
  pending <- 0L
  said_at <- proc.time()[[3L]]
  for (k in seq.int(done + 1L, length.out = max(0L, n - done))) {
    if (!is.null(adapt) && k > adapt[[1L]] && k <= adapt[[2L]]) {
      m <- k - 1L
      C <- cov_factor * ((s2 - outer(s1, s1) / m) / (m - 1) + 1e-6 * diag(d))
      L <- chol(C)
    }
    prop <- theta
    prop[at] <- theta[at] + drop(rnorm(d) %*% L)
    prop_nat <- to_nat(prop)
    ## A proposal the model cannot take (overflowed, or outside its
    ## domains) has prior zero.
    prop_lp <- if (!all(in_domains(prop_nat))) -Inf
               else check_log_prior(prior(prop_nat),
                                    sprintf("iteration %d", k))
    if (prop_lp > -Inf) {
      prop_ll <- filter_loglik(filter, setup, prop_nat, x0_at(prop_nat))
      prop_lj <- jacobian(prop)
      ratio <- prop_ll + prop_lp + prop_lj - ll - lp - lj
      ## -Inf against -Inf is NaN: the proposal is no better, rejected.
      if (log(runif(1)) < ratio && !is.nan(ratio)) {
        theta <- prop; nat <- prop_nat
        ll <- prop_ll; lp <- prop_lp; lj <- prop_lj
        accepted[k] <- TRUE
      }
    }
    if (isTRUE(attr(ll, "unexplained") > 0)) unexplained <- unexplained + 1L
    out[k, ] <- nat[at]
    lls[k] <- ll
    lps[k] <- lp
    ## outer(x, x), named as outer names it.
    x <- theta[at]
    s1 <- s1 + x
    s2 <- s2 + matrix(x * rep(x, each = d), d, d, dimnames = est_names)
    if (!is.null(save) && k %% every == 0L) save(state(k))
    pending <- pending + 1L
    if (pending > 0L && proc.time()[[3L]] - said_at > pmmh_tick_seconds) {
      progress(amount = pending)
      pending <- 0L
      said_at <- proc.time()[[3L]]
    }
  }
  if (pending > 0L) progress(amount = pending)
  list(samples = out, loglik = lls, log_prior = lps, accepted = accepted,
       proposal = C, state = state(n), unexplained = unexplained)
}

collect_chains <- function(chains, setup) {
  first <- if (is.null(setup$adapt)) 1L else setup$adapt[[2L]] + 1L
  frames <- lapply(chains, function(ch) {
    f <- data.frame(iteration = seq_len(setup$n_iter))
    f[setup$est] <- as.data.frame(ch$samples)
    f$loglik <- ch$loglik
    f$log_prior <- ch$log_prior
    f$accepted <- ch$accepted
    f
  })
  acc <- vapply(chains, function(ch)
    if (first > setup$n_iter) NA_real_
    else mean(ch$accepted[first:setup$n_iter]), 0)
  setup$segment <- NULL
  structure(list(chains = frames, acceptance = acc,
                 proposal = lapply(chains, `[[`, "proposal"),
                 parameters = setup$est, n_iter = setup$n_iter,
                 adapt = setup$adapt, Np = setup$Np, model = setup$model,
                 params = setup$params, run = setup,
                 state = lapply(chains, `[[`, "state")),
            class = "oskel_pmmh")
}

## The iterations after the adaptation phase (after burn; or those
## window() kept).
kept_iterations <- function(x, burn) {
  if (is.null(burn) && !is.null(x$window)) return(x$window)
  if (is.null(burn)) burn <- if (is.null(x$adapt)) 0L else x$adapt[[2L]]
  burn <- check_number(burn, "burn", 0, x$n_iter, open = "upper",
                       what = sprintf("a number of iterations in [0, %d)", x$n_iter))
  seq.int(as.integer(burn) + 1L, x$n_iter)
}

#' @export
print.oskel_pmmh <- function(x, ...) {
  cat(sprintf("<particle MCMC, model %s: %d chain%s of %d iterations, %d particles>\n",
              x$model$name, length(x$chains), if (length(x$chains) > 1L) "s" else "",
              x$n_iter, x$Np))
  cat(sprintf("  adaptation: %s\n", if (is.null(x$adapt)) "none"
              else sprintf("iterations %d to %d", x$adapt[[1L]], x$adapt[[2L]])))
  cat(sprintf("  acceptance after adaptation: %s\n",
              paste(sprintf("%.2f", x$acceptance), collapse = ", ")))
  s <- summary(x)
  print(s$parameters, digits = 4, row.names = FALSE)
  cat(sprintf("  log-likelihood (kept iterations): %s\n",
              paste(sprintf("chain %d median %.2f", seq_along(x$chains),
                            s$loglik$median), collapse = "; ")))
  invisible(x)
}

#' @rdname pmmh-methods
#' @export
summary.oskel_pmmh <- function(object, burn = NULL, ...) {
  refuse_unknown(list(...), c("object", "burn"))
  keep <- kept_iterations(object, burn)
  pooled <- do.call(rbind, lapply(object$chains, function(f) f[keep, ]))
  tab <- do.call(rbind, lapply(object$parameters, function(p) {
    v <- pooled[[p]]
    q <- stats::quantile(v, c(0.025, 0.5, 0.975), names = FALSE)
    data.frame(parameter = p, mean = mean(v), sd = stats::sd(v),
               lower_95 = q[1L], median = q[2L], upper_95 = q[3L])
  }))
  ll <- data.frame(chain = seq_along(object$chains),
                   median = vapply(object$chains, function(f)
                     stats::median(f$loglik[keep]), 0),
                   acceptance = object$acceptance)
  structure(list(parameters = tab, loglik = ll, kept = range(keep)),
            class = "summary.oskel_pmmh")
}

#' @export
print.summary.oskel_pmmh <- function(x, ...) {
  cat(sprintf("posterior from iterations %d to %d of every chain\n",
              x$kept[1L], x$kept[2L]))
  print(x$parameters, digits = 4, row.names = FALSE)
  print(x$loglik, digits = 4, row.names = FALSE)
  invisible(x)
}

#' Plot the chains of a PMMH run
#'
#' A row per sampled parameter and one for the log-likelihood: on the
#' left each chain's trace over the iterations (a line per chain, named in
#' the legend), the iterations left out of the posterior shaded; on the
#' right, on the same vertical axis, the density of each chain's kept
#' iterations.  Chains that agree overlap in both panels.  A known `truth`
#' is drawn as a dashed line.
#'
#' @param x a result of [pmmh()].
#' @param parameters the sampled parameters to draw; by default all.
#' @param truth a named vector of known parameter values (natural scale),
#'   drawn as dashed lines; names that are not drawn are ignored.
#' @param burn the number of first iterations left out of the densities,
#'   as for `summary()`; by default those up to the end of the adaptation
#'   phase.
#' @param ... passed to the `plot()` call of each trace panel.
#' @return `x`, invisibly.
#' @examples
#' m <- budmoth_model()
#' set.seed(1)
#' d <- simulate(m, times = 1:10)
#' prior <- function(p) dnorm(log(p[["growth_mean"]]), log(18), 0.5, log = TRUE)
#' ch <- pmmh(m, data = d, Np = 50, proposal = c(growth_mean = 0.1),
#'            prior = prior, n_iter = 200, adapt = NULL, nsim = 2)
#' plot(ch, truth = m$params, burn = 50)
#' @export
plot.oskel_pmmh <- function(x, parameters = x$parameters, truth = NULL,
                            burn = NULL, ...) {
  if (!is.character(parameters) || !length(parameters) ||
      length(setdiff(parameters, x$parameters)))
    refuse("parameters", "expected names of sampled parameters (%s), got %s",
           paste(x$parameters, collapse = ", "), describe(parameters))
  truth <- check_truth(x$model, truth)
  keep <- kept_iterations(x, burn)
  vars <- c(parameters, "loglik")
  n <- length(vars)
  nch <- length(x$chains)
  last <- max(vapply(x$chains, function(f) max(f$iteration), 0))
  op <- graphics::par(mgp = c(2.6, 0.8, 0))
  on.exit(graphics::par(op))
  graphics::layout(rbind(c(1L, 1L), matrix(seq_len(2L * n) + 1L, n, 2L, byrow = TRUE)),
                   widths = c(3, 1), heights = c(0.3, rep(1, n)))
  on.exit(graphics::layout(1), add = TRUE)
  cols <- grDevices::hcl.colors(max(2L, nch), "Dark 3")[seq_len(nch)]
  dropped <- if (is.null(burn) && !is.null(x$adapt)) "adaptation, left out" else
    "burn-in, left out"
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  rows <- c(lapply(seq_len(nch), function(i) line_entry(sprintf("chain %d", i), cols[i], 1.2)),
            if (keep[1L] > 1L) list(band_entry(sprintf("%s (iterations 1-%d)", dropped,
                                                       keep[1L] - 1L), "grey90")),
            if (length(intersect(names(truth), vars)))
              list(list(text = "truth", col = "black", lwd = 1.4, lty = 2)))
  legend_rows(rows, where = "center", ncol = min(length(rows), 5L))
  for (v in vars) {
    tw <- if (v %in% names(truth)) truth[[v]]
    r <- range(unlist(lapply(x$chains, `[[`, v)), tw, finite = TRUE)
    graphics::par(mar = c(4, 5, 1.8, 0.5))
    graphics::plot(NA, xlim = c(1, last), ylim = r, xlab = "iteration",
                   ylab = "", main = if (v == "loglik") "log-likelihood (the chain's filter)" else v,
                   las = 1, ...)
    graphics::title(ylab = if (v == "loglik") "log-likelihood" else "natural scale",
                    line = 3.5)
    if (keep[1L] > 1L)
      graphics::rect(0, r[1L] - diff(r), keep[1L] - 0.5, r[2L] + diff(r),
                     col = "grey90", border = NA)
    for (i in seq_len(nch))
      graphics::lines(x$chains[[i]]$iteration, x$chains[[i]][[v]], col = cols[i])
    if (!is.null(tw)) graphics::abline(h = tw, lty = 2, lwd = 1.4)
    ## The kept iterations' density, on the trace's axis.
    dens <- lapply(x$chains, function(f) {
      u <- f[[v]][f$iteration %in% keep]
      u <- u[is.finite(u)]
      if (length(u) >= 2L && diff(range(u)) > 0) stats::density(u)
    })
    top <- max(0, unlist(lapply(dens, function(d) d$y)))
    graphics::par(mar = c(4, 0.5, 1.8, 1))
    graphics::plot(NA, xlim = c(0, if (top > 0) top * 1.05 else 1), ylim = r,
                   yaxt = "n", xlab = "density", ylab = "", main = "kept")
    for (i in seq_len(nch))
      if (!is.null(dens[[i]])) graphics::lines(dens[[i]]$y, dens[[i]]$x, col = cols[i], lwd = 1.3)
    if (!is.null(tw)) graphics::abline(h = tw, lty = 2, lwd = 1.4)
  }
  invisible(x)
}

## coda's mcmc.list of the sampled parameters, from the iterations after
## the adaptation phase (or after burn).
#' @rdname pmmh-methods
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.oskel_pmmh <- function(x, burn = NULL, ...) {
  refuse_unknown(list(...), c("x", "burn"))
  keep <- kept_iterations(x, burn)
  coda::mcmc.list(lapply(x$chains, function(f)
    coda::mcmc(as.matrix(f[keep, x$parameters, drop = FALSE]),
               start = keep[1L],
               thin = if (length(keep) > 1L) keep[2L] - keep[1L] else 1L)))
}

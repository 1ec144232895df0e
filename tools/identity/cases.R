## The runner cases the identity harness compares between two builds of
## both packages (tools/identity/run.R): each is run from a known stream
## and gives its result's numbers, the warnings' texts and where the
## stream stands afterwards.  Only the runners' R API is used, so the same
## file runs against any build that has it.
##
##   Rscript tools/identity/cases.R OUT.rds
suppressPackageStartupMessages(library(oskelHost))
out_file <- commandArgs(trailingOnly = TRUE)[[1L]]

moth <- budmoth_model()
pert <- pertussis_model()
pert_rn <- pertussis_model("rounded_normal")
weeks <- seq(7, 2 * 365, by = 7) / 365
set.seed(11)
moth_data <- subset(simulate(moth, times = 1:25), replicate == 1)
set.seed(12)
pert_data <- subset(simulate(pert, times = weeks[1:40]), replicate == 1)
prior <- function(p) dnorm(log(p[["growth_mean"]]), log(18), 1, log = TRUE)

## The iteration count and the scoring filters by the names of the build
## at hand (n_iter and a profile's nsim before the shared vocabulary), so
## that neither build warns of an old name.
shared_names <- "iterations" %in% names(formals(pmmh))
pmmh_n <- function(..., iterations) {
  if (shared_names) pmmh(..., iterations = iterations)
  else pmmh(..., n_iter = iterations)
}
profile_n <- function(..., nsim_eval) {
  if (shared_names) likelihood_profile(..., nsim_eval = nsim_eval)
  else likelihood_profile(..., nsim = nsim_eval)
}

## The numbers of a result: every numeric or logical part, by name.
numbers <- function(x) {
  if (is.data.frame(x)) x <- as.list(x)
  if (is.list(x)) {
    nm <- names(x)
    if (is.null(nm)) nm <- seq_along(x)
    ## Models, the data and settings echoed back hold no results, nor do
    ## the state a fit is continued from and a fit's start on the
    ## estimation scale.
    keep <- !nm %in% c("model", "run", "params", "settings", "state", "data",
                       "z", "codes", "nobs", "t0", "dt", "x0")
    return(unlist(lapply(x[keep], numbers)))
  }
  if (is.numeric(x) || is.logical(x)) return(as.double(x))
  NULL
}

cases <- list(
  simulate_moth = function() simulate(moth, nsim = 3, times = 1:30),
  simulate_pert_seed = function() simulate(pert, nsim = 2, seed = 5, times = weeks),
  simulate_x0 = function() simulate(moth, times = 1:10,
                                    x0 = moth$init(moth$params) * 1.1),
  trajectory_pert = function() trajectory(pert, times = weeks),
  trajectory_moth = function() trajectory(moth, times = 1:20),
  pfilter_moth = function() pfilter(moth, data = moth_data, Np = 200, nsim = 3),
  pfilter_pert = function() pfilter(pert, data = pert_data, Np = 100, nsim = 2),
  pfilter_rn = function() pfilter(pert_rn, data = pert_data, Np = 100),
  pfilter_fail = function() pfilter(moth, params = c(abundance_obs_sdlog = 0.001),
                                    data = moth_data, Np = 20),
  if2_moth = function() if2(moth, data = moth_data, Np = 100, iterations = 3,
                            sd = c(growth_mean = 0.05, abundance_obs_sdlog = 0.05),
                            starts = data.frame(growth_mean = c(12, 24))),
  if2_pert = function() if2(pert, data = pert_data, Np = 50, iterations = 2,
                            sd = c(reporting = 0.05, transmission = 0.02),
                            sd_init = c(fraction_1 = 0.05, fraction_4 = 0.05)),
  if2_x0 = function() if2(moth, data = moth_data, Np = 50, iterations = 2,
                          x0 = moth$init(moth$params),
                          sd = c(growth_mean = 0.05)),
  loglik_at_estimates = function() {
    fit <- if2(moth, data = moth_data, Np = 50, iterations = 2,
               sd = c(growth_mean = 0.05))
    loglik_at_estimates(fit, nsim = 3)
  },
  pmmh_fixed = function() pmmh_n(moth, data = moth_data, Np = 50,
                                 proposal = c(growth_mean = 0.1), prior = prior,
                                 iterations = 40, adapt = NULL),
  pmmh_adapt = function() pmmh_n(moth, data = moth_data, Np = 30,
                                 proposal = c(growth_mean = 0.1, handling = 0.1),
                                 prior = prior, iterations = 60, adapt = c(5, 30),
                                 nsim = 2),
  pmmh_pert = function() pmmh_n(pert, data = pert_data, Np = 30,
                                proposal = c(reporting = 0.05, fraction_1 = 0.05),
                                prior = function(p) 0, iterations = 15, adapt = NULL),
  profile_moth = function() profile_n(
    moth, data = moth_data, focal = "growth_mean",
    grid = seq(12, 24, length.out = 5), Np = 50, iterations = 2,
    sd = c(abundance_obs_sdlog = 0.05), nsim_eval = 2),
  profile_moth_ci = function() profile_n(
    moth, data = moth_data, focal = "growth_mean",
    grid = seq(12, 24, length.out = 7), Np = 40, iterations = 2,
    sd = c(abundance_obs_sdlog = 0.05), nsim_eval = 2, span = 1),
  if2_sd_order = function() if2(moth, data = moth_data, Np = 40, iterations = 2,
                                sd = c(handling = 0.05, growth_mean = 0.05)),
  trajmatch_moth = function() trajmatch(moth, data = moth_data,
                                        estimate = c("abundance_obs_sdlog",
                                                     "quality_obs_sdlog")),
  trajectory_loglik = function() trajectory_loglik(pert, data = pert_data),
  fit_path = function() fit_path(moth, path = moth_data,
                                 estimate = c("growth_mean", "growth_sd")),
  scales = function() list(to_estimation(pert), to_natural(moth, c(growth_mean = 3)))
)

## The filter's records, forecasts and predictive checks, where the build
## has them.
if ("probs" %in% names(formals(pfilter)))
  cases <- c(cases, list(
    pfilter_records = function() pfilter(pert, data = pert_data, Np = 50, nsim = 2,
                                          probs = c(0.05, 0.5, 0.95), paths = 5,
                                          final = TRUE),
    pfilter_paths_moth = function() pfilter(moth, data = moth_data, Np = 100,
                                            paths = 10, probs = numeric(0))))
if (exists("forecast", envir = asNamespace("oskelHost"), inherits = FALSE))
  cases <- c(cases, list(
    forecast_pert = function() forecast(pfilter(pert, data = pert_data, Np = 50,
                                                final = TRUE),
                                        h = 4, nsim = 20, sims = TRUE),
    predictive_check_moth = function() predictive_check(moth, data = moth_data,
                                                        nsim = 20)))

## With progress reported: a single filter signals chunks of observations
## from inside its compiled loop, which must draw nothing.
progress_on <- function(expr) {
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  withCallingHandlers(expr, progression = function(p) NULL)
}
cases <- c(cases, list(
  pfilter_progress = function() progress_on(pfilter(pert, data = pert_data, Np = 100)),
  trajmatch_progress = function()
    progress_on(trajmatch(moth, data = moth_data, estimate = "abundance_obs_sdlog"))))

## Each case from seed 1, in the default kind; then some again in another
## kind and in a session that was never seeded.
run_case <- function(f, prepare) {
  prepare()
  warned <- character(0)
  value <- withCallingHandlers(
    tryCatch(f(), error = function(e) structure(conditionMessage(e), class = "refused")),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(numbers = if (inherits(value, "refused")) NULL else numbers(value),
       refused = if (inherits(value, "refused")) unclass(value),
       warnings = warned,
       seed = if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()),
       kind = RNGkind())
}
seeded <- function() { RNGkind("default", "default", "default"); set.seed(1) }
other_kind <- function() {
  suppressWarnings(RNGkind("Marsaglia-Multicarry", "Box-Muller"))
  set.seed(2)
}
unseeded <- function() {
  RNGkind("default", "default", "default")
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
}
results <- list()
for (name in names(cases)) {
  results[[name]] <- run_case(cases[[name]], seeded)
  if (name %in% c("simulate_moth", "pfilter_moth", "if2_moth", "pmmh_fixed"))
    results[[paste0(name, "/other kind")]] <- run_case(cases[[name]], other_kind)
  if (name %in% c("pfilter_moth", "if2_moth"))
    results[[paste0(name, "/unseeded")]] <-
      run_case(cases[[name]], unseeded)[c("warnings", "seed", "kind")]
}
## An error path: a refused call leaves the stream where it was.
results[["refused"]] <- run_case(function() pfilter(moth, data = moth_data, Np = 0),
                                 seeded)[c("seed", "kind")]
saveRDS(results, out_file)

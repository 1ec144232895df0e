## Likelihood profiles: the searches behind each point, the same profile
## under every plan, refusals.

moth <- budmoth_model()
set.seed(4)
moth_data <- simulate(moth, times = 1:12)
profile_args <- list(model = moth, data = moth_data, focal = "growth_mean",
                     grid = seq(12, 24, length.out = 7), Np = 30,
                     iterations = 2, sd = c(abundance_obs_sdlog = 0.05),
                     starts = data.frame(abundance_obs_sdlog = c(0.2, 0.4)),
                     nsim_eval = 2, span = 1)

test_that("each point is the best-scored search at its value, and the profile does not depend on the plan", {
  run <- function() {
    set.seed(9)
    suppressWarnings(do.call(likelihood_profile, profile_args))
  }
  seq_run <- run()
  s <- seq_run$searches
  expect_equal(nrow(s), 7 * 2)
  best <- vapply(split(s$loglik, s$growth_mean), max, 0)
  expect_identical(seq_run$points$loglik, unname(best))
  ## The focal value is held: every search ends where it started.
  expect_identical(s$growth_mean, rep(profile_args$grid, each = 2))
  skip_if(nzchar(Sys.getenv("OSKEL_MEMCHECK")),
          "workers run outside the memory checker, whose arithmetic differs")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  expect_identical(run()$searches, s)
})

test_that("likelihood_profile refuses a focal parameter it cannot profile, naming the argument", {
  pert <- pertussis_model()
  cases <- list(
    list(list(focal = "growht_mean"), "focal: 'growht_mean' is not one of 'weight_mean'"),
    list(list(focal = "abundance_obs_sdlog"), "focal: 'abundance_obs_sdlog' is also given a perturbation sd"),
    list(list(grid = c(1, 2, 3, 3, 4)), "grid: has 4 distinct values"),
    list(list(grid = c(-1, 1:6)), "grid: entry 1: 'growth_mean' is -1; the budmoth model takes (0, Inf)"),
    list(list(model = pert, data = data.frame(time = 1:3 / 52, reports = 1),
              focal = "population", sd = c(reporting = 0.1), starts = NULL),
         "focal: 'population' has no estimation scale")
  )
  for (case in cases) {
    set.seed(1); before <- .Random.seed
    args <- profile_args
    args[names(case[[1]])] <- case[[1]]   # whole values, not merged lists
    expect_error(do.call(likelihood_profile, args), case[[2]], fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
})

test_that("a profile open at the grid's ends says so, and one with no interval says why", {
  ## A grid much narrower than the interval: within the cutoff to an end.
  set.seed(9)
  expect_warning(
    pr <- do.call(likelihood_profile,
                  utils::modifyList(profile_args,
                                    list(grid = seq(17.8, 18.2, length.out = 7)))),
    "the interval is open there")
  expect_true(pr$ci$lower_open)
  expect_true(is.na(pr$ci$lower) && is.na(pr$ci$se_stat))
  expect_null(pr$no_interval)
  expect_named(pr$searches, c("growth_mean", "start", "search", "start_abundance_obs_sdlog",
                              "abundance_obs_sdlog", "loglik", "loglik_se",
                              "loglik_se_delta"))
  expect_output(print(pr), "interval \\(open: below 17.8, ")
  ## Too few points for an interval: the print gives the reason.
  fake <- pr
  fake$ci <- NULL
  fake$no_interval <- "theta: has 4 distinct values; a profile needs at least 5"
  expect_output(print(fake), "no interval: theta: has 4 distinct values")
})

## The library's callbacks as benchmark cases: for each, the pools of
## inputs its compiled timing loop cycles through, and a function that
## times n calls of it in the compiled loop (loops.cpp).

## Builds the timing loops as a test-only shared object in dir and loads
## it; returns the path, which a child process hands to dyn.load.
build_loops <- function(bench_dir, dir) {
  top <- dirname(bench_dir)
  source(file.path(top, "tools", "testso.R"), local = TRUE)
  dll <- testso_build(top, "oskelBench", "bench/loops.cpp", dir = dir)
  dll[["path"]]
}

## Builds the inputs once: pools of states and observations from simulated
## trajectories, perturbed parameter vectors for the transformations.
make_pools <- function() {
  epi <- pertussis_epidemic()
  moth <- budmoth_trajectory()
  pp <- pertussis_params
  set.seed(20240103)
  ## Transformations see parameter vectors on both scales: the natural
  ## one, scattered a little on the estimation scale as a search would.
  est <- call_partrans(callback_named("pertussis_par_untrans"), pp)
  est_pool <- sapply(1:64, function(i) est + rnorm(length(est), 0, 0.1))
  est_pool[names(est) == "population", ] <- pp[["population"]]
  nat_pool <- apply(est_pool, 2, function(u)
    call_partrans(callback_named("pertussis_par_trans"), u))
  list(
    pertussis = epi$states, pertussis_times = epi$times,
    moth = moth,
    moth_obs = draw_observations("budmoth_rmeasure", moth, budmoth_params, 3),
    negbin_obs = draw_observations("negbin_rmeasure", epi$states, pp, 1),
    rounded_obs = draw_observations("rounded_normal_rmeasure", epi$states,
                                    rounded_params, 1),
    est_pool = unname(est_pool), nat_pool = unname(nat_pool))
}

## One case per callback, in the order of the library's export table.
make_cases <- function(pools) {
  moth <- function(name, kind, ...) {
    base <- list(name = name, kind = kind, x = unname(pools$moth), y = NULL,
                 p = matrix(unname(budmoth_params)), times = 0,
                 ss = whole_slots("budmoth", "state"),
                 ps = whole_slots("budmoth", "params"),
                 os = whole_slots("budmoth", "obs"), scalars = c(1, 1, 1),
                 out_len = class_size("budmoth", "state"))
    modifyList(base, list(...))
  }
  pert <- function(name, kind, ...) {
    base <- list(name = name, kind = kind, x = unname(pools$pertussis),
                 y = NULL, p = matrix(unname(pertussis_params)),
                 times = pools$pertussis_times,
                 ss = whole_slots("pertussis", "state"),
                 ps = whole_slots("pertussis", "params"),
                 os = whole_slots("pertussis", "obs"),
                 scalars = c(pertussis_dt, 1, 1),
                 out_len = class_size("pertussis", "state"))
    modifyList(base, list(...))
  }
  list(
    moth("budmoth_map", "step"),
    moth("budmoth_skeleton", "skeleton"),
    moth("budmoth_rmeasure", "rmeasure",
         out_len = class_size("budmoth", "obs")),
    moth("budmoth_dmeasure", "dmeasure", y = pools$moth_obs),
    moth("budmoth_density", "density"),
    pert("pertussis_par_trans", "partrans", x = NULL, p = pools$est_pool,
         out_len = class_size("pertussis", "params")),
    pert("pertussis_par_untrans", "partrans", x = NULL, p = pools$nat_pool,
         out_len = class_size("pertussis", "params")),
    pert("pertussis_sveirr_EM", "step"),
    pert("pertussis_sveirr_skel", "skeleton"),
    pert("negbin_rmeasure", "rmeasure",
         out_len = class_size("pertussis", "obs")),
    pert("negbin_dmeasure", "dmeasure", y = pools$negbin_obs),
    pert("rounded_normal_rmeasure", "rmeasure",
         out_len = class_size("pertussis", "obs"),
         p = matrix(unname(rounded_params))),
    pert("rounded_normal_dmeasure", "dmeasure", y = pools$rounded_obs,
         p = matrix(unname(rounded_params)))
  )
}

## Nanoseconds per call of reps runs of n calls (noop: the loop alone, with
## a callback that does nothing).
time_calls <- function(case, n, reps = 1L, noop = FALSE) {
  fn <- if (noop) NULL else callback_named(case$name)$address
  .Call("bench_calls", fn, case$kind, case$x, case$y, case$p,
        matrix(as.double(case$times), nrow = 1L), case$ss, case$ps, case$os, case$scalars,
        case$out_len, as.double(n), as.integer(reps), PACKAGE = "oskelBench")
}

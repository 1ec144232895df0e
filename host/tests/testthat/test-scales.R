test_that("the estimation scales are the model's callbacks or log and logit, bit for bit", {
  ## With callbacks, they map; without, the scales, parameter by parameter.
  ## The moth with crowding fixed: the routine without callbacks carries a
  ## fixed parameter over too, negative values included.
  bm_fixed <- bm
  bm_fixed$scales[["crowding"]] <- "fixed"
  set.seed(2)
  for (m in list(bm, pm, bm_fixed)) {
    for (r in 1:20) {
      p <- unclass(m$params) * exp(rnorm(length(m$params), 0, 0.2))
      if ("weight_mean" %in% names(p)) p[["weight_mean"]] <- runif(1)
      if (identical(m, bm_fixed)) p[["crowding"]] <- -p[["crowding"]]
      if (identical(m, pm)) p[["population"]] <- round(p[["population"]])
      z <- to_estimation(m, p)
      ref_z <- if (!"to_natural" %in% names(m$callbacks)) {
        s <- m$scales
        replace(replace(p, s == "log", log(p[s == "log"])), s == "logit",
                log(p[s == "logit"] / (1 - p[s == "logit"])))
      } else call_partrans(callback(m, "to_estimation"), p)
      expect_identical(z, ref_z)
      expect_identical(to_natural(m, z), ref_natural(m, z))
      expect_equal(to_natural(m, z)[m$scales != "fixed" &
                                    !names(p) %in% m$ivps],
                   p[m$scales != "fixed" & !names(p) %in% m$ivps])
    }
  }
  ## Fixed parameters carry over; a partial vector takes the defaults.
  expect_identical(to_estimation(pm)[["population"]], 1e6)
  expect_identical(to_natural(bm, c(growth_mean = log(30)))[["growth_mean"]],
                   exp(log(30)))
  expect_identical(to_natural(bm, c(growth_mean = 1))[-4L],
                   to_natural(bm, to_estimation(bm))[-4L])
})

test_that("every model declares a scale per parameter and its initial-value parameters", {
  expect_identical(names(bm$scales), names(bm$params))
  expect_identical(unname(bm$scales[c("weight_mean", "handling")]), c("logit", "log"))
  expect_identical(bm$ivps, character(0))
  expect_identical(names(pm$scales)[pm$scales == "fixed"], "population")
  expect_identical(names(pm$scales)[pm$scales == "composition"], pm$ivps)
  expect_identical(pm$ivps, paste0("fraction_", 1:5))
})

test_that("to_estimation refuses values outside a scale's domain", {
  ## growth_sd 0 is a spread the model takes, but not on the log scale.
  expect_error(to_estimation(bm, c(growth_sd = 0)),
               "^params: 'growth_sd' is 0, outside \\(0, Inf\\), the domain of its log scale")
  expect_error(to_estimation(bm, c(weight_mean = 1)), "^params: 'weight_mean' is 1; the budmoth model takes \\(0, 1\\)")
  expect_error(to_estimation(pm, c(reporting = 1.2)), "^params: 'reporting' is 1.2; the pertussis_negbin model takes \\[0, 1\\]")
  expect_error(to_natural(bm, c(growth = 1)), "^params: unknown name 'growth'")
})

test_that("the domain table kept between calls is the asked model's, and its rows are the data frame's", {
  moth <- budmoth_model()
  pert <- pertussis_model()
  wide <- pert
  wide$domains["transmission", "upper"] <- 1e6
  fresh <- function(m) {
    rm(list = ls(kept_checks), envir = kept_checks)
    model_domains(m)
  }
  ref <- lapply(list(moth, pert, wide), fresh)
  for (order in list(c(1, 2, 3, 1), c(3, 2, 2, 1, 3)))
    for (k in order)
      expect_identical(model_domains(list(moth, pert, wide)[[k]]), ref[[k]])
  for (m in list(moth, pert)) {
    nm <- c(rev(rownames(model_domains(m))), "no_such")
    expect_identical(domain_rows(m, nm), as.list(model_domains(m)[nm, , drop = FALSE]))
  }
})

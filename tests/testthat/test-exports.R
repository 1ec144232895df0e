test_that("the library exports exactly the thirteen callbacks", {
  so <- system.file("libs", "oskelExamples.so", package = "oskelExamples")
  skip_if(!nzchar(so) || !nzchar(Sys.which("nm")))
  syms <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  exported <- sort(sub("^.* [A-Za-z] ", "", syms))
  expect_identical(exported, sort(c(
    "budmoth_map", "budmoth_skeleton", "budmoth_rmeasure", "budmoth_dmeasure",
    "budmoth_density", "pertussis_par_trans", "pertussis_par_untrans",
    "pertussis_sveirr_EM", "pertussis_sveirr_skel", "negbin_rmeasure",
    "negbin_dmeasure", "rounded_normal_rmeasure", "rounded_normal_dmeasure")))
})

test_that("the library exports exactly the callbacks of its table", {
  so <- system.file("libs", "oskelExamples.so", package = "oskelExamples")
  skip_if(!nzchar(so) || !nzchar(Sys.which("nm")))
  syms <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  exported <- sort(sub("^.* [A-Za-z] ", "", syms))
  expect_identical(exported, sort(names(oskelExamples:::callback_table)))
})

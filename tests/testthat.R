library(testthat)
test_check("oskelExamples")

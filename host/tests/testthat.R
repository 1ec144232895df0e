library(testthat)
library(oskelHost)
test_check("oskelHost")

## Regenerates the help pages (man/) and NAMESPACE of both packages, and
## of the host tests' outside model, from their #' blocks.  Run from the
## top of the repository: make docs.
for (pkg in c(".", "host", "host/tests/linear"))
  suppressWarnings(roxygen2::roxygenise(pkg, roclets = c("rd", "namespace"),
                                        load_code = roxygen2::load_source))

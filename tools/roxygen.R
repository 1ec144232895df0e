## Regenerates the help pages (man/) and NAMESPACE of both packages from
## their #' blocks.  Run from the top of the repository: make docs.
for (pkg in c(".", "host"))
  suppressWarnings(roxygen2::roxygenise(pkg, roclets = c("rd", "namespace"),
                                        load_code = roxygen2::load_source))

## Building a test-only shared object: a driver compiled together with
## some of the library's own units, from copies in a throwaway directory
## (never in the work tree, never into an installed package), and loaded.
## Sourced by the test helpers and by the tools that need such an object.

## top: the repository.  name: the object's base name.  sources: paths
## under top; every one is compiled, and src/oskel.h comes along for the
## units.  cxxflags and libs are added to the library's own flags (its sums
## and products rounded as written); the public header is found through
## the include path, as an installed package offers it.  Returns the DLL;
## a build that fails is an error showing the compiler's output.
testso_build <- function(top, name, sources, cxxflags = character(0),
                         libs = character(0), dir = tempfile(paste0(name, "-")),
                         jobs = 3L) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  stopifnot(all(file.copy(file.path(top, c("src/oskel.h", sources)), dir,
                          overwrite = TRUE)))
  include <- normalizePath(file.path(top, "inst", "include"))
  writeLines(c("CXX_STD = CXX17",
               paste(c("PKG_CXXFLAGS = -ffp-contract=off", cxxflags),
                     collapse = " "),
               paste0("PKG_CPPFLAGS = -I\"", include, "\""),
               if (length(libs)) paste(c("PKG_LIBS =", libs), collapse = " ")),
             file.path(dir, "Makevars"))
  so <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", basename(so), basename(sources)),
    stdout = TRUE, stderr = TRUE, env = paste0("MAKEFLAGS=-j", jobs)))
  if (!file.exists(so))
    stop(name, ": the test-only shared object did not build:\n",
         paste(log, collapse = "\n"), call. = FALSE)
  dyn.load(so)
}

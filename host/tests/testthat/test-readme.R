## The README's R blocks, run in order in one fresh R process on the
## installed packages, as a reader would paste them.  A block preceded by
## the line "<!-- needs a cluster -->" is skipped.

## The repository's README: where OSKEL_SOURCE_DIR says, else above the
## host's tests in a work tree; NULL when run from an installed copy.
readme_path <- function() {
  tops <- c(Sys.getenv("OSKEL_SOURCE_DIR"), "../../..")
  for (top in tops[nzchar(tops)]) {
    path <- file.path(top, "README.md")
    if (file.exists(path) && file.exists(file.path(top, "host", "DESCRIPTION")))
      return(normalizePath(path))
  }
  NULL
}

readme_blocks <- function(path) {
  lines <- readLines(path, warn = FALSE)
  starts <- which(lines == "```r")
  ends <- which(lines == "```")
  lapply(starts, function(s) {
    e <- ends[ends > s][1L]
    before <- rev(lines[seq_len(s - 1L)])
    marked <- identical(before[nzchar(trimws(before))][1L],
                        "<!-- needs a cluster -->")
    list(code = lines[(s + 1L):(e - 1L)], skip = marked, line = s)
  })
}

test_that("every R block of the README runs verbatim in a fresh session", {
  readme <- readme_path()
  if (is.null(readme)) skip("the repository's README.md is not at hand")
  blocks <- readme_blocks(readme)
  expect_gt(length(blocks), 4L)
  run <- Filter(function(b) !b$skip, blocks)
  expect_true(any(vapply(blocks, `[[`, TRUE, "skip")))
  ## Each block announces itself, so that a failure says which one.
  script <- unlist(lapply(run, function(b)
    c(sprintf("cat('@@ README block at line %d\\n')", b$line), b$code)))
  dir <- tempfile("readme-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file <- file.path(dir, "readme.R")
  writeLines(script, file)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(file)),
    stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", libs)))
  status <- attr(out, "status")
  last_block <- utils::tail(grep("^@@ README block", out, value = TRUE), 1L)
  expect(is.null(status) || status == 0L,
         sprintf("the README's R code failed in %s:\n%s", last_block,
                 paste(utils::tail(out, 15L), collapse = "\n")))
  expect_identical(length(grep("^@@ README block", out)), length(run))
})

## The vignettes' code as installed (the R files R CMD build tangles from
## them), each run in a fresh R process, as a reader would run it.
test_that("every installed vignette's code runs in a fresh session", {
  docs <- unlist(lapply(c("oskelHost", "oskelExamples"), function(p)
    Sys.glob(file.path(system.file("doc", package = p), "*.R"))))
  if (!length(docs)) skip("the packages were installed without their vignettes")
  expect_true(any(basename(docs) == "fitting.R"))
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  dir <- tempfile("vignettes-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  for (doc in docs) {
    out <- suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(doc)),
      stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", libs)))
    status <- attr(out, "status")
    expect(is.null(status) || status == 0L,
           sprintf("the code of %s failed:\n%s", doc,
                   paste(utils::tail(out, 15L), collapse = "\n")))
  }
})

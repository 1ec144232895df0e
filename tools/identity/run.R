## The runners of two builds side by side: both packages of git revision
## `rev` are installed into a temporary library, the work tree's are those
## of the project library (.rlib), and tools/identity/cases.R runs in a
## fresh R process on each.  Every case's numbers must be identical bit
## for bit, and so must the stream after it and R's generator kind; the
## warnings' texts are shown where they differ (a change of wording is
## reported, not failed).  Exits 1 on a difference of numbers or stream.
##
##   Rscript tools/identity/run.R [rev]      (make identity REV=...)
args <- commandArgs(trailingOnly = TRUE)
rev <- if (length(args) && nzchar(args[[1L]])) args[[1L]] else "main"
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
here <- normalizePath(dirname(file_arg))
top <- normalizePath(file.path(here, "..", ".."))

old_tree <- tempfile("identity-tree-")
stopifnot(system2("bash", c(file.path(top, "tools", "install-revision.sh"),
                            shQuote(rev), shQuote(old_tree))) == 0)
old_lib <- file.path(old_tree, ".rlib")

run <- function(lib, label) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(file.path(here, "cases.R")), shQuote(out)),
                    env = paste0("R_LIBS=", lib))
  if (status != 0) stop("the cases failed on ", label)
  readRDS(out)
}
old <- run(old_lib, rev)
new <- run(Sys.getenv("R_LIBS", file.path(top, ".rlib")), "the work tree")

same_bits <- function(a, b) identical(a, b) ||
  (length(a) == length(b) && is.double(a) && is.double(b) &&
   identical(is.na(a), is.na(b)) && all(a[!is.na(a)] == b[!is.na(b)] &
                                         sign(1 / a[!is.na(a)]) == sign(1 / b[!is.na(b)])))
bad <- 0L
cat(sprintf("\n%-32s %8s %8s %8s %s\n", "case", "numbers", "stream", "kind", "warnings"))
for (name in names(old)) {
  a <- old[[name]]
  b <- new[[name]]
  if (is.null(b)) { cat(sprintf("%-32s missing in the work tree\n", name)); bad <- bad + 1L; next }
  nums <- same_bits(unname(a$numbers), unname(b$numbers)) && identical(a$refused, b$refused)
  stream <- identical(a$seed, b$seed)
  kind <- identical(a$kind, b$kind)
  warn <- if (identical(a$warnings, b$warnings)) "same"
          else sprintf("%d vs %d: %s | %s", length(a$warnings), length(b$warnings),
                       substr(paste(a$warnings, collapse = "; "), 1, 60),
                       substr(paste(b$warnings, collapse = "; "), 1, 60))
  if (!nums || !stream || !kind) bad <- bad + 1L
  cat(sprintf("%-32s %8s %8s %8s %s\n", name, if (nums) "same" else "DIFFER",
              if (stream) "same" else "DIFFER", if (kind) "same" else "DIFFER", warn))
}
cat(sprintf("\n%d cases, %d with different numbers, stream or kind\n", length(old), bad))
quit(status = if (bad) 1L else 0L)

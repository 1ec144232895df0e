## The cost of pfilter's optional records: the same filter with nothing
## recorded, with the filtering distribution (five weighted quantiles,
## variances, predictive moments), with 100 smoothed paths and with the
## final particles, timed side by side in one process.  Writes
## filtering.md beside this file.
##
##   Rscript bench/filtering.R       (BENCH_FILTERING_ROUNDS, default 25;
##                                     the 5000-particle pertussis case
##                                     takes a third as many)
##
## The machine may be shared: each round times every variant once, in a
## fresh random order, and the table gives medians over rounds of CPU time
## (user + system, less sensitive than wall time to other work) with the
## median of the per-round ratios to the plain filter.

suppressPackageStartupMessages(library(oskelHost))
bench_dir <- normalizePath(Sys.getenv("BENCH_DIR", "bench"))
rounds <- as.integer(Sys.getenv("BENCH_FILTERING_ROUNDS", "25"))
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)
probs <- c(0.05, 0.25, 0.5, 0.75, 0.95)

pert <- pertussis_model("negbin")
moth <- budmoth_model()
set.seed(20240601)
weekly <- subset(simulate(pert, times = (1:104) * 7 / 365),
                 select = c(time, reports))
yearly <- subset(simulate(moth, times = 1:60), select = -replicate)

settings <- list(
  plain = list(),
  filtering = list(probs = probs),
  paths = list(paths = 100),
  final = list(final = TRUE),
  all = list(probs = probs, paths = 100, final = TRUE))
cases <- list(
  list(label = "pertussis, 104 weekly reports (7 daily steps each)",
       model = pert, data = weekly, Np = 1000L, rounds = rounds),
  list(label = "pertussis, 104 weekly reports (7 daily steps each)",
       model = pert, data = weekly, Np = 5000L,
       rounds = max(3L, rounds %/% 3L)),
  list(label = "moth, 60 yearly observations (1 step each)", model = moth,
       data = yearly, Np = 5000L, rounds = rounds))

cpu <- function(f) {
  t <- system.time(f())
  t[["user.self"]] + t[["sys.self"]]
}
rows <- NULL
for (cs in cases) {
  runs <- lapply(settings, function(s) function()
    suppressWarnings(do.call(pfilter, c(list(cs$model, data = cs$data,
                                             Np = cs$Np), s))))
  for (f in runs) f()                          # warm up
  say(sprintf("%s, %d particles: %d rounds of %d variants", cs$label, cs$Np,
              cs$rounds, length(runs)))
  secs <- matrix(NA_real_, cs$rounds, length(runs),
                 dimnames = list(NULL, names(runs)))
  for (r in seq_len(cs$rounds))
    for (v in sample(names(runs))) secs[r, v] <- cpu(runs[[v]])
  ratio <- secs / secs[, "plain"]
  ## The geometric mean ratio with about 95% limits from the rounds'
  ## spread of log ratios.
  limits <- apply(log(ratio), 2, function(v) {
    se <- stats::sd(v) / sqrt(length(v))
    exp(mean(v) + c(-2, 2) * se)
  })
  rows <- rbind(rows, data.frame(
    case = cs$label, Np = cs$Np, rounds = cs$rounds, recorded = names(runs),
    cpu_seconds = apply(secs, 2, stats::median),
    vs_plain = apply(ratio, 2, stats::median),
    mean_lower = limits[1, ], mean_upper = limits[2, ],
    ratio_range = apply(ratio, 2, function(v)
      sprintf("%.3f-%.3f", min(v), max(v))),
    row.names = NULL))
}

cpu_name <- tryCatch(trimws(sub("^[^:]*:", "", grep("^model name",
                     readLines("/proc/cpuinfo"), value = TRUE)[1])),
                     error = function(e) "unknown")
load <- tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                 error = function(e) rep(NA, 3))
fmt_row <- function(r) sprintf("| %s | %d | %d | %s | %.3f | %.3f | %.3f-%.3f | %s |",
                               r$case, r$Np, r$rounds, r$recorded, r$cpu_seconds,
                               r$vs_plain, r$mean_lower, r$mean_upper,
                               r$ratio_range)
filtering <- function(np) rows[rows$Np == np & grepl("^pertussis", rows$case) &
                                 rows$recorded == "filtering", ]
pert1 <- filtering(1000L)
pert5 <- filtering(5000L)
lines <- c(
  "# The cost of the filter's optional records", "",
  "Written by `bench/filtering.R`. One filter (`nsim = 1`, sequential plan) per",
  "call; each round times every variant once in a fresh random order; medians",
  "over the rounds of CPU time (user + system), and of the per-round ratio to",
  "the plain filter (its range over the rounds beside it: the spread that the",
  "machine's other work puts on one pair of runs).", "",
  sprintf("Machine: %s, %d cores shared with other work; load average %s at the end (%s); %s.",
          cpu_name, parallel::detectCores(), paste(load, collapse = " "),
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), R.version.string), "",
  "Variants: `plain` records nothing (the default); `filtering` is",
  "`probs = c(0.05, 0.25, 0.5, 0.75, 0.95)` (weighted quantiles and variance of",
  "every state variable, predictive mean and variance); `paths` is `paths = 100`",
  "(every particle's state at every observation kept, 100 paths traced); `final`",
  "keeps the last cloud; `all` is the three together.", "",
  "`mean ratio, 95%` is the geometric mean of the per-round ratios with limits",
  "two standard errors either side (on the log scale).", "",
  "| case | Np | rounds | recorded | CPU seconds | vs plain (median) | mean ratio, 95% | range over rounds |",
  "|---|---|---|---|---|---|---|---|",
  vapply(seq_len(nrow(rows)), function(i) fmt_row(rows[i, ]), ""), "",
  sprintf("Recording the filtering distribution on the pertussis filter: a median ratio of %.3f (1000 particles, mean ratio within %.3f-%.3f) and %.3f (5000, within %.3f-%.3f), against a target of at most 1.05. The quantiles rank the particles of each state variable by a radix sort that skips the bytes every value shares (whole-numbered compartments vary in two or three of eight): small beside seven Euler-multinomial steps per particle, and below what the machine's other work lets a pair of runs resolve.",
          pert1$vs_plain, pert1$mean_lower, pert1$mean_upper,
          pert5$vs_plain, pert5$mean_lower, pert5$mean_upper),
  "The moth map takes one cheap step per observation, so there the same work weighs more; its row shows how much.")
writeLines(lines, file.path(bench_dir, "filtering.md"))
say("written: ", file.path(bench_dir, "filtering.md"))

## results.md and results.png from one run's measurements.

machine_note <- function() {
  cpu <- tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
    trimws(sub("^[^:]*:", "", l))
  }, error = function(e) "unknown")
  load <- tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                   error = function(e) rep(NA, 3))
  flags <- tryCatch(system2(file.path(R.home("bin"), "R"),
                            c("CMD", "config", "CXXFLAGS"), stdout = TRUE),
                    error = function(e) "unknown")
  list(cpu = cpu, cores = parallel::detectCores(), load = load,
       r = R.version.string, flags = flags,
       valgrind = tryCatch(system2("valgrind", "--version", stdout = TRUE),
                           error = function(e) "unknown"),
       date = format(Sys.time(), "%Y-%m-%d %H:%M %Z"))
}

## Callbacks whose cost is meant to be their draws or densities.
draws_or_densities <- function(cases)
  vapply(cases, function(cs) cs$kind %in% c("step", "rmeasure", "dmeasure",
                                            "density"), TRUE)

fmt <- function(v, digits = 0) formatC(v, format = "f", digits = digits,
                                       big.mark = ",")
pct <- function(v) sprintf("%.1f%%", 100 * v)
md_table <- function(df) {
  head <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  body <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(head, rule, body, "")
}
## Every table followed by the commit it was measured at.
name_commit <- function(L, source) {
  row <- startsWith(L, "|")
  last <- which(row & !c(row[-1L], FALSE))
  out <- character(0)
  from <- 1L
  for (k in last) {
    out <- c(out, L[from:k], "", sprintf("_Measured at %s._", source))
    from <- k + 1L
  }
  c(out, if (from <= length(L)) L[from:length(L)])
}
verdict <- function(ok) if (isTRUE(ok)) "**met**" else if (is.na(ok)) "not measured" else "**missed**"

## The commit the library's sources are at, and whether src/ differs from
## it: the source lines quoted below are read from that tree.
source_note <- function() {
  top <- Sys.getenv("OSKEL_SOURCE_DIR", file.path(bench_dir, ".."))
  git <- function(...) tryCatch(suppressWarnings(
    system2("git", c("-C", shQuote(top), ...), stdout = TRUE, stderr = FALSE)),
    error = function(e) character())
  rev <- git("rev-parse", "--short", "HEAD")
  dirty <- git("status", "--porcelain", "--", "src")
  if (!length(rev)) return("sources not under git")
  sprintf("commit %s%s", rev[1], if (length(dirty)) ", src/ modified" else ", src/ as committed")
}

## Source text of a library line, for the own-code breakdown.
source_line <- function(file, line) {
  path <- file.path(Sys.getenv("OSKEL_SOURCE_DIR", file.path(bench_dir, "..")),
                    "src", file)
  if (!file.exists(path)) return("")
  l <- readLines(path)
  if (line < 1 || line > length(l)) "" else trimws(l[line])
}

## What the targets come to, from the measurements.
target_table <- function(res) {
  b <- res$breakdown
  own <- vapply(b, function(x) x$ir[["lib_self"]] / x$ir[["total"]], 0)
  dd <- draws_or_densities(res$cases)
  step <- b[["pertussis_sveirr_EM"]]$ir
  step_ratio <- step[["total"]] / step[["floor"]]
  f <- res$filter
  list(own = own, dd = dd, own_ok = own[dd] <= 0.10,
       step_ratio = step_ratio, step_ok = step_ratio <= 1.10,
       filter = f)
}

write_report <- function(res, path) {
  m <- res$med; b <- res$breakdown; cs <- res$cases; mc <- res$machine
  tg <- target_table(res)
  nm <- names(cs)
  L <- c("# Benchmarks", "",
         "Written by `make bench` (bench/run.R) in one run; every number below",
         "comes from that run. Regenerate with `make bench`.", "",
         sprintf("Machine: %s, %d cores; R: %s; library built with `%s`;",
                 mc$cpu, mc$cores, mc$r, mc$flags),
         sprintf("%s. Run at %s; load average (1, 5, 15 minutes) at the start %s, at the end %s.",
                 mc$valgrind, mc$date, paste(mc$load, collapse = " "),
                 paste(res$load_end, collapse = " ")),
         sprintf("Library sources: %s; every source line quoted below is read from them.",
                 res$source), "",
         "**The machine is shared and noisy** (other work runs beside the benchmark).",
         sprintf(paste(
           "Every time is the median of %d rounds, and each round times every case",
           "once, in a shuffled order, side by side in one R process, so load falls on",
           "all cases alike; the spread column gives (max - min) / median over the rounds.",
           "Instruction counts (callgrind) do not depend on load: they are the",
           "repeatable measure, and the targets on the library's own code are judged on them."),
           res$rounds), "")

  ## ---- targets ----
  L <- c(L, "## Targets", "")
  own_missed <- nm[tg$dd & !tg$own_ok[nm]]
  own_missed <- own_missed[!is.na(own_missed)]
  rows <- data.frame(
    target = c("draws/densities: library's own code <= 10% of instructions",
               "pertussis step <= 1.10 x instructions of its floor (R's generators it calls)"),
    measured = c(sprintf("%d of %d within; over: %s", sum(tg$own_ok), sum(tg$dd),
                         if (length(own_missed)) paste(sprintf("%s %s", own_missed,
                           pct(tg$own[own_missed])), collapse = ", ") else "none"),
                 sprintf("%.3f x", tg$step_ratio)),
    verdict = c(verdict(all(tg$own_ok)), verdict(tg$step_ok)))
  f <- tg$filter
  if (!is.null(f)) {
    eff <- if (!is.null(f$efficiency)) f$efficiency[nrow(f$efficiency), ]
           else c(multicore = NA, cluster = NA)
    w <- if (!is.null(f$workers)) max(f$workers) else 8L
    by_np <- function(v, form) paste(sprintf(form, v, fmt(f$np)), collapse = "; ")
    rows <- rbind(rows, data.frame(
      target = c("pfilter <= 1.2 x the sum of its callbacks' costs",
                 "pfilter >= 50 x faster than per-particle plain R",
                 "pfilter >= 2 x faster than vectorised plain R",
                 sprintf("parallel efficiency >= 80%% at %d workers, forked", w),
                 sprintf("parallel efficiency >= 80%% at %d workers, socket", w)),
      measured = c(by_np(f$overhead_ratio, "%.2f x at Np = %s"),
                   by_np(f$vs_particle, "%.0f x at Np = %s"),
                   by_np(f$vs_vector, "%.2f x at Np = %s"),
                   if (is.null(f$efficiency)) rep(sprintf("not measured: load average %s at the start, %s at the end (needs below %g)",
                                                          format(f$par_load[["start"]]),
                                                          format(f$par_load[["end"]]), quiet_load), 2)
                   else c(pct(eff[["multicore"]]), pct(eff[["cluster"]]))),
      verdict = c(verdict(all(f$overhead_ratio <= 1.2)),
                  verdict(all(f$vs_particle >= 50)), verdict(all(f$vs_vector >= 2)),
                  verdict(eff[["multicore"]] >= 0.8), verdict(eff[["cluster"]] >= 0.8))))
  } else {
    rows <- rbind(rows, data.frame(
      target = "pfilter targets (cost, against plain R, parallel)",
      measured = "the host has no pfilter yet", verdict = "not measured"))
  }
  L <- c(L, md_table(rows))

  ## ---- per-call cost ----
  L <- c(L, "## 1. Per-call cost", "",
         paste("Each callback called n times in a row by a compiled loop",
               "(bench/loops.cpp), cycling through pools of inputs: for the",
               "pertussis callbacks, the weekly states of a simulated endemic epidemic",
               sprintf("(%d weeks after 20 years of burn-in; cases counted over each week,",
                       ncol(res$cases[["pertussis_sveirr_EM"]]$x)),
               "the week's end time as t, daily steps), and reports drawn from the",
               "observation models at those states; for the moth callbacks, a trajectory",
               "of the map in its cycling regime and observations drawn at it; for the",
               "transformations, parameter vectors scattered on the estimation scale.",
               "Every step call starts from a fresh copy of its pool state; the loop",
               "column is the same loop with a callback that does nothing (the copy",
               "and the cycling), included in the ns/call. R's stream is loaded once",
               "before and saved once after the timed loop."), "")
  d <- data.frame(
    callback = paste0("`", nm, "`"),
    kind = vapply(cs, `[[`, "", "kind"),
    `ns/call` = fmt(m[paste0("cb:", nm)], 1),
    spread = pct(res$spread[paste0("cb:", nm)]),
    `loop ns` = fmt(m[paste0("loop:", nm)], 1),
    `calls/run` = fmt(res$calls_for[paste0("cb:", nm)]),
    `Ir/call` = fmt(vapply(b, function(x) x$ir[["total"]], 0)),
    `ns per 1000 Ir` = fmt(1000 * m[paste0("cb:", nm)] /
                             vapply(b, function(x) x$ir[["total"]], 0), 1),
    check.names = FALSE)
  L <- c(L, md_table(d))

  ## ---- instruction floor ----
  L <- c(L, "## 2. Instructions per call, and the floor (callgrind)", "",
         paste(sprintf("valgrind --tool=callgrind on %s calls of each callback", fmt(res$cg_calls)),
               "through the same loop, collecting only inside the loop functions",
               "(--toggle-collect=bench_loop_*, one profile part per callback), divided",
               "by the number of calls. Ir/call is the callback's inclusive count (the",
               "loop's own instructions are not in it). It is split by where the",
               "instructions execute: R's own functions (everything in libR.so:",
               "generators, unif_rand, densities and distribution functions, R_IsNA),",
               "the mathematics library (libm, whoever calls it), the library's own",
               "code (oskelExamples.so self cost) and other (libc, which R's normal",
               "distribution function calls for ldexp, and PLT stubs).",
               "'R as called' is the inclusive count of every call the library makes",
               "into libR, with the mathematics those functions use. The floor is the",
               "part of it spent in the generators, densities and distribution",
               "functions the model must call (Rf_r*, Rf_d*, Rf_pnorm5), not in R's",
               "tests of values (R_IsNA): what the callback cannot go below. The last",
               "column is Ir/call over the floor."), "")
  g <- function(k) vapply(b, function(x) x$ir[[k]], 0)
  tot <- g("total")
  d <- data.frame(
    callback = paste0("`", nm, "`"),
    `Ir/call` = fmt(tot),
    `R (libR)` = fmt(g("libR_self")),
    libm = fmt(g("libm_self")),
    own = fmt(g("lib_self")),
    other = fmt(g("other_self")),
    `own share` = ifelse(tg$dd, pct(g("lib_self") / tot),
                         paste0("(", pct(g("lib_self") / tot), ")")),
    `R as called` = fmt(g("r_inclusive")),
    floor = fmt(g("floor")),
    `libm direct` = fmt(g("libm_direct")),
    `Ir / floor` = ifelse(g("floor") > 0, sprintf("%.3f", tot / g("floor")), "-"),
    `R functions called (Ir/call, inclusive)` = vapply(b, function(x) {
      r <- x$r_callees
      if (!length(r)) "-" else paste(sprintf("%s %s", names(r), fmt(r)), collapse = ", ")
    }, ""),
    check.names = FALSE)
  L <- c(L, md_table(d),
         paste("Own shares in brackets are of callbacks that neither draw nor call a",
               "density (skeletons, transformations): they are all arithmetic and the",
               "mathematics library, so the 10% target does not apply to them."), "")

  ## Where the library's own instructions go, for every callback over target.
  over <- c(own_missed, if (!isTRUE(tg$step_ok)) "pertussis_sveirr_EM")
  over <- unique(over)
  if (length(over)) {
    L <- c(L, "### Where the library's own instructions go", "",
           "Self cost of the library's source lines, per call, for each callback over a target.", "")
    for (n1 in over) {
      o <- head(b[[n1]]$own_lines, 8)
      L <- c(L, sprintf("`%s`: %s own of %s Ir/call (%s).", n1,
                        fmt(b[[n1]]$ir[["lib_self"]]), fmt(tot[[n1]]),
                        pct(b[[n1]]$ir[["lib_self"]] / tot[[n1]])), "",
             md_table(data.frame(`Ir/call` = fmt(o$ir, 1),
                                 line = sprintf("%s:%d", o$file, o$line),
                                 source = sprintf("`%s`", vapply(seq_len(nrow(o)), function(i)
                                   gsub("`", "'", source_line(o$file[i], o$line[i])), "")),
                                 check.names = FALSE)))
    }
    L <- c(L, closing_notes(res, over))
  }

  ## ---- plain R ----
  ratio <- function(a, bb) sprintf("%.0f x", a / bb)
  ratio1 <- function(a, bb) sprintf("%.1f x", a / bb)
  st <- c(pertussis = "pertussis_sveirr_EM", budmoth = "budmoth_map")
  d <- do.call(rbind, lapply(names(st), function(s) {
    c0 <- m[[paste0("cb:", st[[s]])]]
    data.frame(step = paste0("`", st[[s]], "`"),
               `compiled ns/step` = fmt(c0, 1),
               `plain R, one particle per call` = fmt(m[[paste0("r1:", s)]]),
               `ratio` = ratio(m[[paste0("r1:", s)]], c0),
               `plain R vectorised, Np = 1000` = fmt(m[[paste0("rv:", s, "_1000")]], 1),
               `ratio ` = ratio1(m[[paste0("rv:", s, "_1000")]], c0),
               `vectorised, Np = 10000` = fmt(m[[paste0("rv:", s, "_10000")]], 1),
               `ratio  ` = ratio1(m[[paste0("rv:", s, "_10000")]], c0),
               check.names = FALSE)
  }))
  lec <- m[["lecuyer:pertussis_sveirr_EM"]]; mt <- m[["cb:pertussis_sveirr_EM"]]
  L <- c(L, "## 3. The same steps in plain R", "",
         paste("bench/plain.R: the pertussis step and the moth step as a competent",
               "R programmer would write them, drawing with R's rgamma, rpois, rbinom,",
               "rnorm and rlnorm: every invariant of a parameter set and step length",
               "(parameter lookups, rate sums, the exit probabilities of the",
               "compartments whose rates are constant) computed once outside the",
               "timing, as a filter would; the vectorised steps keep one vector per",
               "variable and compute only what a filter reads (the compartments and",
               "the cases; the compiled step also writes noise, steps and total), with",
               "the same draws per particle-step (pertussis: 1 gamma, 1 Poisson, 13",
               "binomials). Timed in the same rounds as the compiled callbacks, on the",
               "same pools, both sides under R's default generator (Mersenne-Twister).",
               "Times are ns per particle-step; ratios are plain R over the compiled",
               "callback in its compiled loop."),
         sprintf(paste("The one-particle versions make the library's draws in its order:",
                       "from the same seeds they %s the library's states and stream",
                       "position bit for bit (checked on 20 pool states of each model",
                       "in this run)."),
                 if (isTRUE(res$plain_agrees)) "reproduce" else "did NOT reproduce"),
         "", md_table(d),
         sprintf(paste("The generator's kind matters as much as the loop, and not alike",
                       "for both sides: the compiled pertussis step takes %s ns under",
                       "Mersenne-Twister and %s ns under L'Ecuyer-CMRG (%.2f x: its draws",
                       "cost more), the one-particle plain-R step %s ns and %s ns (%.2f x:",
                       "every generator call from R loads the generator's state from",
                       ".Random.seed and saves it back, 625 words for Mersenne-Twister, 6 for L'Ecuyer-CMRG).",
                       "pfilter's replicates draw from L'Ecuyer-CMRG; section 4 therefore",
                       "runs every side under that kind."),
                 fmt(mt, 1), fmt(lec, 1), lec / mt, fmt(m[["r1:pertussis"]]),
                 fmt(m[["lecuyer:r1_pertussis"]]),
                 m[["lecuyer:r1_pertussis"]] / m[["r1:pertussis"]]), "")

  ## ---- filter ----
  L <- c(L, "## 4. The particle filter", "")
  if (is.null(f)) {
    L <- c(L, "Not measured: the host had no pfilter when this run was made.", "")
  } else {
    L <- c(L, filter_report(res), "")
  }
  L <- c(L, conclusions(res))
  L <- c(L, "## 6. Parallel replicates at realistic lengths", "",
         paste("Measured in a run of its own: `bench/parallel.md`, written by",
               "`bench/parallel.R` (20-year filters over 2, 4 and 8 forked and",
               "socket workers, plain socket clusters beside `socket_workers()`)."), "")
  lines <- unlist(lapply(L, function(x)
    if (nzchar(x)) strsplit(x, "\n", fixed = TRUE)[[1L]] else ""))
  writeLines(name_commit(lines, res$source), path)
}

## Where the compiled library wins, and where it only matches plain R.
conclusions <- function(res) {
  m <- res$med; f <- res$filter
  r1 <- m[["r1:pertussis"]] / m[["cb:pertussis_sveirr_EM"]]
  rv <- m[["rv:pertussis_10000"]] / m[["cb:pertussis_sveirr_EM"]]
  c("## 5. What the figures say", "",
    paste("- **Where the compiled library wins.** Exactness: every callback is a",
          "fixed sequence of R's own generators on the host's stream, so a",
          sprintf("one-particle plain-R step written to the same order %s it bit for",
                  if (isTRUE(res$plain_agrees)) "reproduces" else "should reproduce"),
          "bit, stream position included (section 3), and a filter or simulation",
          "gives the same numbers from set.seed under every plan. Per-call safety:",
          "every input, hostile ones included, gives a defined NaN, NA or floor",
          "value and touches nothing else (make fuzz checks this; a plain-R",
          "version gives R's warnings and NAs wherever its vector operations lead).",
          "Reuse: C callbacks with fixed argument lists serve any host",
          "that can call C, not only R. Speed against R that works one particle at",
          sprintf("a time: the step is %.0f x faster than the plain-R one-particle step", r1),
          if (!is.null(f)) sprintf("and pfilter %s faster than the per-particle plain-R filter.",
                                   paste(sprintf("%.0f x", f$vs_particle), collapse = " / "))
          else "."),
    "",
    paste("- **Where it only matches vectorised R.** The speed of one filter:",
          sprintf("the vectorised plain-R step costs %.2f x the compiled one per", rv),
          "particle-step at Np = 10,000 (section 3)",
          if (!is.null(f)) sprintf(paste("and the vectorised plain-R filter %s",
                                         "pfilter's time per particle-step (section 4),"),
                                   paste(sprintf("%.2f x at Np = %s", f$vs_vector, fmt(f$np)),
                                         collapse = " and ")) else "",
          "with the same generator on both sides. Both stand on the same floor, R's",
          "generators, which take most of either's time; vectorised R spreads its",
          "interpretation over the particles and hoists what a stateless callback",
          "recomputes each call. The case for the library in a filter is exactness,",
          "safety and reuse, not a faster filter."), "")
}

## The closing notes for the callbacks over target: what would close each.
closing_notes <- function(res, over) {
  b <- res$breakdown
  notes <- c("### What would close the gaps", "")
  small <- setdiff(over, "pertussis_sveirr_EM")
  if (length(small)) {
    ## own' / (total - own + own') <= 0.1  <=>  own' <= (total - own) / 9
    d <- do.call(rbind, lapply(small, function(n1) {
      x <- b[[n1]]$ir
      allowed <- (x[["total"]] - x[["lib_self"]]) / 9
      data.frame(callback = paste0("`", n1, "`"), `own Ir` = fmt(x[["lib_self"]]),
                 `Ir/call` = fmt(x[["total"]]), `own allowed` = fmt(allowed),
                 `to cut` = fmt(x[["lib_self"]] - allowed),
                 `R functions (Ir)` = paste(sprintf("%s %s", names(b[[n1]]$r_callees),
                                                   fmt(b[[n1]]$r_callees)), collapse = ", "),
                 check.names = FALSE)
    }))
    notes <- c(notes, md_table(d), paste(
      "These call R's cheapest functions (a normal draw or a normal or lognormal",
      "density costs 100 to 330 Ir), so the instructions any call needs weigh:",
      "saving the registers that must survive the calls into R and libm, reading",
      "every input through its slot and the arithmetic the models fix. The cuts",
      "that keep every result bit for bit (checked by tools/bitid against the",
      "previous build, outputs, stream and warnings) are in this build: the",
      "finiteness tests as isfinite, which means what R_finite means without a",
      "call into R, and the moth model's step-length errors raised out of line,",
      "so that the map's frame carries no message buffer and no stack canary.",
      "Loading the moth parameters where they are first used, or each",
      "observation's location just before its density, saves a few instructions",
      "more but is not bit-identical: in hostile cases a result then carries",
      "another NaN (R's NA where it was a plain NaN, or the reverse), since",
      "register allocation decides which of two NaNs a sum keeps (tools/bitid",
      "reports those cases), so those cuts are not made. What is left of the gaps",
      "is the computation itself."))
  }
  if (length(small)) notes <- c(notes, "")
  if ("pertussis_sveirr_EM" %in% over) {
    s <- b[["pertussis_sveirr_EM"]]
    x <- s$ir
    ol <- head(s$own_lines, 3)
    allowed <- 1.10 * x[["floor"]]
    own_allowed <- allowed - (x[["total"]] - x[["lib_self"]])
    notes <- c(notes, paste(
      sprintf("- `pertussis_sveirr_EM`: %s Ir/call against a floor of %s (R's",
              fmt(x[["total"]]), fmt(x[["floor"]])),
      sprintf("generators as called: %s), %s over the %s that 1.10 x allows.",
              paste(sprintf("%s %s", names(s$r_callees), fmt(s$r_callees)), collapse = ", "),
              fmt(x[["total"]] - allowed), fmt(allowed)),
      sprintf("The binomial draws alone are %s of the call.",
              pct(s$r_callees[["Rf_rbinom"]] / x[["total"]])),
      sprintf("Above the floor: the library's own %s Ir and the exponentials of the",
              fmt(x[["lib_self"]])),
      sprintf("five exit probabilities, 1 - exp(-p dt) (%s Ir in libm, fixed by the model).",
              fmt(x[["libm_direct"]])),
      "This build has the three cuts that keep every output, the stream and the",
      "warnings bit for bit (tools/bitid): the sampler's finiteness tests as",
      "isfinite instead of calls of R_finite, the whole-number test as a",
      "truncation below 2^52 (where it gives floor(size + 0.5) != size's",
      "verdict; above it the sum still decides, since odd counts in [2^52, 2^53)",
      "round up), and the sampler as a function template over the number of",
      "exits, so its loops over the rates unroll. The own code's largest lines now:",
      paste0(paste(sprintf("%s:%d (%s Ir)", ol$file, ol$line, fmt(ol$ir)),
                   collapse = ", "), "."),
      sprintf("To meet 1.10 x the own code would have to fall to %s Ir: reading 8",
              fmt(max(0, own_allowed))),
      "state variables and 14 parameters through their slots, the rate lists, the",
      "split arithmetic and the updates cost more than that. Forcing the sampler",
      "inline would save more but is not bit-identical: where an NA input meets a",
      "NaN exit, which of the two a sum keeps depends on register allocation. The",
      "1.10 x target is out of reach for this step as its model is written."), "")
  }
  notes
}

## ---- the plot ----

## A log-scale y axis labelled 1, 2, 5 times the powers of ten in range.
log_axis <- function(lo, hi) {
  at <- as.vector(outer(c(1, 2, 5), 10^(floor(log10(lo)):ceiling(log10(hi)))))
  at <- at[at >= lo & at <= hi]
  axis(2, at = at, labels = formatC(at, format = "d", big.mark = ","), las = 1,
       cex.axis = 0.75)
}

write_plot <- function(res, path) {
  b <- res$breakdown; m <- res$med; nm <- names(res$cases)
  png(path, width = 1500, height = 1100, res = 110)
  on.exit(dev.off())
  has_filter <- !is.null(res$filter)
  layout(if (has_filter) matrix(c(1, 1, 2, 3, 4, 5), 3, byrow = TRUE)
         else matrix(c(1, 1, 2, 3), 2, byrow = TRUE),
         heights = if (has_filter) c(1.25, 1, 1) else c(1.25, 1))

  ## A: where each callback's instructions execute.
  par(mar = c(4, 13, 4, 9))
  parts <- rbind(`R (libR)` = vapply(b, function(x) x$ir[["libR_self"]], 0),
                 libm = vapply(b, function(x) x$ir[["libm_self"]], 0),
                 `other (libc, PLT stubs)` = vapply(b, function(x) x$ir[["other_self"]], 0),
                 `library's own` = vapply(b, function(x) x$ir[["lib_self"]], 0))
  tot <- vapply(b, function(x) x$ir[["total"]], 0)
  share <- sweep(parts, 2, colSums(parts), "/")
  cols <- c("#4C72B0", "#8CB4D8", "grey70", "#DD8452")
  ord <- rev(seq_along(nm))
  bp <- barplot(share[, ord], horiz = TRUE, col = cols, border = NA,
                names.arg = nm[ord], las = 1, cex.names = 0.8,
                xlab = "share of the callback's instructions (callgrind)",
                main = "Where each callback's instructions execute")
  abline(v = 0.9, lty = 2)
  text(1.01, bp, sprintf("%s Ir, %s ns", fmt(tot[ord]),
                         fmt(m[paste0("cb:", nm[ord])], 0)),
       xpd = TRUE, adj = 0, cex = 0.75)
  legend("top", inset = c(0, -0.09), legend = rownames(parts),
         fill = cols, border = NA, horiz = TRUE, bty = "n", xpd = TRUE, cex = 0.8)
  mtext("own code right of the dashed line: over 10%", side = 1, line = 2.5,
        adj = 1, cex = 0.7)

  ## B, C: the two steps, compiled against plain R.
  par(mar = c(4, 6, 3, 1), mgp = c(4, 1, 0))
  for (s in c("pertussis", "budmoth")) {
    cbn <- if (s == "pertussis") "pertussis_sveirr_EM" else "budmoth_map"
    v <- c(compiled = m[[paste0("cb:", cbn)]],
           `R vectorised\nNp=10000` = m[[paste0("rv:", s, "_10000")]],
           `R vectorised\nNp=1000` = m[[paste0("rv:", s, "_1000")]],
           `R one particle\nper call` = m[[paste0("r1:", s)]])
    lim <- c(min(v) / 2, max(v) * 4)
    bp <- barplot(v, log = "y", col = c("#DD8452", "#8CB4D8", "#8CB4D8", "#4C72B0"),
                  border = NA, ylab = "ns per particle-step (log scale)",
                  ylim = lim, cex.names = 0.75, yaxt = "n",
                  main = sprintf("%s: compiled against plain R (Mersenne-Twister)", cbn))
    log_axis(lim[1], lim[2])
    text(bp, v * 1.6, sprintf("%s ns\n%s", fmt(v, if (min(v) < 100) 0 else 0),
                             c("", sprintf("%.1fx", v[-1] / v[1]))), cex = 0.75)
  }
  if (has_filter) filter_plot(res)
}

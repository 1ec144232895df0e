## One IF2 iteration against one particle-filter pass: the same particles,
## data and parameters, side by side in one process, alternating so that
## load falls on both alike.  Wall time (median over rounds) and, under
## callgrind, the instructions of the compiled loop alone.  Writes
## if2-results.md beside this file.
##
##   Rscript bench/if2.R        (make bench runs it)

suppressPackageStartupMessages(library(oskelHost))
bench_dir <- normalizePath(Sys.getenv("BENCH_DIR", "bench"))
source(file.path(bench_dir, "callgrind-parse.R"))
source(file.path(bench_dir, "report.R"))
rounds <- as.integer(Sys.getenv("BENCH_IF2_ROUNDS", "7"))
one_filter <- function(cs)
  pfilter(cs$model, cs$model$params, cs$data, Np = cs$Np, nsim = 1L)
one_iteration <- function(cs)
  if2(cs$model, data = cs$data, Np = cs$Np, iterations = 1, sd = cs$sd,
      sd_init = cs$sd_init)

pm <- pertussis_model("negbin")
bm <- budmoth_model()
set.seed(1)
cases <- list(
  list(name = "pertussis, 2 years weekly, daily steps", model = pm,
       data = simulate(pm, times = (1:104) * 7 / 365), Np = 1000L,
       sd = c(reporting = 0.02, transmission = 0.02, overdispersion = 0.02,
              noise_intensity = 0.02), sd_init = c(fraction_1 = 0.05)),
  list(name = "moth, 100 years", model = bm,
       data = simulate(bm, times = 1:100), Np = 5000L,
       sd = c(growth_mean = 0.02, attack_median = 0.02,
              abundance_obs_sdlog = 0.02, parasitism_obs_sd = 0.02),
       sd_init = NULL))

wall <- function(f) { t <- proc.time()[["elapsed"]]; f(); proc.time()[["elapsed"]] - t }
rows <- lapply(cases, function(cs) {
  one_filter(cs); one_iteration(cs)                 # warm: resolve, load
  tf <- ti <- numeric(rounds)
  for (r in seq_len(rounds)) {
    tf[r] <- wall(function() one_filter(cs))
    ti[r] <- wall(function() one_iteration(cs))
  }
  data.frame(case = cs$name, particles = cs$Np,
             perturbed = length(cs$sd) + length(cs$sd_init),
             pfilter_s = stats::median(tf), if2_s = stats::median(ti),
             ratio = stats::median(ti) / stats::median(tf))
})
tab <- do.call(rbind, rows)

## Instructions of the compiled loops alone, for short cases: callgrind
## collects only inside host_pfilter, then only inside host_if2.
cg_cases <- list(
  pertussis = c("m <- pertussis_model('negbin'); set.seed(1)",
                "d <- simulate(m, times = (1:8) * 7 / 365)",
                "sd <- c(reporting = 0.02, transmission = 0.02,",
                "        overdispersion = 0.02, noise_intensity = 0.02)",
                "np <- 200"),
  moth = c("m <- budmoth_model(); set.seed(1)",
           "d <- simulate(m, times = 1:30)",
           "sd <- c(growth_mean = 0.02, attack_median = 0.02,",
           "        abundance_obs_sdlog = 0.02, parasitism_obs_sd = 0.02)",
           "np <- 1000"))
instructions <- function(setup, fn) {
  if (!nzchar(Sys.which("valgrind"))) return(NULL)
  out <- tempfile(fileext = ".cg")
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(oskelHost))", setup,
               if (fn == "host_pfilter") "invisible(pfilter(m, data = d, Np = np))"
               else "invisible(if2(m, data = d, Np = np, iterations = 1, sd = sd))"),
             script)
  valgrind <- paste("valgrind --tool=callgrind --collect-atstart=no",
                    paste0("--toggle-collect=", fn),
                    paste0("--callgrind-out-file=", out))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("-d", shQuote(valgrind), "--vanilla", "--slave", "-f",
                      shQuote(script)), stdout = FALSE, stderr = FALSE,
                    env = "LD_BIND_NOW=1")
  if (status != 0 || !file.exists(out)) return(NULL)
  parse_callgrind(out)
}
## The parts of a compiled loop's instructions: the whole; the callbacks
## (the host calling into the library), the model's transformation among
## them; R's normal draws and the exponentials the host itself calls (the
## perturbations, the generic scales' maps and, in both loops, the
## weights).
loop_parts <- function(part) {
  if (is.null(part)) return(c(total = NA, callbacks = NA, transform = NA,
                              rnorm = NA, exp = NA))
  obj <- function(pattern, ob) grepl(pattern, basename(ob), fixed = TRUE)
  k <- part$calls
  host <- obj("oskelHost.so", k$from_ob)
  to_fn <- sub("@.*$", "", k$to_fn)
  into_lib <- host & obj("oskelExamples.so", k$to_ob)
  c(total = sum(part$self$ir), callbacks = sum(k$ir[into_lib]),
    transform = sum(k$ir[into_lib & to_fn == "pertussis_par_trans"]),
    rnorm = sum(k$ir[host & to_fn == "Rf_rnorm"]),
    exp = sum(k$ir[host & obj("libm.so", k$to_ob) & grepl("^exp", to_fn)]))
}
ir <- lapply(cg_cases, function(setup)
  list(pfilter = loop_parts(instructions(setup, "host_pfilter")),
       if2 = loop_parts(instructions(setup, "host_if2"))))
## IF2's floor: the filter, plus the perturbations' normal draws and the
## maps to the natural scale (the transformation callback, or the
## exponentials beyond the filter's own, which weigh the same particles).
floor_of <- function(x)
  x$pfilter[["total"]] + x$if2[["rnorm"]] + x$if2[["transform"]] +
    max(0, x$if2[["exp"]] - x$pfilter[["exp"]])
ir_tab <- data.frame(
  case = names(ir),
  pfilter = vapply(ir, function(x) x$pfilter[["total"]], 0),
  if2 = vapply(ir, function(x) x$if2[["total"]], 0),
  draws = vapply(ir, function(x) x$if2[["rnorm"]], 0),
  transforms = vapply(ir, function(x) x$if2[["transform"]] +
                        max(0, x$if2[["exp"]] - x$pfilter[["exp"]]), 0),
  floor = vapply(ir, floor_of, 0))
ir_tab$over <- ir_tab$if2 / ir_tab$floor

cpu <- tryCatch(trimws(sub("^[^:]*:", "", grep("^model name",
                readLines("/proc/cpuinfo"), value = TRUE)[1])),
                error = function(e) "unknown")
load <- paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
f <- function(v, d = 3) formatC(v, format = "f", digits = d)
lines <- c(
  "# IF2 iteration against a particle-filter pass", "",
  sprintf("Written by `bench/if2.R` (`make bench`) at %s. Measurements, not tests.",
          source_note()), "",
  sprintf("Machine: %s, %d cores, load average %s at the end; %s; %s; median of %d alternating rounds, whole calls (`pfilter` with one filter, `if2` with one iteration and one start) on one worker.",
          cpu, parallel::detectCores(), load, R.version.string,
          format(Sys.time(), "%Y-%m-%d %H:%M %Z"), rounds), "",
  "| case | particles | parameters perturbed | pfilter (s) | IF2 iteration (s) | ratio |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %d | %d | %s | %s | %s |", tab$case, tab$particles,
          tab$perturbed, f(tab$pfilter_s), f(tab$if2_s), f(tab$ratio, 2)), "",
  "Instructions inside the compiled loop alone, measured in this run (callgrind, collecting only inside host_pfilter, then only inside host_if2; pertussis 8 weeks with 200 particles, moth 30 years with 1000 particles; 4 parameters perturbed). IF2's floor is the filter's loop plus what IF2 must add to it: the perturbations' normal draws (R's rnorm, called by the host, inclusive) and the maps to the natural scale (pertussis: its transformation callback, inclusive; moth: the exponentials the host calls beyond the filter's own, which weigh the same particles).", "",
  "| case | pfilter | IF2 iteration | IF2 / pfilter | perturbation draws | scale maps | floor (filter + draws + maps) | IF2 / floor |",
  "|---|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", ir_tab$case,
          format(ir_tab$pfilter, big.mark = ","), format(ir_tab$if2, big.mark = ","),
          f(ir_tab$if2 / ir_tab$pfilter, 2), format(ir_tab$draws, big.mark = ","),
          format(ir_tab$transforms, big.mark = ","), format(ir_tab$floor, big.mark = ","),
          f(ir_tab$over, 3)), "",
  sprintf("Target: IF2's own work at most 10%% beyond its floor (IF2 / floor <= 1.10). Met for %s; missed for %s.",
          if (any(ir_tab$over <= 1.10, na.rm = TRUE)) paste(ir_tab$case[which(ir_tab$over <= 1.10)], collapse = ", ") else "no case",
          if (any(ir_tab$over > 1.10, na.rm = TRUE)) paste(ir_tab$case[which(ir_tab$over > 1.10)], collapse = ", ") else "no case"),
  "",
  "An IF2 iteration adds, per particle and observation, one normal draw per perturbed parameter and the map to the natural scale (the model's transformation callback for pertussis, one exp per perturbed parameter for the moth model), and per iteration the initial states made in R from each particle's parameters (outside the compiled loop, so in the wall times above but not in the instructions). The old target of 1.25 x the filter cannot be met for the moth model without changing draws: its step is one cheap map per observation, so the four perturbation draws per particle are comparable to the step itself.")
if (nzchar(Sys.getenv("BENCH_RDS"))) saveRDS(list(wall = tab, ir = ir_tab), Sys.getenv("BENCH_RDS"))
lines <- name_commit(lines, source_note())
writeLines(lines, file.path(bench_dir, "if2-results.md"))
cat(lines, sep = "\n")

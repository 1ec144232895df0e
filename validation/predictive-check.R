## The filter's whole answer on a real series: yearly pertussis reports of
## Massachusetts, 1938-1955, at the IF2 estimate of validation/results.md.
## Do simulations from the fit look like the data (predictive_check)?
## Where was the state given the data (pfilter's filtering distribution
## and smoothed paths)?  What comes next (forecast)?
## Writes predictive-check.md and three figures beside this file.
##
##   Rscript validation/predictive-check.R     (VALIDATE_WORKERS, default 4)

suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
})
dir <- normalizePath(Sys.getenv("VALIDATE_DIR", "validation"))
workers <- as.integer(Sys.getenv("VALIDATE_WORKERS", "4"))
plan(multisession, workers = workers)
say <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

e <- new.env()
utils::data("us_contagious_diseases", package = "dslabs", envir = e)
d <- subset(e$us_contagious_diseases, disease == "Pertussis" &
              state == "Massachusetts" & year >= 1938 & year <= 1955)
d <- d[order(d$year), ]
m <- pertussis_model("negbin")
## Reports of year Y are the cases of [Y, Y + 1), observed on 1 January of
## Y + 1; the state starts on 1 January 1938.
data <- data.frame(time = as.Date(sprintf("%d-01-01", d$year + 1L)),
                   reports = d$count)
t0 <- as.Date("1938-01-01")
## The best of the four IF2 searches of validation/results.md ("A real
## series"), as printed there to four digits, the population fixed at the
## mean of the years.
fit <- c(transmission = 21.75, reporting = 0.1049, noise_intensity = 0.01406,
         overdispersion = 0.06283, fraction_1 = 0.7117,
         fraction_2 = 0.0004308, fraction_3 = 0.0002434, fraction_4 = 0.2358,
         fraction_5 = 0.05183)
params <- replace(m$params, names(fit), fit)
params[["population"]] <- round(mean(d$population))
quiet <- function(expr) suppressMessages(expr)

nsim <- 1000L
say("predictive check: ", nsim, " replicates")
set.seed(26)
t_start <- Sys.time()
chk <- quiet(predictive_check(m, params, data = data, t0 = t0, nsim = nsim))
Np <- 5000L
say("filter: ", Np, " particles, filtering distribution, 100 paths")
pf <- quiet(pfilter(m, params, data = data, t0 = t0, Np = Np,
                    probs = c(0.05, 0.25, 0.5, 0.75, 0.95), paths = 100,
                    final = TRUE))
say("forecast: five years")
fc <- forecast(pf, h = 5, nsim = nsim)
mins <- as.numeric(difftime(Sys.time(), t_start, units = "mins"))

png_of <- function(name, w, h, f) {
  grDevices::png(file.path(dir, name), w, h, res = 100)
  f()
  grDevices::dev.off()
}
png_of("predictive-check.png", 1100, 800, function() plot(chk))
png_of("pertussis-filter.png", 1100, 1150, function() plot(pf))
png_of("pertussis-forecast.png", 1100, 1000, function() plot(fc))

st <- chk$statistics
num <- function(v) vapply(signif(v, 3), function(u)
  format(u, big.mark = ",", scientific = FALSE, trim = TRUE), "")
st_md <- c("| statistic | data | replicates' median | their 90% range | two-sided p |",
           "|---|---|---|---|---|",
           sprintf("| %s | %s | %s | %s to %s | %s |", gsub("_", " ", st$statistic),
                   num(st$data), num(st$sim_median), num(st$sim_lower),
                   num(st$sim_upper), num(signif(st$p_value, 2))))
pt <- chk$per_time
years <- d$year
outside <- years[!pt$inside]
fcq <- fc$quantiles
med <- fcq$reports[fcq$prob == 0.5]
lo <- fcq$reports[fcq$prob == 0.05]
hi <- fcq$reports[fcq$prob == 0.95]
sus <- pf$filter_quantiles
s_med <- sus$susceptible[sus$prob == 0.5]
ess <- pf$ess$ess

writeLines(c(
  "# A predictive check, the filtering distribution and a forecast of a real series", "",
  "Written by `validation/predictive-check.R`: a measurement, not a test.",
  sprintf("Yearly pertussis reports of Massachusetts, 1938-1955 (`us_contagious_diseases`, Debian's r-cran-dslabs; %s to %s a year), under the pertussis model with negative binomial reports at the best IF2 estimate of `results.md` (\"A real series\"; transmission %g, reporting %g, overdispersion %g, noise intensity %g, initial susceptible fraction %g; population %s). %.1f minutes on %d workers.",
          format(min(d$count), big.mark = ","), format(max(d$count), big.mark = ","),
          params[["transmission"]], params[["reporting"]], params[["overdispersion"]],
          params[["noise_intensity"]], params[["fraction_1"]],
          format(params[["population"]], big.mark = ","), mins, workers), "",
  "## Predictive check", "",
  sprintf("`predictive_check(m, params, data, t0, nsim = %d)`: %d replicates simulated from 1 January 1938 at the estimate, not conditioned on the data. %d of %d yearly reports lie inside the replicates' central 90%% band%s.",
          nsim, nsim, sum(pt$inside), nrow(pt),
          if (length(outside)) sprintf(" (outside: %s)", paste(outside, collapse = ", ")) else ""),
  "", st_md, "",
  "![predictive check](predictive-check.png)", "",
  sprintf("What the figure shows: the replicates' band follows the fit's transient, a rise to about %s reports in %d and a fall to about %s by %d; the data sit inside it through the 1940s save %s. Then the replicates' median climbs again, to %s in 1955, as the susceptibles the model has no vaccination to remove build up, while the reports kept falling: the last one (%s) lies below the band. The summary statistics do not see this (two-sided p from %s to %s): over the whole series the data's mean, spread, autocorrelation and peak are ordinary among the replicates'. Only the per-time view shows where the model fails: at the end, where a forecast starts.",
          format(round(max(pt$median), -2), big.mark = ","), years[which.max(pt$median)],
          format(round(min(pt$median), -2), big.mark = ","), years[which.min(pt$median)],
          paste(setdiff(outside, years[length(years)]), collapse = " and "),
          format(round(pt$median[nrow(pt)], -2), big.mark = ","),
          format(d$count[nrow(d)], big.mark = ","),
          format(signif(min(st$p_value), 2)), format(signif(max(st$p_value), 2))), "",
  "## Filtering distribution and smoothed paths", "",
  sprintf("`pfilter(m, params, data, t0, Np = %d, probs = c(0.05, 0.25, 0.5, 0.75, 0.95), paths = 100, final = TRUE)`: log-likelihood %.2f; effective sample size median %.0f, smallest %.0f. The filtering median of the susceptibles goes from %s (1939) to %s (1956).",
          Np, pf$loglik, stats::median(ess), min(ess),
          format(round(s_med[1]), big.mark = ","),
          format(round(s_med[length(s_med)]), big.mark = ",")), "",
  "![filtering distribution](pertussis-filter.png)", "",
  "## Forecast", "",
  sprintf("`forecast(pf, h = 5, nsim = %d)`, from the filter's final weighted particles: median reports %s for 1956-1960 (90%% ranges %s).",
          nsim, paste(num(round(med)), collapse = ", "),
          paste(sprintf("%s-%s", num(round(lo)), num(round(hi))), collapse = ", ")), "",
  "![forecast](pertussis-forecast.png)", "",
  sprintf("What the figures show: the filtering band of the expected report (reporting x cases) holds the data, the effective sample size never below %.0f%% of the particles; the susceptibles' filtering median falls through the 1940s epidemic and climbs back after it. The smoothed paths (20 of the 100 drawn are shown) lie inside the filtering band near the end and spread less than it earlier on: they also know the later data, and, traced back through the resamplings, they share fewer ancestors the further back they go. The forecast's fan continues the climb of the susceptibles and the reports rise year on year, the resurgence this model without vaccination implies, where the real reports went on falling.",
          100 * min(ess) / Np), ""),
  file.path(dir, "predictive-check.md"))
say("written: ", file.path(dir, "predictive-check.md"))
plan(sequential)

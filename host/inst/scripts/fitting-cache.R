## The heavy part of the vignette "Fitting a model to data": the IF2
## searches, their continuation and scores, the likelihood profile and the
## chains, run once and stored in inst/extdata/fitting.rds (the vignette
## reads them there and shows the code of each section below; the labels
## `## ---- name ----` are its chunks).  From the repository's top, on
## the packages that make rlib installs:
##
##   R_LIBS=.rlib Rscript host/inst/scripts/fitting-cache.R    (or make fitting-cache)
##
## FITTING_WORKERS (default 4) sets the multisession workers; the results
## do not depend on it (every replicate has its own seeded stream).  Takes
## 15 to 20 minutes on 4 workers.

out <- Sys.getenv("FITTING_CACHE", "host/inst/extdata/fitting.rds")
workers <- as.integer(Sys.getenv("FITTING_WORKERS", "4"))
suppressPackageStartupMessages({
  library(oskelHost)
  library(future)
})
plan(multisession, workers = workers)
## The seconds each top-level assignment took, by the name it assigns.
seconds <- numeric(0)
last <- proc.time()[["elapsed"]]
invisible(addTaskCallback(function(expr, value, ok, visible) {
  now <- proc.time()[["elapsed"]]
  if (is.call(expr) && identical(expr[[1L]], as.name("<-")) &&
      is.name(expr[[2L]]) && now - last >= 1) {
    seconds[[as.character(expr[[2L]])]] <<- now - last
    message(sprintf("%s %s: %.0f s", format(Sys.time(), "%H:%M:%S"),
                    as.character(expr[[2L]]), now - last))
  }
  last <<- now
  TRUE
}))
started <- Sys.time()

## ---- setup ----
library(oskelHost)
pert <- pertussis_model("negbin")
truth <- pert$params
weeks <- seq(7, 4 * 365, by = 7) / 365          # four years of weekly reports
set.seed(2025)
sim <- simulate(pert, times = weeks)
data <- sim[c("time", "reports")]
est <- c("transmission", "reporting", "overdispersion", "noise_intensity")

## ---- starts ----
## Four starts drawn log-uniformly from a box about 2x either side of
## what a first look suggests: R0 7.5 to 30, a reporting probability of
## 4% to 25%, overdispersion and noise intensity 0.01 to 0.25.
gamma <- truth[["recovery_rate"]] + truth[["death_rate"]]
box <- data.frame(lower = c(7.5 * gamma, 0.04, 0.01, 0.01),
                  upper = c(30 * gamma, 0.25, 0.25, 0.25), row.names = est)
set.seed(1)
starts <- as.data.frame(lapply(est, function(p)
  exp(runif(4, log(box[p, "lower"]), log(box[p, "upper"])))))
names(starts) <- est

## ---- if2 ----
## sd 0.01 per observation on the estimation scale (log, or logit for
## reporting): over 208 observations the swarm's random walk is about
## 0.01 * sqrt(208) = 0.14 per iteration at first, halved every 15
## iterations.
fit <- if2(pert, data = data, Np = 500, iterations = 40, estimate = est,
           sd = 0.01, cooling = 0.5, cooling_after = 15, starts = starts)

## ---- continue ----
## Twenty more iterations of every search, from its swarm, its place in
## the cooling and its own random stream.
fit60 <- if2(fit, iterations = 20)

## ---- score ----
set.seed(2)
scores <- loglik_at_estimates(fit60, Np = 2000, nsim = 8)
at_truth <- pfilter(pert, data = data, Np = 2000, nsim = 8)
best <- if2_searches(fit60, scores$search[which.max(scores$loglik)])

## ---- profile ----
## Transmission at R0 = 11, 12, ..., 20; the other three parameters
## maximised by IF2 from the ends of the two best searches, each end
## scored by 5 filters of 1000 particles.
ranked <- scores[order(-scores$loglik), ]
pr_starts <- ranked[1:2, setdiff(est, "transmission")]
set.seed(3)
pr <- likelihood_profile(best, data = data, focal = "transmission",
                         grid = gamma * seq(11, 20, by = 1),
                         estimate = setdiff(est, "transmission"), sd = 0.01,
                         Np = 500, iterations = 25, cooling = 0.5,
                         cooling_after = 15, starts = pr_starts,
                         Np_eval = 1000, nsim_eval = 5)

## ---- np ----
## How many particles for the chains: the spread of the filter's
## log-likelihood at the best estimate, 8 filters at each Np.
set.seed(4)
np_table <- loglik_sd(best, data = data, Np = c(100, 200, 400), nsim = 8)
Np_chain <- min(c(np_table$Np[np_table$sd <= 1.5], max(np_table$Np)))

## ---- pmmh ----
## Priors on the natural scale: R0 log-normal about 12 (a factor e either
## way), the reporting probability uniform, overdispersion and noise
## intensity log-normal about 0.1.
prior <- function(p)
  dlnorm(p[["transmission"]], log(12 * gamma), 1, log = TRUE) +
    dlnorm(p[["overdispersion"]], log(0.1), 1, log = TRUE) +
    dlnorm(p[["noise_intensity"]], log(0.1), 1, log = TRUE)
chain_starts <- scores[est]              # the four searches' ends
set.seed(5)
ch <- pmmh(pert, data = data, Np = Np_chain, estimate = est,
           starts = chain_starts, nsim = 4,
           proposal = c(transmission = 0.03, reporting = 0.03,
                        overdispersion = 0.15, noise_intensity = 0.15),
           prior = prior, iterations = 1000, adapt = c(100, 500))
## ---- end ----

## What the vignette reads, and how it was made.
git <- function(...) tryCatch(system2("git", c(...), stdout = TRUE,
                                      stderr = FALSE), error = function(e) NA)
made <- list(
  commit = git("rev-parse", "HEAD")[1L],
  script_changed = length(git("status", "--porcelain", "--",
                              "host/inst/scripts/fitting-cache.R")) > 0L,
  date = format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
  minutes = as.numeric(difftime(Sys.time(), started, units = "mins")),
  seconds = seconds, workers = workers, R = R.version.string,
  versions = vapply(c("oskelHost", "oskelExamples"), function(p)
    as.character(utils::packageVersion(p)), ""))
fit$state <- NULL                 # the 40-iteration stage: shown, not continued
saveRDS(list(data = data, starts = starts, fit = fit, fit60 = fit60,
             scores = scores, at_truth = at_truth, profile = pr,
             np_table = np_table, chain = ch, made = made),
        out, compress = "xz")
message(sprintf("wrote %s (%.0f kB) in %.1f minutes", out,
                file.size(out) / 1024, made$minutes))

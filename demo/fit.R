## Fitting a model to data: simulate 50 years of the moth model at known
## parameters, then estimate three of them by iterated filtering (IF2)
## from four dispersed starts, score each estimate with the particle
## filter, and recover the drivers from a fully observed path through the
## transition density.
##
##   make demo        (or: Rscript --vanilla demo/fit.R)
##
## Files go to the directory named by OSKEL_DEMO_DIR, a temporary
## directory by default (make demo: ./demo-output).  The future plan in
## force before the demo is put back at its end.

## The set-up both demos share, as installed with the library.
source(system.file("demo", "common.R", package = "oskelExamples"))

set.seed(20241224)
moth <- budmoth_model()
truth <- moth$params
data <- simulate(moth, times = 1:50)

## Three parameters estimated, the others held at their values.  The
## starts are spread over a box about twice the truth either way.
est <- c("growth_mean", "attack_median", "abundance_obs_sdlog")
starts <- data.frame(growth_mean = c(9, 12, 27, 36),
                     attack_median = c(0.35, 0.12, 0.3, 0.1),
                     abundance_obs_sdlog = c(0.6, 0.15, 0.2, 0.5))
fit <- if2(moth, data = data, Np = 2000, iterations = 60,
           sd = c(growth_mean = 0.02, attack_median = 0.02,
                  abundance_obs_sdlog = 0.02),
           cooling = 0.5, cooling_after = 50, starts = starts)
print(fit)

## The perturbed filter's log-likelihood in the trace is not the model's:
## score every estimate with 8 particle filters instead.
scores <- loglik_at_estimates(fit, Np = 5000, nsim = 8)
best <- which.max(scores$loglik)
cat("\nEvery search, its estimate and the log-likelihood there:\n")
print(format(scores, digits = 4), row.names = FALSE)

cat("\nTruth against the best estimate:\n")
print(data.frame(truth = truth[est], estimate = fit$estimates[best, est]),
      digits = 4)
at_truth <- pfilter(moth, truth, data, Np = 5000, nsim = 8)
cat(sprintf("log-likelihood at the truth %.2f (s.e. %.2f), at the best estimate %.2f (s.e. %.2f)\n",
            at_truth$estimate, at_truth$se_jackknife, scores$loglik[best],
            scores$loglik_se[best]))

png(file.path(out, "if2-trace.png"), width = 1200, height = 900, res = 110)
plot(fit)
invisible(dev.off())

## The drivers from a fully observed 300-year path, by the transition
## density.
path <- simulate(moth, times = 1:300)
drivers <- c("weight_mean", "weight_sd", "growth_mean", "growth_sd",
             "attack_median", "attack_sdlog")
pf <- fit_path(moth, path = path, estimate = drivers)
cat("\nDrivers from a 300-year path (transition density):\n")
print(data.frame(truth = truth[drivers], estimate = coef(pf)[drivers]),
      digits = 4)

cat(sprintf("\nWrote %s in %.0f s\n", file.path(out, "if2-trace.png"),
            proc.time()[["elapsed"]] - started))
plan(user_plan)

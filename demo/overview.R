## A tour of the library through its host: simulate twenty years of weekly
## pertussis reports and sixty years of the moth model, plot them, and
## score the simulated reports with the particle filter at the parameters
## that made them.
##
##   make demo        (or: Rscript --vanilla demo/overview.R)
##
## Files go to the directory named by OSKEL_DEMO_DIR, a temporary
## directory by default (make demo: ./demo-output).  The future plan in
## force before the demo is put back at its end.

## The set-up both demos share, as installed with the library.
source(system.file("demo", "common.R", package = "oskelExamples"))

set.seed(20240601)

## ---- Pertussis: twenty years of weekly reports --------------------------
pertussis <- pertussis_model("negbin")
weeks <- seq(7, 20 * 365, by = 7) / 365     # 1042 weeks of seven days
sim <- simulate(pertussis, times = weeks)
det <- trajectory(pertussis, times = weeks)
reporting <- pertussis$params[["reporting"]]

png(file.path(out, "pertussis.png"), width = 1400, height = 900, res = 110)
op <- par(mfrow = c(2, 1), mar = c(4, 4.5, 2.5, 1))
plot(sim$time, sim$reports, type = "h", col = "grey45", lend = 1,
     ylim = c(0, 1.25 * max(sim$reports)), xlab = "year", ylab = "reported cases per week",
     main = "Pertussis: weekly case reports (negative binomial), one simulation")
lines(sim$time, reporting * sim$cases, col = "firebrick", lwd = 1.2)
legend("topright", bty = "n", lwd = c(4, 1.2),
       col = c("grey45", "firebrick"),
       legend = c("reports", "expected reports (reporting x simulated cases)"))
plot(sim$time, sim$cases, type = "l", col = "black",
     ylim = c(0, 1.25 * max(sim$cases, det$cases)),
     xlab = "year", ylab = "new cases per week",
     main = "Simulated cases against the deterministic trajectory")
lines(det$time, det$cases, col = "dodgerblue3", lwd = 2)
legend("topright", bty = "n", lwd = c(1, 2), col = c("black", "dodgerblue3"),
       legend = c("stochastic simulation (daily steps)",
                  "deterministic trajectory (vector field, lsoda)"))
par(op)
invisible(dev.off())

## ---- The moth model: sixty years ----------------------------------------
moth <- budmoth_model()
years <- 1:60
bud <- simulate(moth, times = years)
bp <- moth$params

png(file.path(out, "budmoth.png"), width = 1400, height = 1000, res = 110)
op <- par(mfrow = c(3, 1), mar = c(4, 5.5, 2.5, 1))
plot(bud$time, bud$abundance, type = "l", log = "y", lwd = 1.5, yaxt = "n",
     ylim = range(bud$abundance, bud$abundance_obs),
     xlab = "year", ylab = "larvae per kg of branches",
     main = "Moth model: abundance (log scale)")
axis(2, at = 10^(-3:4), labels = format(10^(-3:4), scientific = FALSE,
                                        drop0trailing = TRUE), las = 1)
points(bud$time, bud$abundance_obs, pch = 19, cex = 0.7, col = "firebrick")
legend("bottomright", bty = "n", lwd = c(1.5, NA), pch = c(NA, 19),
       col = c("black", "firebrick"), legend = c("state", "observed"))
plot(bud$time, bud$quality, type = "l", lwd = 1.5, ylim = c(0, 1.1),
     xlab = "year", ylab = "plant quality",
     main = "Host-plant quality; observed through needle length")
points(bud$time,
       (bud$quality_obs - bp[["quality_obs_offset"]]) / bp[["quality_obs_slope"]],
       pch = 19, cex = 0.7, col = "firebrick")
legend("bottomright", bty = "n", lwd = c(1.5, NA), pch = c(NA, 19),
       col = c("black", "firebrick"),
       legend = c("state", sprintf("observed: (needle length - %g mm) / %g mm",
                                   bp[["quality_obs_offset"]],
                                   bp[["quality_obs_slope"]])))
plot(bud$time, bud$parasitism, type = "l", lwd = 1.5, ylim = c(0, 1),
     xlab = "year", ylab = "fraction parasitised", main = "Parasitism")
points(bud$time, bud$parasitism_obs, pch = 19, cex = 0.7, col = "firebrick")
legend("topleft", bty = "n", lwd = c(1.5, NA), pch = c(NA, 19),
       col = c("black", "firebrick"), legend = c("state", "observed"))
par(op)
invisible(dev.off())

## ---- Particle-filter log-likelihoods at the true parameters -------------
## Each case-report model scores reports simulated from itself; the moth
## model scores its own sixty years.
rounded <- pertussis_model("rounded_normal")
sim_rounded <- simulate(rounded, times = weeks)
Np <- 200L
nsim <- 8L
runs <- list(
  list(label = "pertussis, negbin reports", model = pertussis,
       data = sim, Np = Np),
  list(label = "pertussis, rounded normal", model = rounded,
       data = sim_rounded, Np = Np),
  list(label = "moth model", model = moth, data = bud, Np = 1000L)
)
table <- do.call(rbind, lapply(runs, function(r) {
  pf <- pfilter(r$model, data = r$data, Np = r$Np, nsim = nsim)
  data.frame(model = r$label, observations = length(pf$times),
             particles = r$Np, loglik = round(pf$estimate, 2),
             mc_se = round(pf$se_jackknife, 2), sd_per_filter = round(pf$sd, 2))
}))
write.csv(table, file.path(out, "loglik.csv"), row.names = FALSE)

cat("\nParticle-filter log-likelihood at the true parameters",
    sprintf("(log of the mean likelihood over %d filters, jackknife Monte Carlo s.e.):\n\n",
            nsim))
print(table, row.names = FALSE)
cat(sprintf("\nWrote %s\n", paste(file.path(out, c("pertussis.png",
                                                   "budmoth.png",
                                                   "loglik.csv")),
                                  collapse = "\n      ")))
cat(sprintf("Done in %.0f s with %d worker%s.\n",
            proc.time()[["elapsed"]] - started, workers,
            if (workers > 1L) "s" else ""))
plan(user_plan)

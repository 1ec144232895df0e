/*
 *  Budmoth model: a moth population with host-plant quality and parasitism
 *  feedbacks, in steps of exactly one time unit.  Each step draws three
 *  drivers (a logit-normal mixing weight, a gamma growth multiplier and a
 *  lognormal attack rate) and updates quality, abundance and parasitism
 *  from them.  Quality, abundance and parasitism are observed with
 *  lognormal, lognormal and logit-normal noise.
 */
#include "oskel.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

/* Slots are numbered by the public header's OSKEL_BUDMOTH_* constants. */

/* Parasitism never exceeds this ceiling after an update ... */
const double parasitism_ceiling = 0.999999;
/* ... and never falls below ceiling - exp(-base_attack): even a parasite-
   free state picks up this much attack pressure in one step. */
const double base_attack = 2e-06;

/* The two step-length checks.  The only admissible step is 1. */
const double unit_step = 1;

/* Enough for any double at 17 significant digits. */
const int number_buffer = 32;

/* The shortest decimal that reads back as v, spelled as R prints the
   special values, so that an error message shows the offending step. */
const char *format_number(double v, char *buf)
{
    if (R_IsNA(v)) return "NA";
    if (ISNAN(v)) return "NaN";
    if (!isfinite(v)) return v > 0 ? "Inf" : "-Inf";
    for (int digits = 1; digits <= 17; digits++) {
        snprintf(buf, number_buffer, "%.*g", digits, v);
        if (strtod(buf, nullptr) == v) break;
    }
    return buf;
}

/* Raises the step-length error for step v.  Kept out of line, so that the
   callbacks' own frames carry no message buffer (and no stack canary). */
[[noreturn]] __attribute__((noinline, cold))
void refuse_step(const char *message, double v)
{
    char buf[number_buffer];
    Rf_error(message, format_number(v, buf));
}

/* New parasitism from attack a, parasitism P and abundance N: the fraction
   escaping a saturating (handling-limited) attack, kept below the
   ceiling. */
inline double next_parasitism(double a, double P, double N, double handling)
{
    return parasitism_ceiling
        - exp(-(((a * P) * N) + base_attack)
              / ((((a * handling) * P) * N) + 1));
}

/* The gamma with mean growth_mean and variance growth_sd^2 from which the
   growth multiplier is drawn, and against which it is scored. */
struct gamma_args { double shape, scale; };

inline gamma_args growth_gamma(double growth_mean, double growth_sd)
{
    gamma_args a;
    a.scale = (growth_sd * growth_sd) / growth_mean;
    a.shape = growth_mean / a.scale;
    return a;
}

} // namespace

/* One stochastic step: draw weight, growth and attack, then update
   quality, abundance and parasitism from the old values. */
extern "C"
void budmoth_map(double *x, const double *p, const int *state_slots,
                 const int *param_slots, const int *, int, const double *,
                 double, double dt)
{
    /* Checked before anything is drawn or written, so a refused step
       leaves the state and the random stream as they were. */
    if (dt != unit_step)
        refuse_step("'delta.t'=%s!=1 violates an assumption of this model", dt);

    const double weight_mean = p[param_slots[OSKEL_BUDMOTH_WEIGHT_MEAN]];
    const double weight_sd = p[param_slots[OSKEL_BUDMOTH_WEIGHT_SD]];
    const double growth_mean = p[param_slots[OSKEL_BUDMOTH_GROWTH_MEAN]];
    const double growth_sd = p[param_slots[OSKEL_BUDMOTH_GROWTH_SD]];

    const double w = expit(Rf_rnorm(logit(weight_mean), weight_sd));
    x[state_slots[OSKEL_BUDMOTH_WEIGHT]] = w;

    /* With no spread the multiplier is its mean and the stream is not
       touched. */
    double g;
    if (growth_sd == 0) {
        g = growth_mean;
    } else {
        const gamma_args growth = growth_gamma(growth_mean, growth_sd);
        g = Rf_rgamma(growth.shape, growth.scale);
    }
    x[state_slots[OSKEL_BUDMOTH_GROWTH]] = g;

    const double a =
        Rf_rlnorm(log(p[param_slots[OSKEL_BUDMOTH_ATTACK_MEDIAN]]),
                  p[param_slots[OSKEL_BUDMOTH_ATTACK_SDLOG]]);
    x[state_slots[OSKEL_BUDMOTH_ATTACK]] = a;

    const double Q = x[state_slots[OSKEL_BUDMOTH_QUALITY]];
    const double N = x[state_slots[OSKEL_BUDMOTH_ABUNDANCE]];
    const double P = x[state_slots[OSKEL_BUDMOTH_PARASITISM]];
    const double halfsat = p[param_slots[OSKEL_BUDMOTH_QUALITY_HALFSAT]];
    const double crowding = p[param_slots[OSKEL_BUDMOTH_CROWDING]];
    const double quality_effect = p[param_slots[OSKEL_BUDMOTH_QUALITY_EFFECT]];
    const double handling = p[param_slots[OSKEL_BUDMOTH_HANDLING]];

    const double quality = ((1 - w) * (halfsat / (N + halfsat))) + (Q * w);
    const double abundance = ((g * N) * (1 - P))
        * exp(((-crowding) * N) - ((1 - Q) * quality_effect));
    const double parasitism = next_parasitism(a, P, N, handling);

    x[state_slots[OSKEL_BUDMOTH_QUALITY]] = quality;
    x[state_slots[OSKEL_BUDMOTH_ABUNDANCE]] = abundance;
    x[state_slots[OSKEL_BUDMOTH_PARASITISM]] = parasitism;
}

/* The map with the drivers at their central values: weight_mean and
   growth_mean replace the drawn weight and growth, while parasitism uses
   the incoming state's attack (attack_median from the second iterate on). */
extern "C"
void budmoth_skeleton(double *f, const double *x, const double *p,
                      const int *state_slots, const int *param_slots,
                      const int *, int, const double *, double)
{
    const double a = x[state_slots[OSKEL_BUDMOTH_ATTACK]];
    const double Q = x[state_slots[OSKEL_BUDMOTH_QUALITY]];
    const double N = x[state_slots[OSKEL_BUDMOTH_ABUNDANCE]];
    const double P = x[state_slots[OSKEL_BUDMOTH_PARASITISM]];
    const double weight_mean = p[param_slots[OSKEL_BUDMOTH_WEIGHT_MEAN]];
    const double halfsat = p[param_slots[OSKEL_BUDMOTH_QUALITY_HALFSAT]];
    const double growth_mean = p[param_slots[OSKEL_BUDMOTH_GROWTH_MEAN]];
    const double crowding = p[param_slots[OSKEL_BUDMOTH_CROWDING]];
    const double quality_effect = p[param_slots[OSKEL_BUDMOTH_QUALITY_EFFECT]];
    const double attack_median = p[param_slots[OSKEL_BUDMOTH_ATTACK_MEDIAN]];
    const double handling = p[param_slots[OSKEL_BUDMOTH_HANDLING]];

    f[state_slots[OSKEL_BUDMOTH_WEIGHT]] = weight_mean;
    f[state_slots[OSKEL_BUDMOTH_GROWTH]] = growth_mean;
    f[state_slots[OSKEL_BUDMOTH_ATTACK]] = attack_median;
    f[state_slots[OSKEL_BUDMOTH_QUALITY]] =
        ((1 - weight_mean) * (halfsat / (N + halfsat))) + (weight_mean * Q);
    f[state_slots[OSKEL_BUDMOTH_ABUNDANCE]] =
        exp(((-crowding) * N) - ((1 - Q) * quality_effect))
        * ((growth_mean * N) * (1 - P));
    f[state_slots[OSKEL_BUDMOTH_PARASITISM]] =
        next_parasitism(a, P, N, handling);
}

namespace {

/* Log-scale locations of the three observables given the state. */
struct locations { double quality, abundance, parasitism; };

inline locations observation_locations(const double *x, const double *p,
                                       const int *state_slots,
                                       const int *param_slots)
{
    const double Q = x[state_slots[OSKEL_BUDMOTH_QUALITY]];
    const double N = x[state_slots[OSKEL_BUDMOTH_ABUNDANCE]];
    const double P = x[state_slots[OSKEL_BUDMOTH_PARASITISM]];
    locations m;
    m.quality = log((p[param_slots[OSKEL_BUDMOTH_QUALITY_OBS_SLOPE]] * Q)
                    + p[param_slots[OSKEL_BUDMOTH_QUALITY_OBS_OFFSET]]);
    m.abundance = log(N);
    m.parasitism =
        logit(p[param_slots[OSKEL_BUDMOTH_PARASITISM_OBS_SCALE]] * P);
    return m;
}

} // namespace

/* Draw the three observables in slot order.  One whose location or spread
   is not finite gets NaN and no draw, so the next observable takes its
   place in the stream. */
extern "C"
void budmoth_rmeasure(double *y, const double *x, const double *p,
                      const int *obs_slots, const int *state_slots,
                      const int *param_slots)
{
    const locations m = observation_locations(x, p, state_slots, param_slots);
    const double quality_sd = p[param_slots[OSKEL_BUDMOTH_QUALITY_OBS_SDLOG]];
    const double abundance_sd =
        p[param_slots[OSKEL_BUDMOTH_ABUNDANCE_OBS_SDLOG]];
    const double parasitism_sd =
        p[param_slots[OSKEL_BUDMOTH_PARASITISM_OBS_SD]];

    y[obs_slots[OSKEL_BUDMOTH_QUALITY_OBS]] =
        (isfinite(m.quality) && isfinite(quality_sd))
        ? Rf_rlnorm(m.quality, quality_sd) : R_NaN;
    y[obs_slots[OSKEL_BUDMOTH_ABUNDANCE_OBS]] =
        (isfinite(m.abundance) && isfinite(abundance_sd))
        ? Rf_rlnorm(m.abundance, abundance_sd) : R_NaN;
    y[obs_slots[OSKEL_BUDMOTH_PARASITISM_OBS]] =
        (isfinite(m.parasitism) && isfinite(parasitism_sd))
        ? expit(Rf_rnorm(m.parasitism, parasitism_sd)) : R_NaN;
}

/* Joint density of the three observables.  The normal density of
   logit(parasitism_obs) is turned into a density of parasitism_obs by the
   Jacobian of the logit, 1 / ((1 - y) y). */
extern "C"
void budmoth_dmeasure(double *lik, const double *y, const double *x,
                      const double *p, int give_log, const int *obs_slots,
                      const int *state_slots, const int *param_slots)
{
    const locations m = observation_locations(x, p, state_slots, param_slots);
    const double y0 = y[obs_slots[OSKEL_BUDMOTH_QUALITY_OBS]];
    const double y1 = y[obs_slots[OSKEL_BUDMOTH_ABUNDANCE_OBS]];
    const double y2 = y[obs_slots[OSKEL_BUDMOTH_PARASITISM_OBS]];

    const double dQ =
        Rf_dlnorm(y0, m.quality,
                  p[param_slots[OSKEL_BUDMOTH_QUALITY_OBS_SDLOG]], 1);
    const double dN =
        Rf_dlnorm(y1, m.abundance,
                  p[param_slots[OSKEL_BUDMOTH_ABUNDANCE_OBS_SDLOG]], 1);
    const double dP =
        Rf_dnorm4(logit(y2), m.parasitism,
                  p[param_slots[OSKEL_BUDMOTH_PARASITISM_OBS_SD]], 1);
    const double J = log((1 - y2) * y2);
    const double L = (dQ + dN) + (dP - J);
    *lik = give_log ? L : exp(L);
}

/* Log density of the drivers that produced the end state x2, scored
   against the distributions the map draws them from.  Only the end
   state's weight, growth and attack enter; x1 is not read. */
extern "C"
void budmoth_density(double *f, const double *, const double *x2,
                     double t1, double t2, const double *p,
                     const int *state_slots, const int *param_slots)
{
    const double span = t2 - t1;
    if (span != unit_step)
        refuse_step("t2-t1=%s!=1 violates an assumption of this model", span);

    const double w = x2[state_slots[OSKEL_BUDMOTH_WEIGHT]];
    const double g = x2[state_slots[OSKEL_BUDMOTH_GROWTH]];
    const double a = x2[state_slots[OSKEL_BUDMOTH_ATTACK]];
    const double weight_mean = p[param_slots[OSKEL_BUDMOTH_WEIGHT_MEAN]];
    const double weight_sd = p[param_slots[OSKEL_BUDMOTH_WEIGHT_SD]];
    const double growth_mean = p[param_slots[OSKEL_BUDMOTH_GROWTH_MEAN]];
    const double growth_sd = p[param_slots[OSKEL_BUDMOTH_GROWTH_SD]];

    /* logit(weight) is normal; the log-Jacobian of the logit makes this a
       density of the weight itself. */
    const double weight_term =
        Rf_dnorm4(logit(w), logit(weight_mean), weight_sd, 1)
        - log((1 - w) * w);

    /* No special case for growth_sd 0: the density sees scale 0. */
    const gamma_args growth = growth_gamma(growth_mean, growth_sd);
    const double growth_term = Rf_dgamma(g, growth.shape, growth.scale, 1);

    const double attack_term =
        Rf_dlnorm(a, log(p[param_slots[OSKEL_BUDMOTH_ATTACK_MEDIAN]]),
                  p[param_slots[OSKEL_BUDMOTH_ATTACK_SDLOG]], 1);

    *f = (growth_term + weight_term) + attack_term;
}

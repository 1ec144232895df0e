/*
 *  Pertussis transmission model with two levels of immunity, and the two
 *  observation models for its reported cases.
 *
 *  Compartments: susceptible S, exposed E, infectious I, immune R (full
 *  immunity) and waned W.  Births enter S at population * birth_rate; every
 *  compartment dies at death_rate.  Transmission is forced by four calendar
 *  periods of a 365-day year and, in the stochastic step, by multiplicative
 *  gamma noise.  Time is in years, every rate per year.
 *
 *  Reported cases are negative binomial or rounded normal around
 *  reporting * cases, where cases counts the E -> I transitions since the
 *  host last reset it.
 */
#include "oskel.h"

#include <type_traits>

namespace {

/* Slots are numbered by the public header's OSKEL_PERTUSSIS_* constants. */

/* The initial-share composition: fraction_1 .. fraction_5. */
const int n_fractions =
    OSKEL_PERTUSSIS_FRACTION_5 - OSKEL_PERTUSSIS_FRACTION_1 + 1;

/* Term forcing: transmission is raised on these days of a 365-day year,
   each period closed below and open above, and lowered on the rest. */
const double days_per_year = 365;
const int n_terms = 4;
const double term_start[n_terms] = {7, 116, 252, 308};
const double term_end[n_terms] = {100, 200, 300, 356};

/* Exits per compartment, in the order the sampler draws them. */
const int exits_S = 2;      /* to E, death */
const int exits_E = 2;      /* to I, death */
const int exits_I = 3;      /* to S, to R, death */
const int exits_R = 2;      /* to W, death */
const int exits_W = 4;      /* to R, to E, to S, death */

/* The sampler's body, for a run-time exit count (int) or a fixed one
   (exits<m>): with m fixed the compiler unrolls its loops over the rates.
   It is not forced inline into the step: forced, the step's results change
   where an NA input meets a NaN exit, since register allocation decides
   which of the two NaNs a sum keeps. */
template <int m> using exits = std::integral_constant<int, m>;
template <class Count>
void euler_multinomial(Count m, double size, const double *rate, double dt,
                       double *trans);

/* Case reports: a likelihood never falls below this, and a rounded-normal
   spread never reaches zero. */
const double report_floor = 1e-20;
/* A report y stands for the normal mass on (y - 1/2, y + 1/2]. */
const double half_count = 0.5;

/* +1 inside a term, -1 outside.  The day is compared as computed, with no
   rounding to whole days; a NaN or infinite t fails every test. */
inline double term_indicator(double t)
{
    const double day = (t - floor(t)) * days_per_year;
    for (int k = 0; k < n_terms; k++)
        if (day >= term_start[k] && day < term_end[k]) return 1;
    return -1;
}

/* The five compartments of a state vector. */
struct compartments { double S, E, I, R, W; };

inline compartments read_compartments(const double *x, const int *state_slots)
{
    compartments c;
    c.S = x[state_slots[OSKEL_PERTUSSIS_SUSCEPTIBLE]];
    c.E = x[state_slots[OSKEL_PERTUSSIS_EXPOSED]];
    c.I = x[state_slots[OSKEL_PERTUSSIS_INFECTIOUS]];
    c.R = x[state_slots[OSKEL_PERTUSSIS_IMMUNE]];
    c.W = x[state_slots[OSKEL_PERTUSSIS_WANED]];
    return c;
}

/* The natural-scale parameters that drive the flows, shared by the vector
   field and the stochastic step. */
struct dynamics {
    double birth_rate, mu, transmission, amplitude, import_rate,
        progression_rate, recovery_rate, waning_rate, waning_ratio,
        boosting, failure, rel_susc, population;
};

inline dynamics read_dynamics(const double *p, const int *param_slots)
{
    dynamics d;
    d.birth_rate = p[param_slots[OSKEL_PERTUSSIS_BIRTH_RATE]];
    d.mu = p[param_slots[OSKEL_PERTUSSIS_DEATH_RATE]];
    d.transmission = p[param_slots[OSKEL_PERTUSSIS_TRANSMISSION]];
    d.amplitude = p[param_slots[OSKEL_PERTUSSIS_SEASONAL_AMPLITUDE]];
    d.import_rate = p[param_slots[OSKEL_PERTUSSIS_IMPORT_RATE]];
    d.progression_rate = p[param_slots[OSKEL_PERTUSSIS_PROGRESSION_RATE]];
    d.recovery_rate = p[param_slots[OSKEL_PERTUSSIS_RECOVERY_RATE]];
    d.waning_rate = p[param_slots[OSKEL_PERTUSSIS_WANING_RATE]];
    d.waning_ratio = p[param_slots[OSKEL_PERTUSSIS_WANING_RATIO]];
    d.boosting = p[param_slots[OSKEL_PERTUSSIS_BOOSTING]];
    d.failure = p[param_slots[OSKEL_PERTUSSIS_IMMUNITY_FAILURE]];
    d.rel_susc = p[param_slots[OSKEL_PERTUSSIS_RELATIVE_SUSCEPTIBILITY]];
    d.population = p[param_slots[OSKEL_PERTUSSIS_POPULATION]];
    return d;
}

} // namespace

/* Estimation scale to natural scale.  Every output is computed from
   inputs not yet overwritten, so p_out may be p_in.  population is not
   written. */
extern "C"
void pertussis_par_trans(double *p_out, const double *p_in,
                         const int *param_slots)
{
    for (int k = OSKEL_PERTUSSIS_BIRTH_RATE;
         k <= OSKEL_PERTUSSIS_WANING_RATIO; k++)
        p_out[param_slots[k]] = exp(p_in[param_slots[k]]);
    for (int k = OSKEL_PERTUSSIS_REPORTING;
         k <= OSKEL_PERTUSSIS_IMMUNITY_FAILURE; k++)
        p_out[param_slots[k]] = 1 / (exp(-p_in[param_slots[k]]) + 1);
    p_out[param_slots[OSKEL_PERTUSSIS_RELATIVE_SUSCEPTIBILITY]] =
        exp(p_in[param_slots[OSKEL_PERTUSSIS_RELATIVE_SUSCEPTIBILITY]]);
    p_out[param_slots[OSKEL_PERTUSSIS_NOISE_INTENSITY]] =
        exp(p_in[param_slots[OSKEL_PERTUSSIS_NOISE_INTENSITY]]);
    p_out[param_slots[OSKEL_PERTUSSIS_OVERDISPERSION]] =
        exp(p_in[param_slots[OSKEL_PERTUSSIS_OVERDISPERSION]]);

    /* Softmax taken as it stands: no common value is subtracted, so an
       overflowing part gives NaN for itself and 0 for the finite rest. */
    double e[n_fractions];
    double sum = 0;
    for (int i = 0; i < n_fractions; i++) {
        e[i] = exp(p_in[param_slots[OSKEL_PERTUSSIS_FRACTION_1 + i]]);
        sum += e[i];
    }
    for (int i = 0; i < n_fractions; i++)
        p_out[param_slots[OSKEL_PERTUSSIS_FRACTION_1 + i]] = e[i] / sum;
}

/* Natural scale to estimation scale.  The composition goes to the
   log-ratio representative whose exponentials sum to 1. */
extern "C"
void pertussis_par_untrans(double *p_out, const double *p_in,
                           const int *param_slots)
{
    for (int k = OSKEL_PERTUSSIS_BIRTH_RATE;
         k <= OSKEL_PERTUSSIS_WANING_RATIO; k++)
        p_out[param_slots[k]] = log(p_in[param_slots[k]]);
    for (int k = OSKEL_PERTUSSIS_REPORTING;
         k <= OSKEL_PERTUSSIS_IMMUNITY_FAILURE; k++) {
        const double v = p_in[param_slots[k]];
        p_out[param_slots[k]] = log(v / (1 - v));
    }
    p_out[param_slots[OSKEL_PERTUSSIS_RELATIVE_SUSCEPTIBILITY]] =
        log(p_in[param_slots[OSKEL_PERTUSSIS_RELATIVE_SUSCEPTIBILITY]]);
    p_out[param_slots[OSKEL_PERTUSSIS_NOISE_INTENSITY]] =
        log(p_in[param_slots[OSKEL_PERTUSSIS_NOISE_INTENSITY]]);
    p_out[param_slots[OSKEL_PERTUSSIS_OVERDISPERSION]] =
        log(p_in[param_slots[OSKEL_PERTUSSIS_OVERDISPERSION]]);

    double v[n_fractions];
    double sum = 0;
    for (int i = 0; i < n_fractions; i++) {
        v[i] = p_in[param_slots[OSKEL_PERTUSSIS_FRACTION_1 + i]];
        sum += v[i];
    }
    for (int i = 0; i < n_fractions; i++)
        p_out[param_slots[OSKEL_PERTUSSIS_FRACTION_1 + i]] = log(v[i] / sum);
}

/* Deterministic vector field, per year.  Every input is read before the
   first write, so f may be x. */
extern "C"
void pertussis_sveirr_skel(double *f, const double *x, const double *p,
                           const int *state_slots, const int *param_slots,
                           const int *, int, const double *, double t)
{
    const compartments c = read_compartments(x, state_slots);
    const dynamics d = read_dynamics(p, param_slots);

    const double ww = d.waning_ratio * d.waning_rate;
    const double term = term_indicator(t);
    const double lambda =
        ((((term * d.amplitude) + 1) * d.transmission) * c.I + d.import_rate)
        / d.population;

    const double births = d.population * d.birth_rate;
    const double infection = c.S * lambda;
    const double deaths_S = c.S * d.mu;
    const double progression = d.progression_rate * c.E;
    const double deaths_E = c.E * d.mu;
    const double failed_immunity = (d.failure * d.recovery_rate) * c.I;
    const double recovery = ((1 - d.failure) * d.recovery_rate) * c.I;
    const double deaths_I = c.I * d.mu;
    const double waning = d.waning_rate * c.R;
    const double deaths_R = c.R * d.mu;
    const double boost = ((d.rel_susc * d.boosting) * lambda) * c.W;
    const double reinfection =
        (((1 - d.boosting) * d.rel_susc) * lambda) * c.W;
    const double waned_loss = ww * c.W;
    const double deaths_W = d.mu * c.W;

    f[state_slots[OSKEL_PERTUSSIS_SUSCEPTIBLE]] =
        births + failed_immunity + waned_loss - infection - deaths_S;
    f[state_slots[OSKEL_PERTUSSIS_EXPOSED]] =
        infection + reinfection - progression - deaths_E;
    f[state_slots[OSKEL_PERTUSSIS_INFECTIOUS]] =
        progression - failed_immunity - recovery - deaths_I;
    f[state_slots[OSKEL_PERTUSSIS_IMMUNE]] =
        recovery + boost - waning - deaths_R;
    f[state_slots[OSKEL_PERTUSSIS_WANED]] =
        waning - boost - reinfection - waned_loss - deaths_W;
    f[state_slots[OSKEL_PERTUSSIS_CASES]] = progression;
    f[state_slots[OSKEL_PERTUSSIS_NOISE]] = 0;
    f[state_slots[OSKEL_PERTUSSIS_STEPS]] = 0;
    /* The sum of what was written, not births minus deaths in closed
       form, so that the two agree to the last bit. */
    f[state_slots[OSKEL_PERTUSSIS_TOTAL]] =
        f[state_slots[OSKEL_PERTUSSIS_SUSCEPTIBLE]]
        + f[state_slots[OSKEL_PERTUSSIS_EXPOSED]]
        + f[state_slots[OSKEL_PERTUSSIS_INFECTIOUS]]
        + f[state_slots[OSKEL_PERTUSSIS_IMMUNE]]
        + f[state_slots[OSKEL_PERTUSSIS_WANED]];
}

/* One Euler-multinomial step of length dt from time t.  All draws are
   made before any state variable is written: one gamma for the noise
   (when there is noise), one Poisson for births, then the exits of S, E,
   I, R and W in that order. */
extern "C"
void pertussis_sveirr_EM(double *x, const double *p, const int *state_slots,
                         const int *param_slots, const int *, int,
                         const double *, double t, double dt)
{
    const compartments c = read_compartments(x, state_slots);
    const double cases = x[state_slots[OSKEL_PERTUSSIS_CASES]];
    const double noise = x[state_slots[OSKEL_PERTUSSIS_NOISE]];
    const double steps = x[state_slots[OSKEL_PERTUSSIS_STEPS]];
    const dynamics d = read_dynamics(p, param_slots);
    const double sigma = p[param_slots[OSKEL_PERTUSSIS_NOISE_INTENSITY]];

    const double term = term_indicator(t);

    /* Gamma white noise on transmission: dW has mean dt and variance
       sigma^2 dt.  With no usable variance (zero, underflowed or NaN)
       the step is noise-free and nothing is drawn. */
    const double s2 = sigma * sigma;
    const double dW = (s2 > 0) ? Rf_rgamma(dt / s2, s2) : dt;

    const double lambda =
        (((((term * d.amplitude) + 1) * d.transmission) * c.I) * dW / dt
         + d.import_rate) / d.population;

    const double rate_S[exits_S] = {lambda, d.mu};
    const double rate_E[exits_E] = {d.progression_rate, d.mu};
    const double rate_I[exits_I] = {d.failure * d.recovery_rate,
                                    (1 - d.failure) * d.recovery_rate, d.mu};
    const double rate_R[exits_R] = {d.waning_rate, d.mu};
    const double rate_W[exits_W] = {(d.boosting * d.rel_susc) * lambda,
                                    ((1 - d.boosting) * d.rel_susc) * lambda,
                                    d.waning_rate * d.waning_ratio, d.mu};
    double trans_S[exits_S], trans_E[exits_E], trans_I[exits_I],
        trans_R[exits_R], trans_W[exits_W];

    const double births = Rf_rpois((d.population * d.birth_rate) * dt);
    euler_multinomial(exits<exits_S>(), c.S, rate_S, dt, trans_S);
    euler_multinomial(exits<exits_E>(), c.E, rate_E, dt, trans_E);
    euler_multinomial(exits<exits_I>(), c.I, rate_I, dt, trans_I);
    euler_multinomial(exits<exits_R>(), c.R, rate_R, dt, trans_R);
    euler_multinomial(exits<exits_W>(), c.W, rate_W, dt, trans_W);

    /* Inflows, then outflows, then the old value: only the rounding of
       non-whole or very large values can show this order. */
    const double S1 = births + trans_I[0] + trans_W[2]
        - trans_S[0] - trans_S[1] + c.S;
    const double E1 = trans_S[0] + trans_W[1]
        - trans_E[0] - trans_E[1] + c.E;
    const double I1 = trans_E[0]
        - trans_I[0] - trans_I[1] - trans_I[2] + c.I;
    const double R1 = trans_I[1] + trans_W[0]
        - trans_R[0] - trans_R[1] + c.R;
    const double W1 = trans_R[0]
        - trans_W[0] - trans_W[1] - trans_W[2] - trans_W[3] + c.W;

    x[state_slots[OSKEL_PERTUSSIS_SUSCEPTIBLE]] = S1;
    x[state_slots[OSKEL_PERTUSSIS_EXPOSED]] = E1;
    x[state_slots[OSKEL_PERTUSSIS_INFECTIOUS]] = I1;
    x[state_slots[OSKEL_PERTUSSIS_IMMUNE]] = R1;
    x[state_slots[OSKEL_PERTUSSIS_WANED]] = W1;
    x[state_slots[OSKEL_PERTUSSIS_CASES]] = cases + trans_E[0];
    /* The standardised increment.  A NaN sigma is not equal to 0 and
       spreads; a sigma whose square underflowed gives 0 / sigma. */
    x[state_slots[OSKEL_PERTUSSIS_NOISE]] =
        noise + ((sigma != 0) ? (dW - dt) / sigma : 0);
    x[state_slots[OSKEL_PERTUSSIS_TOTAL]] = S1 + E1 + I1 + R1 + W1;
    x[state_slots[OSKEL_PERTUSSIS_STEPS]] = 1 + steps;
}

/* Draws how many of size occupants leave by each of m exits over dt, the
   exits competing with constant hazards rate[k]: one binomial for all
   leavers, then a chain of conditional binomials, the last exit taking
   the remainder.  Invalid sizes, steps and rates give NaN for every exit
   and no draw. */
void reulermultinom(int m, double size, const double *rate, double dt,
                    double *trans)
{
    euler_multinomial(m, size, rate, dt, trans);
}

namespace {

/* Below this every double a half can be added to exactly, so
   floor(size + 0.5) != size holds just for the sizes that are not whole:
   truncation gives that verdict without the rounding.  At and above it
   (odd counts in [2^52, 2^53) round up) and for NaN the sum decides. */
const double exact_half_limit = 4503599627370496.0;   /* 2^52 */

/* size >= 0 or NaN. */
inline bool not_whole(double size)
{
    if (size < exact_half_limit) return (double) (long long) size != size;
    return floor(size + 0.5) != size;
}

template <class Count>
void euler_multinomial(Count m, double size, const double *rate, double dt,
                       double *trans)
{
    static const char not_finite[] =
        "reulermultinom: result of binomial draw is not finite";

    if (size < 0 || dt < 0 || not_whole(size)) {
        for (int k = 0; k < m; k++) trans[k] = R_NaN;
        return;
    }
    if (m <= 0) return;

    double p = 0;
    for (int k = 0; k < m; k++) {
        if (rate[k] < 0) {
            for (int j = 0; j < m; j++) trans[j] = R_NaN;
            return;
        }
        p += rate[k];
    }
    /* No hazard, or a NaN one: nobody leaves and nothing is drawn. */
    if (!(p > 0)) {
        for (int k = 0; k < m; k++) trans[k] = 0;
        return;
    }

    double n = Rf_rbinom(size, 1 - exp((-p) * dt));
    if (!isfinite(n)) Rf_warning("%s", not_finite);
    if (m == 1) {
        trans[0] = n;
        return;
    }

    for (int k = 0; k < m - 1; k++) {
        /* The running total can fall a rounding error below the rate of
           the exit in hand; raising it keeps the probability at most 1. */
        if (rate[k] > p) p = rate[k];
        trans[k] = (n > 0 && p > 0) ? Rf_rbinom(n, rate[k] / p) : 0;
        if (!isfinite(n) || !isfinite(p) || !isfinite(rate[k])
            || !isfinite(trans[k]))
            Rf_warning("%s", not_finite);
        n -= trans[k];
        p -= rate[k];
    }
    trans[m - 1] = n;
}

} // namespace

/* Negative binomial reports with mean reporting * cases and variance
   mean + overdispersion * mean^2.  Position 0 of the observation vector
   holds the report; obs_slots is not read. */
namespace {

struct negbin_args { double size, prob; };

inline negbin_args negbin_parameters(const double *x, const double *p,
                                     const int *state_slots,
                                     const int *param_slots)
{
    const double cases = x[state_slots[OSKEL_PERTUSSIS_CASES]];
    const double reporting = p[param_slots[OSKEL_PERTUSSIS_REPORTING]];
    const double overdispersion =
        p[param_slots[OSKEL_PERTUSSIS_OVERDISPERSION]];
    negbin_args a;
    a.size = 1 / overdispersion;
    a.prob = 1 / ((reporting * cases) / a.size + 1);
    return a;
}

} // namespace

extern "C"
void negbin_rmeasure(double *y, const double *x, const double *p,
                     const int *, const int *state_slots,
                     const int *param_slots)
{
    const negbin_args a = negbin_parameters(x, p, state_slots, param_slots);
    y[0] = (!isfinite(a.prob) || !isfinite(a.size))
        ? R_NaReal : Rf_rnbinom(a.size, a.prob);
}

/* A missing report scores 1 whatever the model says; it is tested before
   anything else. */
extern "C"
void negbin_dmeasure(double *lik, const double *y, const double *x,
                     const double *p, int give_log, const int *,
                     const int *state_slots, const int *param_slots)
{
    const double report = y[0];
    double L;
    if (R_IsNA(report)) {
        L = 1;
    } else {
        const negbin_args a =
            negbin_parameters(x, p, state_slots, param_slots);
        L = (!isfinite(a.prob) || !isfinite(a.size))
            ? report_floor
            : Rf_dnbinom(report, a.size, a.prob, 0) + report_floor;
    }
    *lik = give_log ? log(L) : L;
}

/* Rounded normal reports: normal with mean reporting * cases and standard
   deviation overdispersion * cases, rounded to the nearest count, with
   everything at or below zero reported as 0. */
extern "C"
void rounded_normal_rmeasure(double *y, const double *x, const double *p,
                             const int *, const int *state_slots,
                             const int *param_slots)
{
    const double cases = x[state_slots[OSKEL_PERTUSSIS_CASES]];
    const double reporting = p[param_slots[OSKEL_PERTUSSIS_REPORTING]];
    const double overdispersion =
        p[param_slots[OSKEL_PERTUSSIS_OVERDISPERSION]];

    const double sd = overdispersion * cases;
    if (!isfinite(sd)) {
        y[0] = R_NaReal;
        return;
    }
    const double mean = cases * reporting;
    if (!isfinite(mean)) {
        y[0] = R_NaReal;
        return;
    }
    const double d = Rf_rnorm(mean, sd + report_floor);
    /* nearbyint honours the caller's rounding mode (ties to even by
       default) and never raises the inexact flag. */
    y[0] = (d > 0) ? nearbyint(d) : 0;
}

/* Here the spread is tested before the report is looked at: a missing
   report scores 1 only when the model's distribution is well defined. */
extern "C"
void rounded_normal_dmeasure(double *lik, const double *y, const double *x,
                             const double *p, int give_log, const int *,
                             const int *state_slots, const int *param_slots)
{
    const double cases = x[state_slots[OSKEL_PERTUSSIS_CASES]];
    const double reporting = p[param_slots[OSKEL_PERTUSSIS_REPORTING]];
    const double overdispersion =
        p[param_slots[OSKEL_PERTUSSIS_OVERDISPERSION]];

    double L;
    const double sd = overdispersion * cases;
    const double mean = cases * reporting;
    if (!isfinite(sd) || !isfinite(mean)) {
        L = report_floor;
    } else {
        const double report = y[0];
        const double s = sd + report_floor;
        if (R_IsNA(report))
            L = 1;
        else if (report > 0)
            L = (Rf_pnorm5(report + half_count, mean, s, 1, 0)
                 - Rf_pnorm5(report - half_count, mean, s, 1, 0))
                + report_floor;
        else
            L = Rf_pnorm5(report + half_count, mean, s, 1, 0) + report_floor;
    }
    *lik = give_log ? log(L) : L;
}

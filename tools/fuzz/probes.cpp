/*
 *  The link-time probes: the library's references to Rf_warning and to R's
 *  variate generators are bound here (--wrap), counted, and passed on to
 *  the real generators; and R's uniform generator while the driver runs,
 *  which counts every uniform R draws, by whatever route a variate takes.
 */
#include "fuzz.h"

#include <R_ext/Random.h>
#include <R_ext/Visibility.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

Counters seen;

const char warning_text[] =
    "reulermultinom: result of binomial draw is not finite";

long draws_other_than(const Counters &c, long keep_norm, long keep_lnorm,
                      long keep_gamma, long keep_binom, long keep_pois,
                      long keep_nbinom)
{
    return labs(c.rnorm - keep_norm) + labs(c.rlnorm - keep_lnorm)
        + labs(c.rgamma - keep_gamma) + labs(c.rbinom - keep_binom)
        + labs(c.rpois - keep_pois) + labs(c.rnbinom - keep_nbinom);
}

extern "C" {

double __real_Rf_rnorm(double, double);
double __real_Rf_rlnorm(double, double);
double __real_Rf_rgamma(double, double);
double __real_Rf_rbinom(double, double);
double __real_Rf_rpois(double);
double __real_Rf_rnbinom(double, double);

double __wrap_Rf_rnorm(double a, double b) { seen.rnorm++; return __real_Rf_rnorm(a, b); }
double __wrap_Rf_rlnorm(double a, double b) { seen.rlnorm++; return __real_Rf_rlnorm(a, b); }
double __wrap_Rf_rgamma(double a, double b) { seen.rgamma++; return __real_Rf_rgamma(a, b); }
double __wrap_Rf_rbinom(double a, double b) { seen.rbinom++; return __real_Rf_rbinom(a, b); }
double __wrap_Rf_rpois(double a) { seen.rpois++; return __real_Rf_rpois(a); }
double __wrap_Rf_rnbinom(double a, double b) { seen.rnbinom++; return __real_Rf_rnbinom(a, b); }

/* The library's warnings are counted and their text checked; none reaches
   R, so a million cases do not pile up a million warnings. */
void __wrap_Rf_warning(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    seen.warnings++;
    if (strcmp(buf, warning_text) != 0) seen.bad_warning_text++;
}

} /* extern "C" */

/* R's uniforms: RNGkind("user-supplied") routes unif_rand, and so every
   variate R draws, through here. */
Rng stream;
double stream_extreme = 0;

namespace {

double stream_value;
/* The smallest step of R's own 32-bit generators: their uniforms come as
   close to 0 and 1 as this. */
const double step_32 = 2.328306437080797e-10;

} // namespace

extern "C" {

attribute_visible double *user_unif_rand(void)
{
    seen.uniforms++;
    /* in (0, 1), as R requires of this generator: 53-bit values, or the
       extremes R's own 32-bit generators can give */
    double u = ((double) (next(stream) >> 11) + 0.5) * 0x1.0p-53;
    if (stream_extreme > 0 && unit(stream) < stream_extreme)
        u = (next(stream) & 1) ? 0.5 * step_32 : 1 - step_32;
    stream_value = u;
    return &stream_value;
}

attribute_visible void user_unif_init(Int32 seed) { stream.s = seed; }

} /* extern "C" */

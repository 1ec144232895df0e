/*
 *  oskelLinear: a linear-Gaussian state-space model in steps of exactly
 *  one time unit, an AR(1) latent state x observed with Gaussian noise:
 *
 *      x' = mu + phi (x - mu) + sigma Z,      y = x + tau E,
 *
 *  with Z and E standard normal, drawn with R's rnorm.  The callbacks have
 *  the types of the public header of oskelExamples and are the only
 *  symbols the shared object exports.  The R side (R/model.R) describes
 *  them as a model value; R/kalman.R holds the exact references.
 */
#if defined(__FAST_MATH__)
#error "-ffast-math (or -Ofast) changes this package's results: remove it from the C++ compiler flags"
#endif

#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>
/* Rmath maps dt to its t density; here dt is always a step length. */
#undef dt
#include <R_ext/Visibility.h>

#include <oskelExamples.h>

/* Every sum and product is rounded as written, as R rounds it: the tests
   compare these callbacks with plain R bit for bit. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

extern "C" {

attribute_visible oskel_step_fn     linear_step;
attribute_visible oskel_skeleton_fn linear_skeleton;
attribute_visible oskel_rmeasure_fn linear_rmeasure;
attribute_visible oskel_dmeasure_fn linear_dmeasure;
attribute_visible oskel_density_fn  linear_density;

} /* extern "C" */

namespace {

/* Slot numbers: the order of state, params and obs in linear_model().
   x_init acts through the R-side init only; no callback reads it. */
enum state_slot { state_x };
enum param_slot { param_mu, param_phi, param_sigma, param_tau, param_x_init };
enum obs_slot { obs_y };

/* The only step length, and the only span of the transition density. */
const double unit_step = 1;

/* The mean of the next state given the current one. */
inline double next_mean(double x, const double *p, const int *param_slots)
{
    const double mu = p[param_slots[param_mu]];
    return mu + p[param_slots[param_phi]] * (x - mu);
}

} // namespace

/* One step: a normal draw around the next mean.  With sigma 0 R's rnorm
   returns the mean without drawing.  A step other than 1 is refused
   before anything is drawn or written. */
extern "C"
void linear_step(double *x, const double *p, const int *state_slots,
                 const int *param_slots, const int *, int, const double *,
                 double, double dt)
{
    if (dt != unit_step)
        Rf_error("linear_step: dt = %.17g; this model steps by exactly 1",
                 dt);
    const double m = next_mean(x[state_slots[state_x]], p, param_slots);
    x[state_slots[state_x]] = Rf_rnorm(m, p[param_slots[param_sigma]]);
}

/* The skeleton is a map: the next mean. */
extern "C"
void linear_skeleton(double *f, const double *x, const double *p,
                     const int *state_slots, const int *param_slots,
                     const int *, int, const double *, double)
{
    f[state_slots[state_x]] =
        next_mean(x[state_slots[state_x]], p, param_slots);
}

extern "C"
void linear_rmeasure(double *y, const double *x, const double *p,
                     const int *obs_slots, const int *state_slots,
                     const int *param_slots)
{
    y[obs_slots[obs_y]] =
        Rf_rnorm(x[state_slots[state_x]], p[param_slots[param_tau]]);
}

/* A missing observation is R's NA (R_IsNA), as the library's case
   reports read it: it scores 1 whatever the state.  Any other NaN is a
   value, and scores NaN. */
extern "C"
void linear_dmeasure(double *lik, const double *y, const double *x,
                     const double *p, int give_log, const int *obs_slots,
                     const int *state_slots, const int *param_slots)
{
    const double obs = y[obs_slots[obs_y]];
    if (R_IsNA(obs)) {
        *lik = give_log ? 0 : 1;
        return;
    }
    *lik = Rf_dnorm4(obs, x[state_slots[state_x]],
                     p[param_slots[param_tau]], give_log);
}

/* Log density of the step from x1 to x2.  A span other than 1 is refused,
   as the step refuses another dt. */
extern "C"
void linear_density(double *f, const double *x1, const double *x2,
                    double t1, double t2, const double *p,
                    const int *state_slots, const int *param_slots)
{
    const double span = t2 - t1;
    if (span != unit_step)
        Rf_error("linear_density: t2 - t1 = %.17g; this model steps by exactly 1",
                 span);
    *f = Rf_dnorm4(x2[state_slots[state_x]],
                   next_mean(x1[state_slots[state_x]], p, param_slots),
                   p[param_slots[param_sigma]], 1);
}

/*
 *  oskelExamples: ready-made model callbacks for a state-space host.
 *
 *  Every export is one of six callback kinds, each with a fixed positional
 *  argument list declared here once as a function type.  The host passes
 *  plain arrays it owns; a model variable k of vector v is v[slots[k]].
 *  A callback writes only through its first argument and returns nothing.
 *
 *  Positions that the host fills but no export reads are given pointer or
 *  integer types, never a floating-point one: on every common calling
 *  convention doubles then travel in their own registers (or stack slots)
 *  regardless of what the host passes there, so t, dt, t1 and t2 arrive
 *  where the callback looks for them.  They are laid out as covariate
 *  positions (slot array, count, values) because that is what a host would
 *  put there; no model here has covariates.
 *
 *  The library keeps no state, allocates nothing and tests no slot value:
 *  the host guarantees every slot it passes is a valid position.
 */
#ifndef OSKEL_H
#define OSKEL_H

/* Modes that assume no NaN or infinity, or reorder sums, break the promise
   of R's own arithmetic in ways no pragma can undo: refuse to build. */
#if defined(__FAST_MATH__)
#error "-ffast-math (or -Ofast) changes this library's results: remove it from the C++ compiler flags (Makevars)"
#elif defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "-ffinite-math-only changes this library's results: remove it from the C++ compiler flags (Makevars)"
#endif

#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>
/* Rmath maps dt to its t density; here dt is always a step length. */
#undef dt
#include <R_ext/Visibility.h>
#include <math.h>

/* Every sum and product is rounded as written: no fusing of a * b + c into
   one operation, so results match R's own arithmetic bit for bit on every
   platform, including those whose compilers contract by default. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

extern "C" {

/* One-step simulator: advance x in place over [t, t + dt]. */
typedef void oskel_step_fn(double *x, const double *p,
                           const int *state_slots, const int *param_slots,
                           const int *covar_slots, int n_covars,
                           const double *covars, double t, double dt);

/* Skeleton: write the next state (map) or the derivative (vector field)
   of x into f at the state slots. */
typedef void oskel_skeleton_fn(double *f, const double *x, const double *p,
                               const int *state_slots, const int *param_slots,
                               const int *covar_slots, int n_covars,
                               const double *covars, double t);

/* Measurement simulator: draw an observation vector y given x.  The
   measurement and density kinds take no positions beyond those they read. */
typedef void oskel_rmeasure_fn(double *y, const double *x, const double *p,
                               const int *obs_slots, const int *state_slots,
                               const int *param_slots);

/* Measurement density: write the likelihood of y given x into *lik, or its
   natural log when give_log is nonzero. */
typedef void oskel_dmeasure_fn(double *lik, const double *y, const double *x,
                               const double *p, int give_log,
                               const int *obs_slots, const int *state_slots,
                               const int *param_slots);

/* Transition density: write the log density of the move that ended in x2
   over [t1, t2] into *f.  x1, the start state, is the host's to pass. */
typedef void oskel_density_fn(double *f, const double *x1, const double *x2,
                              double t1, double t2, const double *p,
                              const int *state_slots, const int *param_slots);

/* Parameter transformation: map p_in to p_out at the parameter slots. */
typedef void oskel_partrans_fn(double *p_out, const double *p_in,
                               const int *param_slots);

/* The exports.  The units define them with C linkage too, so a definition
   whose argument list strays from its kind's type is rejected as a
   conflicting declaration instead of compiling as a C++ overload. */
attribute_visible oskel_step_fn     budmoth_map;
attribute_visible oskel_skeleton_fn budmoth_skeleton;
attribute_visible oskel_rmeasure_fn budmoth_rmeasure;
attribute_visible oskel_dmeasure_fn budmoth_dmeasure;
attribute_visible oskel_density_fn  budmoth_density;

attribute_visible oskel_partrans_fn pertussis_par_trans;
attribute_visible oskel_partrans_fn pertussis_par_untrans;
attribute_visible oskel_step_fn     pertussis_sveirr_EM;
attribute_visible oskel_skeleton_fn pertussis_sveirr_skel;

attribute_visible oskel_rmeasure_fn negbin_rmeasure;
attribute_visible oskel_dmeasure_fn negbin_dmeasure;
attribute_visible oskel_rmeasure_fn rounded_normal_rmeasure;
attribute_visible oskel_dmeasure_fn rounded_normal_dmeasure;

} /* extern "C" */

/* Euler-multinomial draw of the exits of one compartment over a step dt:
   m competing exits with per-capita rates rate[0..m-1], size occupants.
   Writes trans[0..m-1] only.  Internal: hidden from the export table. */
void reulermultinom(int m, double size, const double *rate, double dt,
                    double *trans);

static inline double logit(double q) { return log(q / (1 - q)); }
static inline double expit(double z) { return 1 / (1 + exp(-z)); }

#endif

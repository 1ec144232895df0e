/*
 *  oskelExamples: ready-made model callbacks for a state-space host.
 *
 *  What a host sees (the six callback kinds and the slot numbering) is
 *  the public header oskelExamples.h; this adds what the units share
 *  beyond it: R's headers, the rounding rule, the exports' declarations
 *  and the internal sampler.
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
/* Finiteness is tested with math.h's isfinite: false for NA, NaN and both
   infinities, as R_finite, but a test on the bits instead of a call. */
#include <math.h>

#include <oskelExamples.h>

/* Every sum and product is rounded as written: no fusing of a * b + c into
   one operation, so results match R's own arithmetic bit for bit on every
   platform, including those whose compilers contract by default. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

extern "C" {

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

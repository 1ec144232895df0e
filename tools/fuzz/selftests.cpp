/*
 *  Planted faults, to show the checks catch what they claim: each wraps a
 *  real callback, takes that callback's row of the target table, and must
 *  be reported under its own heading.
 */
#include "fuzz.h"

#include <R_ext/Random.h>

namespace {

// The real skeleton runs first and the stray store follows it, so the outputs keep their right
// values and only the cell at index -1 gives the fault away. The caller must own that cell.
void stray_write(double *f, const double *x, const double *p,
                 const int *ss, const int *ps, const int *cs, int nc,
                 const double *cv, double t)
{
    budmoth_skeleton(f, x, p, ss, ps, cs, nc, cv, t);
    f[-1] = 0;   /* a guard cell in front of the output */
}

// The uniform is drawn after the outputs are complete and then thrown away, so only the use of the
// random number generator differs from the real callback.
void draws(double *f, const double *x, const double *p,
           const int *ss, const int *ps, const int *cs, int nc,
           const double *cv, double t)
{
    pertussis_sveirr_skel(f, x, p, ss, ps, cs, nc, cv, t);
    (void) unif_rand();
}

void writes_input(double *out, const double *in, const int *ps)
{
    pertussis_par_trans(out, in, ps);
    // The store comes after the transform, which has therefore read the original parameters. The
    // cast compiles the write past the const promise of the signature.
    const_cast<double *>(in)[ps[OSKEL_PERTUSSIS_BIRTH_RATE]] = 12345;
}

void warns(double *lik, const double *y, const double *x,
           const double *p, int give_log, const int *os,
           const int *ss, const int *ps)
{
    negbin_dmeasure(lik, y, x, p, give_log, os, ss, ps);
    // The likelihood is already in place when the warning is raised. Passing the text through "%s"
    // keeps a percent sign in it from being read as a format.
    Rf_warning("%s", warning_text);
}

void reads_unnamed(double *lik, const double *y, const double *x,
                   const double *p, int give_log, const int *os,
                   const int *ss, const int *ps)
{
    budmoth_dmeasure(lik, y, x, p, give_log, os, ss, ps);
    // A zero, negative or NaN cell fails this test and leaves the real result, so the fault shows
    // only when the cell before y holds a positive value.
    if (y[-1] > 0) *lik = 42;   /* depends on the cell before y */
}

// An R error does not return to its caller, so the store has to come before the call that may
// raise one; placed after it, it would be skipped.
void error_writes(double *f, const double *x1, const double *x2,
                  double t1, double t2, const double *p,
                  const int *ss, const int *ps)
{
    *f = 0;
    budmoth_density(f, x1, x2, t1, t2, p, ss, ps);
}

void not_written(double *f, const double *x, const double *p,
                 const int *ss, const int *ps, const int *cs, int nc,
                 const double *cv, double t)
{
    // Saved before the call, because the skeleton may overwrite the cell.
    const double before = f[ss[OSKEL_BUDMOTH_PARASITISM]];
    budmoth_skeleton(f, x, p, ss, ps, cs, nc, cv, t);
    f[ss[OSKEL_BUDMOTH_PARASITISM]] = before;   /* a named cell left as it was */
}

void warning_text_differs(double *x, const double *p, const int *ss,
                          const int *ps, const int *cs, int nc,
                          const double *cv, double t, double dt)
{
    pertussis_sveirr_EM(x, p, ss, ps, cs, nc, cv, t, dt);
    Rf_warning("%s", "a warning of another text");
}

void no_error(double *f, const double *, const double *, double, double,
              const double *, const int *, const int *)
{
    *f = 0;   /* never refuses a span other than 1 */
}

void error_text(double *f, const double *x1, const double *x2, double t1,
                double t2, const double *p, const int *ss, const int *ps)
{
    // Testing the span here, ahead of the real density, makes this message the one raised. Times 0
    // and 2 differ by 2 and stop here; a NaN difference also compares unequal to 1.
    if (t2 - t1 != 1) Rf_error("%s", "the step is wrong");
    budmoth_density(f, x1, x2, t1, t2, p, ss, ps);
}

void aliasing(double *out, const double *in, const int *ps)
{
    pertussis_par_trans(out, in, ps);
    /* reads an input cell after writing it */
    out[ps[OSKEL_PERTUSSIS_DEATH_RATE]] = in[ps[OSKEL_PERTUSSIS_BIRTH_RATE]];
}

// Flags 0 and 1 pass through unchanged, but 2 becomes 0 and gives the natural scale, so only a
// nonzero flag other than 1 exposes it.
void flag_value(double *lik, const double *y, const double *x,
                const double *p, int give_log, const int *os,
                const int *ss, const int *ps)
{
    /* Only a flag of exactly 1 asks for the log. */
    negbin_dmeasure(lik, y, x, p, give_log == 1, os, ss, ps);
}

void extra_draw(double *x, const double *p, const int *ss, const int *ps,
                const int *cs, int nc, const double *cv, double t, double dt)
{
    budmoth_map(x, p, ss, ps, cs, nc, cv, t, dt);
    (void) Rf_rnorm(0, 1);   /* one normal more than the map draws */
}

} // namespace

// The conversion by as_any hides each wrapper's signature, so a wrapper must take the same
// arguments as the callback named beside it.
const Selftest selftests[] = {
    {"selftest_stray_write", "budmoth_skeleton", as_any(stray_write)},
    {"selftest_draws", "pertussis_sveirr_skel", as_any(draws)},
    {"selftest_writes_input", "pertussis_par_trans", as_any(writes_input)},
    {"selftest_warns", "negbin_dmeasure", as_any(warns)},
    {"selftest_reads_unnamed", "budmoth_dmeasure", as_any(reads_unnamed)},
    {"selftest_error_writes", "budmoth_density", as_any(error_writes)},
    {"selftest_not_written", "budmoth_skeleton", as_any(not_written)},
    {"selftest_warning_text", "pertussis_sveirr_EM", as_any(warning_text_differs)},
    {"selftest_no_error", "budmoth_density", as_any(no_error)},
    {"selftest_error_text", "budmoth_density", as_any(error_text)},
    {"selftest_aliasing", "pertussis_par_trans", as_any(aliasing)},
    {"selftest_flag_value", "negbin_dmeasure", as_any(flag_value)},
    {"selftest_extra_draw", "budmoth_map", as_any(extra_draw), true},
};
const int n_selftests = sizeof selftests / sizeof selftests[0];

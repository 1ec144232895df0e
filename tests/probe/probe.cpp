/*
 *  Test-only probe, compiled by the test harness together with the
 *  library's own src/pertussis.cpp into a throwaway shared object:
 *
 *  - lets R call the internal Euler-multinomial sampler, which the library
 *    never exports;
 *  - when linked with -Wl,--wrap=Rf_rbinom (and PROBE_LOG_DRAWS defined),
 *    records the trials, probability and result of every binomial draw the
 *    sampler makes, so that a draw that consumes no random numbers (zero
 *    trials, probability 0 or 1) is still seen;
 *  - calls an installed export with its output array being its input
 *    array, which the host never does.
 */
#include "oskel.h"

#include <Rinternals.h>

namespace {

/* One row per binomial draw: trials, probability, result.  More draws than
   this are counted but not kept (the sampler makes at most m). */
const int max_logged = 256;
double draw_log[3 * max_logged];
int n_draws = 0;

template <typename F> F *address_of(SEXP fn)
{
    return reinterpret_cast<F *>(R_ExternalPtrAddrFn(fn));
}

} // namespace

#ifdef PROBE_LOG_DRAWS
extern "C" double __real_Rf_rbinom(double, double);
extern "C" double __wrap_Rf_rbinom(double n, double p)
{
    const double r = __real_Rf_rbinom(n, p);
    if (n_draws < max_logged) {
        draw_log[3 * n_draws] = n;
        draw_log[3 * n_draws + 1] = p;
        draw_log[3 * n_draws + 2] = r;
    }
    n_draws++;
    return r;
}
#endif

extern "C" {

/* Whether binomial draws are recorded in this build. */
SEXP probe_logs_draws(void)
{
#ifdef PROBE_LOG_DRAWS
    return Rf_ScalarLogical(1);
#else
    return Rf_ScalarLogical(0);
#endif
}

/* reulermultinom(m, size, rate, dt, trans) on copies of rate and trans;
   trans should carry canaries beyond position m - 1.  Returns
   list(trans, rate, draws): trans and rate as left by the call, and a
   3-row matrix of the binomial draws (trials, probability, result), or
   NULL when draws are not recorded.  The stream is loaded and saved
   around the call, as a host does. */
SEXP probe_reulermultinom(SEXP m, SEXP size, SEXP rate, SEXP dt, SEXP trans)
{
    SEXP rate_copy = PROTECT(Rf_duplicate(rate));
    SEXP out = PROTECT(Rf_duplicate(trans));
    n_draws = 0;
    GetRNGstate();
    reulermultinom(INTEGER(m)[0], REAL(size)[0], REAL(rate_copy),
                   REAL(dt)[0], REAL(out));
    PutRNGstate();

    SEXP draws = R_NilValue;
#ifdef PROBE_LOG_DRAWS
    const int kept = n_draws < max_logged ? n_draws : max_logged;
    draws = PROTECT(Rf_allocMatrix(REALSXP, 3, kept));
    for (int i = 0; i < 3 * kept; i++) REAL(draws)[i] = draw_log[i];
#else
    PROTECT(draws);
#endif
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, out);
    SET_VECTOR_ELT(res, 1, rate_copy);
    SET_VECTOR_ELT(res, 2, draws);
    UNPROTECT(4);
    return res;
}

/* An installed parameter transformation called with one array as both
   output and input: a copy of p, transformed in place. */
SEXP probe_partrans_same_array(SEXP fn, SEXP p, SEXP param_slots)
{
    oskel_partrans_fn *f = address_of<oskel_partrans_fn>(fn);
    SEXP out = PROTECT(Rf_duplicate(p));
    f(REAL(out), REAL(out), INTEGER(param_slots));
    UNPROTECT(1);
    return out;
}

/* An installed skeleton called with the output array being the state
   array: a copy of x, overwritten with the skeleton's values. */
SEXP probe_skeleton_same_array(SEXP fn, SEXP x, SEXP p, SEXP state_slots,
                               SEXP param_slots, SEXP t)
{
    oskel_skeleton_fn *f = address_of<oskel_skeleton_fn>(fn);
    SEXP out = PROTECT(Rf_duplicate(x));
    f(REAL(out), REAL(out), REAL(p), INTEGER(state_slots),
      INTEGER(param_slots), NULL, 0, NULL, REAL(t)[0]);
    UNPROTECT(1);
    return out;
}

} /* extern "C" */

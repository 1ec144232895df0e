/*
 *  Test-only shim, compiled by host/tests/testthat/helper-linear.R into a
 *  throwaway shared object: calls one callback of a model package at the
 *  address R resolved for it, through its kind's type, as a host would
 *  (R's stream loaded before the call and saved after), and returns the
 *  vector it wrote.  It checks nothing: the tests pass whole arrays.
 */
#include <R.h>
#include <Rinternals.h>

#include <oskelExamples.h>

#define ADDRESS(type, fn) ((type *) R_ExternalPtrAddrFn(fn))

/* A fresh copy of a double vector, for the callback to write into. */
static SEXP copy_of(SEXP v)
{
    return Rf_duplicate(Rf_coerceVector(v, REALSXP));
}

SEXP shim_step(SEXP fn, SEXP x, SEXP p, SEXP state_slots, SEXP param_slots,
               SEXP t, SEXP dt)
{
    SEXP out = PROTECT(copy_of(x));
    GetRNGstate();
    ADDRESS(oskel_step_fn, fn)(REAL(out), REAL(p), INTEGER(state_slots),
                               INTEGER(param_slots), NULL, 0, NULL,
                               Rf_asReal(t), Rf_asReal(dt));
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP shim_skeleton(SEXP fn, SEXP f, SEXP x, SEXP p, SEXP state_slots,
                   SEXP param_slots, SEXP t)
{
    SEXP out = PROTECT(copy_of(f));
    ADDRESS(oskel_skeleton_fn, fn)(REAL(out), REAL(x), REAL(p),
                                   INTEGER(state_slots), INTEGER(param_slots),
                                   NULL, 0, NULL, Rf_asReal(t));
    UNPROTECT(1);
    return out;
}

SEXP shim_rmeasure(SEXP fn, SEXP y, SEXP x, SEXP p, SEXP obs_slots,
                   SEXP state_slots, SEXP param_slots)
{
    SEXP out = PROTECT(copy_of(y));
    GetRNGstate();
    ADDRESS(oskel_rmeasure_fn, fn)(REAL(out), REAL(x), REAL(p),
                                   INTEGER(obs_slots), INTEGER(state_slots),
                                   INTEGER(param_slots));
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP shim_dmeasure(SEXP fn, SEXP y, SEXP x, SEXP p, SEXP give_log,
                   SEXP obs_slots, SEXP state_slots, SEXP param_slots)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 1));
    ADDRESS(oskel_dmeasure_fn, fn)(REAL(out), REAL(y), REAL(x), REAL(p),
                                   Rf_asLogical(give_log), INTEGER(obs_slots),
                                   INTEGER(state_slots), INTEGER(param_slots));
    UNPROTECT(1);
    return out;
}

SEXP shim_density(SEXP fn, SEXP x1, SEXP x2, SEXP t1, SEXP t2, SEXP p,
                  SEXP state_slots, SEXP param_slots)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 1));
    ADDRESS(oskel_density_fn, fn)(REAL(out), REAL(x1), REAL(x2),
                                  Rf_asReal(t1), Rf_asReal(t2), REAL(p),
                                  INTEGER(state_slots), INTEGER(param_slots));
    UNPROTECT(1);
    return out;
}

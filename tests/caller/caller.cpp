/*
 *  Test-only caller: one entry per callback kind, each calling an export
 *  of the installed library through its kind's function type in the
 *  public header, as a host does, and nothing more.  Compiled by the test
 *  helpers (helper-caller.R) into a throwaway shared object against the
 *  header of the installed package, so that the library's suite needs no
 *  host and runs from an installed copy.
 *
 *  The callback's address comes from getNativeSymbolInfo(); the output is
 *  a fresh copy of the vector passed for it, so the caller's vectors are
 *  never written; R's random stream is loaded before the call and saved
 *  after.  The R side makes every vector double and every slot vector
 *  integer; nothing else is checked.  A callback may leave by Rf_error,
 *  so no object with a destructor is alive here.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <oskelExamples.h>

namespace {

/* Callbacks entered so far: a test can see that a call was made. */
int calls_made = 0;

template <typename F> F *address_of(SEXP fn)
{
    DL_FUNC f = TYPEOF(fn) == EXTPTRSXP ? R_ExternalPtrAddrFn(fn) : NULL;
    if (f == NULL) Rf_error("caller: not the address of a callback");
    calls_made++;
    return reinterpret_cast<F *>(reinterpret_cast<void (*)(void)>(f));
}

} // namespace

extern "C" {

SEXP caller_step(SEXP fn, SEXP x, SEXP p, SEXP ss, SEXP ps, SEXP t, SEXP dt)
{
    oskel_step_fn *f = address_of<oskel_step_fn>(fn);
    SEXP out = PROTECT(Rf_duplicate(x));
    GetRNGstate();
    f(REAL(out), REAL(p), INTEGER(ss), INTEGER(ps), NULL, 0, NULL,
      REAL(t)[0], REAL(dt)[0]);
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP caller_skeleton(SEXP fn, SEXP fill, SEXP x, SEXP p, SEXP ss, SEXP ps,
                     SEXP t)
{
    oskel_skeleton_fn *f = address_of<oskel_skeleton_fn>(fn);
    SEXP out = PROTECT(Rf_duplicate(fill));
    GetRNGstate();
    f(REAL(out), REAL(x), REAL(p), INTEGER(ss), INTEGER(ps), NULL, 0, NULL,
      REAL(t)[0]);
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP caller_rmeasure(SEXP fn, SEXP fill, SEXP x, SEXP p, SEXP os, SEXP ss,
                     SEXP ps)
{
    oskel_rmeasure_fn *f = address_of<oskel_rmeasure_fn>(fn);
    SEXP out = PROTECT(Rf_duplicate(fill));
    GetRNGstate();
    f(REAL(out), REAL(x), REAL(p), INTEGER(os), INTEGER(ss), INTEGER(ps));
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP caller_dmeasure(SEXP fn, SEXP y, SEXP x, SEXP p, SEXP give_log, SEXP os,
                     SEXP ss, SEXP ps)
{
    oskel_dmeasure_fn *f = address_of<oskel_dmeasure_fn>(fn);
    SEXP out = PROTECT(Rf_ScalarReal(NA_REAL));
    GetRNGstate();
    f(REAL(out), REAL(y), REAL(x), REAL(p), INTEGER(give_log)[0],
      INTEGER(os), INTEGER(ss), INTEGER(ps));
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP caller_density(SEXP fn, SEXP x1, SEXP x2, SEXP t1, SEXP t2, SEXP p,
                    SEXP ss, SEXP ps)
{
    oskel_density_fn *f = address_of<oskel_density_fn>(fn);
    SEXP out = PROTECT(Rf_ScalarReal(NA_REAL));
    GetRNGstate();
    f(REAL(out), REAL(x1), REAL(x2), REAL(t1)[0], REAL(t2)[0], REAL(p),
      INTEGER(ss), INTEGER(ps));
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP caller_partrans(SEXP fn, SEXP fill, SEXP p, SEXP ps)
{
    oskel_partrans_fn *f = address_of<oskel_partrans_fn>(fn);
    SEXP out = PROTECT(Rf_duplicate(fill));
    GetRNGstate();
    f(REAL(out), REAL(p), INTEGER(ps));
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP caller_count(void) { return Rf_ScalarInteger(calls_made); }

} /* extern "C" */

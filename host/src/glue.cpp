/*
 *  The host's glue: calls one library callback with the argument list of
 *  its kind.  Every argument has been checked in R; here the output is a
 *  fresh copy (the caller's objects are never written), and R's random
 *  stream is loaded before and saved after a call of a kind that draws
 *  (the simulators).  The other kinds draw nothing, so the stream is left
 *  alone: saving it would seed a session that had no seed.
 *
 *  A callback may leave by Rf_error (a long jump), so no object with a
 *  destructor is alive in any frame here.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "address.h"

/* Callbacks entered through the glue and the runners (runs.h): a refused
   call shows as no change. */
long host_calls_made = 0;

extern "C" {

SEXP host_step(SEXP fn, SEXP x, SEXP p, SEXP ss, SEXP ps, SEXP t, SEXP dt)
{
    oskel_step_fn *f = callback_address<oskel_step_fn>(fn, "call_step");
    SEXP out = PROTECT(Rf_duplicate(x));
    GetRNGstate();
    host_calls_made++;
    f(REAL(out), REAL(p), INTEGER(ss), INTEGER(ps), NULL, 0, NULL,
      REAL(t)[0], REAL(dt)[0]);
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP host_skeleton(SEXP fn, SEXP fill, SEXP x, SEXP p, SEXP ss, SEXP ps,
                   SEXP t)
{
    oskel_skeleton_fn *f =
        callback_address<oskel_skeleton_fn>(fn, "call_skeleton");
    SEXP out = PROTECT(Rf_duplicate(fill));
    host_calls_made++;
    f(REAL(out), REAL(x), REAL(p), INTEGER(ss), INTEGER(ps), NULL, 0, NULL,
      REAL(t)[0]);
    UNPROTECT(1);
    return out;
}

SEXP host_rmeasure(SEXP fn, SEXP fill, SEXP x, SEXP p, SEXP os, SEXP ss,
                   SEXP ps)
{
    oskel_rmeasure_fn *f =
        callback_address<oskel_rmeasure_fn>(fn, "call_rmeasure");
    SEXP out = PROTECT(Rf_duplicate(fill));
    GetRNGstate();
    host_calls_made++;
    f(REAL(out), REAL(x), REAL(p), INTEGER(os), INTEGER(ss), INTEGER(ps));
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

SEXP host_dmeasure(SEXP fn, SEXP y, SEXP x, SEXP p, SEXP give_log, SEXP os,
                   SEXP ss, SEXP ps)
{
    oskel_dmeasure_fn *f =
        callback_address<oskel_dmeasure_fn>(fn, "call_dmeasure");
    SEXP out = PROTECT(Rf_ScalarReal(NA_REAL));
    host_calls_made++;
    f(REAL(out), REAL(y), REAL(x), REAL(p), INTEGER(give_log)[0],
      INTEGER(os), INTEGER(ss), INTEGER(ps));
    UNPROTECT(1);
    return out;
}

SEXP host_density(SEXP fn, SEXP x1, SEXP x2, SEXP t1, SEXP t2, SEXP p,
                  SEXP ss, SEXP ps)
{
    oskel_density_fn *f =
        callback_address<oskel_density_fn>(fn, "call_density");
    SEXP out = PROTECT(Rf_ScalarReal(NA_REAL));
    host_calls_made++;
    f(REAL(out), REAL(x1), REAL(x2), REAL(t1)[0], REAL(t2)[0], REAL(p),
      INTEGER(ss), INTEGER(ps));
    UNPROTECT(1);
    return out;
}

SEXP host_partrans(SEXP fn, SEXP fill, SEXP p, SEXP ps)
{
    oskel_partrans_fn *f =
        callback_address<oskel_partrans_fn>(fn, "call_partrans");
    SEXP out = PROTECT(Rf_duplicate(fill));
    host_calls_made++;
    f(REAL(out), REAL(p), INTEGER(ps));
    UNPROTECT(1);
    return out;
}

SEXP host_call_count(void) { return Rf_ScalarReal((double) host_calls_made); }

/* The address of the routine `name` in the loaded shared library
   `package`, as an external pointer, or NULL when the library does not
   export it (or is not loaded): what is.loaded() asks and
   getNativeSymbolInfo() resolves, in one lookup. */
SEXP host_resolve(SEXP name, SEXP package)
{
    if (!Rf_isString(name) || XLENGTH(name) != 1 || !Rf_isString(package) ||
        XLENGTH(package) != 1)
        Rf_error("host_resolve: expected one name and one package");
    DL_FUNC f = R_FindSymbol(CHAR(STRING_ELT(name, 0)),
                             CHAR(STRING_ELT(package, 0)), NULL);
    return f == NULL ? R_NilValue : R_MakeExternalPtrFn(f, R_NilValue, R_NilValue);
}

/* The model runners, in pfilter.cpp: each takes one named list. */
SEXP host_simulate(SEXP);
SEXP host_pfilter(SEXP);
SEXP host_gather_rows(SEXP);

/* Estimation scales and one IF2 iteration, in if2.cpp. */
SEXP host_scale_kinds(void);
SEXP host_apply_scales(SEXP);
SEXP host_if2(SEXP);

/* The vector field for the integrator, in field.cpp: bound from R, then
   called by deSolve as compiled code. */
SEXP host_field_bind(SEXP, SEXP, SEXP);
void host_field_init(void (*)(int *, double *));
void host_field_derivs(int *, double *, double *, double *, double *, int *);

static const R_CMethodDef c_methods[] = {
    {"host_field_init", (DL_FUNC) &host_field_init, 1, NULL},
    {"host_field_derivs", (DL_FUNC) &host_field_derivs, 6, NULL},
    {NULL, NULL, 0, NULL}
};

static const R_CallMethodDef call_methods[] = {
    {"host_step", (DL_FUNC) &host_step, 7},
    {"host_skeleton", (DL_FUNC) &host_skeleton, 7},
    {"host_rmeasure", (DL_FUNC) &host_rmeasure, 7},
    {"host_dmeasure", (DL_FUNC) &host_dmeasure, 8},
    {"host_density", (DL_FUNC) &host_density, 8},
    {"host_partrans", (DL_FUNC) &host_partrans, 4},
    {"host_call_count", (DL_FUNC) &host_call_count, 0},
    {"host_resolve", (DL_FUNC) &host_resolve, 2},
    {"host_simulate", (DL_FUNC) &host_simulate, 1},
    {"host_pfilter", (DL_FUNC) &host_pfilter, 1},
    {"host_gather_rows", (DL_FUNC) &host_gather_rows, 1},
    {"host_scale_kinds", (DL_FUNC) &host_scale_kinds, 0},
    {"host_apply_scales", (DL_FUNC) &host_apply_scales, 1},
    {"host_if2", (DL_FUNC) &host_if2, 1},
    {"host_field_bind", (DL_FUNC) &host_field_bind, 3},
    {NULL, NULL, 0}
};

attribute_visible void R_init_oskelHost(DllInfo *dll)
{
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

} /* extern "C" */

/*
 *  A model's vector field as compiled code for the integrator (deSolve):
 *  host_field_derivs has the derivative signature deSolve calls directly,
 *  so no R closure runs per evaluation.  The skeleton's address is bound
 *  once per integration (host_field_bind); the parameters arrive through
 *  the integrator's own parms, copied in by host_field_init.  One
 *  integration at a time: R runs one, and a skeleton cannot start another.
 *
 *  A call is the glue's host_skeleton without the copies: the
 *  derivatives start as NA and the skeleton writes them, so the numbers
 *  are those of the R closure over host_skeleton.
 */
#include "runs.h"

namespace {

oskel_skeleton_fn *field_fn = NULL;
double *field_params = NULL;
int field_npar = 0;
int *field_slots = NULL;  /* 0 .. n - 1: state and parameter slots alike */
int field_since = 0;

/* Grow-only buffers: they live from one integration to the next. */
template <typename T> T *grown(T *a, size_t n)
{
    T *b = static_cast<T *>(realloc(a, (n > 0 ? n : 1) * sizeof(T)));
    if (b == NULL) Rf_error("trajectory: out of memory");
    return b;
}

} // namespace

extern "C" {

SEXP host_field_bind(SEXP fn, SEXP nx_, SEXP npar_)
{
    oskel_skeleton_fn *f =
        callback_address<oskel_skeleton_fn>(fn, "trajectory");
    if (TYPEOF(nx_) != INTSXP || TYPEOF(npar_) != INTSXP ||
        XLENGTH(nx_) != 1 || XLENGTH(npar_) != 1 || INTEGER(nx_)[0] < 1 ||
        INTEGER(npar_)[0] < 0)
        Rf_error("trajectory: the vector field's sizes are not counts");
    const int nx = INTEGER(nx_)[0], npar = INTEGER(npar_)[0];
    const int n = nx > npar ? nx : npar;
    field_slots = grown(field_slots, n);
    for (int k = 0; k < n; k++) field_slots[k] = k;
    field_params = grown(field_params, npar);
    for (int k = 0; k < npar; k++) field_params[k] = NA_REAL;
    field_npar = npar;
    field_fn = f;
    return R_NilValue;
}

/* deSolve's initfunc: the parameters from its parms. */
void host_field_init(void (*odeparms)(int *, double *))
{
    int n = field_npar;
    odeparms(&n, field_params);
}

/* deSolve's func: the derivatives at (t, y) into ydot. */
void host_field_derivs(int *neq, double *t, double *y, double *ydot,
                       double *, int *)
{
    if (field_fn == NULL) Rf_error("trajectory: no vector field is bound");
    for (int k = 0; k < *neq; k++) ydot[k] = NA_REAL;
    count_call(&field_since);
    field_fn(ydot, y, field_params, field_slots, field_slots, NULL, 0, NULL,
             *t);
}

} /* extern "C" */

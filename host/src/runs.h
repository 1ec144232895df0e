/*
 *  What the host's loops (simulate, pfilter, if2) share around their
 *  callbacks: working arrays, looks for a user interrupt, the one named
 *  list each loop reads from R, and the stepping of one state through an
 *  interval.
 *  Plain functions only: a callback may leave by Rf_error (a long jump),
 *  so nothing here has a destructor.
 */
#ifndef OSKEL_HOST_RUNS_H
#define OSKEL_HOST_RUNS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <stdlib.h>
#include <string.h>

#include "address.h"

/* Callback calls made through the glue and the runners since the host
   was loaded (glue.cpp): lets a test see that a refused call called
   nothing. */
extern long host_calls_made;

namespace {

#ifdef OSKEL_HOST_CHECKS
/* The check build (tools/sanitize): every array the loops read or write
   lives in a heap block of exactly its size, so that a memory checker sees
   both of its ends; R's small vectors sit in pooled pages it cannot see
   into.  A callback leaving by Rf_error leaks the blocks; the checks run
   without leak detection.  OSKEL_HOST_PLANT=1 plants a write one past the
   state buffer in host_simulate, which the checkers must report. */
template <typename T> T *work_array(size_t n)
{
    T *a = static_cast<T *>(malloc(n * sizeof(T)));
    if (a == NULL && n > 0) Rf_error("check build: out of memory");
    return a;
}
template <typename T> const T *exact_copy(const T *from, size_t n)
{
    T *a = work_array<T>(n);
    if (n > 0) memcpy(a, from, n * sizeof(T));
    return a;
}
inline void release(const void *a) { free(const_cast<void *>(a)); }
inline bool planted_fault()
{
    const char *e = getenv("OSKEL_HOST_PLANT");
    return e != NULL && e[0] == '1';
}
#else
template <typename T> T *work_array(size_t n)
{
    return static_cast<T *>(static_cast<void *>(R_alloc(n > 0 ? n : 1, sizeof(T))));
}
template <typename T> const T *exact_copy(const T *from, size_t) { return from; }
inline void release(const void *) {}
inline bool planted_fault() { return false; }
#endif

/* Callback calls between two looks for a user interrupt. */
const int interrupt_every = 1024;

/* Counts callback calls; looks for an interrupt every interrupt_every. */
inline void count_call(int *since)
{
    host_calls_made++;
    if (++*since >= interrupt_every) {
        *since = 0;
        R_CheckUserInterrupt();
    }
}

/* The runners take one named list, built in R (compiled_run); every
   element is read once, here, by name, and its type and length checked
   against what the loop will index, so that an R side that disagrees
   with itself is refused instead of trusted.  `who` is the R function the
   user called. */
inline SEXP list_field(SEXP run, const char *name, const char *who)
{
    SEXP names = Rf_getAttrib(run, R_NamesSymbol);
    if (TYPEOF(run) != VECSXP || TYPEOF(names) != STRSXP)
        Rf_error("%s: the compiled run is not a named list", who);
    for (R_xlen_t k = 0; k < XLENGTH(run); k++)
        if (strcmp(CHAR(STRING_ELT(names, k)), name) == 0)
            return VECTOR_ELT(run, k);
    Rf_error("%s: the compiled run has no '%s'", who, name);
    return R_NilValue; /* not reached */
}

/* A double vector of length len (any length when len < 0). */
inline SEXP real_field(SEXP run, const char *name, R_xlen_t len,
                       const char *who)
{
    SEXP v = list_field(run, name, who);
    if (TYPEOF(v) != REALSXP || (len >= 0 && XLENGTH(v) != len))
        Rf_error("%s: the compiled run's '%s' is not %s%lld doubles", who,
                 name, len >= 0 ? "" : "a vector of ", (long long) len);
    return v;
}

inline SEXP int_field(SEXP run, const char *name, R_xlen_t len,
                      const char *who)
{
    SEXP v = list_field(run, name, who);
    if (TYPEOF(v) != INTSXP || (len >= 0 && XLENGTH(v) != len))
        Rf_error("%s: the compiled run's '%s' is not %s%lld integers", who,
                 name, len >= 0 ? "" : "a vector of ", (long long) len);
    return v;
}

inline int int_scalar(SEXP run, const char *name, const char *who)
{
    return INTEGER(int_field(run, name, 1, who))[0];
}

inline double real_scalar(SEXP run, const char *name, const char *who)
{
    return REAL(real_field(run, name, 1, who))[0];
}

/* A callback's address from the run; NULL when the field is NULL and
   `optional`. */
template <typename F> F *callback_field(SEXP run, const char *name,
                                        const char *who, bool optional)
{
    SEXP fn = list_field(run, name, who);
    if (optional && Rf_isNull(fn)) return NULL;
    return callback_address<F>(fn, who);
}

/* Zero-based positions 0 .. n - 1: every runner places the variables of
   a class in slot order. */
inline const int *identity_slots(int n)
{
    int *s = work_array<int>(n);
    for (int k = 0; k < n; k++) s[k] = k;
    return s;
}

/* What the runners read: the sizes of the three classes, their slots,
   the parameters, the accumulators and the schedule (for observation
   interval i, its start and the number and length of its steps).
   Pointers into R vectors (exact copies in the check build).  params is
   NULL for IF2, whose particles carry their own. */
struct run_inputs {
    int nx, npar, ny, n;
    const double *params;
    const int *state_slots, *param_slots, *obs_slots;
    const int *accumulators;
    int n_acc;
    const double *interval_start, *step_length;
    const int *n_steps;
};

/* nx, npar and ny are the sizes of the state, parameter and observation
   vectors the loop allocates; every position the inputs name must lie in
   them. */
inline run_inputs read_inputs(SEXP run, int nx, int npar, int ny,
                              bool with_params, const char *who)
{
    run_inputs in;
    in.nx = nx;
    in.npar = npar;
    in.ny = ny;
    SEXP start = real_field(run, "start", -1, who);
    in.n = Rf_length(start);
    in.params = with_params
        ? exact_copy(REAL(real_field(run, "params", npar, who)), npar)
        : NULL;
    SEXP acc = int_field(run, "accumulators", -1, who);
    in.n_acc = Rf_length(acc);
    for (int a = 0; a < in.n_acc; a++)
        if (INTEGER(acc)[a] < 0 || INTEGER(acc)[a] >= nx)
            Rf_error("%s: accumulator position %d is outside the %d state "
                     "variables", who, INTEGER(acc)[a], nx);
    in.accumulators = exact_copy(INTEGER(acc), in.n_acc);
    in.interval_start = exact_copy(REAL(start), in.n);
    in.step_length =
        exact_copy(REAL(real_field(run, "step_length", in.n, who)), in.n);
    in.n_steps =
        exact_copy(INTEGER(int_field(run, "n_steps", in.n, who)), in.n);
    in.state_slots = identity_slots(nx);
    in.param_slots = identity_slots(npar);
    in.obs_slots = identity_slots(ny);
    return in;
}

inline void release_inputs(const run_inputs &in)
{
    release(in.params); release(in.state_slots); release(in.param_slots);
    release(in.obs_slots); release(in.accumulators);
    release(in.interval_start); release(in.step_length); release(in.n_steps);
}

/* Observation interval i: zero the accumulators of x, then take the
   interval's steps from its start with the parameters params. */
inline void advance_interval(oskel_step_fn *step, const run_inputs &in,
                             const double *params, int i, double *x,
                             int *since)
{
    for (int a = 0; a < in.n_acc; a++) x[in.accumulators[a]] = 0;
    const double start = in.interval_start[i], h = in.step_length[i];
    for (int k = 0; k < in.n_steps[i]; k++) {
        step(x, params, in.state_slots, in.param_slots, NULL, 0, NULL,
             start + k * h, h);
        count_call(since);
    }
}

} // namespace

#endif

/*
 *  What the host's loops (simulate, pfilter, if2) share around their
 *  callbacks: working arrays, looks for a user interrupt, the schedule and
 *  slots read from R, and the stepping of one state through an interval.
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
    if (++*since >= interrupt_every) {
        *since = 0;
        R_CheckUserInterrupt();
    }
}

/* What the runners read: the parameters, the slots, the accumulators
   and the schedule (for observation interval i, its start and the number
   and length of its steps).  Pointers into R vectors (exact copies in the
   check build).  params is NULL when p is R's NULL: in IF2 every particle
   carries its own. */
struct run_inputs {
    const double *params;
    const int *state_slots, *param_slots, *obs_slots;
    const int *accumulators;
    int n_acc;
    const double *interval_start, *step_length;
    const int *n_steps;
};

inline run_inputs read_inputs(SEXP p, SEXP ss, SEXP ps, SEXP os, SEXP acc,
                              SEXP tstart, SEXP nsteps, SEXP h)
{
    run_inputs in;
    const int n = Rf_length(tstart);
    in.params = Rf_isNull(p) ? NULL : exact_copy(REAL(p), Rf_length(p));
    in.state_slots = exact_copy(INTEGER(ss), Rf_length(ss));
    in.param_slots = exact_copy(INTEGER(ps), Rf_length(ps));
    in.obs_slots = exact_copy(INTEGER(os), Rf_length(os));
    in.n_acc = Rf_length(acc);
    in.accumulators = exact_copy(INTEGER(acc), in.n_acc);
    in.interval_start = exact_copy(REAL(tstart), n);
    in.step_length = exact_copy(REAL(h), n);
    in.n_steps = exact_copy(INTEGER(nsteps), n);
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

/*
 *  The host's model runners: a simulation of one replicate and a bootstrap
 *  particle filter, each a whole loop over observation intervals, steps and
 *  particles in one call.
 *
 *  The schedule (start time, number of steps and step length of every
 *  observation interval) and all slots are worked out and checked in R.
 *  Every working array is allocated once per call, with R_alloc or as a
 *  protected R vector, before the first callback is entered; nothing is
 *  allocated inside the loops.  A callback may leave by Rf_error (a long
 *  jump), so no object with a destructor is alive in these frames.
 *
 *  R's random stream is loaded once before the loop and saved once after
 *  it: the callbacks and the resampling draw from it in between.  The
 *  loops look for a user interrupt every interrupt_every callback calls
 *  (well under a millisecond of work), so that one long observation
 *  interval cannot hold Ctrl-C off.  Like an error, an interrupt leaves by
 *  a long jump before PutRNGstate: R's saved stream is where it was before
 *  this call, and the R-level runner puts .Random.seed back as the caller
 *  had it.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "address.h"

/* Sums and products rounded as written, never fused, so that the filter's
   arithmetic is the same as a plain-R computation in the same order. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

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

/* What both runners read: the parameters, the slots, the accumulators
   and the schedule (for observation interval i, its start and the number
   and length of its steps).  Pointers into R vectors (exact copies in the
   check build). */
struct run_inputs {
    const double *params;
    const int *state_slots, *param_slots, *obs_slots;
    const int *accumulators;
    int n_acc;
    const double *interval_start, *step_length;
    const int *n_steps;
};

run_inputs read_inputs(SEXP p, SEXP ss, SEXP ps, SEXP os, SEXP acc,
                       SEXP tstart, SEXP nsteps, SEXP h)
{
    run_inputs in;
    const int n = Rf_length(tstart);
    in.params = exact_copy(REAL(p), Rf_length(p));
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

void release_inputs(const run_inputs &in)
{
    release(in.params); release(in.state_slots); release(in.param_slots);
    release(in.obs_slots); release(in.accumulators);
    release(in.interval_start); release(in.step_length); release(in.n_steps);
}

/* Observation interval i: zero the accumulators of x, then take the
   interval's steps from its start. */
inline void advance_interval(oskel_step_fn *step, const run_inputs &in,
                             int i, double *x, int *since)
{
    for (int a = 0; a < in.n_acc; a++) x[in.accumulators[a]] = 0;
    const double start = in.interval_start[i], h = in.step_length[i];
    for (int k = 0; k < in.n_steps[i]; k++) {
        step(x, in.params, in.state_slots, in.param_slots, NULL, 0, NULL,
             start + k * h, h);
        count_call(since);
    }
}

} // namespace

extern "C" {

/*
 *  One replicate: from x0 at the start of the first interval, for each
 *  observation interval i: zero the accumulators, take nsteps[i] steps of
 *  length h[i] starting at tstart[i], then draw the observations.
 *  Returns list(states = nx x n, obs = ny x n); the observation vector is
 *  refilled with NA before each draw.
 */
SEXP host_simulate(SEXP step_fn, SEXP rmeasure_fn, SEXP x0, SEXP p,
                   SEXP ss, SEXP ps, SEXP os, SEXP acc, SEXP tstart,
                   SEXP nsteps, SEXP h, SEXP ny_)
{
    oskel_step_fn *step =
        callback_address<oskel_step_fn>(step_fn, "simulate");
    oskel_rmeasure_fn *rmeasure =
        callback_address<oskel_rmeasure_fn>(rmeasure_fn, "simulate");

    const int nx = Rf_length(x0);
    const int n = Rf_length(tstart);
    const int ny = INTEGER(ny_)[0];
    const run_inputs in = read_inputs(p, ss, ps, os, acc, tstart, nsteps, h);

    SEXP states = PROTECT(Rf_allocMatrix(REALSXP, nx, n));
    SEXP obs = PROTECT(Rf_allocMatrix(REALSXP, ny, n));
    double *x = work_array<double>(nx);
    double *y = work_array<double>(ny);
    for (int k = 0; k < nx; k++) x[k] = REAL(x0)[k];
    double *states_out = REAL(states), *obs_out = REAL(obs);

    int since = 0;
    GetRNGstate();
    for (int i = 0; i < n; i++) {
        R_CheckUserInterrupt();
        advance_interval(step, in, i, x, &since);
        for (int k = 0; k < ny; k++) y[k] = NA_REAL;
        rmeasure(y, x, in.params, in.obs_slots, in.state_slots,
                 in.param_slots);
        for (int k = 0; k < nx; k++) states_out[(R_xlen_t) i * nx + k] = x[k];
        for (int k = 0; k < ny; k++) obs_out[(R_xlen_t) i * ny + k] = y[k];
    }
    PutRNGstate();
    if (planted_fault()) x[nx] = 0;
    release_inputs(in);
    release(x);
    release(y);

    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, states);
    SET_VECTOR_ELT(res, 1, obs);
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(nm, 0, Rf_mkChar("states"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("obs"));
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(4);
    return res;
}

/*
 *  Bootstrap particle filter with Np particles, all starting at x0.
 *  For each observation interval i: zero the accumulators of every
 *  particle, step every particle through the interval, weight it by the
 *  measurement density of y[, i] on the log scale (a log-weight that is
 *  not finite counts as weight zero), add the log of the mean weight to
 *  the log-likelihood, record the effective sample size and the weighted
 *  mean of every state position, and resample systematically (one uniform
 *  draw per observation).
 *
 *  If every weight is zero at observation i the filter stops there:
 *  failed = i (one-based), the log-likelihood is -Inf, and the entries
 *  for observations i onwards are NA.
 *
 *  log_floor is the log of the least likelihood the density returns (-Inf
 *  if it has none): an observation at which every particle scores no more
 *  than that was not explained by any particle, though the filter goes
 *  on; floored[i] says so.
 *
 *  Returns list(loglik, cond_loglik, ess, filter_mean = nx x n, failed,
 *  floored).
 */
SEXP host_pfilter(SEXP step_fn, SEXP dmeasure_fn, SEXP x0, SEXP p,
                  SEXP ss, SEXP ps, SEXP os, SEXP acc, SEXP tstart,
                  SEXP nsteps, SEXP h, SEXP y, SEXP Np_, SEXP log_floor_)
{
    oskel_step_fn *step =
        callback_address<oskel_step_fn>(step_fn, "pfilter");
    oskel_dmeasure_fn *dmeasure =
        callback_address<oskel_dmeasure_fn>(dmeasure_fn, "pfilter");

    const int nx = Rf_length(x0);
    const int n = Rf_length(tstart);
    const int ny = Rf_nrows(y);
    const int Np = INTEGER(Np_)[0];
    const run_inputs in = read_inputs(p, ss, ps, os, acc, tstart, nsteps, h);
    const double *obs_all = exact_copy(REAL(y), (size_t) ny * n);

    SEXP cond = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP ess = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP fmean = PROTECT(Rf_allocMatrix(REALSXP, nx, n));
    double *cond_out = REAL(cond), *ess_out = REAL(ess);
    double *mean_out = REAL(fmean);
    SEXP floored = PROTECT(Rf_allocVector(LGLSXP, n));
    int *floored_out = LOGICAL(floored);
    const double log_floor = REAL(log_floor_)[0];
    for (int i = 0; i < n; i++) {
        cond_out[i] = ess_out[i] = NA_REAL;
        floored_out[i] = NA_LOGICAL;
    }
    for (R_xlen_t k = 0; k < (R_xlen_t) nx * n; k++) mean_out[k] = NA_REAL;

    /* Two particle buffers: the current cloud and the resampled one. */
    const size_t cloud = (size_t) Np * nx;
    double *xa = work_array<double>(cloud);
    double *xb = work_array<double>(cloud);
    double *lw = work_array<double>(Np);
    double *cw = work_array<double>(Np);
    for (int j = 0; j < Np; j++)
        for (int k = 0; k < nx; k++) xa[(size_t) j * nx + k] = REAL(x0)[k];

    double loglik = 0;
    int failed = 0, since = 0;

    GetRNGstate();
    for (int i = 0; i < n && !failed; i++) {
        R_CheckUserInterrupt();
        const double *yi = obs_all + (R_xlen_t) i * ny;

        /* Advance every particle through the interval and weigh it. */
        double lmax = R_NegInf;
        for (int j = 0; j < Np; j++) {
            double *x = xa + (size_t) j * nx;
            advance_interval(step, in, i, x, &since);
            double l = R_NaN;
            dmeasure(&l, yi, x, in.params, 1, in.obs_slots, in.state_slots,
                     in.param_slots);
            count_call(&since);
            if (!R_finite(l)) l = R_NegInf;
            lw[j] = l;
            if (l > lmax) lmax = l;
        }
        if (lmax == R_NegInf) {
            failed = i + 1;
            break;
        }
        floored_out[i] = lmax <= log_floor;

        /* Weights relative to the largest: w = exp(lw - lmax) in (0, 1].
           cw holds their running sum; last is the last particle with a
           positive weight. */
        double sum = 0, sum2 = 0;
        int last = 0;
        for (int j = 0; j < Np; j++) {
            const double w = exp(lw[j] - lmax);
            lw[j] = w;
            sum += w;
            sum2 += w * w;
            cw[j] = sum;
            if (w > 0) last = j;
        }
        cond_out[i] = lmax + log(sum / Np);
        loglik += cond_out[i];
        ess_out[i] = (sum * sum) / sum2;

        double *m = mean_out + (R_xlen_t) i * nx;
        for (int k = 0; k < nx; k++) m[k] = 0;
        for (int j = 0; j < Np; j++) {
            const double wn = lw[j] / sum;
            const double *x = xa + (size_t) j * nx;
            for (int k = 0; k < nx; k++) m[k] += wn * x[k];
        }

        /* Systematic resampling: the points (u + r) * sum / Np, r = 0 ..
           Np - 1, for one uniform u, each picking the first particle
           whose running sum reaches it.  A particle of weight zero is
           never picked. */
        const double u = unif_rand();
        int j = 0;
        for (int r = 0; r < Np; r++) {
            const double point = ((u + r) * sum) / Np;
            while (j < last && cw[j] < point) j++;
            const double *from = xa + (size_t) j * nx;
            double *to = xb + (size_t) r * nx;
            for (int k = 0; k < nx; k++) to[k] = from[k];
        }
        double *swap = xa;
        xa = xb;
        xb = swap;
    }
    PutRNGstate();
    release_inputs(in);
    release(obs_all); release(xa); release(xb); release(lw); release(cw);

    if (failed) loglik = R_NegInf;

    const char *names[] = {"loglik", "cond_loglik", "ess", "filter_mean",
                           "failed", "floored"};
    const int n_out = sizeof names / sizeof names[0];
    SEXP res = PROTECT(Rf_allocVector(VECSXP, n_out));
    SET_VECTOR_ELT(res, 0, Rf_ScalarReal(loglik));
    SET_VECTOR_ELT(res, 1, cond);
    SET_VECTOR_ELT(res, 2, ess);
    SET_VECTOR_ELT(res, 3, fmean);
    SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(failed));
    SET_VECTOR_ELT(res, 5, floored);
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n_out));
    for (int k = 0; k < n_out; k++) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(6);
    return res;
}

} /* extern "C" */

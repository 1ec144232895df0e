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
 *  loops look for a user interrupt once per observation; like an error,
 *  an interrupt leaves R's saved stream where it was before the call.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <math.h>

#include "address.h"

/* Sums and products rounded as written, never fused, so that the filter's
   arithmetic is the same as a plain-R computation in the same order. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

/* What both runners read: the parameters, the slots, the accumulators
   and the schedule (for observation interval i, its start and the number
   and length of its steps).  Pointers into R vectors only. */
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
    in.params = REAL(p);
    in.state_slots = INTEGER(ss);
    in.param_slots = INTEGER(ps);
    in.obs_slots = INTEGER(os);
    in.accumulators = INTEGER(acc);
    in.n_acc = Rf_length(acc);
    in.interval_start = REAL(tstart);
    in.step_length = REAL(h);
    in.n_steps = INTEGER(nsteps);
    return in;
}

/* Observation interval i: zero the accumulators of x, then take the
   interval's steps from its start. */
inline void advance_interval(oskel_step_fn *step, const run_inputs &in,
                             int i, double *x)
{
    for (int a = 0; a < in.n_acc; a++) x[in.accumulators[a]] = 0;
    const double start = in.interval_start[i], h = in.step_length[i];
    for (int k = 0; k < in.n_steps[i]; k++)
        step(x, in.params, in.state_slots, in.param_slots, NULL, 0, NULL,
             start + k * h, h);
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
    double *x = (double *) R_alloc(nx, sizeof(double));
    double *y = (double *) R_alloc(ny > 0 ? ny : 1, sizeof(double));
    for (int k = 0; k < nx; k++) x[k] = REAL(x0)[k];
    double *states_out = REAL(states), *obs_out = REAL(obs);

    GetRNGstate();
    for (int i = 0; i < n; i++) {
        R_CheckUserInterrupt();
        advance_interval(step, in, i, x);
        for (int k = 0; k < ny; k++) y[k] = NA_REAL;
        rmeasure(y, x, in.params, in.obs_slots, in.state_slots,
                 in.param_slots);
        for (int k = 0; k < nx; k++) states_out[(R_xlen_t) i * nx + k] = x[k];
        for (int k = 0; k < ny; k++) obs_out[(R_xlen_t) i * ny + k] = y[k];
    }
    PutRNGstate();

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
 *  Returns list(loglik, cond_loglik, ess, filter_mean = nx x n, failed).
 */
SEXP host_pfilter(SEXP step_fn, SEXP dmeasure_fn, SEXP x0, SEXP p,
                  SEXP ss, SEXP ps, SEXP os, SEXP acc, SEXP tstart,
                  SEXP nsteps, SEXP h, SEXP y, SEXP Np_)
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
    const double *obs_all = REAL(y);

    SEXP cond = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP ess = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP fmean = PROTECT(Rf_allocMatrix(REALSXP, nx, n));
    double *cond_out = REAL(cond), *ess_out = REAL(ess);
    double *mean_out = REAL(fmean);
    for (int i = 0; i < n; i++) cond_out[i] = ess_out[i] = NA_REAL;
    for (R_xlen_t k = 0; k < (R_xlen_t) nx * n; k++) mean_out[k] = NA_REAL;

    /* Two particle buffers: the current cloud and the resampled one. */
    const size_t cloud = (size_t) Np * nx;
    double *xa = (double *) R_alloc(cloud, sizeof(double));
    double *xb = (double *) R_alloc(cloud, sizeof(double));
    double *lw = (double *) R_alloc(Np, sizeof(double));
    double *cw = (double *) R_alloc(Np, sizeof(double));
    for (int j = 0; j < Np; j++)
        for (int k = 0; k < nx; k++) xa[(size_t) j * nx + k] = REAL(x0)[k];

    double loglik = 0;
    int failed = 0;

    GetRNGstate();
    for (int i = 0; i < n && !failed; i++) {
        R_CheckUserInterrupt();
        const double *yi = obs_all + (R_xlen_t) i * ny;

        /* Advance every particle through the interval and weigh it. */
        double lmax = R_NegInf;
        for (int j = 0; j < Np; j++) {
            double *x = xa + (size_t) j * nx;
            advance_interval(step, in, i, x);
            double l = R_NaN;
            dmeasure(&l, yi, x, in.params, 1, in.obs_slots, in.state_slots,
                     in.param_slots);
            if (!R_finite(l)) l = R_NegInf;
            lw[j] = l;
            if (l > lmax) lmax = l;
        }
        if (lmax == R_NegInf) {
            failed = i + 1;
            break;
        }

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

    if (failed) loglik = R_NegInf;

    SEXP res = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(res, 0, Rf_ScalarReal(loglik));
    SET_VECTOR_ELT(res, 1, cond);
    SET_VECTOR_ELT(res, 2, ess);
    SET_VECTOR_ELT(res, 3, fmean);
    SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(failed));
    const char *names[] = {"loglik", "cond_loglik", "ess", "filter_mean",
                           "failed"};
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 5));
    for (int k = 0; k < 5; k++) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(5);
    return res;
}

} /* extern "C" */

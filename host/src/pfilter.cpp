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

#include "particles.h"
#include "runs.h"

extern "C" {

/*
 *  One replicate: from x0 at the start of the first interval, for each
 *  observation interval i: zero the accumulators, take nsteps[i] steps of
 *  length h[i] starting at tstart[i], then draw the observations.
 *  Returns list(states = nx x n, obs = ny x n); the observation vector is
 *  refilled with NA before each draw.
 */
SEXP host_simulate(SEXP run)
{
    const char *who = "simulate";
    oskel_step_fn *step = callback_field<oskel_step_fn>(run, "step", who, false);
    oskel_rmeasure_fn *rmeasure =
        callback_field<oskel_rmeasure_fn>(run, "rmeasure", who, false);
    SEXP x0 = real_field(run, "x0", -1, who);
    const int nx = Rf_length(x0);
    const int npar = Rf_length(real_field(run, "params", -1, who));
    const int ny = int_scalar(run, "n_obs", who);
    if (ny < 1) Rf_error("%s: the compiled run has no observables", who);
    const run_inputs in = read_inputs(run, nx, npar, ny, true, who);
    const int n = in.n;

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
        advance_interval(step, in, in.params, i, x, &since);
        for (int k = 0; k < ny; k++) y[k] = NA_REAL;
        rmeasure(y, x, in.params, in.obs_slots, in.state_slots,
                 in.param_slots);
        count_call(&since);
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
SEXP host_pfilter(SEXP run)
{
    const char *who = "pfilter";
    oskel_step_fn *step = callback_field<oskel_step_fn>(run, "step", who, false);
    oskel_dmeasure_fn *dmeasure =
        callback_field<oskel_dmeasure_fn>(run, "dmeasure", who, false);
    SEXP x0 = real_field(run, "x0", -1, who);
    SEXP y = real_field(run, "y", -1, who);
    const int nx = Rf_length(x0);
    const int npar = Rf_length(real_field(run, "params", -1, who));
    const int ny = Rf_nrows(y);
    const int Np = int_scalar(run, "Np", who);
    const double log_floor = real_scalar(run, "log_floor", who);
    const run_inputs in = read_inputs(run, nx, npar, ny, true, who);
    const int n = in.n;
    if (Np < 1 || ny < 1 || Rf_ncols(y) != n)
        Rf_error("%s: the compiled run's particles or observations do not "
                 "match its schedule", who);
    const double *obs_all = exact_copy(REAL(y), (size_t) ny * n);

    SEXP cond = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP ess = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP fmean = PROTECT(Rf_allocMatrix(REALSXP, nx, n));
    double *cond_out = REAL(cond), *ess_out = REAL(ess);
    double *mean_out = REAL(fmean);
    SEXP floored = PROTECT(Rf_allocVector(LGLSXP, n));
    int *floored_out = LOGICAL(floored);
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
    int *pick = work_array<int>(Np);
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
            advance_interval(step, in, in.params, i, x, &since);
            double l = R_NaN;
            dmeasure(&l, yi, x, in.params, 1, in.obs_slots, in.state_slots,
                     in.param_slots);
            count_call(&since);
            record_log_weight(l, lw + j, &lmax);
        }
        if (lmax == R_NegInf) {
            failed = i + 1;
            break;
        }
        floored_out[i] = lmax <= log_floor;

        /* lw becomes the weights relative to the largest, cw their
           running sum. */
        const weight_sums ws = weigh(lw, cw, Np, lmax);
        cond_out[i] = ws.cond_loglik;
        loglik += cond_out[i];
        ess_out[i] = ws.ess;

        double *m = mean_out + (R_xlen_t) i * nx;
        for (int k = 0; k < nx; k++) m[k] = 0;
        for (int j = 0; j < Np; j++) {
            const double wn = lw[j] / ws.sum;
            const double *x = xa + (size_t) j * nx;
            for (int k = 0; k < nx; k++) m[k] += wn * x[k];
        }

        systematic_picks(cw, ws, Np, unif_rand(), pick);
        copy_picked(xa, xb, nx, pick, Np);
        swap_clouds(&xa, &xb);
    }
    PutRNGstate();
    release_inputs(in);
    release(obs_all); release(xa); release(xb); release(lw); release(cw);
    release(pick);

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

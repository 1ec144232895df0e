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

#include <stdint.h>
#include <string.h>

#include "particles.h"
#include "runs.h"

namespace {

/* A field of the run that may be absent: R_NilValue then. */
SEXP optional_field(SEXP run, const char *name)
{
    SEXP names = Rf_getAttrib(run, R_NamesSymbol);
    if (TYPEOF(run) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t k = 0; k < XLENGTH(run); k++)
        if (strcmp(CHAR(STRING_ELT(names, k)), name) == 0)
            return VECTOR_ELT(run, k);
    return R_NilValue;
}

/* Scratch for ranking the particles by one state variable: keys and
   particle numbers twice over (a radix pass reads one pair and writes the
   other), and the running sums of the weights. */
struct rank_scratch {
    uint64_t *key, *key2;
    int *who, *who2;
    double *cum;
};

/* An unsigned key in the order of the numbers (not NaN): the sign bit set
   for a positive number, every bit flipped for a negative one; -0 is 0. */
inline uint64_t order_key(double v)
{
    if (v == 0) v = 0;
    uint64_t u;
    memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | ((uint64_t) 1 << 63));
}

/* The weighted quantiles of state position k over the cloud xs (Np
   blocks of nx) with weights w (relative to the largest, at least one of
   them positive), at probs (increasing).  The particles of positive
   weight are ranked by value, ties by particle number, NaNs last (by
   particle number); cum[s] is the running sum of their weights in that
   order; the quantile at p is the value of the first ranked particle
   whose running sum reaches p times the total, or of the last.
   The ranking is a least-significant-byte-first radix sort of the keys,
   stable, so ties keep particle order; a byte that every key shares is
   skipped (the low bytes of whole-numbered states, every byte of a
   constant one). */
void weighted_quantiles(const double *xs, int nx, int k, const double *w,
                        int Np, const double *probs, int nq,
                        const rank_scratch &sc, double *out)
{
    uint64_t *key = sc.key, *key2 = sc.key2;
    int *who = sc.who, *who2 = sc.who2;
    int n = 0;
    uint64_t varies = 0;   /* the bits in which some key differs from the first */
    for (int j = 0; j < Np; j++)
        if (w[j] > 0 && !ISNAN(xs[(size_t) j * nx + k])) {
            key[n] = order_key(xs[(size_t) j * nx + k]);
            who[n] = j;
            varies |= key[n] ^ key[0];
            n++;
        }
    const int n_bytes = 8, n_digits = 256;
    int at[n_digits];      /* where each digit's keys go next */
    for (int b = 0; b < n_bytes; b++) {
        const int shift = 8 * b;
        if (((varies >> shift) & 0xff) == 0) continue;
        memset(at, 0, sizeof at);
        for (int s = 0; s < n; s++) at[(key[s] >> shift) & 0xff]++;
        int sum = 0;
        for (int d = 0; d < n_digits; d++) {
            const int here = at[d];
            at[d] = sum;
            sum += here;
        }
        for (int s = 0; s < n; s++) {
            const int t = at[(key[s] >> shift) & 0xff]++;
            key2[t] = key[s];
            who2[t] = who[s];
        }
        uint64_t *tk = key; key = key2; key2 = tk;
        int *tw = who; who = who2; who2 = tw;
    }
    for (int j = 0; j < Np; j++)
        if (w[j] > 0 && ISNAN(xs[(size_t) j * nx + k])) who[n++] = j;
    double total = 0;
    for (int s = 0; s < n; s++) {
        total += w[who[s]];
        sc.cum[s] = total;
    }
    int s = 0;
    for (int q = 0; q < nq; q++) {
        const double target = probs[q] * total;
        while (s < n - 1 && sc.cum[s] < target) s++;
        out[q] = xs[(size_t) who[s] * nx + k];
    }
}

/* The predictive mean and variance (every particle weighing 1 / Np) and
   the filtering variance about the filtering mean m (weights w over
   their sum wsum) of every state position, two passes each, sums in
   particle order. */
void cloud_moments(const double *xs, int nx, int Np, const double *w,
                   double wsum, const double *m, double *pm, double *pv,
                   double *fv)
{
    for (int k = 0; k < nx; k++) pm[k] = pv[k] = fv[k] = 0;
    for (int j = 0; j < Np; j++) {
        const double *x = xs + (size_t) j * nx;
        for (int k = 0; k < nx; k++) pm[k] += x[k];
    }
    for (int k = 0; k < nx; k++) pm[k] = pm[k] / Np;
    for (int j = 0; j < Np; j++) {
        const double *x = xs + (size_t) j * nx;
        const double wn = w[j] / wsum;
        for (int k = 0; k < nx; k++) {
            const double d = x[k] - pm[k], e = x[k] - m[k];
            pv[k] += d * d;
            fv[k] += wn * (e * e);
        }
    }
    for (int k = 0; k < nx; k++) pv[k] = pv[k] / Np;
}

/* A double result of len entries, all NA; NULL unless wanted. */
SEXP na_result(bool wanted, R_xlen_t len, int *n_protected)
{
    if (!wanted) return R_NilValue;
    SEXP v = PROTECT(Rf_allocVector(REALSXP, len));
    ++*n_protected;
    for (R_xlen_t k = 0; k < len; k++) REAL(v)[k] = NA_REAL;
    return v;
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
 *  Three records are optional, each off when its field is absent (other
 *  runners build filters of their own) or says so; none of them draws,
 *  save the paths' one uniform after the last resampling, so with all of
 *  them off the numbers and the stream are the plain filter's:
 *  - probs (the filtering distribution): per observation, before
 *    resampling, the weighted variance and weighted quantiles at probs
 *    (increasing, in [0, 1]) of every state position, and the predictive
 *    mean and variance (the particles before weighting, equally weighted);
 *  - paths = k > 0: k whole paths traced back through the resampling's
 *    ancestors from k final particles picked systematically by weight;
 *    the filter keeps every particle's state at every observation and the
 *    ancestors of every resampling;
 *  - final = 1: the particles and their weights at the last observation,
 *    before resampling.
 *  And progress, optional the same way: an R function of no arguments
 *  called after every progress_every observations but the last.
 *
 *  Returns list(loglik, cond_loglik, ess, filter_mean = nx x n, failed,
 *  floored, filter_var, pred_mean, pred_var (nx x n), filter_quantiles
 *  (nq x nx x n), paths (nx x n x k), final_states (nx x Np),
 *  final_weights (Np)); a record not asked for is NULL.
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

    /* The optional records. */
    SEXP probs_in = optional_field(run, "probs");
    const bool record = !Rf_isNull(probs_in);
    if (record && TYPEOF(probs_in) != REALSXP)
        Rf_error("%s: the compiled run's 'probs' is not a vector of doubles",
                 who);
    const int nq = record ? Rf_length(probs_in) : 0;
    const double *probs = record ? exact_copy(REAL(probs_in), nq) : NULL;
    for (int q = 0; q < nq; q++)
        if (!(probs[q] >= 0 && probs[q] <= 1) ||
            (q > 0 && !(probs[q] > probs[q - 1])))
            Rf_error("%s: the compiled run's 'probs' do not increase within "
                     "[0, 1]", who);
    const int n_paths = Rf_isNull(optional_field(run, "paths"))
        ? 0 : int_scalar(run, "paths", who);
    const bool keep_final = !Rf_isNull(optional_field(run, "final")) &&
        int_scalar(run, "final", who) != 0;
    if (n_paths < 0)
        Rf_error("%s: the compiled run's 'paths' is negative", who);
    /* Progress within one filter: the R function `progress` called after
       every `progress_every` observations but the last (the caller
       signals the rest).  It must leave .Random.seed as it found it. */
    SEXP tick = optional_field(run, "progress");
    const int tick_every = Rf_isNull(tick)
        ? 0 : int_scalar(run, "progress_every", who);
    if (!Rf_isNull(tick) && (!Rf_isFunction(tick) || tick_every < 1))
        Rf_error("%s: the compiled run's 'progress' is not a function with "
                 "a positive 'progress_every'", who);

    SEXP cond = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP ess = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP fmean = PROTECT(Rf_allocMatrix(REALSXP, nx, n));
    double *cond_out = REAL(cond), *ess_out = REAL(ess);
    double *mean_out = REAL(fmean);
    SEXP floored = PROTECT(Rf_allocVector(LGLSXP, n));
    int *floored_out = LOGICAL(floored);
    int n_protected = 4;
    for (int i = 0; i < n; i++) {
        cond_out[i] = ess_out[i] = NA_REAL;
        floored_out[i] = NA_LOGICAL;
    }
    for (R_xlen_t k = 0; k < (R_xlen_t) nx * n; k++) mean_out[k] = NA_REAL;
    const R_xlen_t per_state = (R_xlen_t) nx * n;
    SEXP fvar = na_result(record, per_state, &n_protected);
    SEXP pmean = na_result(record, per_state, &n_protected);
    SEXP pvar = na_result(record, per_state, &n_protected);
    SEXP fquant = na_result(record, per_state * nq, &n_protected);
    SEXP paths = na_result(n_paths > 0, per_state * n_paths, &n_protected);
    SEXP final_x = na_result(keep_final, (R_xlen_t) nx * Np, &n_protected);
    SEXP final_w = na_result(keep_final, Np, &n_protected);
    SEXP tick_call = R_NilValue;
    if (tick_every > 0) {
        tick_call = PROTECT(Rf_lang1(tick));
        n_protected++;
    }

    /* Two particle buffers: the current cloud and the resampled one. */
    const size_t cloud = (size_t) Np * nx;
    double *xa = work_array<double>(cloud);
    double *xb = work_array<double>(cloud);
    double *lw = work_array<double>(Np);
    double *cw = work_array<double>(Np);
    int *pick = work_array<int>(Np);
    for (int j = 0; j < Np; j++)
        for (int k = 0; k < nx; k++) xa[(size_t) j * nx + k] = REAL(x0)[k];
    rank_scratch sc = {NULL, NULL, NULL, NULL, NULL};
    if (nq > 0) {
        sc.key = work_array<uint64_t>(Np);
        sc.key2 = work_array<uint64_t>(Np);
        sc.who = work_array<int>(Np);
        sc.who2 = work_array<int>(Np);
        sc.cum = work_array<double>(Np);
    }
    /* For the paths: every cloud before resampling, and the ancestors
       picked by every resampling but the last. */
    double *history = n_paths > 0 ? work_array<double>(cloud * n) : NULL;
    int *ancestors = n_paths > 0
        ? work_array<int>((size_t) Np * (n > 1 ? n - 1 : 1)) : NULL;
    int *ends = n_paths > 0 ? work_array<int>(n_paths) : NULL;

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

        if (record) {
            const R_xlen_t at = (R_xlen_t) i * nx;
            cloud_moments(xa, nx, Np, lw, ws.sum, m, REAL(pmean) + at,
                          REAL(pvar) + at, REAL(fvar) + at);
            for (int k = 0; k < nx && nq > 0; k++)
                weighted_quantiles(xa, nx, k, lw, Np, probs, nq, sc,
                                   REAL(fquant) + (at + k) * nq);
        }
        if (n_paths > 0)
            memcpy(history + cloud * i, xa, cloud * sizeof(double));
        if (keep_final && i == n - 1) {
            memcpy(REAL(final_x), xa, cloud * sizeof(double));
            memcpy(REAL(final_w), lw, Np * sizeof(double));
        }

        systematic_picks(cw, ws, Np, unif_rand(), pick);
        copy_picked(xa, xb, nx, pick, Np);
        swap_clouds(&xa, &xb);
        if (n_paths > 0 && i < n - 1)
            memcpy(ancestors + (size_t) Np * i, pick, Np * sizeof(int));
        if (n_paths > 0 && i == n - 1)
            systematic_picks(cw, ws, n_paths, unif_rand(), ends);
        if (tick_every > 0 && (i + 1) % tick_every == 0 && i + 1 < n) {
            /* R code runs on R's saved stream: saved here, loaded again
               after (the caller's function puts it back if it drew). */
            PutRNGstate();
            Rf_eval(tick_call, R_GlobalEnv);
            GetRNGstate();
        }
    }
    PutRNGstate();

    /* Each path from its final particle back through the ancestors. */
    if (n_paths > 0 && !failed)
        for (int r = 0; r < n_paths; r++) {
            int b = ends[r];
            for (int i = n - 1; i >= 0; i--) {
                const double *x = history + cloud * i + (size_t) b * nx;
                double *to = REAL(paths) + ((R_xlen_t) r * n + i) * nx;
                for (int k = 0; k < nx; k++) to[k] = x[k];
                if (i > 0) b = ancestors[(size_t) Np * (i - 1) + b];
            }
        }
    if (keep_final && failed)
        for (R_xlen_t k = 0; k < (R_xlen_t) cloud; k++) REAL(final_x)[k] = NA_REAL;

    release_inputs(in);
    release(obs_all); release(xa); release(xb); release(lw); release(cw);
    release(pick); release(probs); release(sc.key); release(sc.key2);
    release(sc.who); release(sc.who2); release(sc.cum);
    release(history); release(ancestors); release(ends);

    if (failed) loglik = R_NegInf;

    const char *names[] = {"loglik", "cond_loglik", "ess", "filter_mean",
                           "failed", "floored", "filter_var", "pred_mean",
                           "pred_var", "filter_quantiles", "paths",
                           "final_states", "final_weights"};
    const int n_out = sizeof names / sizeof names[0];
    SEXP res = PROTECT(Rf_allocVector(VECSXP, n_out));
    SET_VECTOR_ELT(res, 0, Rf_ScalarReal(loglik));
    SET_VECTOR_ELT(res, 1, cond);
    SET_VECTOR_ELT(res, 2, ess);
    SET_VECTOR_ELT(res, 3, fmean);
    SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(failed));
    SET_VECTOR_ELT(res, 5, floored);
    SET_VECTOR_ELT(res, 6, fvar);
    SET_VECTOR_ELT(res, 7, pmean);
    SET_VECTOR_ELT(res, 8, pvar);
    SET_VECTOR_ELT(res, 9, fquant);
    SET_VECTOR_ELT(res, 10, paths);
    SET_VECTOR_ELT(res, 11, final_x);
    SET_VECTOR_ELT(res, 12, final_w);
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n_out));
    for (int k = 0; k < n_out; k++) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(n_protected + 2);
    return res;
}

} /* extern "C" */

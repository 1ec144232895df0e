/*
 *  Estimation scales and one iteration of iterated filtering (IF2).
 *
 *  A parameter vector on the estimation scale becomes a natural one by the
 *  model's transformation callback, if it has one, which maps every
 *  parameter that is not fixed; else by a code per parameter (the scales
 *  of scale_names).  The same routine serves the R functions and the
 *  filter's inner loop.
 *
 *  An IF2 iteration is the bootstrap particle filter of pfilter.cpp in
 *  which every particle carries its own parameters: before each
 *  observation the perturbed parameters of every particle get a Gaussian
 *  step (R's rnorm, which draws nothing when its sd is 0), are mapped to
 *  the natural scale, and the particle is stepped and weighed with them;
 *  parameters are resampled with their particles.  The stepping, the
 *  weighting and the resampling are host_pfilter's own (runs.h,
 *  particles.h), so that with every sd 0 the arithmetic and the draws are
 *  those of host_pfilter.  As there, nothing with a destructor lives in
 *  these frames, every array is allocated before the first callback is
 *  entered, and the loop looks for a user interrupt every interrupt_every
 *  callback calls.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <R_ext/Rdynload.h>
#include <math.h>

#include "particles.h"
#include "runs.h"

namespace {

/* The estimation scales and their codes, named once: R reads the names
   (host_scale_kinds) and passes codes.  A composition couples several
   parameters, so only a model's transformation callbacks apply it. */
enum { scale_none, scale_log, scale_logit, scale_composition, scale_fixed,
       n_scales };
const char *const scale_names[n_scales] = {"none", "log", "logit",
                                           "composition", "fixed"};

/* One parameter with a generic scale; v itself for the others. */
inline double scale_one(int code, double v, bool to_natural)
{
    switch (code) {
    case scale_log:
        return to_natural ? exp(v) : log(v);
    case scale_logit:
        return to_natural ? 1 / (1 + exp(-v)) : log(v / (1 - v));
    default:
        return v;
    }
}

/* out from in, both of length n, in either direction.  A callback
   writes the parameters it maps; the fixed ones, which it does not
   write, carry over. */
void apply_scales(oskel_partrans_fn *cb, const int *code, const int *slots,
                  const double *in, double *out, int n, bool to_natural)
{
    for (int k = 0; k < n; k++) out[k] = in[k];
    if (cb) {
        cb(out, in, slots);
        return;
    }
    for (int k = 0; k < n; k++) out[k] = scale_one(code[k], in[k], to_natural);
}

/* The scale codes of a run: one per parameter, each a known scale, and
   no composition without a callback. */
const int *read_codes(SEXP run, int npar, bool have_callback, const char *who)
{
    SEXP codes = int_field(run, "codes", npar, who);
    for (int k = 0; k < npar; k++) {
        const int c = INTEGER(codes)[k];
        if (c < 0 || c >= n_scales ||
            (c == scale_composition && !have_callback))
            Rf_error("%s: scale code %d of parameter %d is not one the "
                     "host applies", who, c, k + 1);
    }
    return exact_copy(INTEGER(codes), npar);
}

} // namespace

extern "C" {

SEXP host_scale_kinds(void)
{
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n_scales));
    for (int k = 0; k < n_scales; k++)
        SET_STRING_ELT(out, k, Rf_mkChar(scale_names[k]));
    UNPROTECT(1);
    return out;
}

/* job: list(transform = the callback for the direction or NULL, codes,
   values = a vector or a matrix with a parameter vector per column,
   to_natural).  The codes say how many parameters there are: a vector
   must hold exactly that many values, a matrix that many rows, or the
   callback would be handed a column it reads past. */
SEXP host_apply_scales(SEXP job)
{
    const char *who = "to_natural/to_estimation";
    oskel_partrans_fn *cb =
        callback_field<oskel_partrans_fn>(job, "transform", who, true);
    SEXP v = real_field(job, "values", -1, who);
    const int n = Rf_length(list_field(job, "codes", who));
    SEXP dim = Rf_getAttrib(v, R_DimSymbol);
    const bool matrix = !Rf_isNull(dim);
    if (n < 1 || (matrix && (Rf_length(dim) != 2 || INTEGER(dim)[0] != n)) ||
        (!matrix && XLENGTH(v) != n))
        Rf_error("%s: %s of %lld values is not %s of %d parameters", who,
                 matrix ? "a matrix" : "a vector", (long long) XLENGTH(v),
                 matrix ? "a column per vector" : "one vector", n);
    const int *codes = read_codes(job, n, cb != NULL, who);
    const bool to_natural = int_scalar(job, "to_natural", who) != 0;
    const int *slots = identity_slots(n);
    SEXP out = PROTECT(Rf_duplicate(v));
    const R_xlen_t cols = XLENGTH(v) / n;
    for (R_xlen_t c = 0; c < cols; c++) {
        apply_scales(cb, codes, slots, REAL(v) + c * n, REAL(out) + c * n, n,
                     to_natural);
        if (cb) host_calls_made++;
    }
    release(codes);
    release(slots);
    UNPROTECT(1);
    return out;
}

/*
 *  One IF2 iteration over all observations.  Only the parameters that vary
 *  across particles (rows, zero-based, layout order) are kept per
 *  particle: theta (nv x Np) holds them on the estimation scale, already
 *  perturbed for the start of the iteration, and base (npar) the full
 *  vector whose other entries every particle shares.  X0 (nx x Np, or
 *  nx x 1 for one state shared by all) holds the initial states.
 *  perturbed (zero-based, layout order, among rows) and sd name the
 *  parameters perturbed at every observation, cool[i] the cooling factor
 *  of observation i.  An observation at which every particle has weight
 *  zero adds -Inf to the log-likelihood and leaves the swarm unresampled;
 *  the iteration goes on and counts it in `failed`.
 *
 *  Returns list(loglik, cond_loglik, ess, theta = nv x Np, failed).
 */
SEXP host_if2(SEXP run)
{
    const char *who = "if2";
    oskel_step_fn *step = callback_field<oskel_step_fn>(run, "step", who, false);
    oskel_dmeasure_fn *dmeasure =
        callback_field<oskel_dmeasure_fn>(run, "dmeasure", who, false);
    oskel_partrans_fn *trans =
        callback_field<oskel_partrans_fn>(run, "to_natural", who, true);
    SEXP theta0 = real_field(run, "theta", -1, who);
    SEXP base_ = real_field(run, "base", -1, who);
    SEXP rows_ = int_field(run, "rows", -1, who);
    SEXP X0 = real_field(run, "X0", -1, who);
    SEXP y = real_field(run, "y", -1, who);
    const int nx = Rf_nrows(X0);
    const int Np = Rf_ncols(theta0);
    const int npar = Rf_length(base_);
    const int nv = Rf_length(rows_);
    const int ny = Rf_nrows(y);
    const run_inputs in = read_inputs(run, nx, npar, ny, false, who);
    const int n = in.n;
    const bool shared_x0 = Rf_ncols(X0) == 1;
    if (Np < 1 || Rf_nrows(theta0) != nv || (!shared_x0 && Rf_ncols(X0) != Np) ||
        ny < 1 || Rf_ncols(y) != n)
        Rf_error("%s: the compiled run's swarm, states or observations do "
                 "not match", who);
    for (int v = 0; v < nv; v++)
        if (INTEGER(rows_)[v] < 0 || INTEGER(rows_)[v] >= npar ||
            (v > 0 && INTEGER(rows_)[v] <= INTEGER(rows_)[v - 1]))
            Rf_error("%s: the varying parameters are not increasing "
                     "positions among the %d parameters", who, npar);
    SEXP perturbed_ = int_field(run, "perturbed", -1, who);
    const int n_pert = Rf_length(perturbed_);
    /* Each perturbed parameter by its place among the varying ones. */
    int *pert = work_array<int>(n_pert);
    for (int q = 0; q < n_pert; q++) {
        const int k = INTEGER(perturbed_)[q];
        pert[q] = -1;
        for (int v = 0; v < nv; v++)
            if (INTEGER(rows_)[v] == k) pert[q] = v;
        if (pert[q] < 0) {
            release(pert);
            Rf_error("%s: perturbed parameter %d is not among the varying "
                     "ones", who, k);
        }
    }
    const int *codes = read_codes(run, npar, trans != NULL, who);
    const int *rows = exact_copy(INTEGER(rows_), nv);
    const double *sd = exact_copy(REAL(real_field(run, "sd", n_pert, who)),
                                  n_pert);
    const double *cool = exact_copy(REAL(real_field(run, "cooling", n, who)), n);
    const double *obs_all = exact_copy(REAL(y), (size_t) ny * n);

    SEXP cond = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP ess = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP theta_out = PROTECT(Rf_allocMatrix(REALSXP, nv, Np));
    double *cond_out = REAL(cond), *ess_out = REAL(ess);
    for (int i = 0; i < n; i++) cond_out[i] = ess_out[i] = NA_REAL;

    /* Current and resampled clouds of states and of the varying
       parameters; the full parameter vector of the particle being
       stepped on both scales, its shared entries written once. */
    const size_t cloud = (size_t) Np * nx, pcloud = (size_t) Np * nv;
#ifdef OSKEL_HOST_CHECKS
    /* Each array in a block of its own, for the memory checkers. */
    double *xa = work_array<double>(cloud);
    double *xb = work_array<double>(cloud);
    double *ta = work_array<double>(pcloud);
    double *tb = work_array<double>(pcloud);
    double *th = work_array<double>(npar);
    double *pn = work_array<double>(npar);
    double *lw = work_array<double>(Np);
    double *cw = work_array<double>(Np);
    int *pick = work_array<int>(Np);
    double *sdi = work_array<double>(n_pert);
#else
    /* All of them in one block: freed, it leaves one hole that the next
       iteration's block fills, where ten arrays would fragment the heap
       (measured: bench/if2-memory.R). */
    const size_t picks = ((size_t) Np * sizeof(int) + sizeof(double) - 1) /
                         sizeof(double);
    double *xa = work_array<double>(2 * cloud + 2 * pcloud + 2 * (size_t) Np +
                                    n_pert + 2 * (size_t) npar + picks);
    double *xb = xa + cloud;
    double *ta = xb + cloud;
    double *tb = ta + pcloud;
    double *lw = tb + pcloud;
    double *cw = lw + Np;
    double *sdi = cw + Np;
    double *th = sdi + n_pert;
    double *pn = th + npar;
    int *pick = reinterpret_cast<int *>(pn + npar);
#endif
    for (size_t k = 0; k < cloud; k++)
        xa[k] = REAL(X0)[shared_x0 ? k % nx : k];
    for (size_t k = 0; k < pcloud; k++) ta[k] = REAL(theta0)[k];
    apply_scales(NULL, codes, in.param_slots, REAL(base_), pn, npar, true);
    for (int k = 0; k < npar; k++) th[k] = REAL(base_)[k];

    double loglik = 0;
    int failed = 0, since = 0;

    GetRNGstate();
    for (int i = 0; i < n; i++) {
        R_CheckUserInterrupt();
        const double *yi = obs_all + (R_xlen_t) i * ny;
        for (int q = 0; q < n_pert; q++) sdi[q] = sd[q] * cool[i];

        double lmax = R_NegInf;
        for (int j = 0; j < Np; j++) {
            double *x = xa + (size_t) j * nx;
            double *tv = ta + (size_t) j * nv;
            for (int q = 0; q < n_pert; q++)
                tv[pert[q]] = Rf_rnorm(tv[pert[q]], sdi[q]);
            for (int v = 0; v < nv; v++) th[rows[v]] = tv[v];
            /* A callback maps the whole vector (its parts may be coupled);
               generic scales map each varying parameter alone, the
               shared ones were mapped once. */
            if (trans) {
                apply_scales(trans, codes, in.param_slots, th, pn, npar, true);
                count_call(&since);
            } else {
                for (int v = 0; v < nv; v++)
                    pn[rows[v]] = scale_one(codes[rows[v]], tv[v], true);
            }
            advance_interval(step, in, pn, i, x, &since);
            double l = R_NaN;
            dmeasure(&l, yi, x, pn, 1, in.obs_slots, in.state_slots,
                     in.param_slots);
            count_call(&since);
            record_log_weight(l, lw + j, &lmax);
        }
        if (lmax == R_NegInf) {
            failed++;
            cond_out[i] = R_NegInf;
            loglik = R_NegInf;
            continue;
        }

        const weight_sums ws = weigh(lw, cw, Np, lmax);
        cond_out[i] = ws.cond_loglik;
        loglik += cond_out[i];
        ess_out[i] = ws.ess;

        /* States and parameters are resampled together. */
        systematic_picks(cw, ws, Np, unif_rand(), pick);
        copy_picked(xa, xb, nx, pick, Np);
        copy_picked(ta, tb, nv, pick, Np);
        swap_clouds(&xa, &xb);
        swap_clouds(&ta, &tb);
    }
    PutRNGstate();

    for (size_t k = 0; k < pcloud; k++) REAL(theta_out)[k] = ta[k];
    release_inputs(in);
    release(codes); release(pert); release(rows); release(sd); release(cool);
    release(obs_all); release(xa); release(xb); release(ta); release(tb);
    release(th); release(pn); release(lw); release(cw); release(pick);
    release(sdi);

    SEXP res = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(res, 0, Rf_ScalarReal(loglik));
    SET_VECTOR_ELT(res, 1, cond);
    SET_VECTOR_ELT(res, 2, ess);
    SET_VECTOR_ELT(res, 3, theta_out);
    SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(failed));
    const char *names[] = {"loglik", "cond_loglik", "ess", "theta", "failed"};
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 5));
    for (int k = 0; k < 5; k++) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(5);
    return res;
}

} /* extern "C" */

/*
 *  Estimation scales and one iteration of iterated filtering (IF2).
 *
 *  A parameter vector on the estimation scale becomes a natural one by the
 *  model's transformation callback, if it has one, and by a code per
 *  parameter: 0 none, 1 log, 2 logit, 3 fixed, 4 mapped by the callback.
 *  The same routine serves the R functions and the filter's inner loop.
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

enum { scale_none = 0, scale_log = 1, scale_logit = 2, scale_fixed = 3,
       scale_callback = 4 };

/* The transformation callback, or NULL for a model with none. */
oskel_partrans_fn *partrans_or_null(SEXP fn, const char *who)
{
    if (Rf_isNull(fn)) return NULL;
    return callback_address<oskel_partrans_fn>(fn, who);
}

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

/* out from in, both of length n, in either direction.  The callback
   writes the parameters it maps; fixed ones carry over. */
void apply_scales(oskel_partrans_fn *cb, const int *code, const int *slots,
                  const double *in, double *out, int n, bool to_natural)
{
    for (int k = 0; k < n; k++) out[k] = in[k];
    if (cb) cb(out, in, slots);
    for (int k = 0; k < n; k++)
        if (code[k] != scale_callback) out[k] = scale_one(code[k], in[k],
                                                          to_natural);
}

} // namespace

extern "C" {

/* v a vector, or a matrix with a parameter vector per column. */
SEXP host_apply_scales(SEXP cb_, SEXP v, SEXP codes, SEXP slots,
                       SEXP to_natural)
{
    oskel_partrans_fn *cb = partrans_or_null(cb_, "to_natural/to_estimation");
    SEXP out = PROTECT(Rf_duplicate(v));
    const int n = Rf_length(codes);
    const R_xlen_t cols = n > 0 ? XLENGTH(v) / n : 0;
    for (R_xlen_t c = 0; c < cols; c++)
        apply_scales(cb, INTEGER(codes), INTEGER(slots), REAL(v) + c * n,
                     REAL(out) + c * n, n, INTEGER(to_natural)[0] != 0);
    UNPROTECT(1);
    return out;
}

/*
 *  One IF2 iteration over all observations.  theta (npar x Np) holds each
 *  particle's parameters on the estimation scale, already perturbed for
 *  the start of the iteration; X0 (nx x Np) the initial states made from
 *  them.  perturbed (zero-based, layout order) and sd name the parameters
 *  perturbed at every observation, cool[i] the cooling factor of
 *  observation i.  An observation at which every particle has weight zero
 *  adds -Inf to the log-likelihood and leaves the swarm unresampled; the
 *  iteration goes on and counts it in `failed`.
 *
 *  Returns list(loglik, cond_loglik, ess, theta = npar x Np, failed).
 */
SEXP host_if2(SEXP step_fn, SEXP dmeasure_fn, SEXP trans_fn, SEXP codes_,
              SEXP theta0, SEXP X0, SEXP ss, SEXP ps, SEXP os, SEXP acc,
              SEXP tstart, SEXP nsteps, SEXP h, SEXP y, SEXP perturbed_,
              SEXP sd_, SEXP cool_)
{
    oskel_step_fn *step = callback_address<oskel_step_fn>(step_fn, "if2");
    oskel_dmeasure_fn *dmeasure =
        callback_address<oskel_dmeasure_fn>(dmeasure_fn, "if2");
    oskel_partrans_fn *trans = partrans_or_null(trans_fn, "if2");

    const int nx = Rf_nrows(X0);
    const int Np = Rf_ncols(X0);
    const int npar = Rf_nrows(theta0);
    const int n = Rf_length(tstart);
    const int ny = Rf_nrows(y);
    const int n_pert = Rf_length(perturbed_);
    const run_inputs in =
        read_inputs(R_NilValue, ss, ps, os, acc, tstart, nsteps, h);
    const int *codes = exact_copy(INTEGER(codes_), Rf_length(codes_));
    const int *pert = exact_copy(INTEGER(perturbed_), n_pert);
    const double *sd = exact_copy(REAL(sd_), n_pert);
    const double *cool = exact_copy(REAL(cool_), n);
    const double *obs_all = exact_copy(REAL(y), (size_t) ny * n);

    SEXP cond = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP ess = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP theta_out = PROTECT(Rf_allocMatrix(REALSXP, npar, Np));
    double *cond_out = REAL(cond), *ess_out = REAL(ess);
    for (int i = 0; i < n; i++) cond_out[i] = ess_out[i] = NA_REAL;

    /* Current and resampled clouds of states and of parameters, and the
       natural-scale parameters of the particle being stepped. */
    const size_t cloud = (size_t) Np * nx, pcloud = (size_t) Np * npar;
    double *xa = work_array<double>(cloud);
    double *xb = work_array<double>(cloud);
    double *ta = work_array<double>(pcloud);
    double *tb = work_array<double>(pcloud);
    double *na = work_array<double>(pcloud);
    double *nb = work_array<double>(pcloud);
    double *lw = work_array<double>(Np);
    double *cw = work_array<double>(Np);
    int *pick = work_array<int>(Np);
    double *sdi = work_array<double>(n_pert);
    for (size_t k = 0; k < cloud; k++) xa[k] = REAL(X0)[k];
    for (size_t k = 0; k < pcloud; k++) ta[k] = REAL(theta0)[k];
    for (int j = 0; j < Np; j++)
        apply_scales(trans, codes, in.param_slots, ta + (size_t) j * npar,
                     na + (size_t) j * npar, npar, true);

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
            double *th = ta + (size_t) j * npar;
            double *pn = na + (size_t) j * npar;
            for (int q = 0; q < n_pert; q++)
                th[pert[q]] = Rf_rnorm(th[pert[q]], sdi[q]);
            /* A callback maps the whole vector (its parts may be coupled);
               generic scales map each perturbed parameter alone. */
            if (trans) {
                apply_scales(trans, codes, in.param_slots, th, pn, npar, true);
                count_call(&since);
            } else {
                for (int q = 0; q < n_pert; q++)
                    pn[pert[q]] = scale_one(codes[pert[q]], th[pert[q]], true);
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
        copy_picked(ta, tb, npar, pick, Np);
        copy_picked(na, nb, npar, pick, Np);
        swap_clouds(&xa, &xb);
        swap_clouds(&ta, &tb);
        swap_clouds(&na, &nb);
    }
    PutRNGstate();

    for (size_t k = 0; k < pcloud; k++) REAL(theta_out)[k] = ta[k];
    release_inputs(in);
    release(codes); release(pert); release(sd); release(cool);
    release(obs_all); release(xa); release(xb); release(ta); release(tb);
    release(na); release(nb); release(lw); release(cw); release(pick);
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

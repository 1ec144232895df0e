/*
 *  The weighting and systematic resampling of a particle cloud, shared by
 *  the particle filter and IF2 so that, with nothing perturbed, the two
 *  do the same arithmetic and draw the same numbers.
 */
#ifndef OSKEL_HOST_PARTICLES_H
#define OSKEL_HOST_PARTICLES_H

#define R_NO_REMAP
#include <R.h>
#include <math.h>

/* Sums and products rounded as written, never fused, so that the
   arithmetic is the same as a plain-R computation in the same order.
   Applies to the rest of the including file as well. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

/* A particle's log-weight l into lw_j: one that is not finite counts as
   weight zero.  lmax keeps the largest so far. */
inline void record_log_weight(double l, double *lw_j, double *lmax)
{
    if (!R_finite(l)) l = R_NegInf;
    *lw_j = l;
    if (l > *lmax) *lmax = l;
}

/* The sums of the weights at one observation. */
struct weight_sums {
    double sum, sum2;  /* of w and of w^2 */
    int last;          /* the last particle with a positive weight */
    double cond_loglik, ess;
};

/* Weights relative to the largest log-weight lmax (finite): lw[j] becomes
   w = exp(lw[j] - lmax) in (0, 1], cw[j] the running sum of w. */
inline weight_sums weigh(double *lw, double *cw, int Np, double lmax)
{
    weight_sums s;
    s.sum = 0;
    s.sum2 = 0;
    s.last = 0;
    for (int j = 0; j < Np; j++) {
        const double w = exp(lw[j] - lmax);
        lw[j] = w;
        s.sum += w;
        s.sum2 += w * w;
        cw[j] = s.sum;
        if (w > 0) s.last = j;
    }
    s.cond_loglik = lmax + log(s.sum / Np);
    s.ess = (s.sum * s.sum) / s.sum2;
    return s;
}

/* Systematic resampling: the points (u + r) * sum / Np, r = 0 .. Np - 1,
   for one uniform u, each picking into pick[r] the first particle whose
   running sum cw reaches it.  A particle of weight zero is never picked. */
inline void systematic_picks(const double *cw, const weight_sums &s, int Np,
                             double u, int *pick)
{
    int j = 0;
    for (int r = 0; r < Np; r++) {
        const double point = ((u + r) * s.sum) / Np;
        while (j < s.last && cw[j] < point) j++;
        pick[r] = j;
    }
}

/* Block r of `to` (blocks of n doubles) from block pick[r] of `from`. */
inline void copy_picked(const double *from, double *to, size_t n,
                        const int *pick, int Np)
{
    for (int r = 0; r < Np; r++) {
        const double *f = from + (size_t) pick[r] * n;
        double *t = to + (size_t) r * n;
        for (size_t k = 0; k < n; k++) t[k] = f[k];
    }
}

/* The two buffers of a cloud trade places after resampling. */
inline void swap_clouds(double **a, double **b)
{
    double *t = *a;
    *a = *b;
    *b = t;
}

} // namespace

#endif

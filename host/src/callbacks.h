/*
 *  The argument lists with which the host calls each kind of callback.
 *  The library declares the same six types; the test harness compiles both
 *  declarations into one unit and checks that they are identical.
 *
 *  Positions the host fills but no export reads (covariate slots, count and
 *  values) are pointers and an integer, never doubles, so the times always
 *  arrive in the first floating-point argument registers.
 */
#ifndef OSKEL_HOST_CALLBACKS_H
#define OSKEL_HOST_CALLBACKS_H

namespace host {

typedef void step_fn(double *x, const double *p, const int *state_slots,
                     const int *param_slots, const int *covar_slots,
                     int n_covars, const double *covars, double t, double dt);
typedef void skeleton_fn(double *f, const double *x, const double *p,
                         const int *state_slots, const int *param_slots,
                         const int *covar_slots, int n_covars,
                         const double *covars, double t);
typedef void rmeasure_fn(double *y, const double *x, const double *p,
                         const int *obs_slots, const int *state_slots,
                         const int *param_slots);
typedef void dmeasure_fn(double *lik, const double *y, const double *x,
                         const double *p, int give_log, const int *obs_slots,
                         const int *state_slots, const int *param_slots);
typedef void density_fn(double *f, const double *x1, const double *x2,
                        double t1, double t2, const double *p,
                        const int *state_slots, const int *param_slots);
typedef void partrans_fn(double *p_out, const double *p_in,
                         const int *param_slots);

} // namespace host

#endif

/*
 *  oskelExamples: the interface a host needs to call the library's
 *  callbacks.  C or C++; it includes nothing and defines no function.
 *
 *  Every export is one of six callback kinds, each with a fixed positional
 *  argument list, declared here once as a function type.  The host passes
 *  plain arrays it owns; variable k of a vector v is v[slots[k]], where k
 *  is the variable's slot number below and slots the slot array of its
 *  class.  A callback writes only through its first argument and returns
 *  nothing.  It keeps no state, allocates nothing and tests no slot value:
 *  every slot the host passes must be a valid position.
 *
 *  Positions that the host fills but no export reads are given pointer or
 *  integer types, never a floating-point one: on every common calling
 *  convention doubles then travel in their own registers (or stack slots)
 *  regardless of what the host passes there, so t, dt, t1 and t2 arrive
 *  where the callback looks for them.  They are laid out as covariate
 *  positions (slot array, count, values) because that is what a host would
 *  put there; no model here has covariates.
 *
 *  A host resolves an export by its unmangled name in the shared object
 *  (dlsym, or R's getNativeSymbolInfo) and calls it through its kind's
 *  type.  It loads R's random stream before a call and saves it after:
 *  the simulators draw from it, nothing else does.
 */
#ifndef OSKEL_EXAMPLES_H
#define OSKEL_EXAMPLES_H

#ifdef __cplusplus
extern "C" {
#endif

/* One-step simulator: advance x in place over [t, t + dt]. */
typedef void oskel_step_fn(double *x, const double *p,
                           const int *state_slots, const int *param_slots,
                           const int *covar_slots, int n_covars,
                           const double *covars, double t, double dt);

/* Skeleton: write the next state (map) or the derivative (vector field)
   of x into f at the state slots. */
typedef void oskel_skeleton_fn(double *f, const double *x, const double *p,
                               const int *state_slots, const int *param_slots,
                               const int *covar_slots, int n_covars,
                               const double *covars, double t);

/* Measurement simulator: draw an observation vector y given x.  The
   measurement and density kinds take no positions beyond those they read. */
typedef void oskel_rmeasure_fn(double *y, const double *x, const double *p,
                               const int *obs_slots, const int *state_slots,
                               const int *param_slots);

/* Measurement density: write the likelihood of y given x into *lik, or its
   natural log when give_log is nonzero. */
typedef void oskel_dmeasure_fn(double *lik, const double *y, const double *x,
                               const double *p, int give_log,
                               const int *obs_slots, const int *state_slots,
                               const int *param_slots);

/* Transition density: write the log density of the move that ended in x2
   over [t1, t2] into *f.  x1, the start state, is the host's to pass. */
typedef void oskel_density_fn(double *f, const double *x1, const double *x2,
                              double t1, double t2, const double *p,
                              const int *state_slots, const int *param_slots);

/* Parameter transformation: map p_in to p_out at the parameter slots. */
typedef void oskel_partrans_fn(double *p_out, const double *p_in,
                               const int *param_slots);

/*
 *  Slot numbers.  The moth model (budmoth_*) uses the first three enums;
 *  the pertussis model (pertussis_*) the next two; the case-report models
 *  (negbin_*, rounded_normal_*) read cases, reporting and overdispersion
 *  through the pertussis numbering and the report at position 0 of the
 *  observation vector, without obs_slots.  The last member of each enum
 *  counts the class.  The package's R side states the same numbering as
 *  names in order (R/layouts.R); its tests fail unless the two agree, so
 *  a reordering is made in both.
 */
enum oskel_budmoth_state {
    OSKEL_BUDMOTH_WEIGHT, OSKEL_BUDMOTH_GROWTH, OSKEL_BUDMOTH_ATTACK,
    OSKEL_BUDMOTH_QUALITY, OSKEL_BUDMOTH_ABUNDANCE, OSKEL_BUDMOTH_PARASITISM,
    OSKEL_BUDMOTH_N_STATE
};

enum oskel_budmoth_param {
    OSKEL_BUDMOTH_WEIGHT_MEAN, OSKEL_BUDMOTH_WEIGHT_SD,
    OSKEL_BUDMOTH_QUALITY_HALFSAT, OSKEL_BUDMOTH_GROWTH_MEAN,
    OSKEL_BUDMOTH_GROWTH_SD, OSKEL_BUDMOTH_CROWDING,
    OSKEL_BUDMOTH_QUALITY_EFFECT, OSKEL_BUDMOTH_ATTACK_MEDIAN,
    OSKEL_BUDMOTH_ATTACK_SDLOG, OSKEL_BUDMOTH_HANDLING,
    OSKEL_BUDMOTH_QUALITY_OBS_OFFSET, OSKEL_BUDMOTH_QUALITY_OBS_SLOPE,
    OSKEL_BUDMOTH_PARASITISM_OBS_SCALE, OSKEL_BUDMOTH_QUALITY_OBS_SDLOG,
    OSKEL_BUDMOTH_ABUNDANCE_OBS_SDLOG, OSKEL_BUDMOTH_PARASITISM_OBS_SD,
    OSKEL_BUDMOTH_N_PARAM
};

enum oskel_budmoth_obs {
    OSKEL_BUDMOTH_QUALITY_OBS, OSKEL_BUDMOTH_ABUNDANCE_OBS,
    OSKEL_BUDMOTH_PARASITISM_OBS,
    OSKEL_BUDMOTH_N_OBS
};

enum oskel_pertussis_state {
    OSKEL_PERTUSSIS_SUSCEPTIBLE, OSKEL_PERTUSSIS_EXPOSED,
    OSKEL_PERTUSSIS_INFECTIOUS, OSKEL_PERTUSSIS_IMMUNE,
    OSKEL_PERTUSSIS_WANED, OSKEL_PERTUSSIS_CASES, OSKEL_PERTUSSIS_NOISE,
    OSKEL_PERTUSSIS_STEPS, OSKEL_PERTUSSIS_TOTAL,
    OSKEL_PERTUSSIS_N_STATE
};

/* fraction_1 .. fraction_5: the initial shares of the five compartments,
   in state order.  The transformations run over three stretches of this
   order: birth_rate .. waning_ratio to the log scale, reporting ..
   immunity_failure to the logit scale, the fractions together; moving a
   parameter into or out of one changes how it is transformed. */
enum oskel_pertussis_param {
    OSKEL_PERTUSSIS_BIRTH_RATE, OSKEL_PERTUSSIS_DEATH_RATE,
    OSKEL_PERTUSSIS_TRANSMISSION, OSKEL_PERTUSSIS_SEASONAL_AMPLITUDE,
    OSKEL_PERTUSSIS_IMPORT_RATE, OSKEL_PERTUSSIS_PROGRESSION_RATE,
    OSKEL_PERTUSSIS_RECOVERY_RATE, OSKEL_PERTUSSIS_WANING_RATE,
    OSKEL_PERTUSSIS_WANING_RATIO, OSKEL_PERTUSSIS_REPORTING,
    OSKEL_PERTUSSIS_BOOSTING, OSKEL_PERTUSSIS_IMMUNITY_FAILURE,
    OSKEL_PERTUSSIS_RELATIVE_SUSCEPTIBILITY, OSKEL_PERTUSSIS_NOISE_INTENSITY,
    OSKEL_PERTUSSIS_POPULATION, OSKEL_PERTUSSIS_OVERDISPERSION,
    OSKEL_PERTUSSIS_FRACTION_1, OSKEL_PERTUSSIS_FRACTION_2,
    OSKEL_PERTUSSIS_FRACTION_3, OSKEL_PERTUSSIS_FRACTION_4,
    OSKEL_PERTUSSIS_FRACTION_5,
    OSKEL_PERTUSSIS_N_PARAM
};

/* The case-report models' report. */
enum { OSKEL_REPORTS_POSITION = 0 };

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif

/*
 *  The pertussis model's rows of the target table, and those of the
 *  case-report models that read its state and parameters: which slots each
 *  callback reads and writes, the classes of the values a case puts there,
 *  and what the models' failure handling fixes.
 */
#include "fuzz.h"

namespace {

/* What each variable typically holds, by name, so that the classes follow
   the slots wherever the header puts them. */
Class state_class(int k)
{
    return k == OSKEL_PERTUSSIS_NOISE ? V_REAL : V_COUNT;
}

/* On the natural scale, as the model reads them. */
Class natural_class(int k)
{
    switch (k) {
    case OSKEL_PERTUSSIS_BIRTH_RATE: case OSKEL_PERTUSSIS_DEATH_RATE:
    case OSKEL_PERTUSSIS_SEASONAL_AMPLITUDE: case OSKEL_PERTUSSIS_NOISE_INTENSITY:
        return V_SMALL;
    case OSKEL_PERTUSSIS_REPORTING: case OSKEL_PERTUSSIS_BOOSTING:
    case OSKEL_PERTUSSIS_IMMUNITY_FAILURE:
        return V_PROB;
    case OSKEL_PERTUSSIS_POPULATION: return V_BIG;
    default:
        return k >= OSKEL_PERTUSSIS_FRACTION_1 ? V_PROB : V_POS;
    }
}

/* On the estimation scale, where every parameter is any real. */
Class estimation_class(int) { return V_REAL; }

const u32 all_state = slots_below(OSKEL_PERTUSSIS_N_STATE);
const u32 compartments = slot_range(OSKEL_PERTUSSIS_SUSCEPTIBLE,
                                    OSKEL_PERTUSSIS_WANED);
/* The step reads all but the total, which it recomputes. */
const u32 step_reads = slots_below(OSKEL_PERTUSSIS_TOTAL);
/* The population is not transformed. */
const u32 transformed = slots_below(OSKEL_PERTUSSIS_N_PARAM)
    & ~slot(OSKEL_PERTUSSIS_POPULATION);
/* The dynamics: all before the initial shares, but the report's. */
const u32 report_params = slot(OSKEL_PERTUSSIS_REPORTING)
    | slot(OSKEL_PERTUSSIS_OVERDISPERSION);
const u32 step_params = slots_below(OSKEL_PERTUSSIS_FRACTION_1) & ~report_params;
/* The skeleton has no noise. */
const u32 skeleton_params = step_params & ~slot(OSKEL_PERTUSSIS_NOISE_INTENSITY);
const u32 report_state = slot(OSKEL_PERTUSSIS_CASES);

/* The step draws each compartment's exits through the sampler, which may
   warn once per exit and draws at most one binomial each: S to E or
   death; E to I or death; I to S, R or death; R to W or death; W to R,
   E, S or death. */
constexpr int exits[] = {2, 2, 3, 2, 4};
constexpr int n_compartments = sizeof exits / sizeof exits[0];
static_assert(n_compartments == OSKEL_PERTUSSIS_WANED + 1,
              "one entry of exits per compartment");
constexpr int sum(const int *v, int n) { return n == 0 ? 0 : v[0] + sum(v + 1, n - 1); }
constexpr long step_exits = sum(exits, n_compartments);

/* Case reports: a likelihood never falls below this floor; a missing
   report has likelihood 1. */
const double report_floor = 1e-20;

double param(const Outcome &o, int k) { return o.p[o.ps[k]]; }
double state_out(const Outcome &o, int k) { return o.out[o.ss[k]]; }

double compartments_total(const Outcome &o)
{
    return state_out(o, OSKEL_PERTUSSIS_SUSCEPTIBLE)
        + state_out(o, OSKEL_PERTUSSIS_EXPOSED)
        + state_out(o, OSKEL_PERTUSSIS_INFECTIOUS)
        + state_out(o, OSKEL_PERTUSSIS_IMMUNE)
        + state_out(o, OSKEL_PERTUSSIS_WANED);
}

void expect_step(const Outcome &o, Tally &t)
{
    const double noise = param(o, OSKEL_PERTUSSIS_NOISE_INTENSITY);
    const long binomials = o.drawn->rbinom;
    if (draws_other_than(*o.drawn, 0, 0, noise * noise > 0 ? 1 : 0, binomials, 1, 0)
        || binomials > step_exits)
        note(t, F_DRAWS, *o.tg, o.i, "");
    const double steps_before = o.x_before[o.ss[OSKEL_PERTUSSIS_STEPS]];
    if (!same_value(state_out(o, OSKEL_PERTUSSIS_STEPS), 1 + steps_before)
        || !same_value(state_out(o, OSKEL_PERTUSSIS_TOTAL), compartments_total(o)))
        note(t, F_VALUE, *o.tg, o.i, "steps or total");
}

void expect_skeleton(const Outcome &o, Tally &t)
{
    if (!same_bits(state_out(o, OSKEL_PERTUSSIS_NOISE), 0.0)
        || !same_bits(state_out(o, OSKEL_PERTUSSIS_STEPS), 0.0)
        || !same_value(state_out(o, OSKEL_PERTUSSIS_TOTAL), compartments_total(o)))
        note(t, F_VALUE, *o.tg, o.i, "noise, steps or total");
}

double cases(const Outcome &o) { return o.x[o.ss[OSKEL_PERTUSSIS_CASES]]; }
double reporting(const Outcome &o) { return param(o, OSKEL_PERTUSSIS_REPORTING); }
double overdispersion(const Outcome &o) { return param(o, OSKEL_PERTUSSIS_OVERDISPERSION); }

/* Whether the report's distribution is undefined: NA draws, floor
   likelihoods. */
bool negbin_undefined(const Outcome &o)
{
    const double size = 1 / overdispersion(o);
    const double prob = 1 / ((reporting(o) * cases(o)) / size + 1);
    return !R_finite(prob) || !R_finite(size);
}
bool rounded_normal_undefined(const Outcome &o)
{
    return !R_finite(overdispersion(o) * cases(o))
        || !R_finite(cases(o) * reporting(o));
}

double report_drawn(const Outcome &o) { return o.out[OSKEL_REPORTS_POSITION]; }

void expect_negbin_draw(const Outcome &o, Tally &t)
{
    const bool na = negbin_undefined(o);
    if (na && !same_bits(report_drawn(o), R_NaReal))
        note(t, F_VALUE, *o.tg, o.i, "not NA");
    if (draws_other_than(*o.drawn, 0, 0, 0, 0, 0, !na))
        note(t, F_DRAWS, *o.tg, o.i, "");
}

void expect_rounded_normal_draw(const Outcome &o, Tally &t)
{
    const bool na = rounded_normal_undefined(o);
    const double y = report_drawn(o);
    if (na ? !same_bits(y, R_NaReal) : !(y >= 0 && floor(y) == y))
        note(t, F_VALUE, *o.tg, o.i, na ? "not NA" : "not a count");
    if (draws_other_than(*o.drawn, !na, 0, 0, 0, 0, 0))
        note(t, F_DRAWS, *o.tg, o.i, "");
}

/* The fixed likelihoods; the two models test in opposite orders whether
   the report is missing and whether its distribution is undefined. */
void expect_fixed_lik(const Outcome &o, Tally &t, double want)
{
    if (want >= 0 && !same_bits(o.lik0, want))
        note(t, F_VALUE, *o.tg, o.i, want == 1 ? "NA report is not 1"
                                               : "not the floor");
}
const double no_fixed_value = -1;

void expect_negbin_lik(const Outcome &o, Tally &t)
{
    const double y = o.y[OSKEL_REPORTS_POSITION];
    expect_fixed_lik(o, t, R_IsNA(y) ? 1 : negbin_undefined(o) ? report_floor
                                                                 : no_fixed_value);
}

void expect_rounded_normal_lik(const Outcome &o, Tally &t)
{
    const double y = o.y[OSKEL_REPORTS_POSITION];
    expect_fixed_lik(o, t, rounded_normal_undefined(o) ? report_floor
                           : R_IsNA(y) ? 1 : no_fixed_value);
}

/* A case report's row: it reads only cases, reporting and overdispersion,
   and the host passes the slots up to the last of them. */
Target report_row(const char *name, Kind kind, any_fn fn, LogScale scale,
                  void (*expect)(const Outcome &, Tally &))
{
    const Target t = {
        name, kind, fn, slots_spanned(report_state),
        slots_spanned(report_params), 0, OSKEL_PERTUSSIS_N_STATE,
        state_class, natural_class, NULL,
        report_state, 0, report_params, 0, 0, 0,
        false, false, false, scale, 0, NULL, expect};
    return t;
}

} // namespace

const Target pertussis_targets[] = {
    {"pertussis_par_trans", PARTRANS, as_any(pertussis_par_trans),
     0, OSKEL_PERTUSSIS_N_PARAM, 0, OSKEL_PERTUSSIS_N_STATE,
     state_class, estimation_class, NULL,
     0, 0, transformed, transformed, 0, 0,
     false, false, true, LOG_NONE, 0, NULL, NULL},
    {"pertussis_par_untrans", PARTRANS, as_any(pertussis_par_untrans),
     0, OSKEL_PERTUSSIS_N_PARAM, 0, OSKEL_PERTUSSIS_N_STATE,
     state_class, natural_class, NULL,
     0, 0, transformed, transformed, 0, 0,
     false, false, true, LOG_NONE, 0, NULL, NULL},
    {"pertussis_sveirr_EM", STEP, as_any(pertussis_sveirr_EM),
     OSKEL_PERTUSSIS_N_STATE, OSKEL_PERTUSSIS_N_PARAM, 0, OSKEL_PERTUSSIS_N_STATE,
     state_class, natural_class, NULL,
     step_reads, all_state, step_params, 0, 0, 0,
     false, false, false, LOG_NONE, step_exits, NULL, expect_step},
    {"pertussis_sveirr_skel", SKELETON, as_any(pertussis_sveirr_skel),
     OSKEL_PERTUSSIS_N_STATE, OSKEL_PERTUSSIS_N_PARAM, 0, OSKEL_PERTUSSIS_N_STATE,
     state_class, natural_class, NULL,
     compartments, all_state, skeleton_params, 0, 0, 0,
     false, false, true, LOG_NONE, 0, NULL, expect_skeleton},
    report_row("negbin_rmeasure", RMEASURE, as_any(negbin_rmeasure),
               LOG_NONE, expect_negbin_draw),
    report_row("negbin_dmeasure", DMEASURE, as_any(negbin_dmeasure),
               LIK_FIRST, expect_negbin_lik),
    report_row("rounded_normal_rmeasure", RMEASURE, as_any(rounded_normal_rmeasure),
               LOG_NONE, expect_rounded_normal_draw),
    report_row("rounded_normal_dmeasure", DMEASURE, as_any(rounded_normal_dmeasure),
               LIK_FIRST, expect_rounded_normal_lik),
};
const int n_pertussis_targets = sizeof pertussis_targets / sizeof pertussis_targets[0];

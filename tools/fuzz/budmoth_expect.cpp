/*
 *  The moth model's rows of the target table: which slots each callback
 *  reads and writes, the classes of the values a case puts there, and what
 *  the model's failure handling fixes.
 */
#include "fuzz.h"

#include <stdio.h>

namespace {

/* What each variable typically holds, by name, so that the classes follow
   the slots wherever the header puts them. */
Class state_class(int k)
{
    switch (k) {
    case OSKEL_BUDMOTH_WEIGHT: case OSKEL_BUDMOTH_QUALITY:
    case OSKEL_BUDMOTH_PARASITISM:
        return V_PROB;
    default: return V_POS;
    }
}

Class param_class(int k)
{
    switch (k) {
    case OSKEL_BUDMOTH_WEIGHT_MEAN: case OSKEL_BUDMOTH_PARASITISM_OBS_SCALE:
        return V_PROB;
    case OSKEL_BUDMOTH_CROWDING: case OSKEL_BUDMOTH_QUALITY_EFFECT:
        return V_REAL;
    default: return V_POS;
    }
}

Class obs_class(int k)
{
    return k == OSKEL_BUDMOTH_PARASITISM_OBS ? V_PROB : V_POS;
}

const u32 all_state = slots_below(OSKEL_BUDMOTH_N_STATE);
const u32 all_obs = slots_below(OSKEL_BUDMOTH_N_OBS);
/* The three drivers, drawn afresh each year from their own parameters. */
const u32 drivers = slot(OSKEL_BUDMOTH_WEIGHT) | slot(OSKEL_BUDMOTH_GROWTH)
    | slot(OSKEL_BUDMOTH_ATTACK);
/* The three observed variables. */
const u32 observed = slot(OSKEL_BUDMOTH_QUALITY) | slot(OSKEL_BUDMOTH_ABUNDANCE)
    | slot(OSKEL_BUDMOTH_PARASITISM);
/* The map's parameters: all before the observation model's. */
const u32 dynamics_params = slots_below(OSKEL_BUDMOTH_QUALITY_OBS_OFFSET);
const u32 obs_params = slot_range(OSKEL_BUDMOTH_QUALITY_OBS_OFFSET,
                                  OSKEL_BUDMOTH_PARASITISM_OBS_SD);
/* The skeleton puts each driver at its centre, so it reads no spread. */
const u32 skeleton_params = dynamics_params & ~(slot(OSKEL_BUDMOTH_WEIGHT_SD)
    | slot(OSKEL_BUDMOTH_GROWTH_SD) | slot(OSKEL_BUDMOTH_ATTACK_SDLOG));
/* The density of the drivers, from their own parameters. */
const u32 density_params = slot(OSKEL_BUDMOTH_WEIGHT_MEAN)
    | slot(OSKEL_BUDMOTH_WEIGHT_SD) | slot(OSKEL_BUDMOTH_GROWTH_MEAN)
    | slot(OSKEL_BUDMOTH_GROWTH_SD) | slot(OSKEL_BUDMOTH_ATTACK_MEDIAN)
    | slot(OSKEL_BUDMOTH_ATTACK_SDLOG);

/* The map and the density take one year to the step and nothing else. */
const char *refuses_step(const Call &c)
{
    return c.dt != 1 ? "'delta.t'=" : NULL;
}
const char *refuses_span(const Call &c)
{
    return c.t2 - c.t1 != 1 ? "t2-t1=" : NULL;
}

double param(const Outcome &o, int k) { return o.p[o.ps[k]]; }
double state_out(const Outcome &o, int k) { return o.out[o.ss[k]]; }

/* A growth spread of 0 draws no gamma and leaves growth at its mean. */
void expect_map(const Outcome &o, Tally &t)
{
    const double growth_sd = param(o, OSKEL_BUDMOTH_GROWTH_SD);
    if (draws_other_than(*o.drawn, 1, 1, growth_sd == 0 ? 0 : 1, 0, 0, 0))
        note(t, F_DRAWS, *o.tg, o.i, "");
    if (growth_sd == 0 && !same_bits(state_out(o, OSKEL_BUDMOTH_GROWTH),
                                     param(o, OSKEL_BUDMOTH_GROWTH_MEAN)))
        note(t, F_VALUE, *o.tg, o.i, "growth is not growth_mean");
}

void expect_skeleton(const Outcome &o, Tally &t)
{
    if (!same_bits(state_out(o, OSKEL_BUDMOTH_WEIGHT), param(o, OSKEL_BUDMOTH_WEIGHT_MEAN))
        || !same_bits(state_out(o, OSKEL_BUDMOTH_GROWTH), param(o, OSKEL_BUDMOTH_GROWTH_MEAN))
        || !same_bits(state_out(o, OSKEL_BUDMOTH_ATTACK), param(o, OSKEL_BUDMOTH_ATTACK_MEDIAN)))
        note(t, F_VALUE, *o.tg, o.i, "drivers are not their centres");
}

/* An observable whose location or spread is not finite is R's NaN, with
   no draw: lognormal quality and abundance, normal parasitism on the
   logit scale. */
void expect_rmeasure(const Outcome &o, Tally &t)
{
    char what[64];
    const double x_q = o.x[o.ss[OSKEL_BUDMOTH_QUALITY]];
    const double x_n = o.x[o.ss[OSKEL_BUDMOTH_ABUNDANCE]];
    const double x_p = o.x[o.ss[OSKEL_BUDMOTH_PARASITISM]];
    const double loc[OSKEL_BUDMOTH_N_OBS] = {
        log((param(o, OSKEL_BUDMOTH_QUALITY_OBS_SLOPE) * x_q)
            + param(o, OSKEL_BUDMOTH_QUALITY_OBS_OFFSET)),
        log(x_n), logit(param(o, OSKEL_BUDMOTH_PARASITISM_OBS_SCALE) * x_p)};
    const double spread[OSKEL_BUDMOTH_N_OBS] = {
        param(o, OSKEL_BUDMOTH_QUALITY_OBS_SDLOG),
        param(o, OSKEL_BUDMOTH_ABUNDANCE_OBS_SDLOG),
        param(o, OSKEL_BUDMOTH_PARASITISM_OBS_SD)};
    long drawn[OSKEL_BUDMOTH_N_OBS];
    for (int j = 0; j < OSKEL_BUDMOTH_N_OBS; j++) {
        drawn[j] = R_finite(loc[j]) && R_finite(spread[j]);
        if (!drawn[j] && !same_bits(o.out[o.os[j]], R_NaN)) {
            snprintf(what, sizeof what, "observable %d is not R's NaN", j);
            note(t, F_VALUE, *o.tg, o.i, what);
        }
    }
    if (draws_other_than(*o.drawn, drawn[OSKEL_BUDMOTH_PARASITISM_OBS],
                         drawn[OSKEL_BUDMOTH_QUALITY_OBS]
                             + drawn[OSKEL_BUDMOTH_ABUNDANCE_OBS],
                         0, 0, 0, 0))
        note(t, F_DRAWS, *o.tg, o.i, "");
}

} // namespace

const Target budmoth_targets[] = {
    {"budmoth_map", STEP, as_any(budmoth_map),
     OSKEL_BUDMOTH_N_STATE, OSKEL_BUDMOTH_N_PARAM, 0, OSKEL_BUDMOTH_N_STATE,
     state_class, param_class, obs_class,
     observed, all_state, dynamics_params, 0, 0, 0,
     true, true, false, LOG_NONE, 0, refuses_step, expect_map},
    {"budmoth_skeleton", SKELETON, as_any(budmoth_skeleton),
     OSKEL_BUDMOTH_N_STATE, OSKEL_BUDMOTH_N_PARAM, 0, OSKEL_BUDMOTH_N_STATE,
     state_class, param_class, obs_class,
     slot(OSKEL_BUDMOTH_ATTACK) | observed, all_state, skeleton_params, 0, 0, 0,
     false, true, false, LOG_NONE, 0, NULL, expect_skeleton},
    {"budmoth_rmeasure", RMEASURE, as_any(budmoth_rmeasure),
     OSKEL_BUDMOTH_N_STATE, OSKEL_BUDMOTH_N_PARAM, OSKEL_BUDMOTH_N_OBS,
     OSKEL_BUDMOTH_N_STATE, state_class, param_class, obs_class,
     observed, 0, obs_params, 0, 0, all_obs,
     false, false, false, LOG_NONE, 0, NULL, expect_rmeasure},
    {"budmoth_dmeasure", DMEASURE, as_any(budmoth_dmeasure),
     OSKEL_BUDMOTH_N_STATE, OSKEL_BUDMOTH_N_PARAM, OSKEL_BUDMOTH_N_OBS,
     OSKEL_BUDMOTH_N_STATE, state_class, param_class, obs_class,
     observed, 0, obs_params, 0, all_obs, 0,
     false, false, false, LOG_FIRST, 0, NULL, NULL},
    {"budmoth_density", DENSITY, as_any(budmoth_density),
     OSKEL_BUDMOTH_N_STATE, OSKEL_BUDMOTH_N_PARAM, 0, OSKEL_BUDMOTH_N_STATE,
     state_class, param_class, obs_class,
     drivers, 0, density_params, 0, 0, 0,
     false, false, false, LOG_NONE, 0, refuses_span, NULL},
};
const int n_budmoth_targets = sizeof budmoth_targets / sizeof budmoth_targets[0];

const char refusal_suffix[] = "!=1 violates an assumption of this model";

/*
 *  The Euler-multinomial sampler's row of the target table and what its
 *  failure handling fixes.  It is not a callback: the generic contract
 *  calls it with m exits, a size, m rates and a step.
 */
#include "fuzz.h"

namespace {

/* Sizes at and past this are not counted exactly as doubles, so the sum
   of the exits is not held to the size there. */
const double exact_sizes = 0x1p53;

/* Invalid arguments give R's NaN in every exit, no positive total rate
   gives zeros, each with no draw; otherwise one to m binomials, and whole,
   finite exits that add up to no more than the size unless it warned. */
void expect_sampler(const Outcome &o, Tally &t)
{
    const Call &c = *o.c;
    const Counters &a = *o.drawn;
    const int m = c.m;
    if (m <= 0) {
        if (a.rbinom || a.uniforms || a.warnings)
            note(t, F_DRAWS, *o.tg, o.i, "m <= 0");
        return;
    }
    bool negative_rate = false;
    double total_rate = 0;
    for (int j = 0; j < m; j++) {
        if (o.rate[j] < 0) negative_rate = true;
        total_rate += o.rate[j];
    }
    const bool invalid = c.size < 0 || c.dt < 0
        || floor(c.size + 0.5) != c.size || negative_rate;
    bool ok = true;
    if (invalid || !(total_rate > 0)) {
        for (int j = 0; j < m; j++)
            if (!same_bits(o.out[j], invalid ? R_NaN : 0.0)) ok = false;
        if (a.rbinom || a.uniforms) note(t, F_DRAWS, *o.tg, o.i, "");
    } else {
        if (a.rbinom < 1 || a.rbinom > m
            || draws_other_than(a, 0, 0, 0, a.rbinom, 0, 0))
            note(t, F_DRAWS, *o.tg, o.i, "");
        if (a.warnings == 0) {
            double sum = 0;
            for (int j = 0; j < m; j++) {
                if (!(o.out[j] >= 0 && floor(o.out[j]) == o.out[j]
                      && R_finite(o.out[j])))
                    ok = false;
                sum += o.out[j];
            }
            if (c.size < exact_sizes && sum > c.size) ok = false;
        }
    }
    if (!ok) note(t, F_VALUE, *o.tg, o.i, "sampler outputs");
}

} // namespace

const Target sampler_target = {
    "reulermultinom", SAMPLER, NULL, 0, 0, 0, 0, NULL, NULL, NULL,
    0, 0, 0, 0, 0, 0, false, false, false, LOG_NONE, 0, NULL, expect_sampler};

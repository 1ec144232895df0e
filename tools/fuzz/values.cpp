/*
 *  The values a case puts in its arrays: hostile ones (every NaN payload
 *  class, both infinities, both zeros, subnormals, the extreme doubles,
 *  negative and non-whole sizes) mixed with realistic ones, and slot
 *  entries that would fault if a callback used them.
 */
#include "fuzz.h"

#include <limits.h>

namespace {

const u64 sign_bit = 0x8000000000000000ULL;
const u64 exponent_bits = 0x7FF0000000000000ULL;   /* all ones: Inf, NaN */
const u64 fraction_bits = 0x000FFFFFFFFFFFFFULL;

const u64 special_bits[] = {
    0x7FF0000000000000ULL, 0xFFF0000000000000ULL,   /* +-Inf */
    0x0000000000000000ULL, 0x8000000000000000ULL,   /* +-0 */
    0x0000000000000001ULL, 0x8000000000000001ULL,   /* smallest subnormals */
    0x000FFFFFFFFFFFFFULL, 0x800FFFFFFFFFFFFFULL,   /* largest subnormals */
    0x0010000000000000ULL, 0x8010000000000000ULL,   /* +-DBL_MIN */
    0x7FEFFFFFFFFFFFFFULL, 0xFFEFFFFFFFFFFFFFULL,   /* +-DBL_MAX */
    0x7FF8000000000000ULL, 0xFFF8000000000000ULL,   /* quiet NaNs */
    0x7FF0000000000001ULL, 0xFFF4000000000000ULL,   /* signalling NaNs */
    0x7FF80000000007A2ULL, 0xFFF00000000007A2ULL,   /* NA's low word on  */
    0x7FF12345000007A2ULL, 0xFFF80000000007A2ULL,   /* other NaN patterns */
};
const double special_values[] = {
    -1, -0.5, 2.5, 0.5, 1, 1e300, -1e300, -1e-300, 1e308,
    0x1.fffffffffffffp-1, 0x1.0000000000001p0,      /* 1 -+ one ulp */
    9007199254740992.0, 9007199254740994.0,         /* 2^53, 2^53 + 2 */
    4503599627370495.5, 2147483648.0, -2147483649.0, 1e15 + 0.5, 1e18,
};
const int n_special_bits = sizeof special_bits / sizeof special_bits[0];
const int n_special_values = sizeof special_values / sizeof special_values[0];

/* The ways hostile() makes a value, each as likely. */
enum Hostile { H_NA, H_NAN, H_PAYLOAD, H_SPECIAL_BITS, H_SPECIAL_BITS_TOO,
               H_SUBNORMAL, H_ANY_BITS, H_SPECIAL_VALUE, N_HOSTILE };

const double step_sizes[] = {1.0 / 365, 1.0 / 52, 0.01, 0.1, 1, 0.25};
const int n_step_sizes = sizeof step_sizes / sizeof step_sizes[0];

/* Wild slot entries: far past either end of any array. */
const int wild_slots[] = {INT_MIN, INT_MAX, -1, -(1 << 20), 1 << 20, 1 << 30,
                          -(1 << 30), 123456789};
const int n_wild_slots = sizeof wild_slots / sizeof wild_slots[0];

double typical(Rng &r, Class c)
{
    switch (c) {
    case V_PROB:
        if (chance(r, 0.03)) return chance(r, 0.5) ? 0 : 1;
        return unit(r);
    case V_POS: return exp((unit(r) - 0.5) * 8);
    case V_COUNT:
        if (chance(r, 0.1)) return 0;
        return floor(exp(unit(r) * 14));
    case V_REAL: return (unit(r) - 0.5) * 10;
    case V_BIG: return floor(exp(8 + unit(r) * 8));
    case V_DT: return step_sizes[below(r, n_step_sizes)];
    case V_TIME: return (unit(r) - 0.5) * 200;
    case V_SMALL: return unit(r) * 0.3;
    case N_CLASSES: break;
    }
    return 0;
}

} // namespace

double hostile(Rng &r)
{
    switch (below(r, N_HOSTILE)) {
    case H_NA: return R_NaReal;
    case H_NAN: return R_NaN;
    case H_PAYLOAD: {  /* a NaN with a random payload, quiet or signalling */
        u64 payload = next(r) & fraction_bits;
        if (payload == 0) payload = 1;
        return from_bits((chance(r, 0.5) ? sign_bit | exponent_bits
                                         : exponent_bits) | payload);
    }
    case H_SPECIAL_BITS: case H_SPECIAL_BITS_TOO:
        return from_bits(special_bits[below(r, n_special_bits)]);
    case H_SUBNORMAL:
        return from_bits((next(r) & (sign_bit | fraction_bits)) | 1);
    case H_ANY_BITS: return from_bits(next(r));
    default: return special_values[below(r, n_special_values)];
    }
}

/* A value for a variable of class c: mostly typical, sometimes of another
   class (a negative count, a fractional size), sometimes hostile. */
double value(Rng &r, Class c, double p_hostile)
{
    if (chance(r, p_hostile)) return hostile(r);
    if (chance(r, 0.04)) return -typical(r, (Class) below(r, N_CLASSES));
    if (chance(r, 0.04)) return typical(r, (Class) below(r, N_CLASSES)) + 0.5;
    return typical(r, c);
}

int wild_slot(Rng &r)
{
    if (chance(r, 0.25)) return (int) (next(r) >> 32);
    return wild_slots[below(r, n_wild_slots)];
}

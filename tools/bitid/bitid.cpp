/*
 *  Bit-identity driver: linked with one build of the library's units into
 *  a test-only shared object, so that two builds (an old revision and the
 *  working tree) can be run on the same cases and their logs compared
 *  byte for byte by bitid.R.
 *
 *  Case i of a target under seed s is generated from (s, target, i) alone:
 *  realistic inputs (the model's defaults and states near its own), wild
 *  ones (any magnitude, sign or fraction) and hostile ones (NA, NaNs with
 *  any payload, infinities, signed zeros, subnormals, counts at and above
 *  2^52).  The inputs do not depend on R's stream, which the callbacks
 *  draw from as usual.  For every case the log gets:
 *
 *    - the bytes of every output cell the callback may write;
 *    - one uniform drawn after the call, so that a case drawing more or
 *      fewer variates than the other build shows in its own record;
 *    - the number of the library's warnings and each text (Rf_warning is
 *      wrapped at link time), and the text of an error if one was raised
 *      (caught, so the loop goes on).
 *
 *  Nothing here has a destructor: a callback may leave by a long jump.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Random.h>
#include <R_ext/Visibility.h>

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oskelExamples.h"
#include "oskel.h"

typedef unsigned long long u64;

/* ---- the log ------------------------------------------------------------ */

namespace {

struct Log { unsigned char *buf; size_t len, cap; long warnings, errors; };
Log out;

void put(const void *p, size_t n)
{
    if (out.len + n > out.cap) {
        size_t cap = out.cap ? out.cap : (1 << 20);
        while (out.len + n > cap) cap *= 2;
        unsigned char *b = (unsigned char *) realloc(out.buf, cap);
        if (!b) Rf_error("bitid: out of memory");
        out.buf = b;
        out.cap = cap;
    }
    memcpy(out.buf + out.len, p, n);
    out.len += n;
}
void put_text(const char *tag, const char *s)
{
    put(tag, 1);
    put(s, strlen(s) + 1);
}

} // namespace

extern "C" void __wrap_Rf_warning(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out.warnings++;
    put_text("W", buf);
}

/* ---- inputs --------------------------------------------------------------- */

namespace {

struct Rng { u64 s; };
inline u64 next(Rng &r)
{
    u64 z = (r.s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}
inline double unit(Rng &r) { return (double) (next(r) >> 11) * 0x1.0p-53; }
inline int below(Rng &r, int n) { return (int) (unit(r) * n); }
inline bool chance(Rng &r, double p) { return unit(r) < p; }
inline double from_bits(u64 b) { double d; memcpy(&d, &b, sizeof d); return d; }

const u64 special_bits[] = {
    0x7FF0000000000000ULL, 0xFFF0000000000000ULL,   /* +-Inf */
    0x0000000000000000ULL, 0x8000000000000000ULL,   /* +-0 */
    0x0000000000000001ULL, 0x000FFFFFFFFFFFFFULL,   /* subnormals */
    0x7FEFFFFFFFFFFFFFULL, 0xFFEFFFFFFFFFFFFFULL,   /* +-DBL_MAX */
    0x7FF8000000000000ULL, 0xFFF8000000000000ULL,   /* quiet NaNs */
    0x7FF0000000000001ULL, 0xFFF4000000000000ULL,   /* signalling NaNs */
    0x7FF00000000007A2ULL, 0xFFF80000000007A2ULL,   /* NA's low word */
};
const double special_values[] = {
    -1, -0.5, 0.5, 1, 2.5, 1e300, -1e300, 1e-300,
    4503599627370495.0, 4503599627370495.5,          /* just below 2^52 */
    4503599627370496.0, 4503599627370497.0,          /* 2^52, 2^52 + 1 */
    6755399441055745.0, 9007199254740991.0,          /* odd, in [2^52, 2^53) */
    9007199254740992.0, 9007199254740994.0, 1e17,    /* 2^53 and above */
    2147483647.5, 9.3e18, 1e19, -9.3e18,
};
const int n_special_bits = sizeof special_bits / sizeof special_bits[0];
const int n_special_values = sizeof special_values / sizeof special_values[0];

double hostile(Rng &r)
{
    switch (below(r, 6)) {
    case 0: return R_NaReal;
    case 1: return R_NaN;
    case 2: {
        u64 payload = next(r) & 0x000FFFFFFFFFFFFFULL;
        return from_bits((chance(r, 0.5) ? 0xFFF0000000000000ULL
                                         : 0x7FF0000000000000ULL) | (payload | 1));
    }
    case 3: return from_bits(special_bits[below(r, n_special_bits)]);
    case 4: return from_bits(next(r));
    default: return special_values[below(r, n_special_values)];
    }
}

/* Any magnitude and sign, whole or not. */
double wild(Rng &r)
{
    double v = pow(10, (unit(r) - 0.3) * 30);
    if (chance(r, 0.5)) v = floor(v);
    return chance(r, 0.2) ? -v : v;
}

/* A case's character: how often a value is replaced. */
struct Mix { double p_wild, p_hostile; };
Mix mix_of(Rng &r)
{
    const double u = unit(r);
    if (u < 0.5) return Mix{0, 0};          /* realistic */
    if (u < 0.75) return Mix{0.2, 0};       /* wild */
    return Mix{0.05, 0.2};                  /* hostile */
}
double perturb(Rng &r, const Mix &m, double v)
{
    if (chance(r, m.p_hostile)) return hostile(r);
    if (chance(r, m.p_wild)) return wild(r);
    return v;
}

/* A realistic count near c (about a factor of two either way). */
double near_count(Rng &r, double c)
{
    return floor(c * exp((unit(r) - 0.5) * 1.4) + unit(r) * 3);
}
/* A realistic positive value near v. */
double near(Rng &r, double v) { return v * exp((unit(r) - 0.5) * 0.4); }

enum Target {
    T_pertussis_step, T_negbin_rmeasure, T_negbin_dmeasure,
    T_rounded_rmeasure, T_rounded_dmeasure,
    T_budmoth_map, T_budmoth_rmeasure, T_budmoth_dmeasure, T_budmoth_density,
    T_count
};
const char *const target_names[T_count] = {
    "pertussis_sveirr_EM", "negbin_rmeasure", "negbin_dmeasure",
    "rounded_normal_rmeasure", "rounded_normal_dmeasure",
    "budmoth_map", "budmoth_rmeasure", "budmoth_dmeasure", "budmoth_density"
};

const int max_len = 32;
const int budmoth_n_state = OSKEL_BUDMOTH_N_STATE;
const int budmoth_n_params = OSKEL_BUDMOTH_N_PARAM;
const int budmoth_n_obs = OSKEL_BUDMOTH_N_OBS;
const int pertussis_n_state = OSKEL_PERTUSSIS_N_STATE;
const int pertussis_n_params = OSKEL_PERTUSSIS_N_PARAM;
static_assert(budmoth_n_state <= max_len && budmoth_n_params <= max_len
              && pertussis_n_state <= max_len && pertussis_n_params <= max_len,
              "a case's vectors hold every slot of a class");

/* The pertussis compartments, drawn as counts near their defaults. */
const int pertussis_compartments[] = {
    OSKEL_PERTUSSIS_SUSCEPTIBLE, OSKEL_PERTUSSIS_EXPOSED,
    OSKEL_PERTUSSIS_INFECTIOUS, OSKEL_PERTUSSIS_IMMUNE, OSKEL_PERTUSSIS_WANED
};

/* Moth state variables that are fractions, kept below one. */
bool budmoth_fraction(int j)
{
    return j == OSKEL_BUDMOTH_WEIGHT || j == OSKEL_BUDMOTH_QUALITY
        || j == OSKEL_BUDMOTH_PARASITISM;
}

/* One call's inputs and what it wrote; the slot arrays are the identity. */
struct Call {
    int target;
    double x[max_len], x2[max_len], p[max_len], y[max_len], out[max_len];
    double t, dt, t2;
    int give_log, n_out;
    const int *slots;
    char error[512];
    int errored;
};

SEXP call_body(void *data)
{
    Call *c = (Call *) data;
    const int *s = c->slots;
    switch (c->target) {
    case T_pertussis_step:
        pertussis_sveirr_EM(c->x, c->p, s, s, NULL, 0, NULL, c->t, c->dt);
        break;
    case T_negbin_rmeasure: negbin_rmeasure(c->out, c->x, c->p, s, s, s); break;
    case T_negbin_dmeasure:
        negbin_dmeasure(c->out, c->y, c->x, c->p, c->give_log, s, s, s);
        break;
    case T_rounded_rmeasure:
        rounded_normal_rmeasure(c->out, c->x, c->p, s, s, s);
        break;
    case T_rounded_dmeasure:
        rounded_normal_dmeasure(c->out, c->y, c->x, c->p, c->give_log, s, s, s);
        break;
    case T_budmoth_map:
        budmoth_map(c->x, c->p, s, s, NULL, 0, NULL, c->t, c->dt);
        break;
    case T_budmoth_rmeasure: budmoth_rmeasure(c->out, c->x, c->p, s, s, s); break;
    case T_budmoth_dmeasure:
        budmoth_dmeasure(c->out, c->y, c->x, c->p, c->give_log, s, s, s);
        break;
    case T_budmoth_density:
        budmoth_density(c->out, c->x, c->x2, c->t, c->t2, c->p, s, s);
        break;
    }
    return R_NilValue;
}

SEXP call_failed(SEXP cond, void *data)
{
    Call *c = (Call *) data;
    c->errored = 1;
    c->error[0] = 0;
    if (TYPEOF(cond) == VECSXP && XLENGTH(cond) > 0) {
        SEXP msg = VECTOR_ELT(cond, 0);
        if (TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0)
            snprintf(c->error, sizeof c->error, "%s", CHAR(STRING_ELT(msg, 0)));
    }
    return R_NilValue;
}

/* The defaults the R side passes: pertussis parameters and initial state,
   moth parameters and a moth state. */
struct Defaults { const double *pp, *px, *bp, *bx; };

void make_case(Call *c, Rng &r, const Defaults &d)
{
    const Mix m = mix_of(r);
    for (int j = 0; j < max_len; j++) c->out[j] = c->x2[j] = c->y[j] = 0;
    c->give_log = (int) below(r, 3) - (chance(r, 0.1) ? 7 : 0);
    const bool pertussis = c->target <= T_rounded_dmeasure;
    if (pertussis) {
        for (int j = 0; j < pertussis_n_params; j++)
            c->p[j] = perturb(r, m, j == OSKEL_PERTUSSIS_POPULATION
                              ? d.pp[j] : near(r, d.pp[j]));
        for (int j : pertussis_compartments)
            c->x[j] = perturb(r, m, near_count(r, d.px[j]));
        c->x[OSKEL_PERTUSSIS_CASES] = perturb(r, m, near_count(r, 30 + unit(r) * 2000));
        c->x[OSKEL_PERTUSSIS_NOISE] = perturb(r, m, (unit(r) - 0.5) * 4);
        c->x[OSKEL_PERTUSSIS_STEPS] = perturb(r, m, (double) below(r, 8));
        c->x[OSKEL_PERTUSSIS_TOTAL] = perturb(r, m, d.px[OSKEL_PERTUSSIS_TOTAL]);
        c->t = perturb(r, m, unit(r) * 60);
        const double dts[] = {1.0 / 365, 1.0 / 365, 1.0 / 52, 0.1, 1};
        c->dt = perturb(r, m, dts[below(r, 5)]);
        c->y[OSKEL_REPORTS_POSITION] = chance(r, 0.05) ? R_NaReal
            : perturb(r, m, floor(unit(r) * 400));
    } else {
        for (int j = 0; j < budmoth_n_params; j++)
            c->p[j] = perturb(r, m, near(r, d.bp[j]));
        for (int j = 0; j < budmoth_n_state; j++) {
            /* abundance cycles over four orders of magnitude */
            const double v = near(r, d.bx[j])
                * (j == OSKEL_BUDMOTH_ABUNDANCE ? pow(10, (unit(r) - 0.5) * 4) : 1);
            c->x[j] = perturb(r, m, budmoth_fraction(j) && v >= 1
                              ? 1 - unit(r) * 0.1 : v);
            c->x2[j] = perturb(r, m, near(r, d.bx[j])
                               * (j == OSKEL_BUDMOTH_WEIGHT ? 0.9 : 1));
        }
        c->y[OSKEL_BUDMOTH_QUALITY_OBS] =
            perturb(r, m, near(r, 15 + 15 * d.bx[OSKEL_BUDMOTH_QUALITY]));
        c->y[OSKEL_BUDMOTH_ABUNDANCE_OBS] =
            perturb(r, m, near(r, d.bx[OSKEL_BUDMOTH_ABUNDANCE]));
        c->y[OSKEL_BUDMOTH_PARASITISM_OBS] = perturb(r, m, unit(r));
        c->t = perturb(r, m, floor(unit(r) * 100));
        c->dt = chance(r, 0.9) ? 1 : perturb(r, m, unit(r) * 2);
        c->t2 = chance(r, 0.9) ? c->t + 1 : perturb(r, m, c->t + 1);
    }
    switch (c->target) {
    case T_pertussis_step: c->n_out = 0; break;
    case T_budmoth_map: c->n_out = 0; break;
    case T_budmoth_rmeasure: c->n_out = budmoth_n_obs; break;
    default: c->n_out = 1;
    }
}

} // namespace

extern "C" {

/*
 *  Runs cases first .. first + n - 1 of one target under seed and returns
 *  list(log = raw, offsets = the log's length after each case, warnings,
 *  errors).  R's stream is loaded before and saved after.
 */
attribute_visible SEXP bitid_run(SEXP target, SEXP n, SEXP seed, SEXP first,
                                 SEXP defaults)
{
    int tg = 0;
    while (tg < T_count && strcmp(CHAR(STRING_ELT(target, 0)), target_names[tg]))
        tg++;
    if (tg == T_count) Rf_error("bitid: unknown target");
    const long cases = (long) Rf_asReal(n), start = (long) Rf_asReal(first);
    const u64 s = (u64) Rf_asReal(seed);
    Defaults d = {REAL(VECTOR_ELT(defaults, 0)), REAL(VECTOR_ELT(defaults, 1)),
                  REAL(VECTOR_ELT(defaults, 2)), REAL(VECTOR_ELT(defaults, 3))};
    static int identity[max_len];
    for (int j = 0; j < max_len; j++) identity[j] = j;

    SEXP offsets = PROTECT(Rf_allocVector(REALSXP, cases));
    out.len = 0;
    out.warnings = out.errors = 0;
    static Call c;
    GetRNGstate();
    for (long i = 0; i < cases; i++) {
        Rng r = {s * 0x100000001B3ULL + (u64) tg * 0x9E3779B97F4A7C15ULL
                 + (u64) (start + i) * 0xD1B54A32D192ED03ULL};
        next(r);
        c.target = tg;
        c.slots = identity;
        make_case(&c, r, d);
        c.errored = 0;
        const bool in_place = tg == T_pertussis_step || tg == T_budmoth_map;
        /* Only the moth map and density raise errors; the rest are called
           bare, which is cheaper than a catch per case. */
        if (tg == T_budmoth_map || tg == T_budmoth_density)
            R_tryCatchError(call_body, &c, call_failed, &c);
        else
            call_body(&c);
        if (in_place)
            put(c.x, sizeof(double) * (tg == T_budmoth_map ? budmoth_n_state
                                                           : pertussis_n_state));
        else
            put(c.out, sizeof(double) * c.n_out);
        if (c.errored) {
            out.errors++;
            put_text("E", c.error);
        }
        const double u = unif_rand();
        put(&u, sizeof u);
        put("|", 1);
        REAL(offsets)[i] = (double) out.len;
    }
    PutRNGstate();

    SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t) out.len);
    SET_VECTOR_ELT(res, 0, raw);
    if (out.len) memcpy(RAW(raw), out.buf, out.len);
    SET_VECTOR_ELT(res, 1, offsets);
    SET_VECTOR_ELT(res, 2, Rf_ScalarReal((double) out.warnings));
    SET_VECTOR_ELT(res, 3, Rf_ScalarReal((double) out.errors));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    const char *nm[] = {"log", "offsets", "warnings", "errors"};
    for (int j = 0; j < 4; j++) SET_STRING_ELT(names, j, Rf_mkChar(nm[j]));
    Rf_setAttrib(res, R_NamesSymbol, names);
    UNPROTECT(3);
    return res;
}

attribute_visible SEXP bitid_targets(void)
{
    SEXP v = PROTECT(Rf_allocVector(STRSXP, T_count));
    for (int j = 0; j < T_count; j++) SET_STRING_ELT(v, j, Rf_mkChar(target_names[j]));
    UNPROTECT(1);
    return v;
}

} /* extern "C" */

/*
 *  Seeded fuzz driver for the thirteen callbacks and the Euler-multinomial
 *  sampler.  It is linked with the library's own units into a test-only
 *  shared object and loaded into R, because the callbacks need R's runtime:
 *  its random stream, its error and warning reports and its NA and NaN.
 *
 *  Case i of target T under seed s is generated from a generator seeded by
 *  (s, T, i) alone, so any finding can be replayed on its own.  Each case
 *  builds hostile vectors (every NaN payload class, both infinities, both
 *  zeros, subnormals, the extreme doubles, negative and non-whole sizes)
 *  mixed with realistic values, places the variables at random distinct
 *  positions among random canaries, surrounds every array with guard cells
 *  and calls the callback, then checks:
 *
 *    - every input array (slots included) is bit for bit as passed;
 *    - every output position the callback does not name, guards included,
 *      is unchanged, and every position it names was written;
 *    - the random stream is untouched by skeletons, densities,
 *      transformations and refused steps (R runs on the user-supplied
 *      uniform generator below, which counts every uniform R draws, by
 *      whatever route a variate takes);
 *    - the library's warnings (Rf_warning is wrapped at link time) number
 *      no more than the exits of the sampler calls made, with the one text;
 *    - budmoth_map and budmoth_density raise their error exactly when the
 *      step is not 1, with the message's fixed parts, leaving the output as
 *      it was (caught with R_tryCatchError so the loop goes on);
 *    - a second call, with every position the callback must not read
 *      changed and the stream replayed, gives the same results bit for bit;
 *    - the failure-handling values of each model (NaN against NA, floor
 *      likelihoods, draws skipped) and the log-flag relation.
 *
 *  Nothing here has a destructor: the callbacks may leave by a long jump.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <float.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "oskel.h"

typedef unsigned long long u64;
typedef unsigned int u32;

/* ---- link-time probes ------------------------------------------------- */

namespace {

struct Counters {
    long uniforms, warnings, bad_warning_text;
    long rnorm, rlnorm, rgamma, rbinom, rpois, rnbinom;
};
Counters seen;

const char warning_text[] =
    "reulermultinom: result of binomial draw is not finite";

} // namespace

extern "C" {

double __real_Rf_rnorm(double, double);
double __real_Rf_rlnorm(double, double);
double __real_Rf_rgamma(double, double);
double __real_Rf_rbinom(double, double);
double __real_Rf_rpois(double);
double __real_Rf_rnbinom(double, double);

double __wrap_Rf_rnorm(double a, double b) { seen.rnorm++; return __real_Rf_rnorm(a, b); }
double __wrap_Rf_rlnorm(double a, double b) { seen.rlnorm++; return __real_Rf_rlnorm(a, b); }
double __wrap_Rf_rgamma(double a, double b) { seen.rgamma++; return __real_Rf_rgamma(a, b); }
double __wrap_Rf_rbinom(double a, double b) { seen.rbinom++; return __real_Rf_rbinom(a, b); }
double __wrap_Rf_rpois(double a) { seen.rpois++; return __real_Rf_rpois(a); }
double __wrap_Rf_rnbinom(double a, double b) { seen.rnbinom++; return __real_Rf_rnbinom(a, b); }

/* The library's warnings are counted and their text checked; none reaches
   R, so a million cases do not pile up a million warnings. */
void __wrap_Rf_warning(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    seen.warnings++;
    if (strcmp(buf, warning_text) != 0) seen.bad_warning_text++;
}

} /* extern "C" */

/* ---- random numbers ----------------------------------------------------- */

namespace {

struct Rng { u64 s; };

inline u64 next(Rng &r)
{
    u64 z = (r.s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}
inline double unit(Rng &r) { return (double)(next(r) >> 11) * 0x1.0p-53; }
inline int below(Rng &r, int n) { return (int)(unit(r) * n); }
inline bool chance(Rng &r, double p) { return unit(r) < p; }

inline double from_bits(u64 b) { double d; memcpy(&d, &b, sizeof d); return d; }
inline u64 bits(double d) { u64 b; memcpy(&b, &d, sizeof b); return b; }
inline bool same_bits(double a, double b) { return bits(a) == bits(b); }
/* Equal, or both NaN of any payload: for results of arithmetic. */
inline bool same_value(double a, double b)
{
    return same_bits(a, b) || (ISNAN(a) && ISNAN(b));
}

/* R's uniforms while the driver runs: RNGkind("user-supplied") routes
   unif_rand, and so every variate R draws, through here. */
Rng stream;
double stream_extreme = 0;   /* chance of a uniform at an edge of (0, 1) */
double stream_value;

} // namespace

extern "C" {

attribute_visible double *user_unif_rand(void)
{
    seen.uniforms++;
    /* in (0, 1), as R requires of this generator: 53-bit values, or the
       extremes R's own 32-bit generators can give */
    double u = ((double) (next(stream) >> 11) + 0.5) * 0x1.0p-53;
    if (stream_extreme > 0 && unit(stream) < stream_extreme)
        u = (next(stream) & 1) ? 0.5 * 2.328306437080797e-10
                               : 1 - 2.328306437080797e-10;
    stream_value = u;
    return &stream_value;
}

attribute_visible void user_unif_init(Int32 seed) { stream.s = seed; }

} /* extern "C" */

/* ---- values ------------------------------------------------------------- */

namespace {

/* What a variable typically holds. */
enum Class { V_PROB, V_POS, V_COUNT, V_REAL, V_BIG, V_DT, V_TIME, V_SMALL };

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

double hostile(Rng &r)
{
    switch (below(r, 8)) {
    case 0: return R_NaReal;
    case 1: return R_NaN;
    case 2: {  /* a NaN with a random payload, quiet or signalling */
        u64 payload = next(r) & 0x000FFFFFFFFFFFFFULL;
        if (payload == 0) payload = 1;
        return from_bits((chance(r, 0.5) ? 0xFFF0000000000000ULL
                                         : 0x7FF0000000000000ULL) | payload);
    }
    case 3: case 4: return from_bits(special_bits[below(r, n_special_bits)]);
    case 5: /* a random subnormal */
        return from_bits((next(r) & 0x800FFFFFFFFFFFFFULL) | 1);
    case 6: return from_bits(next(r));   /* any bit pattern at all */
    default: return special_values[below(r, n_special_values)];
    }
}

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
    case V_DT: {
        const double dts[] = {1.0 / 365, 1.0 / 52, 0.01, 0.1, 1, 0.25};
        return dts[below(r, 6)];
    }
    case V_TIME: return (unit(r) - 0.5) * 200;
    case V_SMALL: return unit(r) * 0.3;
    }
    return 0;
}

/* A value for a variable of class c: mostly typical, sometimes of another
   class (a negative count, a fractional size), sometimes hostile. */
double value(Rng &r, Class c, double p_hostile)
{
    if (chance(r, p_hostile)) return hostile(r);
    if (chance(r, 0.04)) return -typical(r, (Class) below(r, 8));
    if (chance(r, 0.04)) return typical(r, (Class) below(r, 8)) + 0.5;
    return typical(r, c);
}

/* Slot entries no callback may use: each would fault if dereferenced. */
int wild_slot(Rng &r)
{
    const int w[] = {INT_MIN, INT_MAX, -1, -(1 << 20), 1 << 20, 1 << 30,
                     -(1 << 30), 123456789};
    if (chance(r, 0.25)) return (int) (next(r) >> 32);
    return w[below(r, 8)];
}

/* ---- models ------------------------------------------------------------- */

const Class budmoth_state[6] = {V_PROB, V_POS, V_POS, V_PROB, V_POS, V_PROB};
const Class budmoth_params[16] = {V_PROB, V_POS, V_POS, V_POS, V_POS, V_REAL, V_REAL, V_POS,
                                  V_POS, V_POS, V_POS, V_POS, V_PROB, V_POS, V_POS, V_POS};
const Class budmoth_obs[3] = {V_POS, V_POS, V_PROB};
const Class pertussis_state[9] = {V_COUNT, V_COUNT, V_COUNT, V_COUNT, V_COUNT, V_COUNT,
                                  V_REAL, V_COUNT, V_COUNT};
const Class pertussis_natural[21] = {V_SMALL, V_SMALL, V_POS, V_SMALL, V_POS, V_POS, V_POS,
                                     V_POS, V_POS, V_PROB, V_PROB, V_PROB, V_POS, V_SMALL,
                                     V_BIG, V_POS, V_PROB, V_PROB, V_PROB, V_PROB, V_PROB};
const Class pertussis_estimation[21] = {V_REAL, V_REAL, V_REAL, V_REAL, V_REAL, V_REAL,
                                        V_REAL, V_REAL, V_REAL, V_REAL, V_REAL, V_REAL,
                                        V_REAL, V_REAL, V_REAL, V_REAL, V_REAL, V_REAL,
                                        V_REAL, V_REAL, V_REAL};

enum Kind { STEP, SKELETON, RMEASURE, DMEASURE, DENSITY, PARTRANS, SAMPLER };
enum Model { BUDMOTH, PERTUSSIS, REPORTS, NONE };
enum Oracle {
    O_NONE, O_MAP, O_BSKEL, O_BRMEAS, O_BDMEAS, O_DENSITY, O_PSKEL, O_EM,
    O_NBR, O_NBD, O_RNR, O_RND, O_SAMPLER
};

typedef void (*any_fn)(void);

inline u32 bits_upto(int n) { return n >= 32 ? ~0u : ((1u << n) - 1); }
inline bool has(u32 mask, int k) { return (mask >> k) & 1u; }

const u32 bm_obs_params = 0xFC00u;   /* budmoth parameters 10 to 15 */
const u32 bm_x_QNP = 0x38u;          /* quality, abundance, parasitism */
const u32 trans_params = 0x1FBFFFu;  /* 0..13 and 15..20: all but population */
const u32 em_params = 0x7DFFu;       /* 0..8, 10..14 */
const u32 pskel_params = 0x5DFFu;    /* 0..8, 10, 11, 12, 14 */
const u32 report_params = (1u << 9) | (1u << 15);

/* Which slots of each class a callback reads and writes, how many slots
   the host passes for each class, and how many warnings it may give. */
struct Target {
    const char *name;
    Kind kind;
    Model model;
    any_fn fn;
    int n_state, n_params, n_obs;
    u32 read_x, write_x, read_p, write_p, read_y, write_y;
    Oracle oracle;
};

/* ---- planted faults, to show the checks catch what they claim --------- */

void selftest_stray_write(double *f, const double *x, const double *p,
                          const int *ss, const int *ps, const int *cs, int nc,
                          const double *cv, double t)
{
    budmoth_skeleton(f, x, p, ss, ps, cs, nc, cv, t);
    f[-1] = 0;   /* a guard cell in front of the output */
}

void selftest_draws(double *f, const double *x, const double *p,
                    const int *ss, const int *ps, const int *cs, int nc,
                    const double *cv, double t)
{
    pertussis_sveirr_skel(f, x, p, ss, ps, cs, nc, cv, t);
    (void) unif_rand();
}

void selftest_writes_input(double *out, const double *in, const int *ps)
{
    pertussis_par_trans(out, in, ps);
    const_cast<double *>(in)[ps[0]] = 12345;
}

void selftest_warns(double *lik, const double *y, const double *x,
                    const double *p, int give_log, const int *os,
                    const int *ss, const int *ps)
{
    negbin_dmeasure(lik, y, x, p, give_log, os, ss, ps);
    Rf_warning("%s", warning_text);
}

void selftest_reads_unnamed(double *lik, const double *y, const double *x,
                            const double *p, int give_log, const int *os,
                            const int *ss, const int *ps)
{
    budmoth_dmeasure(lik, y, x, p, give_log, os, ss, ps);
    if (y[-1] > 0) *lik = 42;   /* depends on the cell before y */
}

void selftest_error_writes(double *f, const double *x1, const double *x2,
                           double t1, double t2, const double *p,
                           const int *ss, const int *ps)
{
    *f = 0;
    budmoth_density(f, x1, x2, t1, t2, p, ss, ps);
}

#define FN(f) reinterpret_cast<any_fn>(&f)

const Target targets[] = {
    {"budmoth_map", STEP, BUDMOTH, FN(budmoth_map), 6, 16, 0,
     bm_x_QNP, 0x3F, 0x3FF, 0, 0, 0, O_MAP},
    {"budmoth_skeleton", SKELETON, BUDMOTH, FN(budmoth_skeleton), 6, 16, 0,
     0x3C, 0x3F, 0x2ED, 0, 0, 0, O_BSKEL},
    {"budmoth_rmeasure", RMEASURE, BUDMOTH, FN(budmoth_rmeasure), 6, 16, 3,
     bm_x_QNP, 0, bm_obs_params, 0, 0, 0x7, O_BRMEAS},
    {"budmoth_dmeasure", DMEASURE, BUDMOTH, FN(budmoth_dmeasure), 6, 16, 3,
     bm_x_QNP, 0, bm_obs_params, 0, 0x7, 0, O_BDMEAS},
    {"budmoth_density", DENSITY, BUDMOTH, FN(budmoth_density), 6, 16, 0,
     0x7, 0, 0x19B, 0, 0, 0, O_DENSITY},
    {"pertussis_par_trans", PARTRANS, PERTUSSIS, FN(pertussis_par_trans),
     0, 21, 0, 0, 0, trans_params, trans_params, 0, 0, O_NONE},
    {"pertussis_par_untrans", PARTRANS, PERTUSSIS, FN(pertussis_par_untrans),
     0, 21, 0, 0, 0, trans_params, trans_params, 0, 0, O_NONE},
    {"pertussis_sveirr_EM", STEP, PERTUSSIS, FN(pertussis_sveirr_EM), 9, 21, 0,
     0xFF, 0x1FF, em_params, 0, 0, 0, O_EM},
    {"pertussis_sveirr_skel", SKELETON, PERTUSSIS, FN(pertussis_sveirr_skel),
     9, 21, 0, 0x1F, 0x1FF, pskel_params, 0, 0, 0, O_PSKEL},
    {"negbin_rmeasure", RMEASURE, REPORTS, FN(negbin_rmeasure), 6, 16, 0,
     1u << 5, 0, report_params, 0, 0, 0, O_NBR},
    {"negbin_dmeasure", DMEASURE, REPORTS, FN(negbin_dmeasure), 6, 16, 0,
     1u << 5, 0, report_params, 0, 0, 0, O_NBD},
    {"rounded_normal_rmeasure", RMEASURE, REPORTS, FN(rounded_normal_rmeasure),
     6, 16, 0, 1u << 5, 0, report_params, 0, 0, 0, O_RNR},
    {"rounded_normal_dmeasure", DMEASURE, REPORTS, FN(rounded_normal_dmeasure),
     6, 16, 0, 1u << 5, 0, report_params, 0, 0, 0, O_RND},
    {"reulermultinom", SAMPLER, NONE, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     O_SAMPLER},
    /* Planted faults: each must be reported under its own heading. */
    {"selftest_stray_write", SKELETON, BUDMOTH, FN(selftest_stray_write),
     6, 16, 0, 0x3C, 0x3F, 0x2ED, 0, 0, 0, O_NONE},
    {"selftest_draws", SKELETON, PERTUSSIS, FN(selftest_draws), 9, 21, 0,
     0x1F, 0x1FF, pskel_params, 0, 0, 0, O_NONE},
    {"selftest_writes_input", PARTRANS, PERTUSSIS, FN(selftest_writes_input),
     0, 21, 0, 0, 0, trans_params, trans_params, 0, 0, O_NONE},
    {"selftest_warns", DMEASURE, REPORTS, FN(selftest_warns), 6, 16, 0,
     1u << 5, 0, report_params, 0, 0, 0, O_NONE},
    {"selftest_reads_unnamed", DMEASURE, BUDMOTH, FN(selftest_reads_unnamed),
     6, 16, 3, bm_x_QNP, 0, bm_obs_params, 0, 0x7, 0, O_NONE},
    {"selftest_error_writes", DENSITY, BUDMOTH, FN(selftest_error_writes),
     6, 16, 0, 0x7, 0, 0x19B, 0, 0, 0, O_DENSITY},
};
const int n_targets = sizeof targets / sizeof targets[0];

bool is_pertussis_aliasable(const Target &t)
{
    return t.kind == PARTRANS || t.oracle == O_PSKEL;
}

/* ---- findings ----------------------------------------------------------- */

enum Finding {
    F_INPUT, F_STRAY, F_UNWRITTEN, F_RNG, F_WARN_COUNT, F_WARN_TEXT,
    F_ERROR, F_ERROR_TEXT, F_ERROR_WROTE, F_READS, F_ALIAS, F_VALUE,
    F_DRAWS, N_FINDINGS
};
const char *finding_names[N_FINDINGS] = {
    "input_changed", "stray_write", "not_written", "stream_touched",
    "too_many_warnings", "warning_text", "error_expectation", "error_text",
    "error_wrote", "reads_unnamed", "aliasing", "failure_value", "draw_count"
};

enum Path { P_ERROR, P_WARNED, P_DREW, P_FINITE, P_NAN, N_PATHS };
const char *path_names[N_PATHS] = {
    "raised_error", "warned", "drew", "finite_output", "nan_output"
};

struct Tally {
    long findings[N_FINDINGS];
    long paths[N_PATHS];
    int n_notes, max_notes;
    char notes[16][160];
};

/* Where the driver is, for the crash report of the signal handler. */
volatile const char *current_target = "";
volatile long current_case = -1;
volatile double current_seed = 0;

void note(Tally &t, Finding f, const Target &tg, long i, const char *what)
{
    t.findings[f]++;
    if (t.n_notes < t.max_notes && t.n_notes < 16) {
        snprintf(t.notes[t.n_notes], sizeof t.notes[0], "%s case %ld: %s%s%s",
                 tg.name, i, finding_names[f], what[0] ? ": " : "", what);
        t.n_notes++;
    }
}

/* ---- arrays ------------------------------------------------------------- */

/* One array handed to a callback: n cells between g guard cells on each
   side, in a heap block of its own so that memory checkers see its ends.
   read[] flags the cells the callback may read; the variation run changes
   every other cell. */
const int max_cells = 96;

enum Role { A_X, A_P, A_Y, A_F, A_X1, A_RATE, A_SS, A_PS, A_OS, N_ROLES };
const char *role_names[N_ROLES] = {
    "x", "params", "y", "output", "x1", "rate", "state_slots", "param_slots",
    "obs_slots"
};

struct Arr {
    bool used, is_int;
    int n, g, total;
    double *d;
    int *k;
    double sd[max_cells];
    int sk[max_cells];
    bool read[max_cells];
};

void arr_make(Arr &a, Rng &r, bool is_int, int n, int g)
{
    a.used = true; a.is_int = is_int;
    a.n = n; a.g = g; a.total = n + 2 * g;
    const int cells_alloc = a.total > 0 ? a.total : 1;
    memset(a.read, 0, sizeof a.read);
    if (is_int) {
        a.k = (int *) malloc(sizeof(int) * cells_alloc);
        for (int i = 0; i < a.total; i++) a.k[i] = wild_slot(r);
    } else {
        a.d = (double *) malloc(sizeof(double) * cells_alloc);
        for (int i = 0; i < a.total; i++) a.d[i] = from_bits(next(r));
    }
}
inline double *dcells(Arr &a) { return a.d + a.g; }
inline int *icells(Arr &a) { return a.k + a.g; }

void arr_snap(Arr &a)
{
    if (a.is_int) memcpy(a.sk, a.k, sizeof(int) * a.total);
    else memcpy(a.sd, a.d, sizeof(double) * a.total);
}
bool arr_same(const Arr &a)
{
    return a.is_int ? memcmp(a.sk, a.k, sizeof(int) * a.total) == 0
                    : memcmp(a.sd, a.d, sizeof(double) * a.total) == 0;
}
void arr_restore(Arr &a)
{
    if (a.is_int) memcpy(a.k, a.sk, sizeof(int) * a.total);
    else memcpy(a.d, a.sd, sizeof(double) * a.total);
}
void arr_vary(Arr &a, Rng &r)
{
    for (int i = 0; i < a.total; i++) {
        if (a.read[i]) continue;
        if (a.is_int) {
            int v;
            do v = wild_slot(r); while (v == a.k[i]);
            a.k[i] = v;
        } else {
            double v;
            do v = from_bits(next(r)); while (same_bits(v, a.d[i]));
            a.d[i] = v;
        }
    }
}
void arr_free(Arr &a)
{
    if (!a.used) return;
    free(a.is_int ? (void *) a.k : (void *) a.d);
    a.used = false;
}

/* Flags the cells that the slot entries k in mask name. */
void mark(bool *flags, int g, const int *slots, u32 mask, int nvar)
{
    for (int k = 0; k < nvar; k++)
        if (has(mask, k)) flags[g + slots[k]] = true;
}

/* Places nvar variables among n cells: slot k gets a random position; the
   positions are distinct unless dup_ok, when two may share one. */
void place(Rng &r, int nvar, int n, bool dup_ok, int *pos)
{
    int perm[max_cells];
    for (int i = 0; i < n; i++) perm[i] = i;
    for (int i = n - 1; i > 0; i--) {
        int j = below(r, i + 1);
        int tmp = perm[i]; perm[i] = perm[j]; perm[j] = tmp;
    }
    for (int k = 0; k < nvar; k++)
        pos[k] = (dup_ok && k > 0 && chance(r, 0.1)) ? pos[below(r, k)]
                                                    : perm[k];
}

/* ---- one protected call ----------------------------------------------- */

struct Call {
    const Target *tg;
    double *out;
    const double *x, *p, *y, *x1, *rate;
    const int *ss, *ps, *os;
    int n_covars, give_log, m;
    double t, dt, t1, t2, size;
    int errored;
    char message[256];
};

void invoke(Call *c)
{
    const Target &t = *c->tg;
    switch (t.kind) {
    case STEP:
        reinterpret_cast<oskel_step_fn *>(t.fn)(c->out, c->p, c->ss, c->ps,
                                                NULL, c->n_covars, NULL,
                                                c->t, c->dt);
        break;
    case SKELETON:
        reinterpret_cast<oskel_skeleton_fn *>(t.fn)(c->out, c->x, c->p, c->ss,
                                                    c->ps, NULL, c->n_covars,
                                                    NULL, c->t);
        break;
    case RMEASURE:
        reinterpret_cast<oskel_rmeasure_fn *>(t.fn)(c->out, c->x, c->p, c->os,
                                                    c->ss, c->ps);
        break;
    case DMEASURE:
        reinterpret_cast<oskel_dmeasure_fn *>(t.fn)(c->out, c->y, c->x, c->p,
                                                    c->give_log, c->os, c->ss,
                                                    c->ps);
        break;
    case DENSITY:
        reinterpret_cast<oskel_density_fn *>(t.fn)(c->out, c->x1, c->x, c->t1,
                                                   c->t2, c->p, c->ss, c->ps);
        break;
    case PARTRANS:
        reinterpret_cast<oskel_partrans_fn *>(t.fn)(c->out, c->p, c->ps);
        break;
    case SAMPLER:
        reulermultinom(c->m, c->size, c->rate, c->dt, c->out);
        break;
    }
}

SEXP call_body(void *data)
{
    invoke((Call *) data);
    return R_NilValue;
}

SEXP call_failed(SEXP cond, void *data)
{
    Call *c = (Call *) data;
    c->errored = 1;
    c->message[0] = 0;
    if (TYPEOF(cond) == VECSXP && XLENGTH(cond) > 0) {
        SEXP msg = VECTOR_ELT(cond, 0);
        if (TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0)
            snprintf(c->message, sizeof c->message, "%s",
                     CHAR(STRING_ELT(msg, 0)));
    }
    return R_NilValue;
}

/* Runs the call from stream state s0 with fresh counters.  An error is
   caught and recorded, and the loop goes on. */
void run(Call *c, u64 s0, Counters &after)
{
    memset(&seen, 0, sizeof seen);
    stream.s = s0;
    c->errored = 0;
    R_tryCatchError(call_body, c, call_failed, c);
    after = seen;
}

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}
bool ends_with(const char *s, const char *suffix)
{
    size_t a = strlen(s), b = strlen(suffix);
    return a >= b && strcmp(s + a - b, suffix) == 0;
}

long draws_other_than(const Counters &c, long keep_norm, long keep_lnorm,
                      long keep_gamma, long keep_binom, long keep_pois,
                      long keep_nbinom)
{
    return labs(c.rnorm - keep_norm) + labs(c.rlnorm - keep_lnorm)
        + labs(c.rgamma - keep_gamma) + labs(c.rbinom - keep_binom)
        + labs(c.rpois - keep_pois) + labs(c.rnbinom - keep_nbinom);
}

/* ---- the case ----------------------------------------------------------- */

void one_case(const Target &tg, long i, u64 seed, int g, Tally &tally)
{
    char what[128];
    Rng r;
    r.s = seed * 0x100000001B3ULL ^ ((u64) (&tg - targets) << 48)
        ^ (u64) i * 0xD6E8FEB86659FD93ULL;
    next(r);
    const double ph_choices[] = {0, 0.02, 0.1, 0.3, 1};
    const double ph = ph_choices[below(r, 5)];
    const u64 s0 = next(r);
    stream_extreme = chance(r, 0.2) ? 0.3 : 0;

    const Class *sclass = budmoth_state, *pclass = budmoth_params;
    if (tg.model == PERTUSSIS || tg.model == REPORTS) {
        sclass = pertussis_state;
        pclass = (tg.kind == PARTRANS && strstr(tg.name, "untrans") == NULL)
            ? pertussis_estimation : pertussis_natural;
    }

    Arr arr[N_ROLES];
    memset(arr, 0, sizeof arr);
    Arr &X = arr[A_X], &P = arr[A_P], &Y = arr[A_Y], &F = arr[A_F];
    Arr &X1 = arr[A_X1], &RATE = arr[A_RATE];
    Arr &SS = arr[A_SS], &PS = arr[A_PS], &OS = arr[A_OS];

    Call c;
    memset(&c, 0, sizeof c);
    c.tg = &tg;
    c.n_covars = (int) (next(r) >> 40);

    Role out_role;
    int spos[32], ppos[32], opos[32];

    /* ---- build ---- */
    if (tg.kind == SAMPLER) {
        c.m = below(r, 20) - 3;
        const int m = c.m > 0 ? c.m : 0;
        arr_make(RATE, r, false, m, g);
        arr_make(F, r, false, m, g);
        for (int j = 0; j < m; j++) {
            dcells(RATE)[j] = chance(r, 0.1) ? 0 : value(r, V_POS, ph);
            RATE.read[g + j] = true;
        }
        c.size = value(r, V_COUNT, ph);
        c.dt = value(r, V_DT, ph);
        out_role = A_F;
    } else {
        if (tg.n_state > 0) {
            const int nx = tg.n_state + (tg.model == REPORTS ? 3 : 0)
                + below(r, 8);
            arr_make(X, r, false, nx, g);
            place(r, tg.n_state, nx,
                  tg.kind == RMEASURE || tg.kind == DMEASURE
                      || tg.kind == DENSITY, spos);
            for (int j = 0; j < tg.n_state; j++)
                dcells(X)[spos[j]] = value(r, sclass[j], ph);
        }
        const int np = tg.n_params + below(r, 8);
        arr_make(P, r, false, np, g);
        place(r, tg.n_params, np, tg.kind != PARTRANS, ppos);
        for (int j = 0; j < tg.n_params; j++)
            dcells(P)[ppos[j]] = value(r, pclass[j], ph);

        /* Slot entries a callback uses hold positions; the others, and the
           extra entries past the model's count, hold wild values half of
           the time. */
        const bool wild = chance(r, 0.5);
        if (tg.n_state > 0) {
            arr_make(SS, r, true, tg.n_state + below(r, 4), g);
            const u32 used = tg.read_x | tg.write_x;
            for (int j = 0; j < tg.n_state; j++) {
                if (!wild || has(used, j)) icells(SS)[j] = spos[j];
                if (has(used, j)) SS.read[g + j] = true;
            }
        }
        arr_make(PS, r, true, tg.n_params + below(r, 4), g);
        {
            const u32 used = tg.read_p | tg.write_p;
            for (int j = 0; j < tg.n_params; j++) {
                if (!wild || has(used, j)) icells(PS)[j] = ppos[j];
                if (has(used, j)) PS.read[g + j] = true;
            }
        }
        if (tg.kind == RMEASURE || tg.kind == DMEASURE) {
            const int nobs = tg.model == BUDMOTH ? 3 : 1;
            arr_make(Y, r, false, nobs + below(r, 6), g);
            if (tg.model == BUDMOTH) {
                place(r, 3, Y.n, tg.kind == DMEASURE, opos);
                arr_make(OS, r, true, 3 + below(r, 3), g);
                for (int j = 0; j < 3; j++) {
                    icells(OS)[j] = opos[j];
                    OS.read[g + j] = true;
                }
                if (tg.kind == DMEASURE)
                    for (int j = 0; j < 3; j++)
                        dcells(Y)[opos[j]] = value(r, budmoth_obs[j], ph);
            } else {
                /* the report sits at position 0; obs_slots is not read,
                   so it is NULL or wild */
                if (tg.kind == DMEASURE)
                    dcells(Y)[0] = chance(r, 0.1) ? R_NaReal
                                                  : value(r, V_COUNT, ph);
                if (chance(r, 0.5)) arr_make(OS, r, true, below(r, 4), g);
            }
        }
        if (tg.kind == DMEASURE || tg.kind == DENSITY)
            arr_make(F, r, false, 1, g);
        else if (tg.kind == SKELETON)
            arr_make(F, r, false, X.n, g);
        else if (tg.kind == PARTRANS)
            arr_make(F, r, false, P.n, g);
        if (tg.kind == DENSITY) arr_make(X1, r, false, X.n, g);

        /* what the callback may read */
        if (X.used) mark(X.read, g, icells(SS), tg.read_x, tg.n_state);
        mark(P.read, g, icells(PS), tg.read_p, tg.n_params);
        if (tg.kind == DMEASURE) {
            if (tg.model == BUDMOTH) mark(Y.read, g, icells(OS), tg.read_y, 3);
            else Y.read[g] = true;
        }

        c.t = value(r, V_TIME, ph);
        c.dt = tg.oracle == O_MAP ? (chance(r, 0.7) ? 1 : value(r, V_DT, 0.6))
                                  : value(r, V_DT, ph);
        if (tg.kind == DENSITY) {
            c.t1 = chance(r, 0.5) ? floor(value(r, V_TIME, ph))
                                  : value(r, V_TIME, ph);
            c.t2 = chance(r, 0.7) ? c.t1 + 1 : value(r, V_TIME, 0.5);
        }
        if (tg.kind == DMEASURE) {
            const int flags[] = {0, 1, -1, 2, INT_MIN, INT_MAX};
            c.give_log = chance(r, 0.2) ? (int) (next(r) >> 32)
                                        : flags[below(r, 6)];
        }
        out_role = tg.kind == STEP ? A_X : tg.kind == RMEASURE ? A_Y : A_F;
    }
    Arr &OUT = arr[out_role];

    /* the output cells the callback names */
    bool written[max_cells];
    memset(written, 0, sizeof written);
    switch (tg.kind) {
    case STEP: case SKELETON:
        mark(written, g, icells(SS), tg.write_x, tg.n_state); break;
    case PARTRANS:
        mark(written, g, icells(PS), tg.write_p, tg.n_params); break;
    case RMEASURE:
        if (tg.model == BUDMOTH) mark(written, g, icells(OS), tg.write_y, 3);
        else written[g] = true;
        break;
    case DMEASURE: case DENSITY: written[g] = true; break;
    case SAMPLER: for (int j = 0; j < c.m; j++) written[g + j] = true; break;
    }

    for (int j = 0; j < N_ROLES; j++) if (arr[j].used) arr_snap(arr[j]);

    /* bind the arrays to the call */
    #define BIND() do { \
        c.x = X.used ? dcells(X) : NULL; \
        c.p = P.used ? dcells(P) : NULL; \
        c.y = Y.used ? dcells(Y) : NULL; \
        c.x1 = X1.used ? dcells(X1) : NULL; \
        c.rate = RATE.used ? dcells(RATE) : NULL; \
        c.ss = SS.used ? icells(SS) : NULL; \
        c.ps = PS.used ? icells(PS) : NULL; \
        c.os = OS.used ? icells(OS) : NULL; \
        c.out = dcells(OUT); \
    } while (0)
    BIND();

    /* ---- call A ---- */
    current_case = i;
    Counters a;
    run(&c, s0, a);
    const int errored = c.errored;
    double out_a[max_cells];
    memcpy(out_a, OUT.d, sizeof(double) * OUT.total);

    for (int j = 0; j < N_ROLES; j++)
        if (arr[j].used && j != out_role && !arr_same(arr[j])) {
            snprintf(what, sizeof what, "%s", role_names[j]);
            note(tally, F_INPUT, tg, i, what);
        }
    if (errored) {
        if (!arr_same(OUT)) note(tally, F_ERROR_WROTE, tg, i, "");
    } else {
        for (int cell = 0; cell < OUT.total; cell++) {
            const bool changed = !same_bits(OUT.d[cell], OUT.sd[cell]);
            if (!written[cell] && changed) {
                snprintf(what, sizeof what, "cell %d of %d (guard %d)",
                         cell - g, OUT.n, g);
                note(tally, F_STRAY, tg, i, what);
                break;
            }
            if (written[cell] && !changed && tg.kind != STEP) {
                snprintf(what, sizeof what, "cell %d", cell - g);
                note(tally, F_UNWRITTEN, tg, i, what);
                break;
            }
        }
    }

    const bool draws_allowed =
        !errored && (tg.kind == STEP || tg.kind == RMEASURE
                     || tg.kind == SAMPLER);
    if (!draws_allowed
        && (a.uniforms != 0 || draws_other_than(a, 0, 0, 0, 0, 0, 0) != 0)) {
        snprintf(what, sizeof what, "%ld uniforms", a.uniforms);
        note(tally, F_RNG, tg, i, what);
    }

    if (a.bad_warning_text) note(tally, F_WARN_TEXT, tg, i, "");
    const long max_warnings = tg.kind == SAMPLER ? (c.m > 0 ? c.m : 0)
        : tg.oracle == O_EM ? 2 + 2 + 3 + 2 + 4 : 0;
    if (a.warnings > max_warnings) {
        snprintf(what, sizeof what, "%ld > %ld", a.warnings, max_warnings);
        note(tally, F_WARN_COUNT, tg, i, what);
    }

    const bool want_error = (tg.oracle == O_MAP && c.dt != 1)
        || (tg.kind == DENSITY && c.t2 - c.t1 != 1);
    if (errored != want_error) {
        snprintf(what, sizeof what, "%s; dt %.17g t1 %.17g t2 %.17g %s",
                 errored ? "raised" : "did not raise", c.dt, c.t1, c.t2,
                 c.message);
        note(tally, F_ERROR, tg, i, what);
    } else if (errored) {
        const char *prefix = tg.kind == DENSITY ? "t2-t1=" : "'delta.t'=";
        const char *suffix = "!=1 violates an assumption of this model";
        if (!starts_with(c.message, prefix) || !ends_with(c.message, suffix)
            || strlen(c.message) <= strlen(prefix) + strlen(suffix))
            note(tally, F_ERROR_TEXT, tg, i, c.message);
    }

    if (errored) tally.paths[P_ERROR]++;
    if (a.warnings) tally.paths[P_WARNED]++;
    if (a.uniforms) tally.paths[P_DREW]++;
    if (!errored) {
        bool any_nan = false, all_finite = true;
        for (int cell = 0; cell < OUT.total; cell++)
            if (written[cell]) {
                if (ISNAN(OUT.d[cell])) any_nan = true;
                if (!R_finite(OUT.d[cell])) all_finite = false;
            }
        if (any_nan) tally.paths[P_NAN]++;
        if (all_finite) tally.paths[P_FINITE]++;
    }

    /* ---- what the model's failure handling fixes ---- */
    if (!errored && tg.kind != SAMPLER) {
        const double *x = X.used ? dcells(X) : NULL, *p = dcells(P);
        const double *o = out_a + g;
        const int *ss = SS.used ? icells(SS) : NULL, *ps = icells(PS);
        #define XS(k) (X.sd[g + ss[k]])
        #define PV(k) (p[ps[k]])
        #define OUT_AT(k) (o[ss[k]])
        switch (tg.oracle) {
        case O_MAP: {
            const double gsd = PV(4);
            if (draws_other_than(a, 1, 1, gsd == 0 ? 0 : 1, 0, 0, 0))
                note(tally, F_DRAWS, tg, i, "");
            if (gsd == 0 && !same_bits(OUT_AT(1), PV(3)))
                note(tally, F_VALUE, tg, i, "growth is not growth_mean");
            break;
        }
        case O_BSKEL:
            if (!same_bits(OUT_AT(0), PV(0)) || !same_bits(OUT_AT(1), PV(3))
                || !same_bits(OUT_AT(2), PV(7)))
                note(tally, F_VALUE, tg, i, "drivers are not their centres");
            break;
        case O_BRMEAS: {
            const int *os = icells(OS);
            const double loc[3] = {log((PV(11) * x[ss[3]]) + PV(10)),
                                   log(x[ss[4]]), logit(PV(12) * x[ss[5]])};
            long finite_obs[3];
            for (int j = 0; j < 3; j++) {
                finite_obs[j] = R_finite(loc[j]) && R_finite(PV(13 + j));
                if (!finite_obs[j] && !same_bits(o[os[j]], R_NaN)) {
                    snprintf(what, sizeof what, "observable %d is not R's NaN", j);
                    note(tally, F_VALUE, tg, i, what);
                }
            }
            if (draws_other_than(a, finite_obs[2], finite_obs[0] + finite_obs[1],
                                 0, 0, 0, 0))
                note(tally, F_DRAWS, tg, i, "");
            break;
        }
        case O_PSKEL: {
            const double total = OUT_AT(0) + OUT_AT(1) + OUT_AT(2) + OUT_AT(3)
                + OUT_AT(4);
            if (!same_bits(OUT_AT(6), 0.0) || !same_bits(OUT_AT(7), 0.0)
                || !same_value(OUT_AT(8), total))
                note(tally, F_VALUE, tg, i, "noise, steps or total");
            break;
        }
        case O_EM: {
            const double s2 = PV(13) * PV(13);
            if (draws_other_than(a, 0, 0, s2 > 0 ? 1 : 0, a.rbinom, 1, 0)
                || a.rbinom > 13)
                note(tally, F_DRAWS, tg, i, "");
            const double total = OUT_AT(0) + OUT_AT(1) + OUT_AT(2) + OUT_AT(3)
                + OUT_AT(4);
            if (!same_value(OUT_AT(7), 1 + XS(7)) || !same_value(OUT_AT(8), total))
                note(tally, F_VALUE, tg, i, "steps or total");
            break;
        }
        case O_NBR: case O_RNR: {
            const double cases = x[ss[5]], rep = PV(9), od = PV(15);
            bool na;
            if (tg.oracle == O_NBR) {
                const double size = 1 / od;
                const double prob = 1 / ((rep * cases) / size + 1);
                na = !R_finite(prob) || !R_finite(size);
            } else {
                na = !R_finite(od * cases) || !R_finite(cases * rep);
            }
            const double y0 = o[0];
            if (na ? !same_bits(y0, R_NaReal)
                   : (tg.oracle == O_RNR && !(y0 >= 0 && floor(y0) == y0)))
                note(tally, F_VALUE, tg, i, na ? "not NA" : "not a count");
            if (tg.oracle == O_NBR ? draws_other_than(a, 0, 0, 0, 0, 0, !na)
                                   : draws_other_than(a, !na, 0, 0, 0, 0, 0))
                note(tally, F_DRAWS, tg, i, "");
            break;
        }
        default: break;
        }
    }
    if (!errored && tg.oracle == O_SAMPLER && c.m > 0) {
        const double size = c.size, dt = c.dt, *rate = dcells(RATE);
        const double *o = out_a + g;
        const int m = c.m;
        bool negative_rate = false;
        double p = 0;
        for (int j = 0; j < m; j++) {
            if (rate[j] < 0) negative_rate = true;
            p += rate[j];
        }
        const bool invalid = size < 0 || dt < 0 || floor(size + 0.5) != size
            || negative_rate;
        bool ok = true;
        if (invalid || !(p > 0)) {
            for (int j = 0; j < m; j++)
                if (!same_bits(o[j], invalid ? R_NaN : 0.0)) ok = false;
            if (a.rbinom || a.uniforms) note(tally, F_DRAWS, tg, i, "");
        } else {
            if (a.rbinom < 1 || a.rbinom > m
                || draws_other_than(a, 0, 0, 0, a.rbinom, 0, 0))
                note(tally, F_DRAWS, tg, i, "");
            if (a.warnings == 0) {
                double sum = 0;
                for (int j = 0; j < m; j++) {
                    if (!(o[j] >= 0 && floor(o[j]) == o[j] && R_finite(o[j])))
                        ok = false;
                    sum += o[j];
                }
                if (size < 0x1p53 && sum > size) ok = false;
            }
        }
        if (!ok) note(tally, F_VALUE, tg, i, "sampler outputs");
    } else if (tg.oracle == O_SAMPLER && c.m <= 0) {
        if (a.rbinom || a.uniforms || a.warnings)
            note(tally, F_DRAWS, tg, i, "m <= 0");
    }

    /* ---- call B: everything the callback must not read is changed ---- */
    for (int j = 0; j < N_ROLES; j++)
        if (arr[j].used) { arr_restore(arr[j]); arr_vary(arr[j], r); }
    const double t_a = c.t;
    if (tg.oracle == O_MAP || tg.oracle == O_BSKEL) c.t = value(r, V_TIME, 0.5);
    c.n_covars = (int) (next(r) >> 40);
    Counters b;
    run(&c, s0, b);
    c.t = t_a;
    {
        bool same_out = c.errored == errored
            && memcmp(&a, &b, sizeof a) == 0;
        for (int cell = 0; cell < OUT.total && same_out; cell++)
            if (written[cell] && !errored
                && !same_bits(OUT.d[cell], out_a[cell]))
                same_out = false;
        if (!same_out) note(tally, F_READS, tg, i, "");
    }

    /* ---- call C: output and input the same array ---- */
    if (is_pertussis_aliasable(tg)) {
        Arr &IN = tg.kind == PARTRANS ? P : X;
        for (int j = 0; j < N_ROLES; j++) if (arr[j].used) arr_restore(arr[j]);
        BIND();
        c.out = dcells(IN);
        if (tg.kind == PARTRANS) c.p = c.out; else c.x = c.out;
        Counters cc;
        run(&c, s0, cc);
        bool ok = !c.errored;
        for (int cell = 0; cell < IN.total && ok; cell++)
            if (!same_bits(IN.d[cell], written[cell] ? out_a[cell] : IN.sd[cell]))
                ok = false;
        if (!ok) note(tally, F_ALIAS, tg, i, "");
    }

    /* ---- calls D: the log flag ---- */
    if (tg.kind == DMEASURE) {
        for (int j = 0; j < N_ROLES; j++) if (arr[j].used) arr_restore(arr[j]);
        BIND();
        Counters d;
        const int flag_a = c.give_log;
        c.give_log = 0;
        run(&c, s0, d);
        const double L0 = *c.out;
        c.give_log = 1;
        run(&c, s0, d);
        const double L1 = *c.out;
        c.give_log = flag_a;
        const double lik_a = out_a[g];
        if (!same_bits(lik_a, flag_a ? L1 : L0))
            note(tally, F_VALUE, tg, i, "a nonzero flag differs from 1");
        const bool related = tg.model == BUDMOTH ? same_value(exp(L1), L0)
                                                 : same_value(log(L0), L1);
        if (!related) note(tally, F_VALUE, tg, i, "log flag");
        if (tg.oracle == O_NBD || tg.oracle == O_RND) {
            const double *x = dcells(X), *p = dcells(P);
            const int *ss = icells(SS), *ps = icells(PS);
            const double y0 = dcells(Y)[0];
            const double cases = x[ss[5]], rep = p[ps[9]], od = p[ps[15]];
            double want = -1;   /* -1: no fixed value */
            if (tg.oracle == O_NBD) {
                const double size = 1 / od;
                const double prob = 1 / ((rep * cases) / size + 1);
                if (R_IsNA(y0)) want = 1;
                else if (!R_finite(prob) || !R_finite(size)) want = 1e-20;
            } else {
                if (!R_finite(od * cases) || !R_finite(cases * rep)) want = 1e-20;
                else if (R_IsNA(y0)) want = 1;
            }
            if (want >= 0 && !same_bits(L0, want))
                note(tally, F_VALUE, tg, i, want == 1 ? "NA report is not 1"
                                                      : "not the floor");
        }
    }

    #undef BIND
    #undef XS
    #undef PV
    #undef OUT_AT
    for (int j = 0; j < N_ROLES; j++) arr_free(arr[j]);
}

/* ---- crash report ------------------------------------------------------- */

#if defined(__SANITIZE_ADDRESS__)
const bool own_crash_handler = false;   /* the sanitizer reports crashes */
#else
const bool own_crash_handler = true;
#endif

struct sigaction previous[4];
const int crash_signals[4] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

void on_crash(int sig)
{
    char buf[256];
    int n = snprintf(buf, sizeof buf,
                     "\nfuzz: signal %d in %s at case %ld (seed %.0f); "
                     "replay with that seed, first = %ld, cases = 1\n",
                     sig, (const char *) current_target, (long) current_case,
                     (double) current_seed, (long) current_case);
    if (n > 0) { ssize_t w = write(2, buf, (size_t) n); (void) w; }
    for (int j = 0; j < 4; j++) sigaction(crash_signals[j], &previous[j], NULL);
    raise(sig);
}

void set_crash_handler(bool on)
{
    if (!own_crash_handler) return;
    if (on) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_crash;
        sigemptyset(&sa.sa_mask);
        for (int j = 0; j < 4; j++)
            sigaction(crash_signals[j], &sa, &previous[j]);
    } else {
        for (int j = 0; j < 4; j++)
            sigaction(crash_signals[j], &previous[j], NULL);
    }
}

} // namespace

/* ---- entry points ------------------------------------------------------- */

extern "C" {

/* Names of the targets: the thirteen callbacks, the sampler, and the
   planted faults whose findings show the checks work. */
SEXP fuzz_targets(void)
{
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n_targets));
    for (int j = 0; j < n_targets; j++)
        SET_STRING_ELT(out, j, Rf_mkChar(targets[j].name));
    UNPROTECT(1);
    return out;
}

/* Runs cases first .. first + n - 1 of one target under seed, with g guard
   cells around every array.  R must be on the user-supplied generator. */
SEXP fuzz_run(SEXP target, SEXP n_cases, SEXP seed_, SEXP first_,
              SEXP guard, SEXP max_notes)
{
    const char *name = CHAR(STRING_ELT(target, 0));
    int which = -1;
    for (int j = 0; j < n_targets; j++)
        if (strcmp(targets[j].name, name) == 0) which = j;
    if (which < 0) Rf_error("fuzz: no target '%s'", name);
    const long n = (long) Rf_asReal(n_cases);
    const double seed = Rf_asReal(seed_);
    const long first = (long) Rf_asReal(first_);
    const int g = Rf_asInteger(guard);
    if (g < 0 || g > 8) Rf_error("fuzz: guard must be 0 to 8");

    GetRNGstate();
    memset(&seen, 0, sizeof seen);
    (void) unif_rand();
    if (seen.uniforms != 1) {
        PutRNGstate();
        Rf_error("fuzz: R must use the user-supplied generator of this "
                 "driver (RNGkind(\"user-supplied\"))");
    }

    static Tally tally;   /* static: kept out of any frame a jump crosses */
    memset(&tally, 0, sizeof tally);
    tally.max_notes = Rf_asInteger(max_notes);
    current_target = targets[which].name;
    current_seed = seed;
    set_crash_handler(true);
    for (long i = first; i < first + n; i++)
        one_case(targets[which], i, (u64) seed, g, tally);
    set_crash_handler(false);
    current_case = -1;
    PutRNGstate();

    const char *names[] = {"target", "cases", "findings", "paths", "notes"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 5));
    for (int j = 0; j < 5; j++) SET_STRING_ELT(nm, j, Rf_mkChar(names[j]));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    SET_VECTOR_ELT(out, 0, Rf_mkString(name));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double) n));
    SEXP f = PROTECT(Rf_allocVector(REALSXP, N_FINDINGS));
    SEXP fn = PROTECT(Rf_allocVector(STRSXP, N_FINDINGS));
    for (int j = 0; j < N_FINDINGS; j++) {
        REAL(f)[j] = (double) tally.findings[j];
        SET_STRING_ELT(fn, j, Rf_mkChar(finding_names[j]));
    }
    Rf_setAttrib(f, R_NamesSymbol, fn);
    SET_VECTOR_ELT(out, 2, f);
    SEXP pth = PROTECT(Rf_allocVector(REALSXP, N_PATHS));
    SEXP pn = PROTECT(Rf_allocVector(STRSXP, N_PATHS));
    for (int j = 0; j < N_PATHS; j++) {
        REAL(pth)[j] = (double) tally.paths[j];
        SET_STRING_ELT(pn, j, Rf_mkChar(path_names[j]));
    }
    Rf_setAttrib(pth, R_NamesSymbol, pn);
    SET_VECTOR_ELT(out, 3, pth);
    SEXP notes = PROTECT(Rf_allocVector(STRSXP, tally.n_notes));
    for (int j = 0; j < tally.n_notes; j++)
        SET_STRING_ELT(notes, j, Rf_mkChar(tally.notes[j]));
    SET_VECTOR_ELT(out, 4, notes);
    UNPROTECT(7);
    return out;
}

/* A fault each memory checker must report, so that a run that reports
   nothing is known to have been watched: a write one cell past a heap
   block, or a signed integer overflow. */
SEXP fuzz_probe(SEXP what)
{
    const char *w = CHAR(STRING_ELT(what, 0));
    if (strcmp(w, "heap_overflow") == 0) {
        /* a size the compiler cannot see, so that the address checker and
           not a static object-size check is the one to catch it */
        volatile size_t cells = 2;
        volatile double *block = (volatile double *) malloc(cells * sizeof(double));
        block[cells] = 1;
        free((void *) block);
    } else if (strcmp(w, "signed_overflow") == 0) {
        volatile int big = INT_MAX;
        volatile int sum = big + 1;
        (void) sum;
    } else {
        Rf_error("fuzz: no probe '%s'", w);
    }
    return R_NilValue;
}

static const R_CallMethodDef fuzz_methods[] = {
    {"fuzz_targets", (DL_FUNC) &fuzz_targets, 0},
    {"fuzz_run", (DL_FUNC) &fuzz_run, 6},
    {"fuzz_probe", (DL_FUNC) &fuzz_probe, 1},
    {NULL, NULL, 0}
};

attribute_visible void R_init_oskelFuzz(DllInfo *dll)
{
    R_registerRoutines(dll, NULL, fuzz_methods, NULL, NULL);
    R_useDynamicSymbols(dll, TRUE);   /* user_unif_rand is found by name */
}

} /* extern "C" */

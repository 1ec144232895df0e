/*
 *  What the units of the fuzz driver share: the generators of values, the
 *  counters of the link-time probes, the target table's row, and what one
 *  case hands to a model's expectations.
 *
 *  fuzz.cpp holds the generic contract every callback is held to, driven
 *  by the target table; each model's file (budmoth_expect.cpp,
 *  pertussis_expect.cpp, sampler_expect.cpp) holds its rows of that table
 *  and what its failure handling fixes; selftests.cpp the planted faults.
 *  Slot numbers come from the library's public header, by name.
 */
#ifndef OSKEL_FUZZ_H
#define OSKEL_FUZZ_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <math.h>
#include <string.h>

#include "oskelExamples.h"
#include "oskel.h"

typedef unsigned long long u64;
typedef unsigned int u32;

/* ---- link-time probes (probes.cpp) ---------------------------------- */

struct Counters {
    long uniforms, warnings, bad_warning_text;
    long rnorm, rlnorm, rgamma, rbinom, rpois, rnbinom;
};
extern Counters seen;
extern const char warning_text[];

/* Draws of each generator other than those expected, in absolute sum. */
long draws_other_than(const Counters &c, long keep_norm, long keep_lnorm,
                      long keep_gamma, long keep_binom, long keep_pois,
                      long keep_nbinom);

/* ---- random numbers --------------------------------------------------- */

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

/* R's uniforms while the driver runs come from this generator (probes.cpp),
   at an edge of (0, 1) with chance stream_extreme. */
extern Rng stream;
extern double stream_extreme;

/* ---- values (values.cpp) ---------------------------------------------- */

/* What a variable typically holds. */
enum Class { V_PROB, V_POS, V_COUNT, V_REAL, V_BIG, V_DT, V_TIME, V_SMALL,
             N_CLASSES };

double hostile(Rng &r);
/* Mostly typical of class c, sometimes of another class, hostile with
   chance p_hostile. */
double value(Rng &r, Class c, double p_hostile);
/* A slot entry no callback may use: each would fault if dereferenced. */
int wild_slot(Rng &r);

/* ---- slot sets -------------------------------------------------------- */

/* A set of slot numbers of one class, as bits: a class has at most
   max_slots variables. */
const int max_slots = 32;
static_assert(OSKEL_BUDMOTH_N_PARAM <= max_slots && OSKEL_PERTUSSIS_N_PARAM <= max_slots,
              "every class fits a slot set");
constexpr u32 slot(int k) { return 1u << k; }
/* Slots 0 .. n - 1. */
constexpr u32 slots_below(int n) { return n >= 32 ? ~0u : (1u << n) - 1; }
/* Slots first .. last. */
constexpr u32 slot_range(int first, int last)
{
    return slots_below(last + 1) & ~slots_below(first);
}
/* The number of slots a host passes to reach every slot in the set. */
constexpr int slots_spanned(u32 set)
{
    return set == 0 ? 0 : 1 + slots_spanned(set >> 1);
}
inline bool has(u32 set, int k) { return (set >> k) & 1u; }

/* ---- findings ----------------------------------------------------------- */

enum Finding {
    F_INPUT, F_STRAY, F_UNWRITTEN, F_RNG, F_WARN_COUNT, F_WARN_TEXT,
    F_ERROR, F_ERROR_TEXT, F_ERROR_WROTE, F_READS, F_ALIAS, F_VALUE,
    F_DRAWS, N_FINDINGS
};

enum Path { P_ERROR, P_WARNED, P_DREW, P_FINITE, P_NAN, N_PATHS };

const int notes_kept = 16;   /* at the most, per run */

struct Tally {
    long findings[N_FINDINGS];
    long paths[N_PATHS];
    int n_notes, max_notes;
    char notes[notes_kept][160];
};

struct Target;
void note(Tally &t, Finding f, const Target &tg, long i, const char *what);

/* ---- the target table --------------------------------------------------- */

enum Kind { STEP, SKELETON, RMEASURE, DMEASURE, DENSITY, PARTRANS, SAMPLER };

typedef void (*any_fn)(void);
template <class F> any_fn as_any(F *f) { return reinterpret_cast<any_fn>(f); }

/* One protected call: the arguments of whichever kind is called. */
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

/* What a case's first call gave, for a model's expectations.  x, p, y and
   the slot arrays are as passed (unchanged, or the contract check has
   said so); out is the output array as the call left it, x_before the
   state before it (a step writes in place); lik0 and lik1 are a density's
   value without and with the log flag. */
struct Outcome {
    const Target *tg;
    long i;
    const Call *c;
    const Counters *drawn;
    const double *x, *x_before, *p, *y, *out, *rate;
    const int *ss, *ps, *os;
    double lik0, lik1;
};

/* How a target relates its density's two scales: computed on the log
   scale and exponentiated, or the other way. */
enum LogScale { LOG_NONE, LOG_FIRST, LIK_FIRST };

/* Which slots of each class a callback reads and writes, how many the
   host passes, the classes of the values put there, and the model's own
   rules.  A model's file gives its rows. */
struct Target {
    const char *name;
    Kind kind;
    any_fn fn;
    int n_state, n_params, n_obs;  /* slots passed; n_obs 0: the report
                                      sits at OSKEL_REPORTS_POSITION */
    int x_len;                     /* variables of the state vector */
    /* the class of each variable, by slot */
    Class (*state_class)(int k), (*param_class)(int k), (*obs_class)(int k);
    u32 read_x, write_x, read_p, write_p, read_y, write_y;
    bool unit_step;                /* dt is mostly 1, the one it accepts */
    bool ignores_t;                /* the time is changed in the rerun */
    bool in_place;                 /* output and input may be one array */
    LogScale log_scale;
    long max_warnings;
    /* how the error the callback must raise on this call starts; NULL
       when it must raise none */
    const char *(*refusal)(const Call &c);
    void (*expect)(const Outcome &o, Tally &t);
};

/* The rows, in the order the case seeds number them. */
extern const Target budmoth_targets[];
extern const int n_budmoth_targets;
extern const Target pertussis_targets[];
extern const int n_pertussis_targets;
extern const Target sampler_target;
/* A planted fault: a real target's row with another function. */
/* A planted fault is its real callback's row without the model's
   expectations, unless it keeps them: the draw counts are theirs to check. */
struct Selftest { const char *name, *like; any_fn fn; bool keeps_expectations; };
extern const Selftest selftests[];
extern const int n_selftests;

/* The fixed end of every refusal's message. */
extern const char refusal_suffix[];

#endif

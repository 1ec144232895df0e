/*
 *  Seeded fuzz driver for the library's callbacks and the Euler-multinomial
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
 *      uniform generator of probes.cpp, which counts every uniform R
 *      draws, by whatever route a variate takes);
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
 *  These checks are the same for every target; the target table (the rows
 *  are in each model's file) says which slots each callback reads and
 *  writes and what the model's failure handling fixes.  Nothing here has a
 *  destructor: the callbacks may leave by a long jump.
 */
#include "fuzz.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

/* ---- findings ----------------------------------------------------------- */

const char *finding_names[N_FINDINGS] = {
    "input_changed", "stray_write", "not_written", "stream_touched",
    "too_many_warnings", "warning_text", "error_expectation", "error_text",
    "error_wrote", "reads_unnamed", "aliasing", "failure_value", "draw_count"
};

const char *path_names[N_PATHS] = {
    "raised_error", "warned", "drew", "finite_output", "nan_output"
};

/* Where the driver is, for the crash report of the signal handler. */
volatile const char *current_target = "";
volatile long current_case = -1;
volatile double current_seed = 0;

} // namespace

void note(Tally &t, Finding f, const Target &tg, long i, const char *what)
{
    t.findings[f]++;
    if (t.n_notes < t.max_notes && t.n_notes < notes_kept) {
        snprintf(t.notes[t.n_notes], sizeof t.notes[0], "%s case %ld: %s%s%s",
                 tg.name, i, finding_names[f], what[0] ? ": " : "", what);
        t.n_notes++;
    }
}

namespace {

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

/* Flags the cells that the slot entries k in set name. */
void mark(bool *flags, int g, const int *slots, u32 set, int nvar)
{
    for (int k = 0; k < nvar; k++)
        if (has(set, k)) flags[g + slots[k]] = true;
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

/* ---- the target table ------------------------------------------------ */

const int max_targets = 32;
Target targets[max_targets];
int n_targets = 0;

const Target *find_target(const char *name)
{
    for (int j = 0; j < n_targets; j++)
        if (strcmp(targets[j].name, name) == 0) return &targets[j];
    return NULL;
}

void add_targets(const Target *rows, int n)
{
    for (int j = 0; j < n; j++) targets[n_targets++] = rows[j];
}

/* The models' rows, the sampler's, then the planted faults, each a copy of
   the row it is like, with no model expectations (those are the real
   callbacks') unless it keeps them.  The order numbers the targets in the
   case seeds. */
void collect_targets()
{
    if (n_targets > 0) return;
    add_targets(budmoth_targets, n_budmoth_targets);
    add_targets(pertussis_targets, n_pertussis_targets);
    add_targets(&sampler_target, 1);
    for (int j = 0; j < n_selftests; j++) {
        Target t = *find_target(selftests[j].like);
        t.name = selftests[j].name;
        t.fn = selftests[j].fn;
        if (!selftests[j].keeps_expectations) t.expect = NULL;
        targets[n_targets++] = t;
    }
}

/* ---- the case ----------------------------------------------------------- */

/* The arrays of a case, by role. */
struct Arrays {
    Arr a[N_ROLES];
    int g;
};

double *cells_or_null(Arr &a) { return a.used ? dcells(a) : NULL; }
int *slots_or_null(Arr &a) { return a.used ? icells(a) : NULL; }

/* Points the call at the arrays, the output at out. */
void bind(Call &c, Arrays &s, Role out)
{
    c.x = cells_or_null(s.a[A_X]);
    c.p = cells_or_null(s.a[A_P]);
    c.y = cells_or_null(s.a[A_Y]);
    c.x1 = cells_or_null(s.a[A_X1]);
    c.rate = cells_or_null(s.a[A_RATE]);
    c.ss = slots_or_null(s.a[A_SS]);
    c.ps = slots_or_null(s.a[A_PS]);
    c.os = slots_or_null(s.a[A_OS]);
    c.out = dcells(s.a[out]);
}

void restore_all(Arrays &s)
{
    for (int j = 0; j < N_ROLES; j++) if (s.a[j].used) arr_restore(s.a[j]);
}

bool is_measurement(Kind k) { return k == RMEASURE || k == DMEASURE; }

/* Builds the arrays and scalars of the case; returns the output's role. */
Role build(const Target &tg, Rng &r, double ph, Arrays &s, Call &c)
{
    const int g = s.g;
    Arr &X = s.a[A_X], &P = s.a[A_P], &Y = s.a[A_Y], &F = s.a[A_F];
    Arr &X1 = s.a[A_X1], &RATE = s.a[A_RATE];
    Arr &SS = s.a[A_SS], &PS = s.a[A_PS], &OS = s.a[A_OS];
    int spos[max_slots], ppos[max_slots], opos[max_slots];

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
        return A_F;
    }

    if (tg.n_state > 0) {
        const int nx = tg.x_len + below(r, 8);
        arr_make(X, r, false, nx, g);
        place(r, tg.n_state, nx,
              is_measurement(tg.kind) || tg.kind == DENSITY, spos);
        for (int j = 0; j < tg.n_state; j++)
            dcells(X)[spos[j]] = value(r, tg.state_class(j), ph);
    }
    const int np = tg.n_params + below(r, 8);
    arr_make(P, r, false, np, g);
    place(r, tg.n_params, np, tg.kind != PARTRANS, ppos);
    for (int j = 0; j < tg.n_params; j++)
        dcells(P)[ppos[j]] = value(r, tg.param_class(j), ph);

    /* Slot entries a callback uses hold positions; the others, and the
       extra entries past the model's count, hold wild values half of the
       time. */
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
    if (is_measurement(tg.kind)) {
        const int nobs = tg.n_obs > 0 ? tg.n_obs : OSKEL_REPORTS_POSITION + 1;
        arr_make(Y, r, false, nobs + below(r, 6), g);
        if (tg.n_obs > 0) {
            place(r, tg.n_obs, Y.n, tg.kind == DMEASURE, opos);
            arr_make(OS, r, true, tg.n_obs + below(r, 3), g);
            for (int j = 0; j < tg.n_obs; j++) {
                icells(OS)[j] = opos[j];
                OS.read[g + j] = true;
            }
            if (tg.kind == DMEASURE)
                for (int j = 0; j < tg.n_obs; j++)
                    dcells(Y)[opos[j]] = value(r, tg.obs_class(j), ph);
        } else {
            /* the report sits at its fixed position; obs_slots is not
               read, so it is NULL or wild */
            if (tg.kind == DMEASURE)
                dcells(Y)[OSKEL_REPORTS_POSITION] =
                    chance(r, 0.1) ? R_NaReal : value(r, V_COUNT, ph);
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
        if (tg.n_obs > 0) mark(Y.read, g, icells(OS), tg.read_y, tg.n_obs);
        else Y.read[g + OSKEL_REPORTS_POSITION] = true;
    }

    c.t = value(r, V_TIME, ph);
    c.dt = tg.unit_step ? (chance(r, 0.7) ? 1 : value(r, V_DT, 0.6))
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
    return tg.kind == STEP ? A_X : tg.kind == RMEASURE ? A_Y : A_F;
}

/* Flags the output cells the callback names. */
void mark_written(const Target &tg, Arrays &s, const Call &c, bool *written)
{
    const int g = s.g;
    memset(written, 0, sizeof(bool) * max_cells);
    switch (tg.kind) {
    case STEP: case SKELETON:
        mark(written, g, icells(s.a[A_SS]), tg.write_x, tg.n_state); break;
    case PARTRANS:
        mark(written, g, icells(s.a[A_PS]), tg.write_p, tg.n_params); break;
    case RMEASURE:
        if (tg.n_obs > 0) mark(written, g, icells(s.a[A_OS]), tg.write_y, tg.n_obs);
        else written[g + OSKEL_REPORTS_POSITION] = true;
        break;
    case DMEASURE: case DENSITY: written[g] = true; break;
    case SAMPLER: for (int j = 0; j < c.m; j++) written[g + j] = true; break;
    }
}

bool may_draw(Kind k) { return k == STEP || k == RMEASURE || k == SAMPLER; }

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

    Arrays s;
    memset(&s, 0, sizeof s);
    s.g = g;
    Call c;
    memset(&c, 0, sizeof c);
    c.tg = &tg;
    c.n_covars = (int) (next(r) >> 40);

    const Role out_role = build(tg, r, ph, s, c);
    Arr &OUT = s.a[out_role];
    bool written[max_cells];
    mark_written(tg, s, c, written);
    for (int j = 0; j < N_ROLES; j++) if (s.a[j].used) arr_snap(s.a[j]);
    bind(c, s, out_role);

    /* ---- call A ---- */
    current_case = i;
    Counters a;
    run(&c, s0, a);
    const int errored = c.errored;
    double out_a[max_cells];
    memcpy(out_a, OUT.d, sizeof(double) * OUT.total);

    for (int j = 0; j < N_ROLES; j++)
        if (s.a[j].used && j != out_role && !arr_same(s.a[j])) {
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

    if ((errored || !may_draw(tg.kind))
        && (a.uniforms != 0 || draws_other_than(a, 0, 0, 0, 0, 0, 0) != 0)) {
        snprintf(what, sizeof what, "%ld uniforms", a.uniforms);
        note(tally, F_RNG, tg, i, what);
    }

    if (a.bad_warning_text) note(tally, F_WARN_TEXT, tg, i, "");
    /* the sampler may warn once per exit */
    const long max_warnings = tg.kind == SAMPLER ? (c.m > 0 ? c.m : 0)
                                                 : tg.max_warnings;
    if (a.warnings > max_warnings) {
        snprintf(what, sizeof what, "%ld > %ld", a.warnings, max_warnings);
        note(tally, F_WARN_COUNT, tg, i, what);
    }

    const char *refusal = tg.refusal ? tg.refusal(c) : NULL;
    if (errored != (refusal != NULL)) {
        snprintf(what, sizeof what, "%s; dt %.17g t1 %.17g t2 %.17g %s",
                 errored ? "raised" : "did not raise", c.dt, c.t1, c.t2,
                 c.message);
        note(tally, F_ERROR, tg, i, what);
    } else if (errored) {
        if (!starts_with(c.message, refusal)
            || !ends_with(c.message, refusal_suffix)
            || strlen(c.message) <= strlen(refusal) + strlen(refusal_suffix))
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

    /* ---- call B: everything the callback must not read is changed ---- */
    for (int j = 0; j < N_ROLES; j++)
        if (s.a[j].used) { arr_restore(s.a[j]); arr_vary(s.a[j], r); }
    const double t_a = c.t;
    if (tg.ignores_t) c.t = value(r, V_TIME, 0.5);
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
    if (tg.in_place) {
        Arr &IN = tg.kind == PARTRANS ? s.a[A_P] : s.a[A_X];
        restore_all(s);
        bind(c, s, out_role);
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
    double lik0 = R_NaN, lik1 = R_NaN;
    restore_all(s);
    bind(c, s, out_role);
    if (tg.kind == DMEASURE) {
        Counters d;
        const int flag_a = c.give_log;
        c.give_log = 0;
        run(&c, s0, d);
        lik0 = *c.out;
        c.give_log = 1;
        run(&c, s0, d);
        lik1 = *c.out;
        c.give_log = flag_a;
        const double lik_a = out_a[g];
        if (!same_bits(lik_a, flag_a ? lik1 : lik0))
            note(tally, F_VALUE, tg, i, "a nonzero flag differs from 1");
        const bool related = tg.log_scale == LOG_FIRST
            ? same_value(exp(lik1), lik0) : same_value(log(lik0), lik1);
        if (!related) note(tally, F_VALUE, tg, i, "log flag");
    }

    /* ---- what the model's failure handling fixes ---- */
    if (!errored && tg.expect) {
        Outcome o;
        o.tg = &tg;
        o.i = i;
        o.c = &c;
        o.drawn = &a;
        o.x = c.x;
        o.x_before = s.a[A_X].used ? s.a[A_X].sd + g : NULL;
        o.p = c.p;
        o.y = c.y;
        o.out = out_a + g;
        o.rate = c.rate;
        o.ss = c.ss;
        o.ps = c.ps;
        o.os = c.os;
        o.lik0 = lik0;
        o.lik1 = lik1;
        tg.expect(o, tally);
    }

    for (int j = 0; j < N_ROLES; j++) arr_free(s.a[j]);
}

/* ---- crash report ------------------------------------------------------- */

#if defined(__SANITIZE_ADDRESS__)
const bool own_crash_handler = false;   /* the sanitizer reports crashes */
#else
const bool own_crash_handler = true;
#endif

const int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
const int n_crash_signals = sizeof crash_signals / sizeof crash_signals[0];
struct sigaction previous[n_crash_signals];

void on_crash(int sig)
{
    char buf[256];
    int n = snprintf(buf, sizeof buf,
                     "\nfuzz: signal %d in %s at case %ld (seed %.0f); "
                     "replay with that seed, first = %ld, cases = 1\n",
                     sig, (const char *) current_target, (long) current_case,
                     (double) current_seed, (long) current_case);
    if (n > 0) { ssize_t w = write(2, buf, (size_t) n); (void) w; }
    for (int j = 0; j < n_crash_signals; j++) sigaction(crash_signals[j], &previous[j], NULL);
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
        for (int j = 0; j < n_crash_signals; j++)
            sigaction(crash_signals[j], &sa, &previous[j]);
    } else {
        for (int j = 0; j < n_crash_signals; j++)
            sigaction(crash_signals[j], &previous[j], NULL);
    }
}

/* The counts as a named double vector. */
SEXP named_counts(const long *counts, const char *const *names, int n)
{
    SEXP v = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int j = 0; j < n; j++) {
        REAL(v)[j] = (double) counts[j];
        SET_STRING_ELT(nm, j, Rf_mkChar(names[j]));
    }
    Rf_setAttrib(v, R_NamesSymbol, nm);
    UNPROTECT(2);
    return v;
}

} // namespace

/* ---- entry points ------------------------------------------------------- */

extern "C" {

/* Names of the targets: the library's callbacks, the sampler, and the
   planted faults whose findings show the checks work. */
SEXP fuzz_targets(void)
{
    collect_targets();
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n_targets));
    for (int j = 0; j < n_targets; j++)
        SET_STRING_ELT(out, j, Rf_mkChar(targets[j].name));
    UNPROTECT(1);
    return out;
}

/* The zero-based slots in a set. */
SEXP slot_list(u32 set)
{
    SEXP out = PROTECT(Rf_allocVector(INTSXP, __builtin_popcount(set)));
    int n = 0;
    for (int k = 0; k < 32; k++)
        if (has(set, k)) INTEGER(out)[n++] = k;
    UNPROTECT(1);
    return out;
}

/* What one target's row states of its callback: kind, the slots passed
   of each class, and the slots it reads and writes, for a test to hold
   against the host's own table. */
SEXP fuzz_slots(SEXP target)
{
    collect_targets();
    const char *name = CHAR(STRING_ELT(target, 0));
    const Target *tg = find_target(name);
    if (tg == NULL) Rf_error("fuzz: no target '%s'", name);
    const char *kinds[] = {"step", "skeleton", "rmeasure", "dmeasure",
                           "density", "partrans", "sampler"};
    static_assert(sizeof kinds / sizeof kinds[0] == SAMPLER + 1,
                  "one name per kind");
    const char *names[] = {"kind", "counts", "reads", "writes"};
    const char *classes[] = {"state", "params", "obs"};
    const int n_fields = sizeof names / sizeof names[0];
    const int n_classes = sizeof classes / sizeof classes[0];
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n_fields));
    Rf_setAttrib(out, R_NamesSymbol, PROTECT(Rf_allocVector(STRSXP, n_fields)));
    for (int j = 0; j < n_fields; j++)
        SET_STRING_ELT(Rf_getAttrib(out, R_NamesSymbol), j, Rf_mkChar(names[j]));
    SEXP counts = PROTECT(Rf_allocVector(INTSXP, n_classes));
    SEXP reads = PROTECT(Rf_allocVector(VECSXP, n_classes));
    SEXP writes = PROTECT(Rf_allocVector(VECSXP, n_classes));
    SEXP class_names = PROTECT(Rf_allocVector(STRSXP, n_classes));
    const int n[] = {tg->n_state, tg->n_params, tg->n_obs};
    const u32 read[] = {tg->read_x, tg->read_p, tg->read_y};
    const u32 write[] = {tg->write_x, tg->write_p, tg->write_y};
    for (int j = 0; j < n_classes; j++) {
        SET_STRING_ELT(class_names, j, Rf_mkChar(classes[j]));
        INTEGER(counts)[j] = n[j];
        SET_VECTOR_ELT(reads, j, slot_list(read[j]));
        SET_VECTOR_ELT(writes, j, slot_list(write[j]));
    }
    Rf_setAttrib(counts, R_NamesSymbol, class_names);
    Rf_setAttrib(reads, R_NamesSymbol, class_names);
    Rf_setAttrib(writes, R_NamesSymbol, class_names);
    SET_VECTOR_ELT(out, 0, Rf_mkString(kinds[tg->kind]));
    SET_VECTOR_ELT(out, 1, counts);
    SET_VECTOR_ELT(out, 2, reads);
    SET_VECTOR_ELT(out, 3, writes);
    UNPROTECT(6);
    return out;
}

/* Runs cases first .. first + n - 1 of one target under seed, with g guard
   cells around every array.  R must be on the user-supplied generator. */
SEXP fuzz_run(SEXP target, SEXP n_cases, SEXP seed_, SEXP first_,
              SEXP guard, SEXP max_notes)
{
    collect_targets();
    const char *name = CHAR(STRING_ELT(target, 0));
    const Target *tg = find_target(name);
    if (tg == NULL) Rf_error("fuzz: no target '%s'", name);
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
    current_target = tg->name;
    current_seed = seed;
    set_crash_handler(true);
    for (long i = first; i < first + n; i++)
        one_case(*tg, i, (u64) seed, g, tally);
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
    SET_VECTOR_ELT(out, 2, named_counts(tally.findings, finding_names, N_FINDINGS));
    SET_VECTOR_ELT(out, 3, named_counts(tally.paths, path_names, N_PATHS));
    SEXP notes = PROTECT(Rf_allocVector(STRSXP, tally.n_notes));
    for (int j = 0; j < tally.n_notes; j++)
        SET_STRING_ELT(notes, j, Rf_mkChar(tally.notes[j]));
    SET_VECTOR_ELT(out, 4, notes);
    UNPROTECT(3);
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
    {"fuzz_slots", (DL_FUNC) &fuzz_slots, 1},
    {"fuzz_probe", (DL_FUNC) &fuzz_probe, 1},
    {NULL, NULL, 0}
};

attribute_visible void R_init_oskelFuzz(DllInfo *dll)
{
    R_registerRoutines(dll, NULL, fuzz_methods, NULL, NULL);
    R_useDynamicSymbols(dll, TRUE);   /* user_unif_rand is found by name */
}

} /* extern "C" */

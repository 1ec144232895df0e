/*
 *  Timing loops for the benchmarks: one callback called n times in a row
 *  from compiled code, cycling through pools of realistic inputs, so that
 *  what is measured is the callback and not R's call overhead.
 *
 *  A pool is a column-major matrix, one input vector per column; each pool
 *  is cycled on its own, so a pool of one column is a fixed input.  Every
 *  one-step simulator call starts from a fresh copy of its pool column
 *  (the copy is part of the loop, and the no-op callback below measures
 *  it), so the states stay those of the simulated epidemic instead of
 *  drifting for n steps.  R's random stream is loaded once before and
 *  saved once after the timed loops.
 *
 *  The bench_loop_* functions are what the instruction counts collect in:
 *  they are kept out of line and carry C names for that reason.  Built by
 *  bench/ as a test-only shared object (tools/testso.R), never installed.
 *
 *  The loops check nothing: the arguments are checked before they start,
 *  except what only the callback can judge.  dt and t2 - t1 are checked to
 *  be finite and go to the callback as given; a callback that refuses
 *  them (the moth map and density want 1) raises its R error from inside
 *  the loop.  No object with a destructor is alive in any frame that error
 *  crosses.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <string.h>
#include <time.h>

#include <oskelExamples.h>

namespace {

enum kind_code { K_step, K_skeleton, K_rmeasure, K_dmeasure, K_density,
                 K_partrans, K_count };

const char *const kind_names[K_count] = {
    "step", "skeleton", "rmeasure", "dmeasure", "density", "partrans"
};

/* One pool: count columns of len doubles. */
struct pool {
    const double *base;
    int len, count;
};

/* The column after col, wrapping to the first. */
inline const double *advance(const pool &q, const double *col)
{
    col += q.len;
    return (col == q.base + (long) q.len * q.count) ? q.base : col;
}

/* Stand-ins that do nothing: timing the loop with them measures what the
   loop itself costs (the copy of the state, the cycling). */
void noop_step(double *, const double *, const int *, const int *,
               const int *, int, const double *, double, double) {}
void noop_skeleton(double *, const double *, const double *, const int *,
                   const int *, const int *, int, const double *, double) {}
void noop_rmeasure(double *, const double *, const double *, const int *,
                   const int *, const int *) {}
void noop_dmeasure(double *, const double *, const double *, const double *,
                   int, const int *, const int *, const int *) {}
void noop_density(double *, const double *, const double *, double, double,
                  const double *, const int *, const int *) {}
void noop_partrans(double *, const double *, const int *) {}

/* The inputs of one benchmark, as the loops read them. */
struct loop_args {
    void *fn;
    pool x, y, p, t;        /* t: one time per column, a 1 x count pool */
    const int *ss, *ps, *os;
    double dt, span;        /* span: t2 - t1 of a transition density */
    int give_log;
    double *work, *out;     /* scratch state and output, caller-owned */
};

} // namespace

extern "C" {

/* A volatile sink keeps the compiler from dropping outputs no one reads. */
static volatile double sink;

static void __attribute__((noinline)) bench_loop_step(const loop_args *a,
                                                      long n)
{
    oskel_step_fn *f = reinterpret_cast<oskel_step_fn *>(a->fn);
    const double *x = a->x.base, *p = a->p.base, *t = a->t.base;
    const int len = a->x.len;
    double *w = a->work;
    for (long i = 0; i < n; i++) {
        for (int j = 0; j < len; j++) w[j] = x[j];
        f(w, p, a->ss, a->ps, NULL, 0, NULL, *t, a->dt);
        x = advance(a->x, x);
        p = advance(a->p, p);
        t = advance(a->t, t);
    }
    sink = w[0];
}

static void __attribute__((noinline)) bench_loop_skeleton(const loop_args *a,
                                                          long n)
{
    oskel_skeleton_fn *f = reinterpret_cast<oskel_skeleton_fn *>(a->fn);
    const double *x = a->x.base, *p = a->p.base, *t = a->t.base;
    for (long i = 0; i < n; i++) {
        f(a->out, x, p, a->ss, a->ps, NULL, 0, NULL, *t);
        x = advance(a->x, x);
        p = advance(a->p, p);
        t = advance(a->t, t);
    }
    sink = a->out[0];
}

static void __attribute__((noinline)) bench_loop_rmeasure(const loop_args *a,
                                                          long n)
{
    oskel_rmeasure_fn *f = reinterpret_cast<oskel_rmeasure_fn *>(a->fn);
    const double *x = a->x.base, *p = a->p.base;
    for (long i = 0; i < n; i++) {
        f(a->out, x, p, a->os, a->ss, a->ps);
        x = advance(a->x, x);
        p = advance(a->p, p);
    }
    sink = a->out[0];
}

static void __attribute__((noinline)) bench_loop_dmeasure(const loop_args *a,
                                                          long n)
{
    oskel_dmeasure_fn *f = reinterpret_cast<oskel_dmeasure_fn *>(a->fn);
    const double *x = a->x.base, *y = a->y.base, *p = a->p.base;
    double lik, total = 0;
    for (long i = 0; i < n; i++) {
        f(&lik, y, x, p, a->give_log, a->os, a->ss, a->ps);
        total += lik;
        x = advance(a->x, x);
        y = advance(a->y, y);
        p = advance(a->p, p);
    }
    sink = total;
}

static void __attribute__((noinline)) bench_loop_density(const loop_args *a,
                                                         long n)
{
    oskel_density_fn *f = reinterpret_cast<oskel_density_fn *>(a->fn);
    const double *x = a->x.base, *p = a->p.base, *t = a->t.base;
    double d, total = 0;
    for (long i = 0; i < n; i++) {
        /* The start state is not read by the library's model; the end
           state stands for both. */
        f(&d, x, x, *t, *t + a->span, p, a->ss, a->ps);
        total += d;
        x = advance(a->x, x);
        p = advance(a->p, p);
        t = advance(a->t, t);
    }
    sink = total;
}

static void __attribute__((noinline)) bench_loop_partrans(const loop_args *a,
                                                          long n)
{
    oskel_partrans_fn *f = reinterpret_cast<oskel_partrans_fn *>(a->fn);
    const double *p = a->p.base;
    for (long i = 0; i < n; i++) {
        f(a->out, p, a->ps);
        p = advance(a->p, p);
    }
    sink = a->out[0];
}

} /* extern "C" */

namespace {

typedef void loop_fn(const loop_args *, long);

loop_fn *const loops[K_count] = {
    bench_loop_step, bench_loop_skeleton, bench_loop_rmeasure,
    bench_loop_dmeasure, bench_loop_density, bench_loop_partrans
};

void *const noops[K_count] = {
    reinterpret_cast<void *>(noop_step), reinterpret_cast<void *>(noop_skeleton),
    reinterpret_cast<void *>(noop_rmeasure),
    reinterpret_cast<void *>(noop_dmeasure),
    reinterpret_cast<void *>(noop_density),
    reinterpret_cast<void *>(noop_partrans)
};

double now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* A pool from a numeric matrix, one input per column; NULL gives an
   empty pool, for inputs a kind does not read.  A plain vector is refused:
   it could be one input or one value of many, and reading it the wrong
   way scores every state against one observation. */
pool pool_of(SEXP m, const char *what, int need_len)
{
    pool q = {NULL, 0, 0};
    if (Rf_isNull(m)) return q;
    if (TYPEOF(m) != REALSXP || XLENGTH(m) == 0)
        Rf_error("bench: %s must be a non-empty double matrix", what);
    SEXP dim = Rf_getAttrib(m, R_DimSymbol);
    q.base = REAL(m);
    if (Rf_isNull(dim) || XLENGTH(dim) != 2)
        Rf_error("bench: %s must be a matrix, one input per column", what);
    q.len = INTEGER(dim)[0];
    q.count = INTEGER(dim)[1];
    if (q.len < need_len)
        Rf_error("bench: %s has %d rows, the slots need %d", what, q.len,
                 need_len);
    return q;
}

int max_slot(SEXP s, const char *what)
{
    if (TYPEOF(s) != INTSXP)
        Rf_error("bench: %s must be an integer vector", what);
    int m = -1;
    for (R_xlen_t i = 0; i < XLENGTH(s); i++) {
        if (INTEGER(s)[i] < 0) Rf_error("bench: %s holds a negative slot", what);
        if (INTEGER(s)[i] > m) m = INTEGER(s)[i];
    }
    return m + 1;
}

} // namespace

extern "C" {

/*
 *  Times reps runs of n calls of one callback (fn; NULL for the no-op of
 *  the kind) and returns the nanoseconds per call of each run.
 *
 *  kind: "step", "skeleton", "rmeasure", "dmeasure", "density" or
 *  "partrans".  x, y, p: pools of states, observations and parameter
 *  vectors (NULL where the kind reads none); times: one time per pool
 *  column (t, or t1 of a density); scalars: c(dt, t2 - t1, give_log);
 *  out_len: the length of the output array of skeletons, measurement
 *  simulators and transformations.
 */
SEXP bench_calls(SEXP fn, SEXP kind, SEXP x, SEXP y, SEXP p, SEXP times,
                      SEXP ss, SEXP ps, SEXP os, SEXP scalars, SEXP out_len,
                      SEXP n, SEXP reps)
{
    if (!Rf_isString(kind) || XLENGTH(kind) != 1)
        Rf_error("bench: kind must be one string");
    int k = 0;
    while (k < K_count && strcmp(CHAR(STRING_ELT(kind, 0)), kind_names[k]))
        k++;
    if (k == K_count) Rf_error("bench: unknown kind '%s'",
                               CHAR(STRING_ELT(kind, 0)));
    if (TYPEOF(scalars) != REALSXP || XLENGTH(scalars) != 3)
        Rf_error("bench: scalars must be c(dt, span, give_log)");
    const long calls = (long) Rf_asReal(n);
    const int runs = Rf_asInteger(reps);
    const int olen = Rf_asInteger(out_len);
    if (calls < 1 || runs < 1 || olen < 1)
        Rf_error("bench: n, reps and out_len must be at least 1");

    loop_args a;
    a.fn = Rf_isNull(fn) ? noops[k] : R_ExternalPtrAddr(fn);
    if (a.fn == NULL) Rf_error("bench: the callback address is NULL");
    const int sneed = max_slot(ss, "state_slots");
    const int pneed = max_slot(ps, "param_slots");
    const int oneed = max_slot(os, "obs_slots");
    a.x = pool_of(x, "x", sneed);
    a.y = pool_of(y, "y", oneed > 1 ? oneed : 1);
    a.p = pool_of(p, "p", pneed);
    a.t = pool_of(times, "times", 1);
    const bool reads_x = k != K_partrans, reads_y = k == K_dmeasure;
    const bool reads_t = k == K_step || k == K_skeleton || k == K_density;
    if ((reads_x && !a.x.base) || (reads_y && !a.y.base) || !a.p.base
        || (reads_t && !a.t.base))
        Rf_error("bench: a %s needs %s", kind_names[k],
                 reads_y ? "x, y and p" : reads_t ? "x, p and times"
                 : reads_x ? "x and p" : "p");
    if (a.t.base && a.t.len != 1)
        Rf_error("bench: times must be a vector (a 1 x count pool)");
    if (olen < (k == K_partrans ? pneed : k == K_rmeasure ? oneed : sneed))
        Rf_error("bench: out_len is shorter than the slots need");
    a.ss = INTEGER(ss);
    a.ps = INTEGER(ps);
    a.os = INTEGER(os);
    a.dt = REAL(scalars)[0];
    a.span = REAL(scalars)[1];
    if (!R_FINITE(a.dt) || !R_FINITE(a.span))
        Rf_error("bench: dt and span must be finite");
    a.give_log = (int) REAL(scalars)[2];
    a.work = (double *) R_alloc(a.x.base ? a.x.len : 1, sizeof(double));
    a.out = (double *) R_alloc(olen, sizeof(double));
    for (int j = 0; j < olen; j++) a.out[j] = 0;

    SEXP res = PROTECT(Rf_allocVector(REALSXP, runs));
    GetRNGstate();
    for (int r = 0; r < runs; r++) {
        const double start = now_ns();
        loops[k](&a, calls);
        REAL(res)[r] = (now_ns() - start) / (double) calls;
    }
    PutRNGstate();
    UNPROTECT(1);
    return res;
}

static const R_CallMethodDef bench_methods[] = {
    {"bench_calls", (DL_FUNC) &bench_calls, 13},
    {NULL, NULL, 0}
};

attribute_visible void R_init_oskelBench(DllInfo *dll)
{
    R_registerRoutines(dll, NULL, bench_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

} /* extern "C" */

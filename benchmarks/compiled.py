"""Compiled targets: what zorvi adds per target call when the target is a
numba cfunc, the throughput of two chains in two threads against one, and NUTS
effective draws per second against nutpie's numba route and BlackJAX.

    python benchmarks/compiled.py                       # every table
    python benchmarks/compiled.py --nuts-only --quick   # the NUTS comparison, 2 chains, 200 + 200
    python benchmarks/compiled.py --nuts-only --targets gauss10 --samplers zorvi,nutpie --repeat 5

The NUTS comparison runs efficiency.py's targets gauss10, gauss100,
eight_schools and logistic (and, when named with --targets, scaled50, iso100,
corr100 and scaled2000). zorvi's NUTS (efficiency.py's settings) and
nutpie's NUTS call the same numba bodies, written here, through C function
pointers: zorvi through scipy.LowLevelCallable, nutpie through the cfunc
addresses its PyMC route builds (no PyMC involved). BlackJAX runs
efficiency.py's jitted JAX density. Every chain is one chain on one core;
chains run one after another from efficiency.py's start points and seeds.
Compile times (numba, JAX) are reported apart from the sampling times. Rows
merge into benchmarks/results/compiled-nuts.json (compiled-nuts-quick.json with
--quick), and the table goes beside it with the suffix .md.
"""

import argparse
import ctypes
import datetime
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

# efficiency.py's targets, start points, measures and BlackJAX run. Importing
# it first also sets one thread for BLAS, XLA and Rayon before numpy and jax
# load.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import efficiency  # noqa: E402

import numba  # noqa: E402
import numpy as np  # noqa: E402
import scipy  # noqa: E402
from numba import types  # noqa: E402

import zorvi  # noqa: E402

DIM = 10
SIG = types.float64(types.CPointer(types.float64), types.intp, types.voidptr)
GSIG = types.float64(types.CPointer(types.float64), types.CPointer(types.float64), types.intp,
                     types.voidptr)


@numba.njit
def value(x, n):
    s = 0.0
    for i in range(n):
        s += x[i] * x[i]
    return -0.5 * s


@numba.njit
def value_grad(x, g, n):
    s = 0.0
    for i in range(n):
        s += x[i] * x[i]
        g[i] = -x[i]
    return -0.5 * s


@numba.cfunc(SIG)
def c_value(x, n, user_data):
    count = numba.carray(user_data, 1, dtype=np.float64)
    count[0] += 1.0
    return value(numba.carray(x, n), n)


@numba.cfunc(GSIG)
def c_grad(x, g, n, user_data):
    count = numba.carray(user_data, 1, dtype=np.float64)
    count[0] += 1.0
    return value_grad(numba.carray(x, n), numba.carray(g, n), n)


@numba.njit
def bare_calls(x, g, n_calls, with_grad):
    """The target's own cost: the same bodies called in a compiled loop."""
    acc = 0.0
    for k in range(n_calls):
        x[0] = 1e-9 * k
        acc += value_grad(x, g, x.size) if with_grad else value(x, x.size)
    return acc


SETTINGS = {
    "RWMH": dict(scale=2.4 / np.sqrt(DIM)),
    "MALA": dict(scale=1.2 / DIM ** (1 / 6)),
    "HMC": dict(scale=0.5 / DIM ** 0.25, n_leap=8),
    "NUTS": dict(scale=0.5),
    "AutoMALA": dict(),
}


def per_call(name, n_samples):
    counts = np.zeros(2)
    f = scipy.LowLevelCallable(c_value.ctypes, ctypes.c_void_p(counts.ctypes.data))
    g = scipy.LowLevelCallable(c_grad.ctypes, ctypes.c_void_p(counts.ctypes.data + 8))
    s = getattr(zorvi, name)(x0=np.full(DIM, 0.1), n_samples=n_samples, seed=1,
                             **SETTINGS[name])
    s.sample(f, g, n_samples=1000)  # warm-up (stores n_samples=1000)
    counts[:] = 0
    s.n_samples = n_samples
    start = time.thread_time()
    s.sample(f, g)
    seconds = time.thread_time() - start
    n_value, n_grad = int(counts[0]), int(counts[1])
    x, gbuf = np.full(DIM, 0.1), np.empty(DIM)
    bare_calls(x, gbuf, 10, True)
    start = time.thread_time()
    bare_calls(x, gbuf, n_value, False)
    bare_calls(x, gbuf, n_grad, True)
    bare = time.thread_time() - start
    calls = n_value + n_grad
    return calls, seconds, bare, n_samples


ENGINE_BENCH = pathlib.Path(__file__).resolve().parent.parent / "build/engine-bench/engine_bench"


def rwmh_outside(rounds=7, n_samples=200_000):
    """RWMH at d = DIM with a compiled target: ns per iteration, the target's
    own ns per call, the engine's time for the iteration's mandated variates
    (DIM normals and a uniform, from `engine_bench variates`), and what is
    left, each the median over interleaved rounds. Runs of moderate length,
    repeated on one object, keep page faults of fresh draws out of it."""
    counts = np.zeros(1)
    f = scipy.LowLevelCallable(c_value.ctypes, ctypes.c_void_p(counts.ctypes.data))
    s = zorvi.RWMH(x0=np.full(DIM, 0.1), n_samples=n_samples, seed=1, **SETTINGS["RWMH"])
    s.sample(f)
    x, gbuf = np.full(DIM, 0.1), np.empty(DIM)
    bare_calls(x, gbuf, 10, False)
    rows = []
    for _ in range(rounds):
        variates = float(subprocess.run([str(ENGINE_BENCH), "variates", str(DIM)], check=True,
                                        capture_output=True, text=True).stdout)
        start = time.thread_time()
        s.sample(f)
        per_iter = 1e9 * (time.thread_time() - start) / n_samples
        start = time.thread_time()
        bare_calls(x, gbuf, n_samples, False)
        target = 1e9 * (time.thread_time() - start) / n_samples
        rows.append((per_iter, target, variates, per_iter - target - variates))
    return [statistics.median(column) for column in zip(*rows)]


def threads(n_threads, n_samples):
    counts = np.zeros(16 * n_threads)  # a cache line and more apart: no false sharing

    def chain(i):
        f = scipy.LowLevelCallable(c_value.ctypes, ctypes.c_void_p(counts.ctypes.data + 128 * i))
        g = scipy.LowLevelCallable(c_grad.ctypes, ctypes.c_void_p(counts.ctypes.data + 128 * i + 8))
        s = zorvi.NUTS(x0=np.full(DIM, 0.1), n_samples=n_samples, seed=i + 1)
        start = time.thread_time()
        s.sample(f, g)
        return time.thread_time() - start

    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=n_threads) as pool:
        cpu = list(pool.map(chain, range(n_threads)))
    wall = time.perf_counter() - start
    return n_threads * n_samples / wall, n_threads * n_samples / sum(cpu), wall


def call_costs():
    print(f"# {platform.machine()}, Python {platform.python_version()}, numpy {np.__version__}, "
          f"numba {numba.__version__}, {time.strftime('%Y-%m-%d')}, d = {DIM}, "
          f"load average {open('/proc/loadavg').read().split()[0]}")
    print(f"{'sampler':10} {'iterations':>10} {'target calls':>12} {'ns/iter':>8} "
          f"{'ns/call':>8} {'target ns/call':>14} {'zorvi ns/call':>13}")
    for name, n in [("RWMH", 2_000_000), ("MALA", 1_000_000), ("HMC", 100_000),
                    ("NUTS", 100_000), ("AutoMALA", 100_000)]:
        calls, seconds, bare, n_iter = per_call(name, n)
        print(f"{name:10} {n_iter:>10} {calls:>12} {1e9 * seconds / n_iter:>8.1f} "
              f"{1e9 * seconds / calls:>8.1f} {1e9 * bare / calls:>14.1f} "
              f"{1e9 * (seconds - bare) / calls:>13.1f}")
    if ENGINE_BENCH.exists():
        per_iter, target, variates, rest = rwmh_outside()
        print(f"\nRWMH, d = {DIM}, ns per iteration (medians of 7 interleaved rounds)")
        print(f"{'iteration':>10} {'target':>8} {'variates':>9} {'rest':>6}")
        print(f"{per_iter:>10.1f} {target:>8.1f} {variates:>9.1f} {rest:>6.1f}")
    else:
        print(f"\n(no {ENGINE_BENCH}: `make engine-test` builds it; RWMH split skipped)")
    threads(1, 1000)
    print("\nNUTS chains  draws/s (wall)  draws/s (thread CPU)  wall s")
    for n_threads in (1, 2):
        per_wall, per_cpu, wall = threads(n_threads, 200_000)
        print(f"{n_threads} thread{'s' if n_threads > 1 else ' '}   {per_wall:14.0f}  "
              f"{per_cpu:20.0f}  {wall:6.2f}")


# --------------------------------------------------------------------------
# NUTS with compiled targets. zorvi and nutpie call the same numba bodies;
# BlackJAX runs efficiency.py's jitted JAX density.
# --------------------------------------------------------------------------

NUTS_TARGETS = ["gauss10", "gauss100", "eight_schools", "logistic"]
# Targets with numba bodies beyond the default ones, run when named.
MORE_TARGETS = ["scaled50", "iso100", "corr100", "scaled2000"]
NUTS_SAMPLERS = ["zorvi", "zorvi-adapt", "nutpie", "blackjax"]
NUTS_NOTES = {
    "zorvi": "zorvi NUTS, n_adapt = n_burnin, target_accept 0.8, identity mass matrix; "
             "numba cfuncs for the log density and the gradient",
    "zorvi-adapt": "zorvi NUTS as above with adapt_metric='diag', multinomial=True",
    "nutpie": "nutpie NUTS, diag adaptation, target 0.8, chains=1, cores=1; one numba cfunc "
              "for value and gradient (its PyMC route's signature); Arrow trace",
    "blackjax": efficiency.SAMPLER_NOTES["blackjax"],
}
RESULTS = efficiency.RESULTS

# A target's numbers sit in one float64 array that both routes reach through
# user_data: a header (gradient calls, value-only calls, the array's length),
# then the target's data. Counting in the functions themselves is the one
# count that covers zorvi's and nutpie's warm-up alike.
GRADS, VALUES, LENGTH, HEADER = 0, 1, 2, 3

# Reassociation lets LLVM vectorise the sums (the Gaussian at d = 100: 2.5
# times faster, as fast as BLAS's gemv); the results move in the last bits.
FAST = {"reassoc"}

NUTPIE_LOGP_SIG = types.int64(types.uint64, types.CPointer(types.float64),
                              types.CPointer(types.float64), types.CPointer(types.float64),
                              types.voidptr)
NUTPIE_EXPAND_SIG = types.int64(types.uint64, types.uint64, types.CPointer(types.float64),
                                types.CPointer(types.float64), types.voidptr)


@numba.njit(fastmath=FAST)
def gauss_value(x, prec):
    """-x'Px / 2, P (d x d) flattened row by row (efficiency.CorrelatedGaussian)."""
    d = x.size
    s = 0.0
    for i in range(d):
        row = 0.0
        for j in range(d):
            row += prec[i * d + j] * x[j]
        s += x[i] * row
    return -0.5 * s


@numba.njit(fastmath=FAST)
def gauss_value_grad(x, grad, prec):
    d = x.size
    s = 0.0
    for i in range(d):
        row = 0.0
        for j in range(d):
            row += prec[i * d + j] * x[j]
        grad[i] = -row
        s += x[i] * row
    return -0.5 * s


@numba.njit(fastmath=FAST)
def scaled_value(x, inv_var):
    """-sum(x_i^2 / sd_i^2) / 2 (efficiency.ScaledGaussian); data: 1 / sd^2."""
    s = 0.0
    for i in range(x.size):
        s += x[i] * x[i] * inv_var[i]
    return -0.5 * s


@numba.njit(fastmath=FAST)
def scaled_value_grad(x, grad, inv_var):
    s = 0.0
    for i in range(x.size):
        w = x[i] * inv_var[i]
        grad[i] = -w
        s += x[i] * w
    return -0.5 * s


@numba.njit(fastmath=FAST)
def schools_value(x, data):
    """Non-centred eight schools (efficiency.EightSchools); data: y, sigma, 1 / sigma^2."""
    y, sigma = data[:8], data[8:16]
    mu, log_tau = x[0], x[1]
    tau = np.exp(log_tau)
    rr = tt = 0.0
    for j in range(8):
        r = (y[j] - mu - tau * x[2 + j]) / sigma[j]
        rr += r * r
        tt += x[2 + j] * x[2 + j]
    return -mu * mu / 50.0 + log_tau - np.log1p(tau * tau / 25.0) - 0.5 * tt - 0.5 * rr


@numba.njit(fastmath=FAST)
def schools_value_grad(x, grad, data):
    y, sigma, inv_var = data[:8], data[8:16], data[16:24]
    mu, log_tau = x[0], x[1]
    tau = np.exp(log_tau)
    t2 = tau * tau / 25.0
    rr = tt = r_sum = r_tt = 0.0
    for j in range(8):
        theta = x[2 + j]
        resid = y[j] - mu - tau * theta
        r = resid / sigma[j]
        w = resid * inv_var[j]
        rr += r * r
        tt += theta * theta
        r_sum += w
        r_tt += w * theta
        grad[2 + j] = -theta + tau * w
    grad[0] = -mu / 25.0 + r_sum
    grad[1] = tau * r_tt + 1.0 - 2.0 * t2 / (1.0 + t2)
    return -mu * mu / 50.0 + log_tau - np.log1p(t2) - 0.5 * tt - 0.5 * rr


@numba.njit(fastmath=FAST)
def logistic_value(beta, data):
    """Logistic regression with a N(0, 5^2) prior (efficiency.LogisticRegression);
    data: the row count, X row by row, y. log(1 + e^eta) is taken as
    max(eta, 0) + log1p(e^-|eta|), which cannot overflow (numpy's logaddexp)."""
    d, n = beta.size, int(data[0])
    X, y = data[1:1 + n * d], data[1 + n * d:1 + n * d + n]
    lp = 0.0
    for j in range(d):
        lp -= beta[j] * beta[j] / 50.0
    for i in range(n):
        eta = 0.0
        for j in range(d):
            eta += X[i * d + j] * beta[j]
        lp += y[i] * eta - max(eta, 0.0) - np.log1p(np.exp(-abs(eta)))
    return lp


@numba.njit(fastmath=FAST)
def logistic_value_grad(beta, grad, data):
    """As logistic_value; the success probability comes from the same
    exponential, one exp and one log1p per row."""
    d, n = beta.size, int(data[0])
    X, y = data[1:1 + n * d], data[1 + n * d:1 + n * d + n]
    lp = 0.0
    for j in range(d):
        lp -= beta[j] * beta[j] / 50.0
        grad[j] = -beta[j] / 25.0
    for i in range(n):
        eta = 0.0
        for j in range(d):
            eta += X[i * d + j] * beta[j]
        u = np.exp(-abs(eta))
        lp += y[i] * eta - max(eta, 0.0) - np.log1p(u)
        p = 1.0 / (1.0 + u) if eta >= 0.0 else u / (1.0 + u)
        for j in range(d):
            grad[j] += (y[i] - p) * X[i * d + j]
    return lp


KERNELS = {
    efficiency.CorrelatedGaussian: (gauss_value, gauss_value_grad),
    efficiency.ScaledGaussian: (scaled_value, scaled_value_grad),
    efficiency.EightSchools: (schools_value, schools_value_grad),
    efficiency.LogisticRegression: (logistic_value, logistic_value_grad),
}


def kernel_data(target):
    """The target's numbers in the order its kernels read them."""
    if isinstance(target, efficiency.CorrelatedGaussian):
        return target.prec.ravel()
    if isinstance(target, efficiency.ScaledGaussian):
        return target.inv_var
    if isinstance(target, efficiency.EightSchools):
        return np.concatenate([target.y, target.sigma, target.inv_var])
    return np.concatenate([[target.X.shape[0]], target.X.ravel(), target.y])


@numba.njit
def target_data(user_data, slot):
    """The target's data behind user_data, the call counted in slot."""
    head = numba.carray(user_data, HEADER, dtype=np.float64)
    head[slot] += 1.0
    return numba.carray(user_data, int(head[LENGTH]), dtype=np.float64)[HEADER:]


@numba.njit
def nutpie_status(value, grad):
    """What nutpie's own numba functions answer: 3 for a non-finite gradient,
    4 for a non-finite value. nutpie takes a positive code as a divergence and
    goes on."""
    for g in grad:
        if not np.isfinite(g):
            return 3
    return 0 if np.isfinite(value) else 4


def zorvi_cfuncs(value, value_grad):
    """zorvi's signatures: log density, and gradient returning the log density."""
    @numba.cfunc(SIG)
    def log_density(x, n, user_data):
        return value(numba.carray(x, n), target_data(user_data, VALUES))

    @numba.cfunc(GSIG)
    def gradient(x, grad_out, n, user_data):
        return value_grad(numba.carray(x, n), numba.carray(grad_out, n),
                          target_data(user_data, GRADS))

    return log_density, gradient


def nutpie_cfuncs(value_grad):
    """The two functions nutpie's PyMC route compiles: value and gradient
    together (0 on success), and the expansion of a draw into the stored
    variables, here the position itself."""
    @numba.cfunc(NUTPIE_LOGP_SIG)
    def logp(dim, x, grad_out, logp_out, user_data):
        grad = numba.carray(grad_out, dim)
        value = value_grad(numba.carray(x, dim), grad, target_data(user_data, GRADS))
        logp_out[0] = value
        return nutpie_status(value, grad)

    @numba.cfunc(NUTPIE_EXPAND_SIG)
    def expand(dim, n_expanded, x, out, user_data):
        for i in range(dim):
            out[i] = x[i]
        return 0

    return logp, expand


class CompiledTarget:
    """A target's numba cfuncs for zorvi and nutpie, and the array both reach
    through user_data (kept alive here while they run)."""

    def __init__(self, target):
        value, value_grad = KERNELS[type(target)]
        self.data = np.concatenate([np.zeros(HEADER), kernel_data(target)])
        self.data[LENGTH] = self.data.size
        self.user_data = ctypes.c_void_p(self.data.ctypes.data)
        t0 = time.perf_counter()
        self.log_density, self.gradient = zorvi_cfuncs(value, value_grad)
        self.nutpie_logp, self.nutpie_expand = nutpie_cfuncs(value_grad)
        self.compile_s = time.perf_counter() - t0  # both routes: the kernels compile once

    def reset(self):
        self.data[GRADS] = self.data[VALUES] = 0.0

    def counts(self):
        return int(self.data[GRADS]), int(self.data[VALUES])


def as_double_ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def check(ct, target, n_points=5, rtol=1e-12):
    """The compiled values and gradients, called through the cfuncs as the
    samplers call them, against efficiency.py's numpy ones at points spread
    about the truth. Returns the largest relative difference."""
    rng = np.random.default_rng(7)
    worst = 0.0
    for _ in range(n_points):
        x = target.truth_mean + 2.0 * target.truth_sd * rng.standard_normal(target.d)
        want, want_grad = target.log_density(x), target.grad_log_density(x)
        g_zorvi, g_nutpie, lp = np.empty(target.d), np.empty(target.d), np.empty(1)
        got = [(ct.log_density.ctypes(as_double_ptr(x), target.d, ct.user_data), None),
               (ct.gradient.ctypes(as_double_ptr(x), as_double_ptr(g_zorvi), target.d,
                                   ct.user_data), g_zorvi)]
        status = ct.nutpie_logp.ctypes(target.d, as_double_ptr(x), as_double_ptr(g_nutpie),
                                       as_double_ptr(lp), ct.user_data)
        if status != 0:
            raise AssertionError(f"{target.name}: nutpie's logp cfunc returned {status}")
        got.append((lp[0], g_nutpie))
        for value, grad in got:
            worst = max(worst, abs(value - want) / abs(want))
            if grad is not None:
                worst = max(worst, np.abs(grad - want_grad).max() / np.abs(want_grad).max())
    ct.reset()
    if worst > rtol:
        raise AssertionError(f"{target.name}: compiled and numpy differ by {worst:.1e} relative")
    return worst


def run_zorvi_nuts(ct, target, chains, warmup, draws, **options):
    f = scipy.LowLevelCallable(ct.log_density.ctypes, ct.user_data)
    g = scipy.LowLevelCallable(ct.gradient.ctypes, ct.user_data)
    samplers = [zorvi.NUTS(x0=x0, n_burnin=warmup, n_adapt=warmup, n_samples=draws,
                           seed=1000 + efficiency.SEED_SHIFT + c, target_accept=0.8, **options)
                for c, x0 in enumerate(efficiency.start_points(target.d, chains))]
    ct.reset()
    t0 = efficiency.clock()
    out = [s.sample(f, g) for s in samplers]
    secs = efficiency.since(t0)
    n_grad, n_value = ct.counts()
    extra = {"compile_s": ct.compile_s,
             "step_size_per_chain": [float(s.scale) for s in samplers],
             "accept_stat": float(np.mean([s.sample_stats["acceptance_rate"] for s in samplers])),
             "divergences": int(sum(s.sample_stats["diverging"].sum() for s in samplers))}
    extra.update(efficiency.kept_phase([s.sample_stats for s in samplers], "n_steps",
                                       "tree_depth"))
    return np.stack(out), secs, n_grad, n_value, extra


def nutpie_model(ct, target, x0):
    """nutpie's model of a PyMC graph compiled by numba, built from our own
    cfuncs: no PyMC graph behind it, so no shared variables and no pytensor
    functions; the one stored variable is the position."""
    from nutpie.compile_pymc import CompiledPyMCModel

    d = target.d
    return CompiledPyMCModel(
        compiled_logp_func=ct.nutpie_logp, compiled_expand_func=ct.nutpie_expand,
        user_data=ct.data,  # nutpie hands the cfuncs user_data.ctypes.data
        initial_point_func=lambda _seed: x0.copy(),
        n_expanded=d, shape_info=(["x"], [slice(0, d)], [(d,)]),
        _n_dim=d, _shapes={"x": (d,)}, _coords={}, dims={},
        shared_data={}, shared_var_keys={}, logp_func=None, expand_func=None)


def arrow_column(batch, name):
    """One column of a nutpie Arrow batch as numpy, a row per draw, read as
    nutpie's own conversion reads it."""
    import pyarrow

    col = pyarrow.array(batch.column(name))
    if hasattr(col, "flatten"):  # a list column: one vector per draw
        return col.flatten().to_numpy(zero_copy_only=False).reshape(batch.num_rows, -1)
    return col.to_numpy(zero_copy_only=False)


def run_nutpie_nuts(ct, target, chains, warmup, draws, **options):
    """One nutpie.sample call per chain (options go to it, e.g.
    adaptation="low_rank"). nutpie returns its Arrow trace: the
    conversion to an ArviZ DataTree, 25 to 35 ms a call, formats output and
    is left out, as zorvi and BlackJAX hand back arrays."""
    import nutpie

    models = [nutpie_model(ct, target, x0) for x0 in efficiency.start_points(target.d, chains)]
    progress = [[] for _ in models]  # nutpie's own clock of each chain, from its last report
    ct.reset()
    traces = []
    t0 = efficiency.clock()
    for c, model in enumerate(models):
        traces.append(nutpie.sample(model, chains=1, cores=1, tune=warmup, draws=draws,
                                    seed=1000 + efficiency.SEED_SHIFT + c, target_accept=0.8, progress_bar=False,
                                    return_raw_trace=True, progress_callback=progress[c].append,
                                    **options))
    secs = efficiency.since(t0)
    n_grad, _ = ct.counts()
    out, steps, accept, divergences, kept_stats = [], [], [], 0, []
    for trace in traces:
        (draw_batch,), (stat_batch,) = trace.get_arrow_trace()
        kept = ~arrow_column(stat_batch, "tuning").astype(bool)
        kept_stats.append({k: arrow_column(stat_batch, k)[kept] for k in ("n_steps", "depth")})
        out.append(arrow_column(draw_batch, "x")[kept])
        steps.append(float(arrow_column(stat_batch, "step_size")[-1]))
        accept.append(arrow_column(stat_batch, "mean_tree_accept")[kept].mean())
        divergences += int(arrow_column(stat_batch, "diverging")[kept].sum())
    extra = {"compile_s": ct.compile_s, "step_size_per_chain": steps,
             "accept_stat": float(np.mean(accept)), "divergences": divergences}
    extra.update(efficiency.kept_phase(kept_stats, "n_steps", "depth"))
    if all(p for p in progress):
        extra["own_clock_s"] = sum(p[-1][0].runtime_ms for p in progress) / 1000.0
    return np.stack(out), secs, n_grad, 0, extra


def run_nuts(sampler, ct, target, chains, warmup, draws):
    if sampler == "zorvi":
        return run_zorvi_nuts(ct, target, chains, warmup, draws)
    if sampler == "zorvi-adapt":
        return run_zorvi_nuts(ct, target, chains, warmup, draws, adapt_metric="diag",
                              multinomial=True)
    if sampler == "nutpie":
        return run_nutpie_nuts(ct, target, chains, warmup, draws)
    return efficiency.run_blackjax(target, chains, warmup, draws)


def nuts_rows(tname, samplers, args):
    """Every sampler's row on one target. With --repeat, rounds interleave the
    samplers, so that drift in the machine's load touches them alike; the same
    seeds give the same draws, so only the times differ (medians kept)."""
    target = efficiency.TARGETS[tname]()
    ct = None
    if {"zorvi", "zorvi-adapt", "nutpie"} & set(samplers):
        ct = CompiledTarget(target)
        diff = check(ct, target)
        print(f"== {target.title}: numba compile {ct.compile_s:.1f} s, compiled against numpy "
              f"{diff:.1e} relative", flush=True)
    else:
        print(f"== {target.title}", flush=True)
    load_before = os.getloadavg()[0]
    runs = {s: [] for s in samplers}
    for _ in range(args.repeat):
        for s in samplers:
            runs[s].append(run_nuts(s, ct, target, args.chains, args.warmup, args.draws))
    load = [round(load_before, 2), round(os.getloadavg()[0], 2)]
    rows = {}
    for s in samplers:
        draws, _, n_grad, n_value, extra = runs[s][0]
        times = [run[1] for run in runs[s]]
        wall, cpu = (statistics.median(t[i] for t in times) for i in range(2))
        if args.repeat > 1:
            extra["wall_seconds_each"] = [round(t[0], 4) for t in times]
        row = {"target": tname, "sampler": s, "chains": args.chains, "warmup": args.warmup,
               "draws": args.draws,
               "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "settings": NUTS_NOTES[s], "truth": target.truth_note, "status": "ok",
               "seconds": wall, "cpu_seconds": cpu, "grad_evals": int(n_grad),
               "density_evals": int(n_value), "extra": extra, "load": load}
        row.update(efficiency.measures(draws, target))
        print(f"{s:<9} ESS min {row['ess_min']:7.0f}  {wall:7.3f} s ({cpu:.3f} CPU)  "
              f"ESS/s {row['ess_min'] / wall:9.0f}  grads {n_grad:8d}  "
              f"err {row['mean_err_max_sd']:.3f} sd  R-hat {row['rhat_max']:.3f}", flush=True)
        rows[s] = row
    return rows


def nuts_table(results):
    order = NUTS_TARGETS + MORE_TARGETS
    rows = sorted(results["rows"].values(), key=lambda r: (order.index(r["target"]),
                                                           NUTS_SAMPLERS.index(r["sampler"])))
    lines = ["| target | sampler | ESS min | seconds | ESS/s | ESS per CPU s | grads per iteration "
             "| max mean error (sd) | max R-hat | step size | compile s | notes |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---|"]
    for r in rows:
        ex, iters = r["extra"], r["chains"] * (r["warmup"] + r["draws"])
        lo, hi = min(ex["step_size_per_chain"]), max(ex["step_size_per_chain"])
        notes = [f"accept stat {ex['accept_stat']:.2f}"]
        if ex.get("divergences"):
            notes.append(f"{ex['divergences']} divergent")
        if r["density_evals"]:
            notes.append(f"{r['density_evals'] / iters:.1f} value-only calls per iteration")
        if "own_clock_s" in ex:
            notes.append(f"nutpie's own clock {ex['own_clock_s']:.3f} s")
        lines.append(
            f"| {r['target']} | {r['sampler']} | {r['ess_min']:.0f} | {r['seconds']:.3f} | "
            f"{efficiency.sig(r['ess_min'] / r['seconds'])} | "
            f"{efficiency.sig(r['ess_min'] / r['cpu_seconds'])} | "
            f"{r['grad_evals'] / iters:.1f} | {r['mean_err_max_sd']:.3f} | {r['rhat_max']:.3f} | "
            f"{lo:.3g}" + ("" if lo == hi else f"-{hi:.3g}") + f" | {ex['compile_s']:.1f} | "
            f"{', '.join(notes)} |")
    return "\n".join(lines) + "\n"


def nuts_block(results, out_name):
    """The table under a line on where, when and how its rows were measured."""
    env, rows = results.get("environment", {}), list(results["rows"].values())
    dates = sorted(r["date"][:10] for r in rows)
    when = dates[0] if dates[0] == dates[-1] else f"{dates[0]} to {dates[-1]}"
    loads = [x for r in rows for x in r["load"]]
    sizes = sorted({f"{r['chains']} chains x ({r['warmup']} + {r['draws']})" for r in rows})
    head = (f"Measured {when} on {env.get('machine', '?')}; "
            + ", ".join(f"{k} {v}" for k, v in env.get("versions", {}).items() if v) + ".\n"
            f"{' and '.join(sizes)} draws, chains one after another, one core each; 1-minute "
            f"load average {min(loads):.1f} to {max(loads):.1f}. Rows from `{out_name}`.\n\n")
    return head + nuts_table(results)


def environment():
    env = efficiency.environment()
    keep = ("python", "numpy", "zorvi", "nutpie", "jax", "blackjax", "arviz")
    env["versions"] = {k: v for k, v in env["versions"].items() if k in keep}
    env["versions"].update(numba=numba.__version__, scipy=scipy.__version__)
    return env


def nuts_comparison(args, targets, samplers):
    out = args.out or RESULTS / ("compiled-nuts-quick.json" if args.quick else "compiled-nuts.json")
    out.parent.mkdir(parents=True, exist_ok=True)
    results = efficiency.load(out)
    results.setdefault("environment", {}).update(environment())
    print(f"\nNUTS with compiled targets, {args.chains} chains x ({args.warmup} + {args.draws}) "
          "draws, one after another", flush=True)
    for tname in targets:
        for s, row in nuts_rows(tname, samplers, args).items():
            results["rows"][f"{tname}/{s}"] = row
        out.write_text(json.dumps(results, indent=1) + "\n")
    md = out.with_suffix(".md")
    text = nuts_block(results, out.name)
    md.write_text(f"<!-- written by benchmarks/compiled.py from {out.name} -->\n" + text)
    print("\n" + text + f"\nwrote {out} and {md}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nuts-only", action="store_true",
                    help="only the NUTS comparison (not the per-call and thread tables)")
    ap.add_argument("--targets", default=",".join(NUTS_TARGETS),
                    help="NUTS comparison: comma-separated, from "
                    f"{', '.join(NUTS_TARGETS + MORE_TARGETS)}")
    ap.add_argument("--samplers", default=",".join(NUTS_SAMPLERS),
                    help=f"NUTS comparison: comma-separated, from {', '.join(NUTS_SAMPLERS)}")
    ap.add_argument("--chains", type=int, default=4)
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--draws", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=1,
                    help="run every row this many times, rounds interleaved; median times")
    ap.add_argument("--quick", action="store_true",
                    help="NUTS comparison at 2 chains, 200 warm-up, 200 draws, in *-quick files")
    ap.add_argument("--out", type=pathlib.Path, default=None,
                    help="results JSON (default benchmarks/results/compiled-nuts[-quick].json)")
    args = ap.parse_args(argv)
    if args.quick:
        args.chains, args.warmup, args.draws = 2, 200, 200
    targets = [t for t in args.targets.split(",") if t]
    samplers = [s for s in args.samplers.split(",") if s]
    for t in targets:
        if t not in NUTS_TARGETS + MORE_TARGETS:
            ap.error(f"unknown target {t}")
    for s in samplers:
        if s not in NUTS_SAMPLERS:
            ap.error(f"unknown sampler {s}")
    if not args.nuts_only:
        call_costs()
    nuts_comparison(args, targets, samplers)
    return 0


if __name__ == "__main__":
    sys.exit(main())

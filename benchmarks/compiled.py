"""Compiled targets: what zorvi adds per target call when the target is a
numba cfunc, and the throughput of two chains in two threads against one.

    python benchmarks/compiled.py
"""

import ctypes
import pathlib
import platform
import statistics
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numba
import numpy as np
import scipy
from numba import types

import zorvi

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


ENGINE_BENCH = pathlib.Path(__file__).resolve().parent.parent / "build/engine-tests/engine_bench"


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


def main():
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


if __name__ == "__main__":
    main()

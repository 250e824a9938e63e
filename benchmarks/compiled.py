"""Compiled targets: what zorvi adds per target call when the target is a
numba cfunc, and the throughput of two chains in two threads against one.

    python benchmarks/compiled.py
"""

import ctypes
import platform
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


def threads(n_threads, n_samples):
    counts = np.zeros(2 * n_threads)

    def chain(i):
        f = scipy.LowLevelCallable(c_value.ctypes, ctypes.c_void_p(counts.ctypes.data + 16 * i))
        g = scipy.LowLevelCallable(c_grad.ctypes, ctypes.c_void_p(counts.ctypes.data + 16 * i + 8))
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
    threads(1, 1000)
    print("NUTS chains  draws/s (wall)  draws/s (thread CPU)  wall s")
    for n_threads in (1, 2):
        per_wall, per_cpu, wall = threads(n_threads, 200_000)
        print(f"{n_threads} thread{'s' if n_threads > 1 else ' '}   {per_wall:14.0f}  "
              f"{per_cpu:20.0f}  {wall:6.2f}")


if __name__ == "__main__":
    main()

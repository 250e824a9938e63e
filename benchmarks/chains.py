"""Several chains from one object: wall time of 4 chains run where zorvi puts
them against the same chains one after another.

    python benchmarks/chains.py              # both tables, 3 interleaved rounds
    python benchmarks/chains.py --rounds 5
    python benchmarks/chains.py --quick      # one round of short runs

1. Compiled callables (the standard Gaussian's compiled twin at d = 10,
   numba cfuncs through scipy.LowLevelCallable): `NUTS(..., chains=4).sample(F, G)`, whose
   chains run on threads with the interpreter lock released, against four
   one-chain objects run one after another (chain j of the first is the
   second's object j, bit for bit).
2. A Python log density and gradient costing about 100 us per call (a
   numpy loop standing in for a model): `sample(..., executor=pool)` with a
   `ProcessPoolExecutor` of 2 workers against the same object sampling in
   the calling thread. Pool start-up is outside the timing (the pool is
   made once and warmed).

Wall time is what the user waits for; CPU time is given beside it. Run on an
otherwise idle machine: other processes take cores from the threads and
workers measured.
"""

import argparse
import os
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor

from harness.gaussians import StandardGaussian
from harness.measures import platform_line

import numpy as np  # noqa: E402

import zorvi  # noqa: E402

CHAINS, DIM = 4, 10

# About 100 us of numpy work per call: a 10-D Gaussian evaluated through a
# 40 x 40 solve stands in for a model's likelihood.
_A = np.eye(40) * 2.0 + 0.01


def slow_value(x):
    y = np.linalg.solve(_A, np.resize(x, 40))
    for _ in range(6):
        y = np.linalg.solve(_A, y)
    return -0.5 * float(x @ x) + 0.0 * float(y[0])


def slow_grad(x):
    slow_value(x)
    return -x


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def compiled_rows(n_samples):
    # one twin for the chains on threads: it counts nothing, so they share no writes
    twin = StandardGaussian(DIM).compiled(counting=False)
    f, g = twin.callables()
    starts = zorvi.NUTS(x0=np.full(DIM, 0.1), seed=1, chains=CHAINS).x0

    def together():
        zorvi.NUTS(x0=starts, n_burnin=1000, n_adapt=1000, n_samples=n_samples, seed=1,
                   chains=CHAINS).sample(f, g)

    def one_after_another():
        for j in range(CHAINS):
            zorvi.NUTS(x0=starts[j], n_burnin=1000, n_adapt=1000, n_samples=n_samples,
                       seed=1 + j).sample(f, g)

    return together, one_after_another


def python_rows(pool, n_samples, warmup):
    def make():
        return zorvi.NUTS(x0=np.full(DIM, 0.1), n_burnin=warmup, n_adapt=warmup,
                          n_samples=n_samples, seed=1, chains=CHAINS)

    def on_pool():
        make().sample(slow_value, slow_grad, executor=pool)

    def here():
        make().sample(slow_value, slow_grad)

    return on_pool, here


def rounds(pair, n):
    a, b = [], []
    for _ in range(n):
        a.append(timed(pair[0]))
        b.append(timed(pair[1]))
    return a, b


def report(title, names, a, b):
    wa = statistics.median(t[0] for t in a)
    wb = statistics.median(t[0] for t in b)
    print(f"| {title} | {names[0]}: {wa:.2f} s wall ({statistics.median(t[1] for t in a):.2f} s CPU "
          f"here) | {names[1]}: {wb:.2f} s wall | {wb / wa:.2f}x |")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--compiled-draws", type=int, default=200_000)
    parser.add_argument("--python-draws", type=int, default=300)
    parser.add_argument("--quick", action="store_true", help="one round of short runs")
    args = parser.parse_args(argv)
    if args.quick:
        args.rounds, args.compiled_draws, args.python_draws = 1, 200, 5
    print(f"# {platform_line()}, load {os.getloadavg()[0]:.1f}")
    n = 200
    start = time.perf_counter()
    for _ in range(n):
        slow_value(np.zeros(DIM))
    print(f"# the Python target: {1e6 * (time.perf_counter() - start) / n:.0f} us per call")
    print("| chains | together | one after another | speed-up |")
    print("|---|---|---|---:|")
    a, b = rounds(compiled_rows(args.compiled_draws), args.rounds)
    report(f"{CHAINS} x compiled NUTS, d = {DIM}", ("threads", "sequential"), a, b)
    with ProcessPoolExecutor(max_workers=2) as pool:
        list(pool.map(abs, range(4)))
        a, b = rounds(python_rows(pool, args.python_draws, 5 if args.quick else 200), args.rounds)
    report(f"{CHAINS} x Python NUTS, ~100 us per call", ("2-worker process pool", "calling thread"),
           a, b)
    return 0


if __name__ == "__main__":
    sys.exit(main())

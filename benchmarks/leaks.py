"""Memory growth under repetition: callback evaluations, runs that end in a
callback exception, and pickle round trips. Prints the growth of the resident
set size for each; a leak of even one small object per repetition shows as
megabytes here.

    python benchmarks/leaks.py
    python benchmarks/leaks.py --quick     # a thousandth of the repetitions
"""

import argparse
import copy
import gc
import pickle
import resource
import sys

from harness.calls import grad, log_density

import numpy as np  # noqa: E402

import zorvi  # noqa: E402

CLASSES = [getattr(zorvi, n) for n in ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"]
           if hasattr(zorvi, n)]


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


class Boom(Exception):
    pass


def failing(after):
    count = [0]

    def fn(x):
        count[0] += 1
        if count[0] > after:
            raise Boom("stop")
        return -0.5 * (x @ x)

    return fn


def measure(label, work, warmup):
    warmup()
    gc.collect()
    before = rss_mb()
    work()
    gc.collect()
    growth = rss_mb() - before
    print(f"{label:<58} {growth:>8.2f} MB")
    return growth


def evaluations(n_total, draws=2000):
    # Each class gets an equal share of one million evaluations in runs of
    # 2000 draws, so the result arrays are freed as the loop goes.
    def work():
        for cls in CLASSES:
            done = 0
            s = cls(x0=np.zeros(5), n_samples=draws, seed=1)
            while done < n_total // len(CLASSES):
                calls = [0]

                def ld(x):
                    calls[0] += 1
                    return log_density(x)

                def gr(x):
                    calls[0] += 1
                    return grad(x)

                s.sample(ld, gr)
                done += calls[0]
    return work


def failures(n_runs):
    def work():
        for i in range(n_runs):
            s = CLASSES[i % len(CLASSES)](x0=np.zeros(5), n_samples=50, seed=i)
            try:
                s.sample(failing(i % 40), grad)
            except Boom:
                pass
            try:
                s.sample(lambda x: "nan?", grad)
            except RuntimeError:
                pass
    return work


def round_trips(n):
    def work():
        for i in range(n):
            s = CLASSES[i % len(CLASSES)](x0=np.arange(5.0), seed=i, precond=np.eye(5))
            pickle.loads(pickle.dumps(s))
            copy.deepcopy(s)
    return work


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a thousandth of the repetitions")
    args = parser.parse_args(argv)
    k = 1000 if args.quick else 1
    print(f"classes: {', '.join(c.__name__ for c in CLASSES)}")
    measure(f"{1_000_000 // k:,} callback evaluations", evaluations(1_000_000 // k, 2000 // k),
            evaluations(50_000 // k, 2000 // k))
    measure(f"{10_000 // k:,} runs ending in a callback exception (+ {10_000 // k:,} casts)",
            failures(10_000 // k), failures(500 // k + 1))
    measure(f"{10_000 // k:,} pickle and deepcopy round trips", round_trips(10_000 // k),
            round_trips(500 // k + 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())

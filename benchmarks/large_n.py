"""Large dimensions with the default (identity) preconditioner: for every class
at n = 10^3, 10^4 and 10^5, the time zorvi spends per target evaluation
outside the user's callables (engine and binding), and the peak memory of the
run beyond its draws.

Each case runs in a fresh subprocess on the isotropic Gaussian
log_density = -0.5 * x @ x, grad = -x. Time outside the callables is the
`sample` wall time minus the time measured inside them, divided by the
gradient evaluations (log-density evaluations for RWMH). Memory is the
process's peak resident size (getrusage maxrss, which sees C++ allocations)
minus its resident size just before `sample`, minus the draws' own bytes.

    python benchmarks/large_n.py            # every class and size
    python benchmarks/large_n.py --sizes 1000,10000
    python benchmarks/large_n.py --quick      # n = 1000
"""

import argparse
import json
import os
import subprocess
import sys

from harness.measures import platform_line

CLASSES = ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"]
SIZES = [1_000, 10_000, 100_000]



def n_samples(n):
    """Enough draws for steady timings, about 16 MB of draws at most."""
    return max(20, 2_000_000 // n)


def settings(name, n):
    return {
        "RWMH": dict(scale=2.4 / n ** 0.5),
        "MALA": dict(scale=1.2 / n ** (1 / 6)),
        "HMC": dict(scale=0.5 / n ** 0.25, n_leap=8),
        "NUTS": dict(scale=0.5, n_adapt=0, max_tree_depth=6),
        "AutoMALA": dict(),
    }[name]


# Runs in the subprocess: argv holds the class name and the dimension.
CASE = r"""
import json, resource, sys, time
import numpy as np
import zorvi

name, n = sys.argv[1], int(sys.argv[2])
kwargs = json.loads(sys.argv[3])
inside = [0.0]
counts = {"ld": 0, "grad": 0}

def log_density(x):
    t = time.perf_counter()
    counts["ld"] += 1
    v = -0.5 * (x @ x)
    inside[0] += time.perf_counter() - t
    return v

def grad(x):
    t = time.perf_counter()
    counts["grad"] += 1
    g = -x
    inside[0] += time.perf_counter() - t
    return g

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

x0 = np.random.default_rng(1).standard_normal(n)
s = getattr(zorvi, name)(x0=x0, seed=3, **kwargs)
log_density(x0); grad(x0)
inside[0] = 0.0; counts["ld"] = counts["grad"] = 0
before = rss_bytes()
t = time.perf_counter()
draws = s.sample(log_density) if name == "RWMH" else s.sample(log_density, grad)
wall = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
evals = counts["ld"] if name == "RWMH" else counts["grad"]
print(json.dumps(dict(wall=wall, inside=inside[0], evals=evals, lds=counts["ld"],
                      grads=counts["grad"], extra=peak - before - draws.nbytes)))
"""


def run_case(name, n, draws):
    kwargs = dict(settings(name, n), n_samples=draws)
    # One BLAS thread: the machine's 2 cores are shared with other work.
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CASE, name, str(n), json.dumps(kwargs)],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    parser.add_argument("--classes", default=",".join(CLASSES))
    parser.add_argument("--quick", action="store_true", help="n = 1000 only, 50 draws")
    args = parser.parse_args(argv)
    sizes = [1000] if args.quick else [int(v) for v in args.sizes.split(",")]
    draws = (lambda n: 50) if args.quick else n_samples

    print(f"# {platform_line()}, max(20, 2e6 / n) draws per run")
    print(f"{'class':<10}{'n':>9}{'draws':>7}{'evals':>9}{'sample s':>10}{'inside s':>10}"
          f"{'us/eval':>10}{'ns/eval/n':>11}{'MB beyond':>11}")
    for name in args.classes.split(","):
        for n in sizes:
            r = run_case(name, n, draws(n))
            outside = (r["wall"] - r["inside"]) / r["evals"]
            print(f"{name:<10}{n:>9}{draws(n):>7}{r['evals']:>9}{r['wall']:>10.3f}{r['inside']:>10.3f}"
                  f"{outside * 1e6:>10.1f}{outside * 1e9 / n:>11.2f}"
                  f"{max(r['extra'], 0) / 2**20:>11.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

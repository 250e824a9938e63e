"""How much zorvi adds to the cost of the user's own callbacks.

For each sampler and dimension, one `sample` run of about half a second on an
isotropic Gaussian is timed against the bare cost of the same number of calls
of the same callables on pre-built arrays, made from a C-speed loop. The ratio
sample/bare is 1 for a sampler that adds nothing; the overhead column is the
difference per evaluation. Two peers run in the same process on the same
target: a numpy random-walk Metropolis loop as a user would write it, and
emcee. Medians of interleaved repetitions.

A second table counts the Python calls per iteration of the gradient
samplers in both forms: a gradient callable returning the gradient (with the
log density called beside it), and one returning the pair (log density,
gradient).

    python benchmarks/overhead.py [--reps 5] [--seconds 0.5] [--dims 2 10 100]
    python benchmarks/overhead.py --cpu --ratios-only --dims 10 --samplers MALA NUTS
    python benchmarks/overhead.py --quick        # d = 10, one rep of about 0.01 s

--cpu times with the process's CPU clock instead of the wall clock (steadier
on a shared machine); --ratios-only prints the first table alone. The script
runs against whichever zorvi the interpreter imports, so an older build's
environment gives its figures beside this one's.
"""

import argparse
import collections
import platform
import statistics
import sys
import time

# One BLAS thread (the harness sets it on import): on a small machine idle
# BLAS threads spin on the cores the timed loops need, and the figures wander
# by 10% from run to run.
from harness.calls import (SETTINGS, calls_per_iteration, count_calls, grad, log_density,
                           make_sampler)

import numpy as np  # noqa: E402

import zorvi  # noqa: E402


def time_sample(name, d, n_samples, clock):
    s = make_sampler(name, d, n_samples)  # fresh: NUTS continues its stream
    t = clock()
    s.sample(log_density, grad)
    return clock() - t


def bare_timer(d, n_ld, n_grad, clock):
    """The same number of calls on pre-built arrays, from a C-speed loop."""
    arrays = [np.full(d, 0.1) for _ in range(1000)]

    def run(fn, n):
        full, rest = divmod(n, len(arrays))
        t = clock()
        for _ in range(full):
            collections.deque(map(fn, arrays), maxlen=0)
        collections.deque(map(fn, arrays[:rest]), maxlen=0)
        return clock() - t

    return lambda: run(log_density, n_ld) + run(grad, n_grad)


def calibrate(name, d, seconds, clock):
    n = 200
    while True:
        t = time_sample(name, d, n, clock)
        if t > 0.05:
            return max(1, int(n * seconds / t))
        n *= 4


def median_pair(fn_a, fn_b, reps):
    a, b = [], []
    for _ in range(reps):
        a.append(fn_a())
        b.append(fn_b())
    return statistics.median(a), statistics.median(b)


def numpy_rwm(d, n, scale, clock):
    rng = np.random.default_rng(0)
    x = np.full(d, 0.1)
    lp = log_density(x)
    out = np.empty((n, d))
    t = clock()
    for i in range(n):
        prop = x + scale * rng.standard_normal(d)
        lp_prop = log_density(prop)
        if np.log(rng.uniform()) < lp_prop - lp:
            x, lp = prop, lp_prop
        out[i] = x
    return clock() - t


def emcee_run(d, n_steps, clock):
    import emcee

    n_walkers = 2 * d + 2
    p0 = np.random.default_rng(1).normal(size=(n_walkers, d))
    sampler = emcee.EnsembleSampler(n_walkers, d, log_density)
    t = clock()
    sampler.run_mcmc(p0, n_steps, progress=False)
    return clock() - t, n_walkers * n_steps


def row(label, d, n_eval, t_sample, t_bare):
    return (f"{label:<16} {d:>4} {n_eval:>10} {t_sample:>9.3f} {t_bare:>9.3f} "
            f"{t_sample / t_bare:>7.2f} {(t_sample - t_bare) / n_eval * 1e9:>10.0f}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=0.5)
    ap.add_argument("--dims", type=int, nargs="+", default=[2, 10, 100])
    ap.add_argument("--samplers", nargs="+", default=list(SETTINGS))
    ap.add_argument("--cpu", action="store_true", help="process CPU time instead of wall time")
    ap.add_argument("--ratios-only", action="store_true", help="the first table alone")
    ap.add_argument("--quick", action="store_true", help="d = 10, one rep of about 0.01 s")
    args = ap.parse_args(argv)
    if args.quick:
        args.reps, args.seconds, args.dims = 1, 0.01, [10]
    # The clock of every timing: the wall clock unless --cpu.
    clock = time.process_time if args.cpu else time.perf_counter

    print(f"# {platform.processor() or platform.machine()}, Python {platform.python_version()}, "
          f"numpy {np.__version__}, {time.strftime('%Y-%m-%d')}, zorvi from "
          f"{zorvi.__file__.rsplit('/lib/', 1)[0]}, {'CPU' if args.cpu else 'wall'} time")
    print(f"{'sampler':<16} {'dim':>4} {'evals':>10} {'sample s':>9} {'bare s':>9} "
          f"{'ratio':>7} {'ns/eval':>10}")
    for name in args.samplers:
        if not hasattr(zorvi, name):
            continue
        for d in args.dims:
            n_samples = calibrate(name, d, args.seconds, clock)
            n_ld, n_grad = count_calls(name, d, n_samples)
            t_s, t_b = median_pair(lambda: time_sample(name, d, n_samples, clock),
                                   bare_timer(d, n_ld, n_grad, clock), args.reps)
            print(row(name, d, n_ld + n_grad, t_s, t_b), flush=True)
    if args.ratios_only:
        return 0

    print(f"\n# Python calls per iteration\n{'sampler':<16} {'dim':>4} {'grad':>8} {'ld':>8} "
          f"{'total':>8} {'pair':>8} {'ld':>8} {'total':>8}   (two callables | pair form)")
    for name in args.samplers:
        if name == "RWMH" or not hasattr(zorvi, name):
            continue
        for d in args.dims:
            g, l2, p, l1 = calls_per_iteration(name, d, 200 if args.quick else 2000)
            print(f"{name:<16} {d:>4} {g:>8.2f} {l2:>8.2f} {g + l2:>8.2f} {p:>8.2f} {l1:>8.2f} "
                  f"{p + l1:>8.2f}", flush=True)
    print()

    for d in args.dims:
        n = 1000 if args.quick else 100000
        t_s, t_b = median_pair(lambda: numpy_rwm(d, n, 2.4 / np.sqrt(d), clock),
                               bare_timer(d, n, 0, clock), args.reps)
        print(row("numpy RWM loop", d, n, t_s, t_b), flush=True)
    try:
        import emcee  # noqa: F401
    except ImportError:
        print("(emcee not installed: `make bench` installs it)")
        return 0
    for d in args.dims:
        n_steps = max(100, 100000 // (2 * d + 2))
        runs = [emcee_run(d, n_steps, clock) for _ in range(args.reps)]
        n_eval = runs[0][1]
        t_s = statistics.median(r[0] for r in runs)
        t_b = statistics.median(bare_timer(d, n_eval, 0, clock)() for _ in range(args.reps))
        print(row("emcee", d, n_eval, t_s, t_b), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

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

--cpu times with the process's CPU clock instead of the wall clock (steadier
on a shared machine); --ratios-only prints the first table alone. The script
runs against whichever zorvi the interpreter imports, so an older build's
environment gives its figures beside this one's.
"""

import argparse
import collections
import os
import platform
import statistics
import time

# One BLAS thread: on a small machine idle BLAS threads spin on the cores the
# timed loops need, and the figures wander by 10% from run to run.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import zorvi  # noqa: E402


# The clock of every timing: the wall clock unless --cpu.
clock = time.perf_counter


def log_density(x):
    return -0.5 * (x @ x)


def grad(x):
    return -x


CONFIGS = {
    "RWMH": lambda d: dict(scale=2.4 / np.sqrt(d)),
    "MALA": lambda d: dict(scale=1.2 / d ** (1 / 6)),
    "HMC": lambda d: dict(scale=0.5 / d ** 0.25, n_leap=8),
    # NUTS runs at this step from its first kept iteration in every build
    # (see make_sampler): about the step its dual averaging reaches here.
    "NUTS": lambda d: dict(scale=NUTS_STEP_AT_10 * (10 / d) ** 0.25, n_adapt=0),
    "AutoMALA": lambda d: dict(),
}


class Counter:
    def __init__(self, fn):
        self.fn, self.n = fn, 0

    def __call__(self, x):
        self.n += 1
        return self.fn(x)


# The step NUTS's dual averaging reaches on the isotropic Gaussian at d = 10
# (target_accept 0.651, 1000 warm-up iterations: 1.15 to 1.18 for seeds 1 to 4).
NUTS_STEP_AT_10 = 1.15

# Where NUTS's pickled state holds its step size and its tuned mark: three
# common entries (engine, seed, position), then its own slots 4 and 10.
NUTS_SCALE_ENTRY, NUTS_TUNED_ENTRY = 7, 13


def make_sampler(name, d, n_samples):
    s = getattr(zorvi, name)(x0=np.full(d, 0.1), n_samples=n_samples, seed=3,
                             **CONFIGS[name](d))
    if name == "NUTS" and hasattr(s, "tuned"):
        # An untuned NUTS searches its step size before a run without a
        # window; marked tuned, it runs at `scale` as it is, as builds before
        # the mark did after their first iteration.
        state = list(s.__getstate__())
        assert state[NUTS_SCALE_ENTRY] == s.scale and state[NUTS_TUNED_ENTRY] is False
        state[NUTS_TUNED_ENTRY] = True
        s.__setstate__(tuple(state))
        assert s.tuned
    return s


def value_and_grad(x):
    return log_density(x), grad(x)


def count_calls(name, d, n_samples):
    ld, gr = Counter(log_density), Counter(grad)
    make_sampler(name, d, n_samples).sample(ld, gr)
    return ld.n, gr.n


def calls_per_iteration(name, d, n_samples=2000):
    """(gradient, log density) calls per iteration of the two-callable form,
    then (pair, log density) calls of the pair form, set-up included."""
    two = count_calls(name, d, n_samples)
    ld, pair = Counter(log_density), Counter(value_and_grad)
    make_sampler(name, d, n_samples).sample(ld, pair)
    return [n / n_samples for n in (*reversed(two), pair.n, ld.n)]


def time_sample(name, d, n_samples):
    s = make_sampler(name, d, n_samples)  # fresh: NUTS continues its stream
    t = clock()
    s.sample(log_density, grad)
    return clock() - t


def bare_timer(d, n_ld, n_grad):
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


def calibrate(name, d, seconds):
    n = 200
    while True:
        t = time_sample(name, d, n)
        if t > 0.05:
            return max(1, int(n * seconds / t))
        n *= 4


def median_pair(fn_a, fn_b, reps):
    a, b = [], []
    for _ in range(reps):
        a.append(fn_a())
        b.append(fn_b())
    return statistics.median(a), statistics.median(b)


def numpy_rwm(d, n, scale):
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


def emcee_run(d, n_steps):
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=0.5)
    ap.add_argument("--dims", type=int, nargs="+", default=[2, 10, 100])
    ap.add_argument("--samplers", nargs="+", default=list(CONFIGS))
    ap.add_argument("--cpu", action="store_true", help="process CPU time instead of wall time")
    ap.add_argument("--ratios-only", action="store_true", help="the first table alone")
    args = ap.parse_args()
    global clock
    if args.cpu:
        clock = time.process_time

    print(f"# {platform.processor() or platform.machine()}, Python {platform.python_version()}, "
          f"numpy {np.__version__}, {time.strftime('%Y-%m-%d')}, zorvi from "
          f"{zorvi.__file__.rsplit('/lib/', 1)[0]}, {'CPU' if args.cpu else 'wall'} time")
    print(f"{'sampler':<16} {'dim':>4} {'evals':>10} {'sample s':>9} {'bare s':>9} "
          f"{'ratio':>7} {'ns/eval':>10}")
    for name in args.samplers:
        if not hasattr(zorvi, name):
            continue
        for d in args.dims:
            n_samples = calibrate(name, d, args.seconds)
            n_ld, n_grad = count_calls(name, d, n_samples)
            t_s, t_b = median_pair(lambda: time_sample(name, d, n_samples),
                                   bare_timer(d, n_ld, n_grad), args.reps)
            print(row(name, d, n_ld + n_grad, t_s, t_b), flush=True)
    if args.ratios_only:
        return

    print(f"\n# Python calls per iteration\n{'sampler':<16} {'dim':>4} {'grad':>8} {'ld':>8} "
          f"{'total':>8} {'pair':>8} {'ld':>8} {'total':>8}   (two callables | pair form)")
    for name in args.samplers:
        if name == "RWMH" or not hasattr(zorvi, name):
            continue
        for d in args.dims:
            g, l2, p, l1 = calls_per_iteration(name, d)
            print(f"{name:<16} {d:>4} {g:>8.2f} {l2:>8.2f} {g + l2:>8.2f} {p:>8.2f} {l1:>8.2f} "
                  f"{p + l1:>8.2f}", flush=True)
    print()

    for d in args.dims:
        n = 100000
        t_s, t_b = median_pair(lambda: numpy_rwm(d, n, 2.4 / np.sqrt(d)),
                               bare_timer(d, n, 0), args.reps)
        print(row("numpy RWM loop", d, n, t_s, t_b), flush=True)
    try:
        import emcee  # noqa: F401
    except ImportError:
        print("(emcee not installed: `make bench` installs it)")
        return
    for d in args.dims:
        n_steps = max(100, 100000 // (2 * d + 2))
        runs = [emcee_run(d, n_steps) for _ in range(args.reps)]
        n_eval = runs[0][1]
        t_s = statistics.median(r[0] for r in runs)
        t_b = statistics.median(bare_timer(d, n_eval, 0)() for _ in range(args.reps))
        print(row("emcee", d, n_eval, t_s, t_b), flush=True)


if __name__ == "__main__":
    main()

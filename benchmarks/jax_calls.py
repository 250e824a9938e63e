"""Per-call cost of a JAX model in the pair form.

The model of examples/jax_model.py (a linear regression, n_obs rows, dim
coefficients) as `jax.jit(jax.value_and_grad(logp))`, against the same
model's log density and gradient written by hand in numpy, returned as a
pair, and against the jitted pair returning one array read into numpy at
once. For each: CPU microseconds per call in a bare Python loop over
pre-built positions that reads each result as numbers, and per call inside
a zorvi NUTS run (the run's CPU time over its calls). Medians of interleaved repetitions, one thread.

    python benchmarks/jax_calls.py [--reps 5] [--iters 2000]
    python benchmarks/jax_calls.py --quick    # one rep, 100 iterations, the small model
"""

import argparse
import sys
import time

import harness  # one thread for BLAS and XLA, before numpy and JAX load
from harness.measures import platform_line

import numpy as np  # noqa: E402

sys.path.insert(0, str(harness.EXAMPLES))
import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import jax_model  # noqa: E402  (enables float64)

import zorvi  # noqa: E402


def numpy_pair(model):
    X, y, s2, p2 = model.X, model.y, model.noise_sd ** 2, model.prior_sd ** 2

    def value_and_grad(beta):
        resid = y - X @ beta
        return -0.5 * (resid @ resid) / s2 - 0.5 * (beta @ beta) / p2, X.T @ resid / s2 - beta / p2

    return value_and_grad


def packed(model):
    """The same jitted pair returning one array [value, gradient...], read
    into numpy in one transfer and split: a numpy float and a numpy gradient."""
    value_and_grad = model.value_and_grad
    joined = jax.jit(lambda beta: jnp.concatenate([jnp.stack([value_and_grad(beta)[0]]),
                                                   value_and_grad(beta)[1]]))

    def pair(beta):
        out = np.asarray(joined(beta))
        return out[0], out[1:]

    return pair


def bare_us(fn, points):
    """A loop that reads each result as numbers (JAX computes asynchronously:
    a call alone returns before its result exists)."""
    start = time.process_time()
    for x in points:
        value, grad = fn(x)
        float(value), np.asarray(grad)
    return 1e6 * (time.process_time() - start) / len(points)


def in_run_us(fn, dim, iters):
    calls = [0]

    def counted(x):
        calls[0] += 1
        return fn(x)

    sampler = zorvi.NUTS(x0=np.zeros(dim), n_burnin=iters // 2, n_adapt=iters // 2,
                         n_samples=iters // 2, target_accept=0.8, adapt_metric="diag",
                         multinomial=True, seed=3)
    start = time.process_time()
    sampler.sample(counted)
    return 1e6 * (time.process_time() - start) / calls[0], calls[0]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--iters", type=int, default=2000)
    parser.add_argument("--quick", action="store_true",
                        help="one rep, 100 iterations, the small model")
    args = parser.parse_args(argv)
    sizes = [(100, 4), (1000, 20)]
    if args.quick:
        args.reps, args.iters, sizes = 1, 100, sizes[:1]
    print(f"# {platform_line()}, jax {jax.__version__}; CPU us per call, "
          f"medians of {args.reps}")
    print(f"{'route':<22}{'n_obs':>6}{'dim':>5}{'bare us':>10}{'in NUTS us':>12}"
          f"{'added us':>10}{'calls':>8}")
    for n_obs, dim in sizes:
        model = jax_model.LinearRegression(n_obs=n_obs, dim=dim)
        routes = {"jax value_and_grad": model.value_and_grad, "jax, one array": packed(model),
                  "numpy pair": numpy_pair(model)}
        points = list(np.random.default_rng(0).normal(size=(args.iters, dim)))
        for fn in routes.values():  # compile and warm up
            bare_us(fn, points[:50])
        results = {name: [] for name in routes}
        for _ in range(args.reps):
            for name, fn in routes.items():
                results[name].append((bare_us(fn, points), *in_run_us(fn, dim, args.iters)))
        for name, rows in results.items():
            bare, run, calls = (np.median([r[i] for r in rows]) for i in range(3))
            print(f"{name:<22}{n_obs:>6}{dim:>5}{bare:>10.2f}{run:>12.2f}{run - bare:>10.2f}"
                  f"{int(calls):>8}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

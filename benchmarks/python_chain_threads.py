"""Chains of a Python callable on threads: wall and CPU time of a JAX logistic
regression (20,000 rows x 20 coefficients), 4 chains of NUTS, `cores=1` (one
after another in the calling thread) against `cores=2` (two threads; each
call of the jitted pair takes the interpreter lock, and JAX releases it while
it computes). The draws of both are checked equal, bit for bit.

    python benchmarks/python_chain_threads.py [--rounds 2] [--draws 300]

XLA runs each call on one thread (as `benchmarks/jax_calls.py`), so that the
two cores are the chains' and not one call's. CPU time is this process's, all
threads. Rounds alternate the two settings; medians are reported.
"""

import argparse
import datetime
import os
import platform
import statistics
import time

os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false "
                      "intra_op_parallelism_threads=1")
os.environ.setdefault("JAX_PLATFORMS", "cpu")

import numpy as np  # noqa: E402
import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402

import zorvi  # noqa: E402

jax.config.update("jax_enable_x64", True)

N_OBS, DIM, CHAINS = 20_000, 20, 4


def logistic_regression(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((N_OBS, DIM))
    beta = rng.normal(0.0, 0.5, DIM)
    y = (rng.random(N_OBS) < 1.0 / (1.0 + np.exp(-X @ beta))).astype(np.float64)
    Xj, yj = jnp.asarray(X), jnp.asarray(y)

    def logp(b):
        eta = Xj @ b
        return jnp.sum(yj * eta - jnp.logaddexp(0.0, eta)) - 0.5 * (b @ b) / 4.0

    return jax.jit(jax.value_and_grad(logp))


def run(pair, cores, draws):
    s = zorvi.NUTS(x0=np.zeros(DIM), chains=CHAINS, seed=1, n_burnin=draws, n_adapt=draws,
                   n_samples=draws, adapt_metric="diag", multinomial=True, target_accept=0.8)
    wall, cpu = time.perf_counter(), time.process_time()
    out = s.sample(pair, cores=cores)
    return out, time.perf_counter() - wall, time.process_time() - cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--draws", type=int, default=300)
    args = parser.parse_args()
    pair = logistic_regression()
    pair(np.zeros(DIM))[1].block_until_ready()  # compiled outside the timing
    times = {1: [], 2: []}
    reference = None
    for _ in range(args.rounds):
        for cores in (1, 2):
            draws, wall, cpu = run(pair, cores, args.draws)
            if reference is None:
                reference = draws
            assert np.array_equal(draws, reference), "threads changed the draws"
            times[cores].append((wall, cpu))
            print(f"cores={cores}: {wall:.2f} s wall, {cpu:.2f} s CPU", flush=True)
    load = os.getloadavg()[0]
    print(f"# {platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}, "
          f"jax {jax.__version__}, numpy {np.__version__}, {datetime.date.today()}, "
          f"load {load:.1f}")
    print(f"# {CHAINS} chains x ({args.draws} warm-up + {args.draws} kept), medians of "
          f"{args.rounds} rounds")
    print("| cores | wall s | CPU s |")
    print("|---:|---:|---:|")
    med = {}
    for cores, runs in times.items():
        med[cores] = (statistics.median(w for w, _ in runs), statistics.median(c for _, c in runs))
        print(f"| {cores} | {med[cores][0]:.2f} | {med[cores][1]:.2f} |")
    print(f"wall speed-up with cores=2: {med[1][0] / med[2][0]:.2f}x")


if __name__ == "__main__":
    main()

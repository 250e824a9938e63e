"""Four chains in separate processes, with a checkpoint half-way.

Sampler objects pickle with their exact random-engine state, so they can be
shipped to worker processes and back, and written to disk and resumed: the
resumed chain continues exactly as an uninterrupted one would have. The
first block tunes NUTS's step size (n_adapt = n_burnin); the resumed block
runs with n_burnin = n_adapt = 0 and keeps the tuned step size as it is.
"""

import pickle
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import zorvi
from targets import Banana

TARGET = Banana()


def advance(sampler, n_samples):
    """Runs one `sample` call in a worker; returns the sampler with its new
    state, the draws and the block's mean acceptance statistic."""
    draws = sampler.sample(TARGET.log_density, TARGET.grad_log_density, n_samples=n_samples)
    return sampler, draws, float(sampler.sample_stats["acceptance_rate"].mean())


def run_in_parallel(samplers, n_samples, pool):
    results = list(pool.map(advance, samplers, [n_samples] * len(samplers)))
    return [r[0] for r in results], [r[1] for r in results], [r[2] for r in results]


def main(checkpoint="chains.pkl"):
    """Returns the draws, shape (chains, draws, 2), and each chain's
    acceptance per block."""
    seeds = [101, 102, 103, 104]
    # The banana's curved tails diverge at the step sizes of lower targets.
    samplers = [zorvi.NUTS(x0=TARGET.x0, seed=s, n_burnin=500, n_adapt=500, target_accept=0.99)
                for s in seeds]
    with ProcessPoolExecutor(max_workers=4) as pool:
        samplers, first, accept_first = run_in_parallel(samplers, 1000, pool)
        with open(checkpoint, "wb") as f:
            pickle.dump(samplers, f)
        print(f"checkpoint written to {checkpoint}")

        with open(checkpoint, "rb") as f:
            resumed = pickle.load(f)
        for s in resumed:
            s.n_burnin, s.n_adapt = 0, 0  # the chains are tuned and warm already
        resumed, second, accept_second = run_in_parallel(resumed, 1000, pool)

    draws = np.stack([np.vstack(pair) for pair in zip(first, second)])
    acceptance = list(zip(accept_first, accept_second))
    for seed, chain, s, (a1, a2) in zip(seeds, draws, resumed, acceptance):
        print(f"seed {seed}: mean {chain.mean(axis=0).round(3)}, step size {s.scale:.3f}, "
              f"acceptance per block {a1:.2f} {a2:.2f}")
    print(f"pooled mean {draws.reshape(-1, 2).mean(axis=0).round(3)} (exact: [0, 0])")
    return draws, acceptance


if __name__ == "__main__":
    main(*sys.argv[1:])

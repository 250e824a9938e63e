"""Four chains in separate processes, with a checkpoint half-way.

Sampler objects pickle with their exact random-engine state, so they can be
shipped to worker processes and back, and written to disk and resumed: the
resumed chain continues exactly as an uninterrupted one would have.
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
    state and the draws."""
    draws = sampler.sample(TARGET.log_density, TARGET.grad_log_density, n_samples=n_samples)
    return sampler, draws


def run_in_parallel(samplers, n_samples, pool):
    results = list(pool.map(advance, samplers, [n_samples] * len(samplers)))
    return [s for s, _ in results], [d for _, d in results]


def main(checkpoint="chains.pkl"):
    seeds = [101, 102, 103, 104]
    samplers = [zorvi.NUTS(x0=TARGET.x0, seed=s, n_burnin=500, n_adapt=500) for s in seeds]
    with ProcessPoolExecutor(max_workers=4) as pool:
        samplers, first = run_in_parallel(samplers, 1000, pool)
        with open(checkpoint, "wb") as f:
            pickle.dump(samplers, f)
        print(f"checkpoint written to {checkpoint}")

        with open(checkpoint, "rb") as f:
            resumed = pickle.load(f)
        for s in resumed:
            s.n_burnin, s.n_adapt = 0, 0  # the chains are tuned and warm already
        resumed, second = run_in_parallel(resumed, 1000, pool)

    draws = np.stack([np.vstack(pair) for pair in zip(first, second)])
    for seed, chain, s in zip(seeds, draws, resumed):
        print(f"seed {seed}: mean {chain.mean(axis=0).round(3)}, step size {s.scale:.3f}")
    print(f"pooled mean {draws.reshape(-1, 2).mean(axis=0).round(3)} (exact: [0, 0])")


if __name__ == "__main__":
    main(*sys.argv[1:])

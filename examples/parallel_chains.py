"""Four chains of one object in worker processes, with a checkpoint half-way.

`chains=4` makes one object of four chains; `executor=` runs them as one task
each in a process pool (a Dask cluster's executor works the same way: see
dask_chains.py), and the object then stands as if it had run them itself;
the tasks' warnings are given here, each prefixed with its chain. The pool
starts its workers by "spawn": forking a process in which a threaded library
(JAX, a BLAS) runs threads can deadlock the child. It
pickles with every chain's exact random-engine state, so it can be written
to disk and resumed: the resumed chains continue exactly as uninterrupted
ones would have. The first block tunes NUTS's step size (n_adapt = n_burnin);
the resumed block runs with n_burnin = n_adapt = 0 and keeps the tuned step
sizes as they are.
"""

import multiprocessing
import pickle
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import zorvi
from targets import Banana

TARGET = Banana()


def main(checkpoint="chains.pkl"):
    """Returns the draws, shape (chains, draws, 2), and each chain's mean
    acceptance statistic per block."""
    # The banana's curved tails diverge at the step sizes of lower targets.
    sampler = zorvi.NUTS(x0=TARGET.x0, n_burnin=500, n_adapt=500, target_accept=0.99, seed=101,
                         chains=4)
    spawn = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=4, mp_context=spawn) as pool:
        first = sampler.sample(TARGET.log_density, TARGET.grad_log_density, n_samples=1000,
                               executor=pool)
        accept_first = sampler.sample_stats["acceptance_rate"].mean(axis=1)
        with open(checkpoint, "wb") as f:
            pickle.dump(sampler, f)
        print(f"checkpoint written to {checkpoint}")

        with open(checkpoint, "rb") as f:
            resumed = pickle.load(f)
        resumed.n_burnin, resumed.n_adapt = 0, 0  # the chains are tuned and warm already
        second = resumed.sample(TARGET.log_density, TARGET.grad_log_density, n_samples=1000,
                                executor=pool)
        accept_second = resumed.sample_stats["acceptance_rate"].mean(axis=1)

    draws = np.concatenate([first, second], axis=1)
    acceptance = list(zip(accept_first, accept_second))
    for j, (chain, step, (a1, a2)) in enumerate(zip(draws, resumed.scale, acceptance)):
        print(f"chain {j}: mean {chain.mean(axis=0).round(3)}, step size {step:.3f}, "
              f"acceptance per block {a1:.2f} {a2:.2f}")
    print(f"pooled mean {draws.reshape(-1, 2).mean(axis=0).round(3)} (exact: [0, 0])")
    return draws, acceptance


if __name__ == "__main__":
    main(*sys.argv[1:])

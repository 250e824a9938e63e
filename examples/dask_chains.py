"""Eight NUTS chains of one object on a Dask cluster, checkpointed after every block of draws.

    python examples/dask_chains.py                   # a LocalCluster of 2 worker processes
    python examples/dask_chains.py tcp://HOST:8786   # the scheduler of an existing cluster

`sample(..., executor=client.get_executor())` sends each chain to the
cluster as one task carrying that chain's pickled state; the task returns the
draws, statistics and new state, and the object then stands as if it had run
the chains itself. When a worker dies, the scheduler runs its task again
elsewhere from the same state, so the block's draws are bit for bit those of
an uninterrupted run.

After each block, the object (every chain's exact state) is written as a
checkpoint with the block's draws and `sample_stats`: to a temporary file
first, moved into place with `os.replace`, so a file that exists is complete.
When the script itself is stopped (the client's machine, Ctrl-C), running it
again resumes from the last complete block with the same draws.

The first block of a NUTS chain tunes its step size; later blocks run with
n_burnin = n_adapt = 0 and keep the tuned step size as it is.
"""

import argparse
import os
import pathlib
import pickle
import tempfile

import numpy as np

import zorvi


class CorrelatedGaussian:
    """A 2-D Gaussian with correlation 0.8, means 1 and -2, unit variances."""

    def __init__(self):
        self.mean = np.array([1.0, -2.0])
        self.prec = np.linalg.inv(np.array([[1.0, 0.8], [0.8, 1.0]]))

    def log_density(self, x):
        d = x - self.mean
        return -0.5 * d @ self.prec @ d

    def grad_log_density(self, x):
        return -self.prec @ (x - self.mean)


def make_sampler(n_chains=8, n_warmup=200, seed=1000):
    """One object of n_chains NUTS chains, each started around the origin."""
    return zorvi.NUTS(x0=np.zeros(2), n_burnin=n_warmup, n_adapt=n_warmup, target_accept=0.8,
                      seed=seed, chains=n_chains)


def sample_block(sampler, target, block_size, executor=None):
    """One block of every chain: draws (chain, draw, dim) and their
    statistics. The first block also runs the warm-up; later blocks keep
    every iteration."""
    draws = sampler.sample(target.log_density, target.grad_log_density, n_samples=block_size,
                           executor=executor)
    sampler.n_burnin = 0
    sampler.n_adapt = 0
    return draws, sampler.sample_stats


def checkpoint_path(directory, block):
    return pathlib.Path(directory) / f"block-{block:04d}.pkl"


def write_atomically(path, payload):
    """Pickles `payload` to a temporary file beside `path`, then renames it:
    `path` is either absent or complete, whenever the writer dies."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name, suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            pickle.dump(payload, f, protocol=pickle.HIGHEST_PROTOCOL)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def read_checkpoint(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def completed_blocks(directory, n_blocks):
    """The number of leading blocks that have a checkpoint."""
    done = 0
    while done < n_blocks and checkpoint_path(directory, done).exists():
        done += 1
    return done


def run_chains(executor, sampler, target, n_blocks, block_size, directory):
    """Runs every chain of `sampler` block by block on `executor`, resuming
    from the last checkpoint in `directory` when there is one. Returns the
    draws (chain, draw, dim), the statistics (chain, draw), the block the run
    resumed at and the object as the last block left it."""
    resumed_at = completed_blocks(directory, n_blocks)
    if resumed_at > 0:
        sampler = read_checkpoint(checkpoint_path(directory, resumed_at - 1))["sampler"]
    for block in range(resumed_at, n_blocks):
        draws, stats = sample_block(sampler, target, block_size, executor)
        write_atomically(checkpoint_path(directory, block),
                         {"sampler": sampler, "draws": draws, "sample_stats": stats})

    blocks = [read_checkpoint(checkpoint_path(directory, b)) for b in range(n_blocks)]
    draws = np.concatenate([b["draws"] for b in blocks], axis=1)
    stats = {k: np.concatenate([b["sample_stats"][k] for b in blocks], axis=1)
             for k in blocks[0]["sample_stats"]}
    return draws, stats, resumed_at, sampler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scheduler", nargs="?", help="address of an existing scheduler")
    parser.add_argument("--checkpoints", default="dask-checkpoints",
                        help="checkpoint directory (default: %(default)s)")
    parser.add_argument("--chains", type=int, default=8)
    parser.add_argument("--blocks", type=int, default=4)
    parser.add_argument("--block-size", type=int, default=250)
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    try:
        print(f"checkpoints in {os.path.abspath(args.checkpoints)}; "
              "run again after an interruption to resume from them")
        draws, stats, resumed_at, sampler = run_chains(
            client.get_executor(), make_sampler(args.chains), CorrelatedGaussian(), args.blocks,
            args.block_size, args.checkpoints)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    for j, (chain, step) in enumerate(zip(draws, sampler.scale)):
        print(f"chain {j}: mean {chain.mean(axis=0).round(3)}, step size {step:.3f}")
    print(f"resumed at block {resumed_at}; pooled mean "
          f"{draws.reshape(-1, 2).mean(axis=0).round(3)} (exact: [1, -2]); "
          f"divergences {int(stats['diverging'].sum())}")
    try:
        import arviz as az
    except ImportError:
        print("install arviz for R-hat, ESS and BFMI")
        return
    idata = az.from_dict({"posterior": {"x": draws}, "sample_stats": stats},
                         dims={"x": ["param"]}, coords={"param": ["x0", "x1"]})
    print(az.summary(idata, kind="diagnostics"))
    print("BFMI per chain:", np.round(az.bfmi(idata)["energy"].values, 2))


if __name__ == "__main__":
    main()

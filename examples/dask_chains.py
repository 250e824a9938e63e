"""Eight NUTS chains on a Dask cluster, checkpointed after every block of draws.

    python examples/dask_chains.py                   # a LocalCluster of 2 worker processes
    python examples/dask_chains.py tcp://HOST:8786   # the scheduler of an existing cluster

Each chain is one task. The task runs its chain in blocks of draws and, after
each block, writes a checkpoint: the pickled sampler as the block left it,
with the block's draws and `sample_stats`. A checkpoint is written to a
temporary file and moved into place with `os.replace`, so a file that exists
is complete. When a worker dies, the scheduler runs the task again elsewhere;
the task then starts from the chain's last checkpoint, and since a pickled
sampler holds its random engine's exact state, the draws are bit for bit those
of an uninterrupted run.

With a remote scheduler the checkpoint directory must be one that every
worker sees (a shared file system), and the workers need zorvi and numpy.

Every sampler continues its chain and random stream from one `sample` call
to the next, so the blocks of a chain are one run. The first block of a NUTS
chain tunes its step size; later blocks run with n_burnin = n_adapt = 0 and
keep the tuned step size as it is.
"""

import argparse
import os
import pathlib
import pickle
import tempfile
import uuid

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


def make_samplers(n_chains=8, n_warmup=200, first_seed=1000):
    """One NUTS sampler per chain, each with its own seed and starting point."""
    starts = np.random.default_rng(first_seed).normal(size=(n_chains, 2))
    return [zorvi.NUTS(x0=starts[c], n_burnin=n_warmup, n_adapt=n_warmup,
                       target_accept=0.8, seed=first_seed + c) for c in range(n_chains)]


def sample_block(sampler, target, block_size):
    """One block of a chain: the draws and their statistics. The first block
    also runs the warm-up; later blocks keep every iteration."""
    draws = sampler.sample(target.log_density, target.grad_log_density, n_samples=block_size)
    stats = sampler.sample_stats
    sampler.n_burnin = 0
    sampler.n_adapt = 0
    return draws, stats


def checkpoint_path(directory, chain, block):
    return pathlib.Path(directory) / f"chain-{chain:02d}" / f"block-{block:04d}.pkl"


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


def completed_blocks(directory, chain, n_blocks):
    """The number of leading blocks of a chain that have a checkpoint."""
    done = 0
    while done < n_blocks and checkpoint_path(directory, chain, done).exists():
        done += 1
    return done


def run_chain(chain, pickled_sampler, target, n_blocks, block_size, directory):
    """The task of one chain. It starts from the chain's last checkpoint when
    there is one (the task is being run again), else from `pickled_sampler`,
    and returns the whole chain read back from its checkpoints."""
    resumed_at = completed_blocks(directory, chain, n_blocks)
    if resumed_at == 0:
        sampler = pickle.loads(pickled_sampler)
    else:
        sampler = read_checkpoint(checkpoint_path(directory, chain, resumed_at - 1))["sampler"]
    for block in range(resumed_at, n_blocks):
        draws, stats = sample_block(sampler, target, block_size)
        write_atomically(checkpoint_path(directory, chain, block),
                         {"sampler": sampler, "draws": draws, "sample_stats": stats})

    blocks = [read_checkpoint(checkpoint_path(directory, chain, b)) for b in range(n_blocks)]
    return {
        "chain": chain,
        "resumed_at": resumed_at,
        "draws": np.concatenate([b["draws"] for b in blocks]),
        "sample_stats": {k: np.concatenate([b["sample_stats"][k] for b in blocks])
                         for k in blocks[0]["sample_stats"]},
        "step_size": sampler.scale,
    }


def run_chains(client, samplers, target, n_blocks, block_size, directory):
    """Runs one task per chain on the cluster and gathers the results in chain
    order: draws of shape (chain, draw, dim) and a dict of sample statistics
    of shape (chain, draw)."""
    # Keys unique to this call: a key still held from an earlier call would
    # hand back that call's result instead of running the chain.
    run = uuid.uuid4().hex[:12]
    futures = [client.submit(run_chain, c, pickle.dumps(s), target, n_blocks, block_size,
                             str(directory), key=f"zorvi-chain-{c:02d}-{run}")
               for c, s in enumerate(samplers)]
    results = sorted(client.gather(futures), key=lambda r: r["chain"])
    draws = np.stack([r["draws"] for r in results])
    stats = {k: np.stack([r["sample_stats"][k] for r in results])
             for k in results[0]["sample_stats"]}
    return draws, stats, results


def to_inference_data(draws, stats, names=("x0", "x1")):
    """One ArviZ InferenceData with every chain's draws and statistics."""
    import arviz as az

    return az.from_dict({"posterior": {n: draws[..., i] for i, n in enumerate(names)},
                         "sample_stats": stats})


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
        draws, stats, results = run_chains(client, make_samplers(args.chains),
                                           CorrelatedGaussian(), args.blocks,
                                           args.block_size, args.checkpoints)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    for r in results:
        print(f"chain {r['chain']}: mean {r['draws'].mean(axis=0).round(3)}, "
              f"step size {r['step_size']:.3f}, resumed at block {r['resumed_at']}")
    print(f"pooled mean {draws.reshape(-1, 2).mean(axis=0).round(3)} (exact: [1, -2]); "
          f"divergences {int(stats['diverging'].sum())}")
    try:
        import arviz as az
    except ImportError:
        print("install arviz for R-hat, ESS and BFMI")
        return
    idata = to_inference_data(draws, stats)
    print(az.summary(idata, kind="diagnostics"))
    print("BFMI per chain:", np.round(az.bfmi(idata)["energy"].values, 2))


if __name__ == "__main__":
    main()

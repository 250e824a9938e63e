"""examples/dask_chains.py: the chains of one object on a Dask cluster of two
local worker processes give the draws of a run in this process bit for bit,
also when a worker dies in the middle of a block (the scheduler runs its task
again) and when the script is started again over its checkpoints."""

import json
import os
import pathlib
import sys
import warnings

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import dask_chains  # noqa: E402

# The workers import neither this file nor the example: both travel by value.
cloudpickle.register_pickle_by_value(dask_chains)
cloudpickle.register_pickle_by_value(sys.modules[__name__])

N_CHAINS, N_WARMUP, N_BLOCKS, BLOCK_SIZE = 4, 60, 5, 40


class WorkerKillingGaussian(dask_chains.CorrelatedGaussian):
    """The example's target, except that the first gradient call made once
    `after` checkpoints exist ends the worker process running it, as a crash
    would. The checkpoints present at that moment are listed in `marker`
    (which also keeps the kill from happening twice)."""

    def __init__(self, directory, marker, after):
        super().__init__()
        self.directory = pathlib.Path(directory)
        self.marker = pathlib.Path(marker)
        self.after = after

    def grad_log_density(self, x):
        if not self.marker.exists():
            done = sorted(self.directory.glob("block-*.pkl"))
            if len(done) >= self.after:
                self.marker.write_text(json.dumps(
                    {str(p): [p.stat().st_ino, p.stat().st_mtime_ns] for p in done}))
                os._exit(1)
        return super().grad_log_density(x)


def sampler():
    return dask_chains.make_sampler(N_CHAINS, n_warmup=N_WARMUP, seed=500)


def local_run():
    """Every block in this process, on one object."""
    target, s = dask_chains.CorrelatedGaussian(), sampler()
    blocks = [dask_chains.sample_block(s, target, BLOCK_SIZE) for _ in range(N_BLOCKS)]
    return (np.concatenate([d for d, _ in blocks], axis=1),
            {k: np.concatenate([st[k] for _, st in blocks], axis=1) for k in blocks[0][1]})


@pytest.fixture(scope="module")
def local():
    return local_run()


@pytest.fixture(scope="module")
def executor():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as c:
        yield c.get_executor()


def assert_same_run(got, want):
    draws, stats = got
    want_draws, want_stats = want
    assert draws.shape == (N_CHAINS, N_BLOCKS * BLOCK_SIZE, 2)
    np.testing.assert_array_equal(draws, want_draws)
    assert stats.keys() == want_stats.keys()
    for k in want_stats:
        np.testing.assert_array_equal(stats[k], want_stats[k])


def test_cluster_draws_equal_a_local_run(local, executor, tmp_path):
    draws, stats, resumed_at, _ = dask_chains.run_chains(
        executor, sampler(), dask_chains.CorrelatedGaussian(), N_BLOCKS, BLOCK_SIZE, tmp_path)
    assert_same_run((draws, stats), local)
    assert resumed_at == 0
    assert len(list(tmp_path.glob("block-*.pkl"))) == N_BLOCKS
    assert not list(tmp_path.glob("*.tmp"))

    # Started again over complete checkpoints: read back, nothing sampled.
    again, again_stats, resumed_at, _ = dask_chains.run_chains(
        executor, sampler(), dask_chains.CorrelatedGaussian(), N_BLOCKS, BLOCK_SIZE, tmp_path)
    assert resumed_at == N_BLOCKS
    assert_same_run((again, again_stats), local)


def test_resumed_from_a_checkpoint_midway(local, executor, tmp_path):
    dask_chains.run_chains(executor, sampler(), dask_chains.CorrelatedGaussian(), 2,
                           BLOCK_SIZE, tmp_path)
    draws, stats, resumed_at, _ = dask_chains.run_chains(
        executor, sampler(), dask_chains.CorrelatedGaussian(), N_BLOCKS, BLOCK_SIZE, tmp_path)
    assert resumed_at == 2
    assert_same_run((draws, stats), local)


def test_a_worker_dying_mid_block_changes_no_draw(local, executor, tmp_path):
    directory, marker = tmp_path / "checkpoints", tmp_path / "killed.json"
    target = WorkerKillingGaussian(directory, marker, after=2)
    draws, stats, _, _ = dask_chains.run_chains(executor, sampler(), target, N_BLOCKS,
                                                BLOCK_SIZE, directory)
    assert marker.exists(), "no worker was ended"
    assert_same_run((draws, stats), local)
    # The checkpoints that existed when the worker died were not written again.
    before = json.loads(marker.read_text())
    assert len(before) >= 2
    for path, (ino, mtime) in before.items():
        p = pathlib.Path(path)
        assert [p.stat().st_ino, p.stat().st_mtime_ns] == [ino, mtime], path
    assert not list(directory.glob("*.tmp"))


def test_continued_blocks_keep_the_tuned_acceptance():
    # Later blocks run with n_adapt = 0 and keep the first block's tuned step
    # sizes: their acceptance stays near the first block's, and none warns.
    target, s = dask_chains.CorrelatedGaussian(), sampler()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        blocks = [dask_chains.sample_block(s, target, BLOCK_SIZE) for _ in range(N_BLOCKS)]
    rates = np.array([stats["acceptance_rate"].mean(axis=1) for _, stats in blocks])
    assert np.all(s.tuned)
    assert np.all(np.abs(rates - rates[0]) < 0.15), rates


def test_the_tasks_warnings_reach_the_caller_as_a_local_runs_give_them(executor):
    # Chains whose step size makes every iteration diverge: each chain's
    # warnings once, prefixed with its index, as the same run here gives them.
    import copy

    import zorvi

    target = dask_chains.CorrelatedGaussian()
    s = zorvi.HMC(x0=np.zeros(2), chains=3, scale=3.0, n_leap=20, n_burnin=0, n_samples=20,
                  seed=1)
    alone = copy.deepcopy(s)

    def caught(sampler, **kw):
        with warnings.catch_warnings(record=True) as log:
            warnings.simplefilter("default")
            sampler.sample(target.log_density, target.grad_log_density, **kw)
        return [(w.category, str(w.message)) for w in log]

    got = caught(s, executor=executor)
    assert got == caught(alone)
    diverged = [t[:9] for _, t in got if "kept iterations diverged" in t]
    assert diverged == ["chain 0: ", "chain 1: ", "chain 2: "]

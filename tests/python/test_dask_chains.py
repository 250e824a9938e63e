"""examples/dask_chains.py: chains on a Dask cluster of two local worker
processes give the draws of a sequential run bit for bit, also when a worker
dies in the middle of a block and its task runs again from the checkpoints."""

import json
import os
import warnings
import pathlib
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")

import zorvi  # noqa: E402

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
            done = sorted(self.directory.glob("chain-*/block-*.pkl"))
            if len(done) >= self.after:
                self.marker.write_text(json.dumps(
                    {str(p): [p.stat().st_ino, p.stat().st_mtime_ns] for p in done}))
                os._exit(1)
        return super().grad_log_density(x)


def samplers():
    return dask_chains.make_samplers(N_CHAINS, n_warmup=N_WARMUP, first_seed=500)


def sequential_run():
    """Every chain in this process, block after block, on one object each."""
    target = dask_chains.CorrelatedGaussian()
    draws, stats = [], []
    for s in samplers():
        blocks = [dask_chains.sample_block(s, target, BLOCK_SIZE) for _ in range(N_BLOCKS)]
        draws.append(np.concatenate([d for d, _ in blocks]))
        stats.append({k: np.concatenate([st[k] for _, st in blocks]) for k in blocks[0][1]})
    return np.stack(draws), {k: np.stack([st[k] for st in stats]) for k in stats[0]}


@pytest.fixture(scope="module")
def sequential():
    if not hasattr(zorvi.NUTS, "sample_stats"):
        pytest.skip("zorvi.NUTS has no sample_stats yet: the example reads it after every block")
    return sequential_run()


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def assert_same_run(got, want):
    draws, stats = got
    want_draws, want_stats = want
    assert draws.shape == (N_CHAINS, N_BLOCKS * BLOCK_SIZE, 2)
    np.testing.assert_array_equal(draws, want_draws)
    assert stats.keys() == want_stats.keys()
    for k in want_stats:
        np.testing.assert_array_equal(stats[k], want_stats[k])


def test_cluster_draws_equal_a_sequential_run(sequential, client, tmp_path):
    draws, stats, results = dask_chains.run_chains(
        client, samplers(), dask_chains.CorrelatedGaussian(), N_BLOCKS, BLOCK_SIZE, tmp_path)
    assert_same_run((draws, stats), sequential)
    assert [r["resumed_at"] for r in results] == [0] * N_CHAINS
    assert len(list(tmp_path.glob("chain-*/block-*.pkl"))) == N_CHAINS * N_BLOCKS
    assert not list(tmp_path.glob("**/*.tmp"))

    # Run again over complete checkpoints: every chain is read back, none is sampled.
    again, again_stats, results = dask_chains.run_chains(
        client, samplers(), dask_chains.CorrelatedGaussian(), N_BLOCKS, BLOCK_SIZE, tmp_path)
    assert [r["resumed_at"] for r in results] == [N_BLOCKS] * N_CHAINS
    assert_same_run((again, again_stats), sequential)


def test_a_worker_dying_mid_block_changes_no_draw(sequential, client, tmp_path):
    directory, marker = tmp_path / "checkpoints", tmp_path / "killed.json"
    target = WorkerKillingGaussian(directory, marker, after=3)
    draws, stats, _ = dask_chains.run_chains(client, samplers(), target, N_BLOCKS, BLOCK_SIZE,
                                             directory)
    assert marker.exists(), "no worker was ended"
    assert_same_run((draws, stats), sequential)
    # The checkpoints that existed when the worker died were resumed from,
    # not written again.
    before = json.loads(marker.read_text())
    assert len(before) >= 3
    for path, (ino, mtime) in before.items():
        p = pathlib.Path(path)
        assert [p.stat().st_ino, p.stat().st_mtime_ns] == [ino, mtime], path
    assert not list(directory.glob("**/*.tmp"))


def test_gathered_into_one_inference_data(sequential, client, tmp_path):
    az = pytest.importorskip("arviz")
    draws, stats, _ = dask_chains.run_chains(
        client, samplers(), dask_chains.CorrelatedGaussian(), N_BLOCKS, BLOCK_SIZE, tmp_path)
    idata = dask_chains.to_inference_data(draws, stats)
    assert idata.posterior["x0"].shape == (N_CHAINS, N_BLOCKS * BLOCK_SIZE)
    assert int(idata.sample_stats["diverging"].sum()) == int(stats["diverging"].sum())
    assert az.bfmi(idata)["energy"].shape == (N_CHAINS,)


def test_continued_blocks_keep_the_tuned_acceptance():
    # Later blocks run with n_adapt = 0 and keep the first block's tuned step
    # size: their acceptance stays near the first block's, and none warns.
    target = dask_chains.CorrelatedGaussian()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for s in samplers():
            blocks = [dask_chains.sample_block(s, target, BLOCK_SIZE) for _ in range(N_BLOCKS)]
            rates = [float(stats["acceptance_rate"].mean()) for _, stats in blocks]
            assert s.tuned
            assert all(abs(r - rates[0]) < 0.15 for r in rates), rates

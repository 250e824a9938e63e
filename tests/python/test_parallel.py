"""Chains in worker processes: reproducible from their seeds, and resumable
from a checkpoint file with the same results as an uninterrupted chain."""

import pickle
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

from classes import TABLE

CLASSES = [c.cls for c in TABLE]


def log_density(x):
    return -0.5 * x @ x - 0.1 * x[0] ** 4


def grad_log_density(x):
    g = -x.copy()
    g[0] -= 0.4 * x[0] ** 3
    return g


def make(cls, seed):
    extra = {"n_leap": 5, "scale": 0.3} if cls.__name__ == "HMC" else {}
    if cls.__name__ == "NUTS":
        extra = {"n_adapt": 20}
    return cls(x0=np.array([0.3, -0.2]), n_burnin=20, n_samples=30, seed=seed, **extra)


def advance(sampler):
    return sampler, sampler.sample(log_density, grad_log_density)


@pytest.fixture(scope="module")
def pool():
    with ProcessPoolExecutor(max_workers=2) as executor:
        yield executor


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_chains_in_processes_reproduce_from_their_seeds(pool, cls):
    seeds = [1, 2, 3, 4]
    remote = list(pool.map(advance, [make(cls, s) for s in seeds]))
    again = list(pool.map(advance, [make(cls, s) for s in seeds]))
    local = [advance(make(cls, s)) for s in seeds]
    for (s1, d1), (s2, d2), (s3, d3) in zip(remote, again, local):
        np.testing.assert_array_equal(d1, d2)
        np.testing.assert_array_equal(d1, d3)
        assert s1.__getstate__()[0] == s3.__getstate__()[0]
        np.testing.assert_array_equal(s1.x0, d1[-1])
    assert not np.array_equal(remote[0][1], remote[1][1])


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_checkpointed_chain_resumes_identically(pool, tmp_path, cls):
    uninterrupted = make(cls, 9)
    uninterrupted.sample(log_density, grad_log_density)
    expected = uninterrupted.sample(log_density, grad_log_density)

    sampler, _ = pool.submit(advance, make(cls, 9)).result()
    path = tmp_path / "chain.pkl"
    path.write_bytes(pickle.dumps(sampler))
    resumed, draws = pool.submit(advance, pickle.loads(path.read_bytes())).result()

    np.testing.assert_array_equal(draws, expected)
    assert resumed.__getstate__()[0] == uninterrupted.__getstate__()[0]
    assert resumed.scale == uninterrupted.scale

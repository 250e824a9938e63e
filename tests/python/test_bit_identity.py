"""Draws pinned bit for bit: every sampler, from fixed seeds, with an identity
and a dense preconditioner, against digests recorded from the straightforward
implementation. Any optimisation must leave these unchanged.

Re-record (only for a deliberate change of behaviour) with
    python tests/python/test_bit_identity.py
"""

import hashlib

import numpy as np
import pytest

import zorvi

PREC = np.array([[2.0, 0.6, 0.1], [0.6, 1.0, -0.3], [0.1, -0.3, 1.5]])
DENSE = np.array([[1.0, 0.3, 0.0], [0.3, 0.8, 0.1], [0.0, 0.1, 0.5]])


def log_density(x):
    return -0.5 * x @ PREC @ x - 0.05 * np.sum(x ** 4)


def grad_log_density(x):
    return -PREC @ x - 0.2 * x ** 3


SETTINGS = {
    "RWMH": dict(scale=0.9),
    "MALA": dict(scale=0.6),
    "HMC": dict(scale=0.25, n_leap=6),
    "NUTS": dict(n_adapt=40, scale=0.5),
    "AutoMALA": dict(n_adapt=10, scale=0.4),
}


def digest(name, precond):
    s = getattr(zorvi, name)(x0=np.array([0.4, -0.3, 0.2]), n_burnin=50, n_samples=200, seed=5,
                             precond=precond, **SETTINGS[name])
    first = s.sample(log_density, grad_log_density)
    second = s.sample(log_density, grad_log_density)  # continues the chain
    blob = first.tobytes() + second.tobytes() + np.float64(s.scale).tobytes()
    return f"{hashlib.sha256(blob).hexdigest()[:20]}:{s.n_accept}"


RECORDED = {
    ("RWMH", "identity"): "1c15204e177f13112494:77",
    ("RWMH", "dense"): "c8526b562df3c7bd30bd:73",
    ("MALA", "identity"): "f7dd2e63309ffa1d12da:178",
    ("MALA", "dense"): "ca3614db35e9ded2a291:177",
    ("AutoMALA", "identity"): "6cfccadf46c82c279398:154",
    ("AutoMALA", "dense"): "61ac36b07c0fdd2ca93b:154",
    ("HMC", "identity"): "5086df222397617765ff:200",
    ("HMC", "dense"): "168a2bb79785a881e0d2:199",
    ("NUTS", "identity"): "63651177e7459c67002c:185",
    ("NUTS", "dense"): "22eeab57f5921e4925b4:194",
}


@pytest.mark.parametrize("key", sorted(RECORDED))
def test_draws_are_bit_identical(key):
    name, kind = key
    if not hasattr(zorvi, name):
        pytest.skip(f"{name} not built")
    assert digest(name, None if kind == "identity" else DENSE) == RECORDED[key]


if __name__ == "__main__":
    for name in SETTINGS:
        if hasattr(zorvi, name):
            for kind, precond in (("identity", None), ("dense", DENSE)):
                print(f"    ({name!r}, {kind!r}): {digest(name, precond)!r},")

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


def digest(name, precond, continued=False):
    s = getattr(zorvi, name)(x0=np.array([0.4, -0.3, 0.2]), n_burnin=50, n_samples=200, seed=5,
                             precond=precond, **SETTINGS[name])
    first = s.sample(log_density, grad_log_density)
    # Continues the chain and its stream (a tuned NUTS keeps its step size
    # when the next run has no window of its own).
    more = dict(n_burnin=0, n_adapt=0) if continued else {}
    second = s.sample(log_density, grad_log_density, **more)
    blob = first.tobytes() + second.tobytes() + np.float64(s.scale).tobytes()
    return f"{hashlib.sha256(blob).hexdigest()[:20]}:{s.n_accept}"


RECORDED = {
    ("RWMH", "identity"): "10aa1379d88f6c3d2d75:78",
    ("RWMH", "dense"): "0e517eefda439fa59bbf:92",
    ("MALA", "identity"): "2e6d3d1ad2fbcacf4028:178",
    ("MALA", "dense"): "0c3727f1a86c71bbb3e4:185",
    ("AutoMALA", "identity"): "9d9b32e0827e03915c49:158",
    ("AutoMALA", "dense"): "a9a5fb52438f3e79c102:144",
    ("HMC", "identity"): "15802349924538a3d871:196",
    ("HMC", "dense"): "211e086a75afbbc258db:195",
    ("NUTS", "identity"): "63651177e7459c67002c:185",
    ("NUTS", "dense"): "22eeab57f5921e4925b4:194",
    ("NUTS", "tuned"): "f359860ee0074a8f9fce:195",
}


@pytest.mark.parametrize("key", sorted(RECORDED))
def test_draws_are_bit_identical(key):
    name, kind = key
    if not hasattr(zorvi, name):
        pytest.skip(f"{name} not built")
    assert digest(name, DENSE if kind == "dense" else None, kind == "tuned") == RECORDED[key]


if __name__ == "__main__":
    for name in SETTINGS:
        if hasattr(zorvi, name):
            for kind, precond in (("identity", None), ("dense", DENSE)):
                print(f"    ({name!r}, {kind!r}): {digest(name, precond)!r},")
    print(f"    ('NUTS', 'tuned'): {digest('NUTS', None, True)!r},")

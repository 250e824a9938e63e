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


# The target uses only elementwise products and sums, each exactly rounded
# on every CPU: numpy's powers and matrix products take code paths that
# depend on the CPU (x ** 3 differs by one ulp between a machine with
# AVX-512 and one without), and the digests must pin the sampler alone.
def prec_times(x, prec=PREC):
    return prec[:, 0] * x[0] + prec[:, 1] * x[1] + prec[:, 2] * x[2]


def log_density(x, prec=PREC):
    px, x2 = prec_times(x, prec), x * x
    quadratic = x[0] * px[0] + x[1] * px[1] + x[2] * px[2]
    quartic = x2[0] * x2[0] + x2[1] * x2[1] + x2[2] * x2[2]
    return -0.5 * quadratic - 0.05 * quartic


def grad_log_density(x, prec=PREC):
    return -prec_times(x, prec) - 0.2 * (x * x * x)


# For the low-rank metric: two coordinates correlated 0.95, which a diagonal
# cannot undo and its estimate keeps (eigenvalues far past its cutoff).
PREC_CORRELATED = np.array([[10.0, -9.5, 0.0], [-9.5, 10.0, 0.0], [0.0, 0.0, 1.0]])


SETTINGS = {
    "RWMH": dict(scale=0.9),
    "MALA": dict(scale=0.6),
    "HMC": dict(scale=0.25, n_leap=6),
    "NUTS": dict(n_adapt=40, scale=0.5),
    "AutoMALA": dict(n_adapt=10, scale=0.4),
}


# A learnt low-rank metric (3-D: its estimate spans the whole space) on the
# correlated target.
LOW_RANK = dict(adapt_metric="low_rank", multinomial=True)


def digest(name, precond, continued=False, prec=PREC, **options):
    s = getattr(zorvi, name)(x0=np.array([0.4, -0.3, 0.2]), n_burnin=50, n_samples=200, seed=5,
                             precond=precond, **SETTINGS[name], **options)

    def f(x):
        return log_density(x, prec)

    def g(x):
        return grad_log_density(x, prec)

    first = s.sample(f, g)
    # Continues the chain and its stream (a tuned NUTS keeps its step size
    # when the next run has no window of its own).
    more = dict(n_burnin=0, n_adapt=0) if continued else {}
    second = s.sample(f, g, **more)
    blob = first.tobytes() + second.tobytes() + np.float64(s.scale).tobytes()
    return f"{hashlib.sha256(blob).hexdigest()[:20]}:{s.n_accept}"


RECORDED = {
    ("RWMH", "identity"): "10aa1379d88f6c3d2d75:78",
    ("RWMH", "dense"): "0e517eefda439fa59bbf:92",
    ("MALA", "identity"): "cab852cf86155084a98e:178",
    ("MALA", "dense"): "4444f8cb8315d4dd463e:185",
    ("AutoMALA", "identity"): "b1931c1e4eb040c5c797:158",
    ("AutoMALA", "dense"): "f250702266f5db658912:144",
    ("HMC", "identity"): "18737888d3c2e4c70142:196",
    ("HMC", "dense"): "887a2ce417824b3b2928:195",
    ("NUTS", "identity"): "64adad362f13a64aeab4:185",
    ("NUTS", "dense"): "2f7856be37f1ef6cd06d:194",
    ("NUTS", "tuned"): "3f83931314ef8338e53e:195",
    ("NUTS", "low_rank"): "97b35129242f73c43c93:195",
}


@pytest.mark.parametrize("key", sorted(RECORDED))
def test_draws_are_bit_identical(key):
    name, kind = key
    if not hasattr(zorvi, name):
        pytest.skip(f"{name} not built")
    options = dict(LOW_RANK, prec=PREC_CORRELATED) if kind == "low_rank" else {}
    assert digest(name, DENSE if kind == "dense" else None, kind == "tuned",
                  **options) == RECORDED[key]


if __name__ == "__main__":
    for name in SETTINGS:
        if hasattr(zorvi, name):
            for kind, precond in (("identity", None), ("dense", DENSE)):
                print(f"    ({name!r}, {kind!r}): {digest(name, precond)!r},")
    print(f"    ('NUTS', 'tuned'): {digest('NUTS', None, True)!r},")
    print(f"    ('NUTS', 'low_rank'): "
          f"{digest('NUTS', None, prec=PREC_CORRELATED, **LOW_RANK)!r},")

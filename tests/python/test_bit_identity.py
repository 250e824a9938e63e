"""Draws pinned bit for bit: every sampler, from fixed seeds, with an identity
and a dense preconditioner, against digests recorded from the straightforward
implementation; NUTS also on its opt-in paths (the multinomial transition,
learnt metrics), at larger dimensions and with compiled callables. Any
optimisation must leave these unchanged.

Re-record (only for a deliberate change of behaviour) with
    python tests/python/test_bit_identity.py
"""

import hashlib
import math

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
    ("NUTS", "low_rank"): "defdf6d2edfb6f688d9f:191",
}


@pytest.mark.parametrize("key", sorted(RECORDED))
def test_draws_are_bit_identical(key):
    name, kind = key
    if not hasattr(zorvi, name):
        pytest.skip(f"{name} not built")
    options = dict(LOW_RANK, prec=PREC_CORRELATED) if kind == "low_rank" else {}
    assert digest(name, DENSE if kind == "dense" else None, kind == "tuned",
                  **options) == RECORDED[key]


# The opt-in paths of NUTS (the multinomial transition, learnt metrics) and
# larger dimensions, where vectorised loops have remainders (37) and Eigen's
# products their column blocks (1000). The target is elementwise too, its sums
# exactly rounded (math.fsum) so that no library's reduction order enters.
def scaled_target(d):
    sd = np.linspace(0.5, 2.0, d)
    w = 1.0 / (sd * sd)

    def log_density(x):
        x2 = x * x
        return -0.5 * math.fsum(x2 * w) - 0.05 * math.fsum(x2 * x2)

    def grad_log_density(x):
        return -x * w - 0.2 * (x * x * x)

    return log_density, grad_log_density


def start(d):
    return 0.1 * ((np.arange(d) % 7) - 3.0)


OPT_IN = {
    "multinomial": dict(d=3, multinomial=True),
    "multinomial-dense-precond": dict(d=3, multinomial=True, precond=DENSE),
    "diag-multinomial": dict(d=3, adapt_metric="diag", multinomial=True),
    "diag-slice": dict(d=3, adapt_metric="diag"),
    "dense-multinomial": dict(d=3, adapt_metric="dense", multinomial=True),
    "dense-slice": dict(d=3, adapt_metric="dense"),
    "d37-multinomial": dict(d=37, multinomial=True),
    "d37-diag-multinomial": dict(d=37, adapt_metric="diag", multinomial=True),
    "d37-diag-slice": dict(d=37, adapt_metric="diag"),
    "d1000-diag-multinomial": dict(d=1000, adapt_metric="diag", multinomial=True),
    "d1000-slice": dict(d=1000),
}


def opt_in_digest(case, callables=None):
    settings = dict(OPT_IN[case])
    d = settings.pop("d")
    log_density, grad_log_density = callables or (
        (log_density_3, grad_log_density_3) if d == 3 else scaled_target(d))
    s = zorvi.NUTS(x0=np.array([0.4, -0.3, 0.2]) if d == 3 else start(d), n_burnin=60,
                   n_samples=100, n_adapt=60, scale=0.5, seed=7, **settings)
    first = s.sample(log_density, grad_log_density)
    second = s.sample(log_density, grad_log_density, n_burnin=0, n_adapt=0)
    blob = first.tobytes() + second.tobytes() + np.float64(s.scale).tobytes()
    return f"{hashlib.sha256(blob).hexdigest()[:20]}:{s.n_accept}"


log_density_3, grad_log_density_3 = log_density, grad_log_density

RECORDED_OPT_IN = {
    "multinomial": "40c997ec4fc154bbd339:91",
    "multinomial-dense-precond": "48fa0a05cc030d106eec:92",
    "diag-multinomial": "c73a1fdba37e609b1b4c:97",
    "diag-slice": "78444a0962735c815d66:93",
    "dense-multinomial": "6cd97f6e17278c797e07:97",
    "dense-slice": "6a341a4d3e9786bd268b:92",
    "d37-multinomial": "d095c21048a182e53421:100",
    "d37-diag-multinomial": "8926d90613489f3a2e60:100",
    "d37-diag-slice": "4b89d807181afb21e592:99",
    "d1000-diag-multinomial": "300ae95d13e4ffd55249:100",
    "d1000-slice": "cd3d6f5412656cd13420:100",
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("case", sorted(RECORDED_OPT_IN))
def test_opt_in_draws_are_bit_identical(case):
    assert opt_in_digest(case) == RECORDED_OPT_IN[case]


# Compiled callables (numba cfuncs as scipy.LowLevelCallable) take a path of
# their own in the binding and release the interpreter lock. Their sums run
# in order in one loop (numba contracts nothing and reorders no sum).
def compiled_target(d):
    numba = pytest.importorskip("numba")
    scipy = pytest.importorskip("scipy")
    from numba import types

    sd = np.linspace(0.5, 2.0, d)
    w = 1.0 / (sd * sd)

    @numba.njit
    def value_grad(x, g, n, w):
        s, q = 0.0, 0.0
        for i in range(n):
            x2 = x[i] * x[i]
            s += x2 * w[i]
            q += x2 * x2
            g[i] = -x[i] * w[i] - 0.2 * (x[i] * x[i] * x[i])
        return -0.5 * s - 0.05 * q

    value_sig = types.float64(types.CPointer(types.float64), types.intp, types.voidptr)
    grad_sig = types.float64(types.CPointer(types.float64), types.CPointer(types.float64),
                             types.intp, types.voidptr)

    @numba.cfunc(value_sig)
    def c_value(x, n, user_data):
        g = np.empty(n)
        return value_grad(numba.carray(x, n), g, n, w)

    @numba.cfunc(grad_sig)
    def c_grad(x, g, n, user_data):
        return value_grad(numba.carray(x, n), numba.carray(g, n), n, w)

    return scipy.LowLevelCallable(c_value.ctypes), scipy.LowLevelCallable(c_grad.ctypes)


RECORDED_COMPILED = {
    "d37-diag-multinomial": "102eafb5acaaf3669bec:100",
    "d37-diag-slice": "68ac2d5e9d61c22dc1ea:99",
    "d1000-diag-multinomial": "c6993a711507fe040557:100",
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("case", sorted(RECORDED_COMPILED))
def test_compiled_draws_are_bit_identical(case):
    d = OPT_IN[case]["d"]
    assert opt_in_digest(case, compiled_target(d)) == RECORDED_COMPILED[case]


if __name__ == "__main__":
    for name in SETTINGS:
        if hasattr(zorvi, name):
            for kind, precond in (("identity", None), ("dense", DENSE)):
                print(f"    ({name!r}, {kind!r}): {digest(name, precond)!r},")
    print(f"    ('NUTS', 'tuned'): {digest('NUTS', None, True)!r},")
    print(f"    ('NUTS', 'low_rank'): "
          f"{digest('NUTS', None, prec=PREC_CORRELATED, **LOW_RANK)!r},")
    for case in OPT_IN:
        print(f"    {case!r}: {opt_in_digest(case)!r},")
    for case in sorted(RECORDED_COMPILED):
        print(f"    {case!r}: {opt_in_digest(case, compiled_target(OPT_IN[case]['d']))!r},")

"""Hostile input never crashes the interpreter or corrupts a sampler: every
case ends in a valid result or in the exception its failure rules name, and
the object afterwards reads exactly as those rules say."""

import math

import numpy as np
import pytest

import zorvi
from conftest import Boom

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

pytestmark = [pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning"),
              pytest.mark.filterwarnings("ignore::RuntimeWarning")]

NAMES = [n for n in ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"] if hasattr(zorvi, n)]

# Constructor arguments of each class in order, with the kind of value each takes.
COMMON_HEAD = [("x0", "vec"), ("n_burnin", "count"), ("n_samples", "count")]
CTOR = {
    "RWMH": COMMON_HEAD + [("seed", "seed"), ("scale", "real"), ("precond", "mat")],
    "MALA": COMMON_HEAD + [("seed", "seed"), ("scale", "real"), ("precond", "mat")],
    "HMC": COMMON_HEAD + [("seed", "seed"), ("n_leap", "count"), ("scale", "real"),
                          ("precond", "mat")],
    "NUTS": COMMON_HEAD + [("n_adapt", "count"), ("seed", "seed"), ("target_accept", "real"),
                           ("max_tree_depth", "count"), ("gamma", "real"), ("t0", "count"),
                           ("kappa", "real"), ("scale", "real"), ("precond", "mat")],
    "AutoMALA": COMMON_HEAD + [("n_adapt", "count"), ("seed", "seed"), ("scale", "real"),
                               ("precond", "mat")],
}
SETTABLE = {name: [a for a, _ in args] for name, args in CTOR.items()}
# Every run-related failure that the public API defines.
RUN_ERRORS = (TypeError, ValueError, RuntimeError, IndexError)

HYPO = settings(max_examples=250, deadline=None, derandomize=True,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float for you")

    def __index__(self):
        raise ZeroDivisionError("no index for you")



def arrays():
    base = st.sampled_from([
        np.zeros(0), np.array(1.5), np.zeros((0, 0)), np.ones(3), np.ones((3, 1)), np.ones((1, 3)),
        np.eye(2), np.eye(3), np.full(2, np.nan), np.full(2, np.inf), np.arange(3),
        np.arange(6.0).reshape(2, 3), np.asfortranarray(np.eye(3) * 2), np.ones((3, 3, 3)),
        np.array(["a", "b"]), np.array([1 + 2j, 3]), np.eye(4)[:, ::2], np.ones(6)[::2],
        np.array([[2.0, 1.0], [1.0, -3.0]]), np.array([True, False]),
    ])

    def readonly(a):
        a = a.copy()
        a.setflags(write=False)
        return a

    return st.one_of(base, base.map(readonly))


def hostile():
    return st.one_of(
        st.none(), st.booleans(), st.integers(min_value=-2**70, max_value=2**70),
        st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=3),
        st.lists(st.floats(-1e3, 1e3), max_size=4), arrays(), st.just(BadFloat()),
        st.just(object()))


def valid_value(kind):
    return {
        "vec": st.sampled_from([None, np.array([0.1, -0.2]), [0.3, 0.1]]),
        "count": st.integers(0, 3),
        "seed": st.integers(0, 2**64 - 1),
        "real": st.floats(0.05, 1.5),
        "mat": st.sampled_from([None, np.eye(2), np.array([[1.0, 0.2], [0.2, 0.5]])]),
    }[kind]


def snapshot(s):
    return [np.array(v, dtype=object) if isinstance(v, np.ndarray) else v
            for v in s.__getstate__()]


def assert_same_state(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            np.testing.assert_array_equal(np.asarray(x, dtype=float), np.asarray(y, dtype=float))
        elif isinstance(x, float) and math.isnan(x):
            assert isinstance(y, float) and math.isnan(y)
        else:
            assert x == y


def log_density(x):
    return -0.5 * float(np.dot(x, x))


def grad(x):
    return -np.asarray(x, dtype=float)


@st.composite
def ctor_kwargs(draw, name):
    kwargs = {}
    for arg, kind in CTOR[name]:
        if draw(st.integers(0, 3)) == 0:
            kwargs[arg] = draw(hostile())
        elif draw(st.booleans()):
            kwargs[arg] = draw(valid_value(kind))
    return kwargs


@pytest.mark.parametrize("name", NAMES)
@HYPO
@given(data=st.data())
def test_constructor_takes_or_refuses(name, data):
    kwargs = data.draw(ctor_kwargs(name))
    try:
        s = getattr(zorvi, name)(**kwargs)
    except (TypeError, OverflowError):
        return
    state = s.__getstate__()
    restored = getattr(zorvi, name).__new__(getattr(zorvi, name))
    restored.__setstate__(state)
    assert_same_state(snapshot(restored), snapshot(s))


@pytest.mark.parametrize("name", NAMES)
@HYPO
@given(data=st.data())
def test_property_assignment_takes_or_keeps_the_old_value(name, data):
    s = getattr(zorvi, name)(x0=np.array([0.1, 0.2]))
    prop = data.draw(st.sampled_from(SETTABLE[name]))
    value = data.draw(hostile())
    before = getattr(s, prop)
    try:
        setattr(s, prop, value)
    except TypeError:
        after = getattr(s, prop)
        np.testing.assert_array_equal(np.asarray(after, dtype=float),
                                      np.asarray(before, dtype=float))
        return
    getattr(s, prop)
    s.__getstate__()


def make_callable(kind, k, n_dim):
    calls = [0]

    def counted(fn):
        def wrapper(x):
            calls[0] += 1
            if kind == "raise" and calls[0] > k:
                raise Boom(calls[0])
            return fn(x)
        return wrapper

    ld_results = {
        "nan": lambda x: math.nan, "inf": lambda x: math.inf, "-inf": lambda x: -math.inf,
        "str": lambda x: "x", "badfloat": lambda x: BadFloat(), "array": lambda x: np.ones(2),
        "int": lambda x: 3,
    }
    grad_results = {
        "short": lambda x: np.zeros(max(n_dim - 1, 0)), "long": lambda x: np.zeros(n_dim + 1),
        "nan": lambda x: np.full(n_dim, np.nan), "str": lambda x: "grad",
        "list": lambda x: [0.0] * n_dim, "ints": lambda x: np.zeros(n_dim, dtype=int),
        "column": lambda x: np.zeros((n_dim, 1)), "badfloat": lambda x: [BadFloat()] * n_dim,
        "fortran": lambda x: np.asfortranarray(np.zeros((n_dim, 1))),
        "strided": lambda x: np.zeros(2 * n_dim)[::2],
    }
    ld = counted(ld_results.get(kind, log_density))
    gr = counted(grad_results.get(kind, grad))
    return ld, gr


KINDS = ["ok", "raise", "nan", "inf", "-inf", "str", "badfloat", "array", "int", "short",
         "long", "list", "ints", "column", "fortran", "strided"]


@pytest.mark.parametrize("name", NAMES)
@HYPO
@given(kind=st.sampled_from(KINDS), k=st.integers(0, 30), x0=st.one_of(hostile(), st.none()),
       n_samples=st.integers(0, 4), n_burnin=st.integers(0, 3), use_x0=st.booleans())
def test_sample_ends_in_a_result_or_a_named_error(name, kind, k, x0, n_samples, n_burnin,
                                                  use_x0):
    s = getattr(zorvi, name)(x0=np.array([0.2, -0.1]), seed=3)
    if name == "HMC":
        s.n_leap = 3
    if name == "NUTS":
        s.max_tree_depth = 3
    s.sample(log_density, grad, n_samples=2)
    before = snapshot(s)
    n_dim = len(np.atleast_1d(x0)) if use_x0 and isinstance(x0, (list, np.ndarray)) else 2
    ld, gr = make_callable(kind, k, n_dim)
    args = {"x0": x0} if use_x0 else {}
    try:
        draws = s.sample(ld, gr, n_samples=n_samples, n_burnin=n_burnin, **args)
    except (*RUN_ERRORS, Boom, ZeroDivisionError, OverflowError):
        after = snapshot(s)
        # Position and acceptance count are untouched by a failed run; only
        # NUTS carries its engine and step size along with a run.
        np.testing.assert_array_equal(s.x0, before[2])
        assert after[-1] == before[-1]
        if name != "NUTS":
            assert after[0] == before[0]
        return
    assert draws.shape[0] == n_samples and draws.dtype == np.float64
    np.testing.assert_array_equal(s.x0, draws[-1])
    assert s.n_accept <= n_samples


def state_mutations(name):
    good = getattr(zorvi, name)(x0=np.array([0.5, 0.5]), seed=9).__getstate__()
    n = len(good)
    mutate = st.tuples(st.integers(0, n - 1), hostile()).map(
        lambda iv: good[:iv[0]] + (iv[1],) + good[iv[0] + 1:])
    resize = st.integers(0, n + 2).map(lambda m: (good + (None, None))[:m])
    text = st.one_of(
        st.text(alphabet="0123456789 -x\n", max_size=40),
        st.just(" ".join(["1"] * 313)),
        st.just(" ".join([str(2**64 - 1)] * 312 + ["312"])),
        st.just(" ".join(["0"] * 312 + ["0"])),
        st.just(good[0] + " 5"),
        st.just(good[0].replace(" ", "  ")),
    ).map(lambda t: (t,) + good[1:])
    return st.one_of(mutate, resize, text)


@pytest.mark.parametrize("name", NAMES)
@HYPO
@given(data=st.data())
def test_setstate_restores_or_refuses(name, data):
    cls = getattr(zorvi, name)
    state = data.draw(state_mutations(name))
    obj = cls.__new__(cls)
    try:
        obj.__setstate__(state)
    except (IndexError, RuntimeError, TypeError, ValueError):
        return
    # A restored object is complete: it pickles and, given a start, samples
    # (with a bounded amount of work: a restored leapfrog count may be huge).
    obj.__getstate__()
    if name == "HMC":
        obj.n_leap = 2
    if name in ("NUTS", "AutoMALA"):
        obj.n_adapt = 1
    try:
        obj.sample(log_density, grad, x0=np.array([0.1, 0.1]), n_samples=2, n_burnin=0)
    except ValueError:
        pass  # e.g. a restored precond that does not fit


@pytest.mark.parametrize("name", NAMES)
def test_zero_dimensional_start_gives_empty_rows(name):
    # Found by the tests above: the density correction once crashed here.
    s = getattr(zorvi, name)(x0=np.zeros(0), n_samples=3, n_burnin=1)
    draws = s.sample(lambda x: 0.0, lambda x: np.zeros(0))
    assert draws.shape == (3, 0)
    assert s.x0.shape == (0,)

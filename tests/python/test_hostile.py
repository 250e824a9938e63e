"""Hostile input never crashes the interpreter or corrupts a sampler: every
case ends in a valid result or in the exception its failure rules name, and
the object afterwards reads exactly as those rules say."""

import copy
import math
import pickle
import subprocess
import sys

import numpy as np
import pytest

import zorvi
from classes import CLASSES, COUNT, MATRIX, NAMES, REAL, START, UINT64, WHOLE_REAL
from conftest import Boom

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, event, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

pytestmark = [pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning"),
              pytest.mark.filterwarnings("ignore::RuntimeWarning")]

# Constructor arguments of each class in order (those taken by position), with
# the kind of value each takes.
VALUES_OF_KIND = {START: "vec", COUNT: "count", WHOLE_REAL: "count", UINT64: "seed",
                  REAL: "real", MATRIX: "mat"}
CTOR = {name: [(s.name, VALUES_OF_KIND[s.kind]) for s in CLASSES[name].positional]
        for name in NAMES}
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
    except ValueError as e:
        assert str(e).startswith("precond has shape")  # does not fit x0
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
    if CLASSES[name].adapts:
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


# -- huge counts and objects that were never initialised ----------------------

MAX_COUNT = 2**63 - 1
COUNT_ARGS = {name: [s.name for s in CLASSES[name].settings.values() if s.kind is COUNT]
              for name in NAMES}

# Each line once crashed the interpreter, returned unwritten memory or sampled
# from a leftover record; a child process runs them so that a crash cannot
# take the test runner down.
CRASH_SCRIPT = f"NAMES = {NAMES!r}\n" + """
import numpy as np, zorvi
ld, gr = (lambda x: -0.5 * float(x @ x)), (lambda x: -x)

def expect(error, fn):
    try:
        fn()
    except error:
        return
    raise AssertionError(f"{fn} did not raise {error.__name__}")

for cls in [getattr(zorvi, name) for name in NAMES]:
    s = cls(x0=np.array([0.5, -0.5]))
    expect(TypeError, lambda: s.sample(ld, gr, n_samples=2**63))
    expect(MemoryError, lambda: s.sample(ld, gr, n_samples=2**63 - 1, n_burnin=0))
    expect(TypeError, lambda: s.sample(ld, gr, n_samples=4, n_burnin=2**64 - 2))
    expect(ValueError, lambda: s.sample(ld, gr, n_samples=4, n_burnin=2**63 - 1))
    expect(TypeError, lambda: cls(n_samples=2**63))
    state = s.__getstate__()
    o = cls.__new__(cls)
    expect(RuntimeError, lambda: o.__setstate__(state[:4] + (2**63,) + state[5:]))
    for fn in (lambda: o.sample(ld, gr, x0=np.zeros(2), n_samples=3), lambda: o.scale,
               lambda: o.__getstate__(), lambda: setattr(o, "seed", 1)):
        expect(TypeError, fn)
    assert s.sample(ld, gr, n_samples=3).shape == (3, 2)
print("survived")
"""


def test_former_crashes_in_a_child_process():
    child = subprocess.run([sys.executable, "-c", CRASH_SCRIPT], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "survived"


def huge_counts():
    """Counts of every size that matters: small ones, ones whose draws can never
    be allocated, the edge of the range and beyond it on both sides."""
    return st.one_of(
        st.integers(0, 3),
        st.integers(2**52, 2**64 + 4),
        st.sampled_from([MAX_COUNT - 1, MAX_COUNT, MAX_COUNT + 1, 2**64 - 1, 2**64, -1]),
        st.integers(-2**70, -1))


def in_range(value):
    return 0 <= value <= MAX_COUNT


def expected_refusal(counts, dim):
    """The error that `sample` gives for in-range counts, or None for a run."""
    n_samples, n_burnin = counts["n_samples"], counts["n_burnin"]
    if n_samples == 0 or n_burnin + n_samples > MAX_COUNT:
        return ValueError
    if counts.get("n_leap", 0) > 2**32 - 1:
        return ValueError
    if dim > 0 and n_samples >= 2**52:  # at least 2^56 bytes: never allocatable
        return MemoryError
    return None


@pytest.mark.parametrize("name", NAMES)
@HYPO
@given(data=st.data())
def test_huge_counts_are_taken_or_refused_without_change(name, data):
    """However a count arrives (constructor, setter, `sample` override or
    pickled state), it is refused unless it lies in 0 to 2^63 - 1, and a run
    that cannot be is refused before anything changes."""
    cls = getattr(zorvi, name)
    route = data.draw(st.sampled_from(["constructor", "setter", "override", "state"]))
    dim = data.draw(st.sampled_from([0, 2]))
    given_counts = {arg: data.draw(huge_counts()) for arg in COUNT_ARGS[name]}
    extra = {"max_tree_depth": 3} if name == "NUTS" else {}
    s = cls(x0=np.full(dim, 0.25), n_samples=2, n_leap=2, **extra) if name == "HMC" else \
        cls(x0=np.full(dim, 0.25), n_samples=2, **extra)
    all_in_range = all(in_range(v) for v in given_counts.values())
    overrides = {}
    if route == "constructor":
        try:
            s = cls(x0=np.full(dim, 0.25), **given_counts, **extra)
        except TypeError:
            assert not all_in_range
            return
    elif route == "setter":
        for arg, value in given_counts.items():
            before = getattr(s, arg)
            try:
                setattr(s, arg, value)
            except TypeError:
                assert not in_range(value) and getattr(s, arg) == before
        given_counts = {arg: getattr(s, arg) for arg in given_counts}
    elif route == "state":
        state = list(s.__getstate__())
        for arg, value in given_counts.items():
            state[STATE_INDEX[name][arg]] = value
        s = cls.__new__(cls)
        try:
            s.__setstate__(tuple(state))
        except RuntimeError:
            assert not all_in_range
            with pytest.raises(TypeError, match="not initialised"):
                s.n_samples
            return
    else:
        overrides = {a: v for a, v in given_counts.items() if a != "n_leap"}
        given_counts = {**{a: getattr(s, a) for a in given_counts}, **overrides}
    assert all(getattr(s, a) == v for a, v in given_counts.items() if a not in overrides)

    before = snapshot(s)
    ld, gr = make_callable("raise", data.draw(st.integers(0, 20)), dim)
    event(f"{route}: {expected_refusal(given_counts, dim)}")
    try:
        draws = s.sample(ld, gr, **overrides)
    except TypeError:
        assert not all(in_range(v) for v in overrides.values())
        assert_same_state(snapshot(s), before)
        return
    except (ValueError, MemoryError) as e:
        assert type(e) is expected_refusal(given_counts, dim)
        assert_same_state(snapshot(s), before)
        return
    except Boom:
        assert expected_refusal(given_counts, dim) is None
        return
    assert expected_refusal(given_counts, dim) is None
    assert draws.shape == (given_counts["n_samples"], dim)


# Where each count sits in the pickled state.
STATE_INDEX = {name: {arg: CLASSES[name].settings[arg].slot for arg in COUNT_ARGS[name]}
               for name in NAMES}


def uninitialised_operations(name):
    """Every way of using an object: each property read and assigned, `sample`,
    the pickle pair and the copy protocols."""
    ld, gr = log_density, grad
    ops = [("read " + p, lambda o, p=p: getattr(o, p)) for p in SETTABLE[name] + ["n_accept"]]
    ops += [("assign " + p, lambda o, p=p, v=v: setattr(o, p, v))
            for p, v in [("x0", np.zeros(2)), ("n_samples", 3), ("scale", 0.5), ("seed", 1),
                         ("precond", np.eye(2))]]
    ops += [("sample", lambda o: o.sample(ld, gr, x0=np.zeros(2), n_samples=2)),
            ("getstate", lambda o: o.__getstate__()),
            ("pickle", lambda o: pickle.dumps(o)),
            ("copy", lambda o: copy.copy(o)),
            ("deepcopy", lambda o: copy.deepcopy(o))]
    return ops


@pytest.mark.parametrize("name", NAMES)
@HYPO
@given(data=st.data())
def test_uninitialised_objects_refuse_every_use_until_restored(name, data):
    """An object made by `__new__`, before and after any number of failed
    restores, refuses every method and property with TypeError; a restore
    that succeeds makes it whole."""
    cls = getattr(zorvi, name)
    obj = cls.__new__(cls)
    ops = uninitialised_operations(name)
    for _ in range(data.draw(st.integers(1, 6))):
        if data.draw(st.booleans()):
            label, op = data.draw(st.sampled_from(ops))
            with pytest.raises(TypeError, match="not initialised"):
                op(obj)
        else:
            state = data.draw(state_mutations(name))
            try:
                obj.__setstate__(state)
            except (IndexError, RuntimeError, TypeError, ValueError):
                continue
            break  # restored
    else:
        good = getattr(zorvi, name)(x0=np.array([0.5, 0.5]), seed=9)
        obj.__setstate__(good.__getstate__())
        assert_same_state(snapshot(obj), snapshot(good))
    obj.__getstate__()
    copy.deepcopy(obj)

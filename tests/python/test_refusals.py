"""Settings that make no run meaningful are refused by `sample` before any
callable is called, and a refused call leaves the object exactly as it was:
the same pickled state, the same run lengths, the same step size."""

import math

import numpy as np
import pytest

import zorvi
from classes import NAMES, having
from conftest import Boom

NAN, INF = math.nan, math.inf


def counting_callables(fail_after=None):
    """A log density and gradient that count their calls and, if asked, raise
    Boom once `fail_after` calls have been made (so a huge run ends early)."""
    calls = [0]

    def counted(fn):
        def wrapper(x):
            calls[0] += 1
            if fail_after is not None and calls[0] > fail_after:
                raise Boom()
            return fn(x)
        return wrapper

    return counted(lambda x: -0.5 * float(x @ x)), counted(lambda x: -x), calls


def make(name):
    extra = {"HMC": {"n_leap": 3}, "NUTS": {"max_tree_depth": 3}}.get(name, {})
    s = getattr(zorvi, name)(x0=np.array([0.3, -0.2]), n_samples=5, n_burnin=2, seed=8, **extra)
    ld, gr, _ = counting_callables()
    s.sample(ld, gr)
    return s


def full_state(s):
    state = list(s.__getstate__())
    if isinstance(s, zorvi.NUTS):
        state.append(s.max_tree_depth)  # not pickled
    return state


def assert_same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x, y)
        else:
            assert x == y or (x != x and y != y)


ALL = NAMES

# (classes, where the bad value goes, name, value, exception, message). "set"
# assigns it to the object before the call (setters check only the type), "arg"
# passes it to `sample`.
BAD_SETTINGS = [
    (ALL, "arg", "x0", np.array([0.0, NAN]), ValueError, "x0 must be finite"),
    (ALL, "arg", "x0", np.array([-INF, 1.0]), ValueError, "x0 must be finite"),
    (ALL, "set", "x0", np.array([INF, 0.0]), ValueError, "x0 must be finite"),
    (ALL, "set", "scale", NAN, ValueError, "scale must be finite and non-zero"),
    (ALL, "set", "scale", INF, ValueError, "scale must be finite and non-zero"),
    (ALL, "set", "scale", -INF, ValueError, "scale must be finite and non-zero"),
    (ALL, "set", "scale", 0.0, ValueError, "scale must be finite and non-zero"),
    (having("target_accept"), "set", "target_accept", 0.0, ValueError, r"target_accept must lie in \(0, 1\)"),
    (having("target_accept"), "set", "target_accept", 1.0, ValueError, r"target_accept must lie in \(0, 1\)"),
    (having("target_accept"), "set", "target_accept", -0.2, ValueError, r"target_accept must lie in \(0, 1\)"),
    (having("target_accept"), "set", "target_accept", NAN, ValueError, r"target_accept must lie in \(0, 1\)"),
    (having("gamma"), "set", "gamma", 0.0, ValueError, "gamma must be finite and positive"),
    (having("gamma"), "set", "gamma", -0.05, ValueError, "gamma must be finite and positive"),
    (having("gamma"), "set", "gamma", INF, ValueError, "gamma must be finite and positive"),
    (having("gamma"), "set", "gamma", NAN, ValueError, "gamma must be finite and positive"),
    (having("kappa"), "set", "kappa", 0.0, ValueError, r"kappa must lie in \(0, 1\]"),
    (having("kappa"), "set", "kappa", 1.5, ValueError, r"kappa must lie in \(0, 1\]"),
    (having("kappa"), "set", "kappa", INF, ValueError, r"kappa must lie in \(0, 1\]"),
    (having("kappa"), "set", "kappa", NAN, ValueError, r"kappa must lie in \(0, 1\]"),
    (having("n_leap"), "set", "n_leap", 2**32, ValueError, r"n_leap must not exceed 2\^32 - 1"),
    (having("n_leap"), "set", "n_leap", 2**63 - 1, ValueError, r"n_leap must not exceed 2\^32 - 1"),
    (ALL, "arg", "n_samples", 0, ValueError, "needs to be larger equal 1"),
    (ALL, "arg", "n_burnin", 2**63 - 5, ValueError, r"n_burnin \+ n_samples must not exceed"),
    (ALL, "set", "n_samples", 2**62, MemoryError, "cannot be allocated"),
    (ALL, "arg", "n_samples", 2**62, MemoryError, "cannot be allocated"),
    (ALL, "arg", "n_samples", 2**52, MemoryError, "cannot be allocated"),
    # Python's own wording for an argument of the wrong type or range.
    (ALL, "arg", "n_samples", 2**63, TypeError,
     r"sample\(\) argument 'n_samples' must be an int from 0 to 2\*\*63 - 1 or None, not the int "),
    (ALL, "arg", "n_burnin", 2**64 - 2, TypeError,
     r"sample\(\) argument 'n_burnin' must be an int from 0 to 2\*\*63 - 1 or None, not the int "),
    (ALL, "arg", "n_burnin", -1, TypeError,
     r"sample\(\) argument 'n_burnin' must be an int from 0 to 2\*\*63 - 1 or None, not the int -1$"),
    (having("n_adapt"), "arg", "n_adapt", 2**63, TypeError,
     r"sample\(\) argument 'n_adapt' must be an int from 0 to 2\*\*63 - 1 or None, not the int "),
    (ALL, "set", "precond", np.ones((1, 4)), ValueError, "precond has shape"),
]
CASES = [pytest.param(name, where, what, value, error, match,
                      id=f"{name}-{where}-{what}={value!r}".replace("\n", ""))
         for names, where, what, value, error, match in BAD_SETTINGS for name in names]


@pytest.mark.parametrize("name, where, what, value, error, match", CASES)
def test_bad_setting_is_refused_before_any_call_and_changes_nothing(name, where, what, value,
                                                                    error, match):
    s = make(name)
    good = getattr(s, what)
    kwargs = {what: value} if where == "arg" else {}
    if where == "set":
        setattr(s, what, value)
    before = full_state(s)
    ld, gr, calls = counting_callables()
    with pytest.raises(error, match=match):
        s.sample(ld, gr, **kwargs)
    assert calls[0] == 0
    assert_same(full_state(s), before)
    # Mended, the same object runs again and leaves finite settings behind.
    if where == "set":
        setattr(s, what, good)
    draws = s.sample(ld, gr)
    assert draws.shape == (5, 2) and np.isfinite(draws).all()
    assert math.isfinite(s.scale)


# Settings at the edge that stay allowed, including a negative step size. A
# callable that fails after a few calls shows that the run started.
HARMLESS = [
    (ALL, "scale", -0.5),
    (ALL, "n_burnin", 2**63 - 6),
    (having("kappa"), "kappa", 1.0),
    (having("target_accept"), "target_accept", 0.999),
    (having("gamma"), "gamma", 1e-300),
    (having("n_leap"), "n_leap", 2**32 - 1),
]


@pytest.mark.parametrize("name, what, value",
                         [(n, w, v) for names, w, v in HARMLESS for n in names])
def test_edge_settings_are_allowed(name, what, value):
    s = make(name)
    setattr(s, what, value)
    ld, gr, calls = counting_callables(fail_after=40)
    try:
        draws = s.sample(ld, gr)
    except Boom:
        assert calls[0] == 41
    else:
        assert draws.shape == (5, 2)
    assert getattr(s, what) == value or what == "scale"


@pytest.mark.parametrize("name", NAMES)
def test_a_stored_non_finite_start_is_refused_too(name):
    s = make(name)
    s.x0 = np.array([NAN, 0.0])
    ld, gr, calls = counting_callables()
    with pytest.raises(ValueError, match="x0 must be finite"):
        s.sample(ld, gr)
    draws = s.sample(ld, gr, x0=np.zeros(2))  # an explicit finite start is used instead
    assert np.isfinite(draws).all() and calls[0] > 0

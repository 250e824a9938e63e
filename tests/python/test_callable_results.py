"""What a run does with a callable's result that it cannot use: an error that
names the callable and what was expected, or, when the result's own
conversion raises, that very exception."""

import numpy as np
import pytest

import zorvi

from classes import GRADIENT_NAMES, NAMES


class Raising:
    """A result whose conversion to a number or an array raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __array__(self, dtype=None, copy=None):
        raise self.exc


def cast_error(type_name, callable_name, expected):
    return (RuntimeError, rf"^Unable to cast Python instance of type <class '{type_name}'> "
                          rf"returned by {callable_name}: expected {expected}")


FLOAT = "a float"
VECTOR = r"a vector of floats \(a 1-D array or an n x 1 array\)"

# (returned by, result, exception, message)
LOG_DENSITY_RESULTS = [
    (None, *cast_error("NoneType", "log_density", FLOAT)),
    ("1.5", *cast_error("str", "log_density", FLOAT)),
    (1j, *cast_error("complex", "log_density", FLOAT)),
    (Raising(KeyboardInterrupt()), KeyboardInterrupt, None),
    (Raising(SystemExit(3)), SystemExit, None),
    (Raising(ZeroDivisionError("inside __float__")), ZeroDivisionError, "inside __float__"),
]
GRADIENT_RESULTS = [
    (None, *cast_error("NoneType", "grad_log_density", VECTOR)),
    (np.eye(2), *cast_error("numpy.ndarray", "grad_log_density", VECTOR)),
    (["a", "b"], *cast_error("list", "grad_log_density", VECTOR)),
    ([None, 1.0], *cast_error("NoneType", "grad_log_density", VECTOR)),
    (Raising(KeyboardInterrupt()), KeyboardInterrupt, None),
    (Raising(SystemExit(3)), SystemExit, None),
    ([0.0, Raising(ValueError("inside __float__"))], ValueError, "inside __float__"),
]


def run_and_check(name, log_density, grad, error, match):
    s = getattr(zorvi, name)(x0=np.array([0.2, 0.1]), n_samples=3, seed=2)
    s.sample(lambda x: -0.5 * float(x @ x), lambda x: -x)
    x0, n_accept = s.x0, s.n_accept
    with pytest.raises(error, match=match) as info:
        s.sample(log_density, grad)
    np.testing.assert_array_equal(s.x0, x0)
    if error is KeyboardInterrupt:
        # An interruption keeps the run so far: here no iteration completed.
        assert s.n_accept == 0 and info.value.draws.shape == (0, 2)
    else:
        assert s.n_accept == n_accept
    return info.value


@pytest.mark.parametrize("result, error, match", LOG_DENSITY_RESULTS)
@pytest.mark.parametrize("name", NAMES)
def test_log_density_results(name, result, error, match):
    exc = run_and_check(name, lambda x: result, lambda x: -x, error, match)
    if isinstance(result, Raising):
        assert exc is result.exc
        assert "while converting the result of log_density" in exc.__notes__


@pytest.mark.parametrize("result, error, match", GRADIENT_RESULTS)
@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_gradient_results(name, result, error, match):
    exc = run_and_check(name, lambda x: -0.5 * float(x @ x), lambda x: result, error, match)
    if isinstance(result, Raising):
        assert exc is result.exc


@pytest.mark.parametrize("name, which", [(n, "log_density") for n in NAMES]
                         + [(n, "grad_log_density") for n in GRADIENT_NAMES])
def test_a_none_callable_names_itself_when_first_needed(name, which):
    fns = {"log_density": lambda x: -0.5 * float(x @ x), "grad_log_density": lambda x: -x}
    fns[which] = None
    # A missing gradient is a log_density that does not return the pair.
    error = RuntimeError if which == "log_density" else TypeError
    run_and_check(name, fns["log_density"], fns["grad_log_density"], error, rf"^{which} is None")

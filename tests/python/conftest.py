"""Shared targets and helpers for the Python tests."""

from dataclasses import dataclass, field

import numpy as np
import pytest


@dataclass
class GaussianTarget:
    mean: np.ndarray
    cov: np.ndarray
    prec: np.ndarray = field(init=False)

    def __post_init__(self):
        self.prec = np.linalg.inv(self.cov)

    def log_density(self, x):
        d = x - self.mean
        return -0.5 * d @ self.prec @ d

    def grad(self, x):
        return -self.prec @ (x - self.mean)


@pytest.fixture
def gaussian_2d():
    """A correlated 2-D Gaussian away from the origin."""
    return GaussianTarget(np.array([1.0, -2.0]), np.array([[1.0, 0.8], [0.8, 1.0]]))


@pytest.fixture
def std_normal():
    """Isotropic standard normal in any dimension."""
    return GaussianTarget(np.zeros(3), np.eye(3))


class Counted:
    """A callable counting its calls in `n`."""

    def __init__(self, fn):
        self.fn, self.n = fn, 0

    def __call__(self, x):
        self.n += 1
        return self.fn(x)


class CallLog:
    """Wraps callables and records each call as (name, copy of the argument)."""

    def __init__(self):
        self.calls = []

    def wrap(self, name, fn):
        def recorded(x):
            self.calls.append((name, np.array(x, copy=True)))
            return fn(x)

        return recorded

    def count(self, name):
        return sum(1 for n, _ in self.calls if n == name)


@pytest.fixture
def call_log():
    return CallLog()


def assert_moments(draws, mean, cov, n_eff_fraction=0.1):
    """Means and covariance within a generous Monte Carlo tolerance: the
    standard error is taken for an effective sample size of a tenth of the
    draws, and six of those are allowed."""
    n_eff = max(len(draws) * n_eff_fraction, 10)
    sd = np.sqrt(np.diag(cov))
    np.testing.assert_array_less(np.abs(draws.mean(axis=0) - mean), 6 * sd / np.sqrt(n_eff))
    scale = np.outer(sd, sd)
    np.testing.assert_array_less(np.abs(np.cov(draws.T) - cov), 6 * scale * np.sqrt(2 / n_eff))


class Boom(Exception):
    """An exception of the tests' own, to see that exactly it comes through."""


def raise_boom(x):
    raise Boom()


# Failing callables for a gradient sampler, as (log density, gradient,
# expected error); "ok" stands for the target's own callable.
CALLABLE_FAILURES = [
    ("ok", raise_boom, Boom),
    (raise_boom, "ok", Boom),
    # Without a gradient, log_density must return the pair (log density, gradient).
    ("ok", None, TypeError),
    (None, "ok", RuntimeError),
    ("ok", lambda x: "nope", RuntimeError),
    (lambda x: "nope", "ok", RuntimeError),
    ("ok", lambda x: np.zeros(3), ValueError),
]

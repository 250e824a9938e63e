"""The HMC class: construction, properties, sampling, failures and pickling."""

import copy
import pickle

import numpy as np
import pytest

import zorvi
from conftest import CALLABLE_FAILURES, GaussianTarget, assert_moments


def test_call_pattern(call_log, std_normal):
    # One value request at the start, then per leapfrog step two gradient
    # requests, each followed by the log density at the same position.
    s = zorvi.HMC(n_leap=3, n_samples=1, scale=0.1)
    s.sample(
        call_log.wrap("lp", std_normal.log_density),
        call_log.wrap("grad", std_normal.grad),
        x0=np.ones(3),
    )
    assert call_log.count("grad") == 6
    assert call_log.count("lp") == 8
    names = [n for n, _ in call_log.calls]
    assert names == ["lp"] + ["grad", "lp"] * 6 + ["lp"]
    for (n, x), (_, y) in zip(call_log.calls, call_log.calls[1:]):
        if n == "grad":
            np.testing.assert_array_equal(x, y)


def test_zero_leap_steps_accepts_every_proposal(call_log, std_normal):
    s = zorvi.HMC(n_leap=0, n_samples=25, n_burnin=5)
    x0 = np.array([0.5, -1.0, 2.0])
    draws = s.sample(
        call_log.wrap("lp", std_normal.log_density), call_log.wrap("grad", std_normal.grad), x0=x0
    )
    assert call_log.count("grad") == 0
    assert call_log.count("lp") == 1 + 30
    assert s.n_accept == 25
    np.testing.assert_array_equal(draws, np.tile(x0, (25, 1)))


def test_sample_shape_overrides_and_continuation(gaussian_2d):
    s = zorvi.HMC(x0=np.zeros(2), n_samples=5, n_leap=4, scale=0.3)
    draws = s.sample(gaussian_2d.log_density, gaussian_2d.grad, n_burnin=3)
    assert draws.shape == (5, 2)
    assert draws.dtype == np.float64
    assert s.n_burnin == 3
    np.testing.assert_array_equal(s.x0, draws[-1])
    assert 0 <= s.n_accept <= 5


def test_calls_continue_the_stream_until_reseeded(gaussian_2d):
    s = zorvi.HMC(n_samples=50, n_leap=5, scale=0.2)
    x0 = np.array([0.0, 0.0])
    a = s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=x0)
    b = s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=x0)
    assert not np.array_equal(a, b)
    s.seed = 42
    np.testing.assert_array_equal(s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=x0), a)
    s.seed = 43
    assert not np.array_equal(s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=x0), a)


def test_mass_matrix_is_used(gaussian_2d):
    x0 = np.zeros(2)
    plain = zorvi.HMC(n_samples=20, n_leap=3, scale=0.2)
    massive = zorvi.HMC(n_samples=20, n_leap=3, scale=0.2, precond=np.linalg.inv(gaussian_2d.cov))
    a = plain.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=x0)
    b = massive.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=x0)
    assert not np.array_equal(a, b)


@pytest.mark.parametrize("use_mass", [False, True])
def test_moments_correlated_2d(gaussian_2d, use_mass):
    precond = np.linalg.inv(gaussian_2d.cov) if use_mass else None
    s = zorvi.HMC(n_burnin=200, n_samples=4000, n_leap=8, scale=0.2, seed=7, precond=precond)
    draws = s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=np.zeros(2))
    assert_moments(draws, gaussian_2d.mean, gaussian_2d.cov)
    assert s.n_accept > 0.5 * 4000


def test_moments_10d():
    sd = np.linspace(0.5, 2.0, 10)
    target = GaussianTarget(np.arange(10.0) - 5.0, np.diag(sd**2))
    s = zorvi.HMC(n_burnin=200, n_samples=4000, n_leap=12, scale=0.2, seed=3)
    draws = s.sample(target.log_density, target.grad, x0=np.zeros(10))
    assert_moments(draws, target.mean, target.cov)


# -- failures ---------------------------------------------------------------


def test_gradient_is_required(gaussian_2d):
    with pytest.raises(TypeError):
        zorvi.HMC(x0=np.zeros(2)).sample(gaussian_2d.log_density)


def test_run_length_checks(gaussian_2d):
    s = zorvi.HMC()
    with pytest.raises(ValueError, match=r"^No starting point supplied\.$"):
        s.sample(gaussian_2d.log_density, gaussian_2d.grad, n_samples=3, n_burnin=2)
    assert (s.n_samples, s.n_burnin) == (1000, 0)
    s.x0 = np.zeros(2)
    with pytest.raises(ValueError, match=r"^Number of samples n_samples needs to be larger equal 1\.$"):
        s.sample(gaussian_2d.log_density, gaussian_2d.grad, n_samples=0)
    assert s.n_samples == 1000


@pytest.mark.parametrize("lp, grad, exc", CALLABLE_FAILURES)
def test_callable_failures_leave_object(gaussian_2d, lp, grad, exc):
    lp = gaussian_2d.log_density if lp == "ok" else lp
    grad = gaussian_2d.grad if grad == "ok" else grad
    s = zorvi.HMC(x0=np.array([0.5, 0.5]), n_samples=10, n_leap=2, scale=0.1)
    s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    x0, n_accept = s.x0, s.n_accept
    with pytest.raises(exc):
        s.sample(lp, grad, n_samples=4)
    np.testing.assert_array_equal(s.x0, x0)
    assert s.n_accept == n_accept
    assert s.n_samples == 4


@pytest.mark.parametrize(
    "precond",
    [np.ones((4, 1)), np.array([[1.0, 2.0], [0.0, 1.0]]), -np.eye(2)],
    ids=["not-square", "not-symmetric", "not-positive-definite"],
)
def test_precond_must_fit_when_used(gaussian_2d, precond):
    s = zorvi.HMC(x0=np.zeros(2), n_samples=3)
    s.precond = precond
    with pytest.raises(ValueError):
        s.sample(gaussian_2d.log_density, gaussian_2d.grad)


def test_precond_of_other_size_is_refused(gaussian_2d):
    kw = dict(x0=np.zeros(2), n_samples=10, n_leap=3, scale=0.2)
    with pytest.raises(ValueError, match=r"shape \(3, 3\), but a starting point of length 2"):
        zorvi.HMC(precond=np.eye(3), **kw)


# -- pickling ---------------------------------------------------------------


@pytest.mark.parametrize("clone", [lambda s: pickle.loads(pickle.dumps(s)), copy.deepcopy])
def test_restored_object_continues(gaussian_2d, clone):
    s = zorvi.HMC(x0=np.zeros(2), n_samples=30, n_leap=4, scale=0.3, seed=9, precond=np.diag([1.0, 2.0]))
    s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    r = clone(s)
    for name in ("n_burnin", "n_samples", "n_leap", "scale", "seed", "n_accept"):
        assert getattr(r, name) == getattr(s, name)
    np.testing.assert_array_equal(r.precond, s.precond)
    np.testing.assert_array_equal(r.x0, s.x0)
    np.testing.assert_array_equal(
        r.sample(gaussian_2d.log_density, gaussian_2d.grad),
        s.sample(gaussian_2d.log_density, gaussian_2d.grad),
    )



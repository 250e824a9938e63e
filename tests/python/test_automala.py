"""The AutoMALA class: construction, properties, the opening window, kernel
calls, sampling, errors and pickling."""

import copy
import pickle

import numpy as np
import pytest
from conftest import Boom, GaussianTarget, assert_moments

import zorvi


@pytest.fixture
def badly_scaled():
    """Standard deviations 0.1 and 1: a step that suits one direction is
    far off for the other."""
    return GaussianTarget(np.array([0.0, 3.0]), np.diag([0.01, 1.0]))


def test_correlated_gaussian_moments(gaussian_2d):
    s = zorvi.AutoMALA(gaussian_2d.mean, n_burnin=200, n_samples=10000, seed=3)
    draws = s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    assert_moments(draws, gaussian_2d.mean, gaussian_2d.cov, n_eff_fraction=0.05)
    assert 0 < s.n_accept < 10000


def test_badly_scaled_gaussian_moments(badly_scaled):
    # MALA with the same step size of 1 barely moves on this target; the
    # per-iteration search finds workable steps.
    s = zorvi.AutoMALA(badly_scaled.mean, n_burnin=200, n_samples=10000, seed=3)
    draws = s.sample(badly_scaled.log_density, badly_scaled.grad)
    assert_moments(draws, badly_scaled.mean, badly_scaled.cov, n_eff_fraction=0.01)
    assert s.n_accept > 5000

    mala = zorvi.MALA(badly_scaled.mean, n_burnin=200, n_samples=10000, seed=3)
    mala.sample(badly_scaled.log_density, badly_scaled.grad)
    assert mala.n_accept < 500


def logistic_regression(seed, n_rows=500, n_coef=5):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n_rows, n_coef))
    y = (rng.random(n_rows) < 1 / (1 + np.exp(-X @ rng.standard_normal(n_coef)))).astype(float)

    def log_density(beta):
        eta = X @ beta
        return y @ eta - np.logaddexp(0.0, eta).sum() - 0.5 * beta @ beta

    def grad(beta):
        return X.T @ (y - 1 / (1 + np.exp(-X @ beta))) - beta

    return log_density, grad, n_coef


def correlated(dim, rho):
    cov = np.full((dim, dim), rho) + (1 - rho) * np.eye(dim)
    target = GaussianTarget(np.zeros(dim), cov)
    return target.log_density, target.grad, dim


@pytest.mark.parametrize("target", ["logistic", "normal_10d", "correlated_10d"])
@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_accepts_often_from_a_random_start(target, seed):
    # The forward and reverse searches see the same |log ratio|, so they
    # agree on the step size and proposals are accepted.
    log_density, grad, dim = {
        "logistic": lambda: logistic_regression(0),
        "normal_10d": lambda: correlated(10, 0.0),
        "correlated_10d": lambda: correlated(10, 0.5),
    }[target]()
    x0 = np.random.default_rng(seed).standard_normal(dim)
    s = zorvi.AutoMALA(x0, n_burnin=100, n_samples=1000, seed=seed)
    s.sample(log_density, grad)
    assert s.n_accept > 300


@pytest.mark.parametrize("precond", [[[1.0, 1.0], [1.0, 2.0]], [[2.0, -0.9], [-0.9, 0.5]], [[4.0, 0.0], [0.0, 0.25]]])
def test_preconditioner_is_the_mass_matrix(gaussian_2d, precond):
    # Any SPD matrix works as the momentum's covariance; the velocity is
    # P^-1 p. The inverse covariance is the ideal one.
    n_calls = 0

    def log_density(x):
        nonlocal n_calls
        n_calls += 1
        return gaussian_2d.log_density(x)

    for P in (np.array(precond), gaussian_2d.prec):
        n_calls = 0
        s = zorvi.AutoMALA(gaussian_2d.mean, n_burnin=200, n_samples=5000, seed=7, precond=P)
        draws = s.sample(log_density, gaussian_2d.grad)
        assert s.n_accept > 1500
        assert n_calls < 40 * 5200  # a few leapfrog steps per draw, not thousands
        assert_moments(draws, gaussian_2d.mean, gaussian_2d.cov, n_eff_fraction=0.02)


def test_nan_ratio_shrinks_the_step(gaussian_2d):
    # A density that is NaN far out makes large steps fail; the search
    # shrinks them instead of stalling, and the chain still samples.
    def log_density(x):
        return np.nan if np.abs(x - gaussian_2d.mean).max() > 6 else gaussian_2d.log_density(x)

    s = zorvi.AutoMALA(gaussian_2d.mean, n_samples=3000, seed=2, scale=64.0)
    draws = s.sample(log_density, gaussian_2d.grad)
    assert s.n_accept > 900
    assert np.isfinite(draws).all()


def test_four_calls_per_leapfrog_step(call_log, std_normal):
    s = zorvi.AutoMALA(np.array([0.3, -0.2, 0.1]), n_samples=3, seed=2)
    s.sample(call_log.wrap("logp", std_normal.log_density), call_log.wrap("grad", std_normal.grad))
    names = [n for n, _ in call_log.calls]
    assert names[0] == "logp"
    steps = call_log.calls[1:]
    assert len(steps) % 4 == 0
    for i in range(0, len(steps), 4):
        assert [n for n, _ in steps[i:i + 4]] == ["grad", "logp", "grad", "logp"]
        np.testing.assert_array_equal(steps[i][1], steps[i + 1][1])
        np.testing.assert_array_equal(steps[i + 2][1], steps[i + 3][1])


def test_opening_window_holds_the_start_in_every_call(std_normal):
    start = np.array([0.5, -0.5, 1.0])
    s = zorvi.AutoMALA(start, n_burnin=2, n_samples=8, n_adapt=5, seed=1)
    first = s.sample(std_normal.log_density, std_normal.grad)
    np.testing.assert_array_equal(first[:3], np.tile(start, (3, 1)))
    assert not np.array_equal(first[-1], start)

    # The window applies afresh from the continued position, and a window
    # covering every kept row leaves the chain where it was.
    second = s.sample(std_normal.log_density, std_normal.grad, n_adapt=10)
    assert s.n_adapt == 10 and s.n_accept == 0
    np.testing.assert_array_equal(second, np.tile(first[-1], (8, 1)))
    np.testing.assert_array_equal(s.x0, first[-1])


def test_window_inside_burnin_writes_every_row(std_normal):
    s = zorvi.AutoMALA(np.zeros(3), n_burnin=10, n_adapt=10, n_samples=50, seed=4)
    draws = s.sample(std_normal.log_density, std_normal.grad)
    assert np.isfinite(draws).all() and len(np.unique(draws[:, 0])) > 1
    state = s.__getstate__()
    assert len(state) == 12 and state[5] == 10


def test_repeated_calls_continue_the_stream(std_normal):
    s = zorvi.AutoMALA(np.zeros(3), n_samples=40, seed=9, scale=0.5)
    a = s.sample(std_normal.log_density, std_normal.grad, x0=np.zeros(3))
    b = s.sample(std_normal.log_density, std_normal.grad, x0=np.zeros(3))
    assert not np.array_equal(a, b)
    assert s.scale == 0.5


def test_flat_target_ends(call_log):
    # Every step size is acceptable, so each search grows until doubling
    # overflows and stops there.
    s = zorvi.AutoMALA(np.zeros(1), n_samples=5, seed=1)
    draws = s.sample(call_log.wrap("logp", lambda x: 0.0),
                     call_log.wrap("grad", lambda x: np.zeros(1)))
    assert draws.shape == (5, 1)
    # About 1024 leapfrog steps per search, two searches per iteration.
    assert call_log.count("grad") < 5 * 2 * 1030 * 2


def raises(exc):
    def fn(x):
        raise exc

    return fn



@pytest.mark.parametrize(
    "grad, error, match",
    [
        (None, TypeError, "^grad_log_density is None, but the sampler needs"),
        (raises(Boom("grad failed")), Boom, "grad failed"),
        (lambda x: {"not": "a vector"}, RuntimeError, "Unable to cast Python instance of type "),
        (lambda x: np.zeros(1), ValueError, "length 1 for a position of length 2"),
    ],
)
def test_failing_gradient_leaves_position_and_count(gaussian_2d, grad, error, match):
    s = zorvi.AutoMALA(np.array([0.5, 0.5]), n_samples=3)
    with pytest.raises(error, match=match):
        s.sample(gaussian_2d.log_density, grad, n_samples=6, n_burnin=1, n_adapt=2)
    assert (s.n_samples, s.n_burnin, s.n_adapt, s.n_accept) == (6, 1, 2, 0)
    np.testing.assert_array_equal(s.x0, [0.5, 0.5])


def test_argument_errors(gaussian_2d):
    s = zorvi.AutoMALA()
    with pytest.raises(TypeError, match="Pass grad_log_density, or let log_density return"):
        s.sample(gaussian_2d.log_density, x0=np.zeros(2))
    with pytest.raises(ValueError, match="^No starting point supplied.$"):
        s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    s.precond = np.array([[1.0, 2.0], [2.0, 1.0]])
    with pytest.raises(ValueError, match="symmetric positive definite"):
        s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=np.zeros(2))


def test_pickle_state_and_restore(gaussian_2d):
    s = zorvi.AutoMALA(np.array([0.1, 0.2]), n_burnin=4, n_samples=20, n_adapt=3, seed=17,
                       scale=0.6)
    s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    state = s.__getstate__()
    assert len(state) == 12 and state[9] is None
    assert state[1] == 17 and state[3:6] == (4, 20, 3) and state[6] == 0.6
    assert state[7].shape == (0, 0) and state[8] == s.n_accept

    restored_copies = (pickle.loads(pickle.dumps(s)), copy.deepcopy(s))
    expected = s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    for restored in restored_copies:
        assert restored.n_adapt == 3 and restored.n_accept == state[8]
        np.testing.assert_array_equal(
            restored.sample(gaussian_2d.log_density, gaussian_2d.grad), expected)

    with pytest.raises(IndexError):
        zorvi.AutoMALA.__new__(zorvi.AutoMALA).__setstate__(state[:8])

"""The NUTS class: construction, properties, adaptation, the random stream
that continues across calls, failures and pickling."""

import copy
import math
import pickle

import numpy as np
import pytest

import zorvi
from conftest import CALLABLE_FAILURES, GaussianTarget, assert_moments


def test_call_pattern(call_log, std_normal):
    # Every gradient request is followed by the log density at that position.
    s = zorvi.NUTS(n_samples=3, max_tree_depth=3, scale=0.5)
    s.sample(
        call_log.wrap("lp", std_normal.log_density),
        call_log.wrap("grad", std_normal.grad),
        x0=np.ones(3),
    )
    calls = call_log.calls
    assert call_log.count("grad") > 0
    for (n, x), nxt in zip(calls, calls[1:] + [(None, None)]):
        if n == "grad":
            assert nxt[0] == "lp"
            np.testing.assert_array_equal(x, nxt[1])


def test_stream_continues_across_calls(gaussian_2d):
    s = zorvi.NUTS(n_samples=20, scale=0.5)
    x0 = np.zeros(2)
    text = s.__getstate__()[0]
    a = s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=x0)
    assert s.__getstate__()[0] != text
    b = s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=x0)
    assert not np.array_equal(a, b)
    np.testing.assert_array_equal(s.x0, b[-1])
    assert 0 <= s.n_accept <= 20


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # short runs; warnings tested elsewhere
def test_run_length_overrides_persist(gaussian_2d):
    s = zorvi.NUTS(x0=np.zeros(2))
    draws = s.sample(gaussian_2d.log_density, gaussian_2d.grad, n_samples=4, n_burnin=2, n_adapt=50)
    assert draws.shape == (4, 2)
    assert (s.n_samples, s.n_burnin, s.n_adapt) == (4, 2, 50)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # short runs; warnings tested elsewhere
@pytest.mark.parametrize("scale", [1e-3, 0.3, 1.0, 50.0])
def test_without_adaptation_the_searched_scale_is_kept(gaussian_2d, scale):
    # The search moves the start by factors of two, up or down, to where one
    # step's acceptance ratio crosses one half, and the run keeps that.
    s = zorvi.NUTS(x0=np.zeros(2), n_samples=10, scale=scale)
    s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    n_moves = math.log2(s.scale / scale)
    assert abs(n_moves - round(n_moves)) < 1e-9
    assert 0.1 < s.scale < 4.0


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # short runs; warnings tested elsewhere
def test_kappa_weights_the_final_average_only(gaussian_2d):
    # Inside the window each iteration uses the latest iterate, so kappa
    # changes no draw of the window; the window ends on the kappa-weighted
    # average of the iterates.
    kw = dict(x0=np.zeros(2), n_samples=30, n_adapt=30, seed=5)
    a, b = zorvi.NUTS(**kw), zorvi.NUTS(kappa=0.1, **kw)
    da = a.sample(gaussian_2d.log_density, gaussian_2d.grad)
    db = b.sample(gaussian_2d.log_density, gaussian_2d.grad)
    np.testing.assert_array_equal(da, db)
    assert a.scale != b.scale
    assert b.kappa == 0.1


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("scale", [1.0, 8.0])
def test_narrow_target_samples_with_default_settings(seed, scale):
    # N(0, 0.05^2) with no adaptation window: the search halves from a step
    # size of 1 and the run keeps what it found.
    sd = 0.05
    s = zorvi.NUTS(x0=np.array([0.01]), n_samples=3000, seed=seed, scale=scale)
    draws = s.sample(lambda x: -0.5 * (x[0] / sd) ** 2, lambda x: -x / sd**2)
    assert s.n_accept > 2000
    assert_moments(draws, np.zeros(1), np.array([[sd**2]]))


@pytest.mark.parametrize("target_accept, low, high", [(0.65, 0.85, 1.3), (0.8, 0.5, 1.2), (0.9, 0.45, 0.8)])
def test_adapted_scale_and_tree_size_follow_the_target_rate(target_accept, low, high):
    # 10-D standard normal: the step size that gives each acceptance rate is
    # known, and the trees stay small (no iteration runs to full depth).
    for seed in range(1, 11):
        x0 = np.random.default_rng(seed).standard_normal(10)
        n_grad = 0

        def grad(x):
            nonlocal n_grad
            n_grad += 1
            return -x

        s = zorvi.NUTS(x0=x0, n_burnin=150, n_adapt=150, n_samples=200, seed=seed,
                       target_accept=target_accept)
        s.sample(lambda x: -0.5 * x @ x, grad)
        assert low <= s.scale <= high, (seed, s.scale)
        assert n_grad / 350 < 60, (seed, n_grad)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # short runs; warnings tested elsewhere
def test_zero_max_tree_depth_keeps_the_chain(gaussian_2d):
    s = zorvi.NUTS(x0=np.array([0.5, 0.5]), n_samples=5, n_adapt=5, max_tree_depth=0)
    draws = s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    np.testing.assert_array_equal(draws, np.tile([0.5, 0.5], (5, 1)))
    assert s.n_accept == 0
    assert math.isfinite(s.scale) and s.scale > 0


def test_moments_correlated_2d(gaussian_2d):
    s = zorvi.NUTS(n_burnin=500, n_adapt=500, n_samples=4000, seed=11)
    draws = s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=np.zeros(2))
    assert_moments(draws, gaussian_2d.mean, gaussian_2d.cov)
    assert 0.05 < s.scale < 2.0


def test_moments_50d_unequal_scales():
    sd = np.linspace(0.5, 3.0, 50)
    target = GaussianTarget(np.linspace(-2.0, 2.0, 50), np.diag(sd**2))
    s = zorvi.NUTS(n_burnin=300, n_adapt=300, n_samples=2000, seed=1, target_accept=0.8)
    draws = s.sample(target.log_density, target.grad, x0=np.zeros(50))
    assert_moments(draws, target.mean, target.cov)
    assert 0.1 < s.scale < 1.0


def test_mass_matrix_moments(gaussian_2d):
    s = zorvi.NUTS(n_burnin=300, n_adapt=300, n_samples=3000, seed=4, precond=np.linalg.inv(gaussian_2d.cov))
    draws = s.sample(gaussian_2d.log_density, gaussian_2d.grad, x0=np.zeros(2))
    assert_moments(draws, gaussian_2d.mean, gaussian_2d.cov)


# -- failures ---------------------------------------------------------------


def nan_gradient_region(x):
    """The standard normal's gradient, NaN where x[0] > 1.5 (the density is
    finite there): a trajectory that enters the region gets NaN momenta."""
    g = -x
    if x[0] > 1.5:
        g = g.copy()
        g[0] = np.nan
    return g


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the divergences are warned about
@pytest.mark.parametrize("multinomial", [False, True])
def test_a_nan_gradient_region_diverges_without_acceptance(multinomial):
    # A leaf whose energy is NaN counted as a perfect step once: the step size
    # grew to 1e3-1e6 and chains froze where every trajectory hit the region.
    s = zorvi.NUTS(x0=np.zeros(2), chains=12, seed=4, n_burnin=300, n_adapt=300,
                   n_samples=300, target_accept=0.8, multinomial=multinomial)
    draws = s.sample(lambda x: -0.5 * float(x @ x), nan_gradient_region)
    assert np.all(s.scale < 3.0)
    moved = np.any(draws[:, 1:] != draws[:, :-1], axis=2).mean(axis=1)
    assert np.all(moved > 0.7)  # no chain frozen
    stats = s.sample_stats
    divergent = stats["diverging"]
    assert divergent.any()
    assert np.all(stats["acceptance_rate"][divergent] < 1.0)


def test_gradient_is_required(gaussian_2d):
    with pytest.raises(TypeError):
        zorvi.NUTS(x0=np.zeros(2)).sample(gaussian_2d.log_density)


def test_run_length_checks(gaussian_2d):
    s = zorvi.NUTS()
    with pytest.raises(ValueError, match=r"^No starting point supplied\.$"):
        s.sample(gaussian_2d.log_density, gaussian_2d.grad, n_samples=3, n_adapt=5)
    assert (s.n_samples, s.n_adapt) == (1000, 0)
    s.x0 = np.zeros(2)
    with pytest.raises(ValueError, match=r"^Number of samples n_samples needs to be larger equal 1\.$"):
        s.sample(gaussian_2d.log_density, gaussian_2d.grad, n_samples=0, n_adapt=5)
    assert (s.n_samples, s.n_adapt) == (1000, 0)


@pytest.mark.parametrize("lp, grad, exc", CALLABLE_FAILURES)
def test_callable_failures_keep_position_and_count(gaussian_2d, lp, grad, exc):
    lp = gaussian_2d.log_density if lp == "ok" else lp
    grad = gaussian_2d.grad if grad == "ok" else grad
    s = zorvi.NUTS(x0=np.array([0.5, 0.5]), n_samples=10)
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
    s = zorvi.NUTS(x0=np.zeros(2), n_samples=3)
    s.precond = precond
    text = s.__getstate__()[0]
    with pytest.raises(ValueError):
        s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    assert s.__getstate__()[0] == text


# -- pickling ---------------------------------------------------------------


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # short runs; warnings tested elsewhere
@pytest.mark.parametrize("clone", [lambda s: pickle.loads(pickle.dumps(s)), copy.deepcopy])
def test_restored_object_continues_stream_and_step_size(gaussian_2d, clone):
    s = zorvi.NUTS(x0=np.zeros(2), n_samples=25, n_adapt=25, seed=9, precond=np.diag([1.0, 2.0]))
    s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    r = clone(s)
    names = ("n_burnin", "n_samples", "n_adapt", "scale", "target_accept", "gamma", "t0",
             "kappa", "seed", "n_accept", "max_tree_depth")
    for name in names:
        assert getattr(r, name) == getattr(s, name)
    np.testing.assert_array_equal(r.precond, s.precond)
    np.testing.assert_array_equal(r.x0, s.x0)
    np.testing.assert_array_equal(
        r.sample(gaussian_2d.log_density, gaussian_2d.grad),
        s.sample(gaussian_2d.log_density, gaussian_2d.grad),
    )
    assert r.scale == s.scale
    assert r.__getstate__()[0] == s.__getstate__()[0]



"""RWMH: construction, properties, sample steps, errors and statistics."""

import numpy as np
import pytest

import zorvi
from conftest import Boom, assert_moments


def flat(x):
    return 0.0


@pytest.fixture
def sampler():
    return zorvi.RWMH(x0=np.array([0.5, -0.5]), n_samples=5, seed=7)


def test_result_shape_overrides_and_chain_continuation():
    s = zorvi.RWMH(x0=np.zeros(2), n_samples=5)
    draws = s.sample(flat, n_burnin=3)
    assert draws.shape == (5, 2) and draws.dtype == np.float64
    assert draws.flags.f_contiguous
    assert s.n_burnin == 3
    np.testing.assert_array_equal(s.x0, draws[-1])

    more = s.sample(flat, n_samples=2, n_burnin=0)
    assert more.shape == (2, 2) and s.n_samples == 2
    # The next run continues the chain and its random stream: one run.
    one = zorvi.RWMH(x0=np.zeros(2), n_samples=7, n_burnin=3).sample(flat)
    np.testing.assert_array_equal(np.vstack([draws, more]), one)


def test_explicit_x0_is_not_stored(sampler):
    draws = sampler.sample(flat, x0=np.array([10.0, 10.0]))
    np.testing.assert_array_equal(sampler.x0, draws[-1])


def test_stream_continues_on_every_call_until_reseeded(sampler, gaussian_2d):
    x0 = np.array([0.0, 0.0])
    a = sampler.sample(gaussian_2d.log_density, x0=x0)
    b = sampler.sample(gaussian_2d.log_density, x0=x0)
    assert not np.array_equal(a, b)
    sampler.seed = 7
    np.testing.assert_array_equal(sampler.sample(gaussian_2d.log_density, x0=x0), a)
    sampler.seed = 8
    assert sampler.seed == 8
    assert not np.array_equal(sampler.sample(gaussian_2d.log_density, x0=x0), a)


def test_no_starting_point_changes_nothing():
    s = zorvi.RWMH()
    with pytest.raises(ValueError, match=r"^No starting point supplied\.$"):
        s.sample(flat, n_samples=7, n_burnin=9)
    assert (s.n_samples, s.n_burnin) == (1000, 0)


def test_zero_samples_is_refused_and_not_stored(sampler):
    message = r"^Number of samples n_samples needs to be larger equal 1\.$"
    before = (sampler.n_samples, sampler.n_burnin)
    with pytest.raises(ValueError, match=message):
        sampler.sample(flat, n_samples=0, n_burnin=4)
    assert (sampler.n_samples, sampler.n_burnin) == before
    sampler.n_samples = 0
    with pytest.raises(ValueError, match=message):
        sampler.sample(flat)


def test_gradient_is_never_called(sampler, call_log):
    sampler.sample(flat, call_log.wrap("grad", lambda x: x))
    assert call_log.calls == []


def test_each_call_gets_a_fresh_copy_of_the_position(sampler, call_log):
    seen = []

    def vandal(x):
        seen.append(x)
        x[:] = 1e9  # must not leak into the chain
        return 0.0

    draws = sampler.sample(vandal, n_samples=3)
    assert len(seen) == 4 and len({id(x) for x in seen}) == 4
    assert all(x.dtype == np.float64 and x.shape == (2,) for x in seen)
    assert np.abs(draws).max() < 100


def test_log_density_call_count(sampler, call_log):
    sampler.sample(call_log.wrap("ld", flat), n_samples=4, n_burnin=2)
    assert call_log.count("ld") == 1 + 6
    np.testing.assert_array_equal(call_log.calls[0][1], [0.5, -0.5])



def failing_after(k):
    calls = [0]

    def fn(x):
        calls[0] += 1
        if calls[0] > k:
            raise Boom(calls[0])
        return -0.5 * x @ x

    return fn


@pytest.mark.parametrize(
    "log_density, error, match",
    [
        (failing_after(0), Boom, None),
        (failing_after(3), Boom, None),
        (lambda x: "not a number", RuntimeError, "^Unable to cast Python instance of type "),
        (lambda x: None, RuntimeError, "^Unable to cast Python instance of type "),
        (None, RuntimeError, None),
    ],
)
def test_failing_log_density_leaves_the_object_as_it_was(log_density, error, match):
    s = zorvi.RWMH(x0=np.array([0.5, -0.5]), n_samples=5, seed=7)
    s.sample(lambda x: -0.5 * x @ x)
    x0, n_accept, state = s.x0, s.n_accept, s.__getstate__()
    with pytest.raises(error, match=match):
        s.sample(log_density, n_samples=8, n_burnin=2)
    np.testing.assert_array_equal(s.x0, x0)
    assert s.n_accept == n_accept
    assert s.__getstate__()[0] == state[0]
    assert (s.n_samples, s.n_burnin) == (8, 2)


def test_exception_object_passes_through_unchanged(sampler):
    err = Boom("original")

    def raiser(x):
        raise err

    with pytest.raises(Boom) as info:
        sampler.sample(raiser)
    assert info.value is err


@pytest.mark.parametrize("value", [3, np.float64(2.5), np.float32(1.5), True, np.array(4.0)])
def test_log_density_results_convertible_to_float(sampler, value):
    draws = sampler.sample(lambda x: value)
    assert draws.shape == (5, 2)


def test_non_finite_proposals_are_rejected(sampler):
    # Only the start has a finite density: every proposal is rejected.
    start = np.array([0.5, -0.5])
    for bad in (np.inf, np.nan, -np.inf):
        draws = sampler.sample(lambda x: 0.0 if np.array_equal(x, start) else bad, x0=start)
        np.testing.assert_array_equal(draws, np.tile(start, (5, 1)))
        assert sampler.n_accept == 0


def test_scale_multiplies_the_factor_not_the_covariance():
    # With a flat target every proposal is accepted, so the increments are the
    # proposal steps themselves.
    s = zorvi.RWMH(x0=np.zeros(2), n_samples=20000, scale=2.0, precond=np.eye(2))
    steps = np.diff(s.sample(flat), axis=0)
    np.testing.assert_allclose(steps.std(axis=0), [2.0, 2.0], rtol=0.03)


def test_precond_of_another_size_is_refused_and_the_identity_is_none():
    x0 = np.zeros(2)
    plain = zorvi.RWMH(x0=x0, n_samples=50).sample(flat)
    with pytest.raises(ValueError, match=r"shape \(3, 3\), but a starting point of length 2"):
        zorvi.RWMH(x0=x0, n_samples=50, precond=np.eye(3))
    explicit = zorvi.RWMH(x0=x0, n_samples=50, precond=np.eye(2)).sample(flat)
    np.testing.assert_array_equal(plain, explicit)


@pytest.mark.parametrize(
    "precond, match",
    [
        (np.ones((1, 4)), r"shape \(1, 4\)"),
        (np.array([[1.0, 0.5], [0.0, 1.0]]), "symmetric positive definite"),
        (np.array([[1.0, 2.0], [2.0, 1.0]]), "symmetric positive definite"),
        (np.array([[1.0, np.nan], [np.nan, 1.0]]), "symmetric positive definite"),
    ],
)
def test_unusable_precond_is_refused_before_any_call(sampler, call_log, precond, match):
    sampler.precond = precond
    with pytest.raises(ValueError, match=match):
        sampler.sample(call_log.wrap("ld", flat))
    assert call_log.calls == []
    assert sampler.n_accept == 0


def test_correlated_gaussian_moments(gaussian_2d):
    s = zorvi.RWMH(x0=np.zeros(2), n_burnin=1000, n_samples=20000, seed=3, scale=1.5,
                   precond=gaussian_2d.cov)
    draws = s.sample(gaussian_2d.log_density)
    assert 0.2 < s.n_accept / 20000 < 0.6
    assert_moments(draws, gaussian_2d.mean, gaussian_2d.cov)

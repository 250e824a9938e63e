"""The MALA class: construction, properties, sampling, kernel calls, errors
and pickling."""

import copy
import pickle

import numpy as np
import pytest
from conftest import Boom, assert_moments

import zorvi


def flat(x):
    return 0.0


def zero_grad(x):
    return np.zeros_like(x)


@pytest.mark.parametrize("precond_is_cov", [False, True])
def test_correlated_gaussian_moments(gaussian_2d, precond_is_cov):
    # With P = cov the whitened target is a standard normal and h = 1 is a
    # large step: without the proposal-density correction the variances
    # would come out near 0.57 of the target's.
    precond, scale = (gaussian_2d.cov, 1.0) if precond_is_cov else (None, 0.5)
    s = zorvi.MALA(gaussian_2d.mean, n_burnin=500, n_samples=40000, seed=3, scale=scale,
                   precond=precond)
    draws = s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    assert draws.shape == (40000, 2)
    assert_moments(draws, gaussian_2d.mean, gaussian_2d.cov)
    assert 0 < s.n_accept < 40000


def test_flat_target_steps_have_covariance_h2_precond():
    # On a flat target every proposal is accepted and the steps are h S z.
    P = np.array([[4.0, 2.0], [2.0, 2.0]])
    s = zorvi.MALA(np.zeros(2), n_samples=40000, seed=8, scale=0.5, precond=P)
    draws = s.sample(flat, zero_grad)
    assert s.n_accept == 40000
    steps = np.diff(draws, axis=0)
    assert_moments(steps, np.zeros(2), 0.25 * P, n_eff_fraction=1.0)


def test_kernel_call_sequence(call_log, std_normal):
    s = zorvi.MALA(np.array([0.2, -0.1, 0.4]), n_samples=1, seed=5)
    s.sample(call_log.wrap("logp", std_normal.log_density), call_log.wrap("grad", std_normal.grad))
    assert call_log.count("grad") == 3
    assert call_log.count("logp") == 5
    names = [n for n, _ in call_log.calls]
    assert names == ["logp", "grad", "logp", "logp", "grad", "logp", "grad", "logp"]
    for (name, x), (next_name, next_x) in zip(call_log.calls, call_log.calls[1:]):
        if name == "grad":
            assert next_name == "logp"
            np.testing.assert_array_equal(x, next_x)


def test_chain_and_stream_continue_until_reseeded(std_normal):
    s = zorvi.MALA(np.zeros(3), n_samples=50, seed=1, scale=0.8)
    first = s.sample(std_normal.log_density, std_normal.grad)
    np.testing.assert_array_equal(s.x0, first[-1])
    again = s.sample(std_normal.log_density, std_normal.grad, x0=np.zeros(3))
    assert not np.array_equal(first, again)
    s.seed = 1
    np.testing.assert_array_equal(first, s.sample(std_normal.log_density, std_normal.grad,
                                                  x0=np.zeros(3)))
    s.seed = 2
    assert not np.array_equal(first, s.sample(std_normal.log_density, std_normal.grad,
                                              x0=np.zeros(3)))


def test_sample_overrides_persist(std_normal):
    s = zorvi.MALA(np.zeros(3), n_samples=5)
    draws = s.sample(std_normal.log_density, std_normal.grad, n_samples=4, n_burnin=3)
    assert draws.shape == (4, 3)
    assert (s.n_samples, s.n_burnin) == (4, 3)


def raises(exc):
    def fn(x):
        raise exc

    return fn



# A run that fails keeps this call's run lengths; a run refused before it
# starts (a precond that does not fit) keeps the object's own.
RAN, REFUSED = (7, 2), (3, 0)


@pytest.mark.parametrize(
    "grad, kwargs, error, match, lengths_after",
    [
        (None, {}, TypeError, "^grad_log_density is None, but the sampler needs", RAN),
        (raises(Boom("grad failed")), {}, Boom, "grad failed", RAN),
        (lambda x: "not a vector", {}, RuntimeError, "Unable to cast Python instance of type ",
         RAN),
        (lambda x: np.zeros(len(x) + 1), {}, ValueError, "length 3 for a position of length 2",
         RAN),
        (zero_grad, {"precond": np.array([[1.0, 0.0, 0.0, 1.0]])},
         ValueError, r"precond has shape \(1, 4\)", REFUSED),
        (zero_grad, {"precond": np.array([[1.0, 2.0], [2.0, 1.0]])}, ValueError,
         "symmetric positive definite", REFUSED),
        (zero_grad, {"precond": np.array([[1.0, 0.5], [0.0, 1.0]])}, ValueError,
         "symmetric positive definite", REFUSED),
    ],
)
def test_failures_leave_position_and_count(gaussian_2d, grad, kwargs, error, match,
                                           lengths_after):
    precond = kwargs.pop("precond", None)
    s = zorvi.MALA(np.array([0.5, 0.5]), n_samples=3)
    if precond is not None:
        s.precond = precond  # unchecked until a run: the constructor checks the size
    before = s.__getstate__()
    with pytest.raises(error, match=match):
        s.sample(gaussian_2d.log_density, grad, n_samples=7, n_burnin=2)
    after = s.__getstate__()
    assert (s.n_samples, s.n_burnin) == lengths_after
    np.testing.assert_array_equal(after[2], before[2])
    assert after[0] == before[0] and after[7] == before[7] == 0


def test_argument_errors(std_normal):
    s = zorvi.MALA()
    with pytest.raises(TypeError, match="Pass grad_log_density, or let log_density return"):
        s.sample(std_normal.log_density, x0=np.zeros(3))
    with pytest.raises(ValueError, match="^No starting point supplied.$"):
        s.sample(std_normal.log_density, std_normal.grad, n_samples=4)
    assert s.n_samples == 1000
    with pytest.raises(ValueError, match="^Number of samples n_samples needs to be larger equal 1.$"):
        s.sample(std_normal.log_density, std_normal.grad, x0=np.zeros(2), n_samples=0)
    assert s.n_samples == 1000


def test_pickle_state_and_restore(gaussian_2d):
    P = np.array([[1.0, 0.3], [0.3, 2.0]])
    s = zorvi.MALA(np.array([0.1, 0.2]), n_burnin=4, n_samples=30, seed=17, scale=0.6, precond=P)
    s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    state = s.__getstate__()
    assert len(state) == 10  # ... then the last run's statistics and the other chains (None)
    assert state[8].keys() == s.sample_stats.keys() and state[9] is None
    assert len(state[0].split(" ")) == 313  # the stream where the run left it
    assert state[1] == 17 and (state[3], state[4], state[5]) == (4, 30, 0.6)
    np.testing.assert_array_equal(state[6], P)
    assert state[7] == s.n_accept

    restored_copies = (pickle.loads(pickle.dumps(s)), copy.deepcopy(s))
    expected = s.sample(gaussian_2d.log_density, gaussian_2d.grad)
    for restored in restored_copies:
        restored_state = restored.__getstate__()
        assert restored_state[:2] == state[:2] and restored_state[3:6] == state[3:6]
        assert restored_state[7] == state[7]
        np.testing.assert_array_equal(restored_state[2], state[2])
        np.testing.assert_array_equal(restored_state[6], P)
        np.testing.assert_array_equal(
            restored.sample(gaussian_2d.log_density, gaussian_2d.grad), expected)



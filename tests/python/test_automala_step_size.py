"""AutoMALA's adapt_step_size: the burn-in learns the step size the searches
start from, and the searches take no step whose outcome is already known."""

import pickle

import numpy as np
import pytest
from conftest import Counted, GaussianTarget, assert_moments

import zorvi

# Targets whose typical step is far from the default scale of 1 (sds 0.1), or
# differs between directions, or near it with correlation.
TARGETS = {
    "narrow 10-D": GaussianTarget(np.zeros(10), np.diag(np.full(10, 0.01))),
    "badly scaled 2-D": GaussianTarget(np.array([0.0, 3.0]), np.diag([0.01, 1.0])),
    "correlated 2-D": GaussianTarget(np.array([1.0, -2.0]), np.array([[1.0, 0.8], [0.8, 1.0]])),
}


def run(target, form, seed=11, **kw):
    """A 500 + 4000 run from the mean; the sampler, draws and counted callables."""
    ld = Counted(target.log_density)
    if form == "pair":
        grad = Counted(lambda x: (target.log_density(x), target.grad(x)))
    else:
        grad = Counted(target.grad)
    s = zorvi.AutoMALA(x0=target.mean, n_burnin=500, n_samples=4000, seed=seed, **kw)
    return s, s.sample(ld, grad), ld, grad


def test_off_by_default():
    assert zorvi.AutoMALA().adapt_step_size is False
    s = zorvi.AutoMALA(adapt_step_size=True)
    assert s.adapt_step_size is True
    s.adapt_step_size = False
    assert s.adapt_step_size is False


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_draws_keep_the_target(name):
    target = TARGETS[name]
    _, draws, _, _ = run(target, "two", adapt_step_size=True)
    assert_moments(draws, target.mean, target.cov)


# Calls per iteration measured at these seeds: off, 3.0 to 8.8 pair calls and
# 8 to 18 gradients with two callables; on, 1.3 to 1.6 in either form.
@pytest.mark.parametrize("form", ["two", "pair"])
@pytest.mark.parametrize("name", sorted(TARGETS))
def test_fewer_gradient_calls_per_iteration(name, form):
    target = TARGETS[name]
    calls = {flag: run(target, form, adapt_step_size=flag)[3].n / 4500 for flag in (False, True)}
    assert calls[True] < 1.8
    assert calls[True] < 0.6 * calls[False]


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_burnin_leaves_the_learnt_step_in_scale(name):
    s, _, _, _ = run(TARGETS[name], "two", adapt_step_size=True)
    chosen = s.sample_stats["step_size"]
    # The kept draws' searches start from the learnt step, and most end
    # with it.
    assert s.scale != 1.0
    assert np.mean(chosen == s.scale) > 0.8
    assert np.median(chosen) == s.scale
    # Learnt for an acceptance of 0.6 of the step at that size.
    assert 0.45 < s.n_accept / 4000 < 0.85

    learnt = s.scale
    s.sample(TARGETS[name].log_density, TARGETS[name].grad, n_burnin=0, n_samples=50)
    assert s.scale == learnt  # no burn-in, nothing learnt


def test_without_the_flag_scale_is_untouched_by_a_run():
    s, _, _, _ = run(TARGETS["narrow 10-D"], "two")
    assert s.scale == 1.0


def test_pickled_state_carries_the_flag_only_when_set():
    target = TARGETS["correlated 2-D"]
    off = zorvi.AutoMALA(target.mean, n_samples=20, seed=3)
    on = zorvi.AutoMALA(target.mean, n_samples=20, seed=3, adapt_step_size=True)
    assert len(on.__getstate__()) == len(off.__getstate__()) + 1

    copy = pickle.loads(pickle.dumps(on))
    assert copy.adapt_step_size is True
    np.testing.assert_array_equal(copy.sample(target.log_density, target.grad),
                                  on.sample(target.log_density, target.grad))
    # A state written before the flag existed ends before it: False.
    earlier = zorvi.AutoMALA.__new__(zorvi.AutoMALA)
    earlier.__setstate__(on.__getstate__()[:-1])
    assert earlier.adapt_step_size is False


def test_chains_take_the_flag_and_match_one_chain_objects():
    target = TARGETS["badly scaled 2-D"]
    two = zorvi.AutoMALA(np.tile(target.mean, (2, 1)), n_burnin=100, n_samples=50, seed=5,
                         chains=2, adapt_step_size=True)
    draws = two.sample(target.log_density, target.grad)
    one = zorvi.AutoMALA(target.mean, n_burnin=100, n_samples=50, seed=6, adapt_step_size=True)
    np.testing.assert_array_equal(draws[1], one.sample(target.log_density, target.grad))

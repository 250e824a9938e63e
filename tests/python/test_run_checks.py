"""What a run checks on its own: a start the chain cannot leave is refused
before any draw is kept; a run with a symptom of a wrong gradient compares the
gradient with finite differences and says so in its warning; a chain whose
draws never change warns whatever it counted; warm-ups that do nothing or
repeat themselves are hinted at."""

import math
import pickle
import warnings

import numpy as np
import pytest
from conftest import Counted, GaussianTarget

import zorvi
from classes import (CLASSES, GRADIENT_NAMES, LEAVE_ZERO_DENSITY_NAMES, NAMES,
                     REFUSE_ZERO_DENSITY_NAMES)

TARGET = GaussianTarget(np.array([0.5, -0.5]), np.array([[1.0, 0.3], [0.3, 0.5]]))
X0 = np.array([0.2, 0.1])


def make(name, **kw):
    return getattr(zorvi, name)(x0=X0, seed=7, **kw)


def same_state(a, b):
    assert len(a) == len(b)
    for u, v in zip(a, b):
        if isinstance(u, np.ndarray):
            np.testing.assert_array_equal(u, v)
        else:
            assert u == v


def quiet_run(s, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return s.sample(*args, **kw)


def message_of(run):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        run()
    return [str(m.message) for m in w]


# -- a start the chain cannot leave ------------------------------------------

def nan_value(x):
    return math.nan


def inf_value(x):
    return math.inf


def nan_gradient(x):
    return np.array([0.0, math.nan])


def inf_gradient(x):
    return np.array([-math.inf, 0.0])


# (samplers, log density, gradient, what the message says)
REFUSED = [
    (NAMES, nan_value, TARGET.grad, "log_density returned nan at x0"),
    (NAMES, inf_value, TARGET.grad, "log_density returned inf at x0"),
    (GRADIENT_NAMES, TARGET.log_density, nan_gradient,
     r"grad_log_density returned a gradient with nan \(element 1 of 2\) at x0"),
    (GRADIENT_NAMES, TARGET.log_density, inf_gradient,
     r"grad_log_density returned a gradient with -inf \(element 0 of 2\) at x0"),
    (REFUSE_ZERO_DENSITY_NAMES, lambda x: -math.inf, TARGET.grad,
     "log_density returned -inf at x0: .* cannot leave a point of zero density"),
]


@pytest.mark.parametrize("name, ld, gr, match",
                         [(n, ld, gr, m) for names, ld, gr, m in REFUSED for n in names])
def test_a_start_the_chain_cannot_leave_is_refused_and_changes_nothing(name, ld, gr, match):
    s = make(name, n_samples=30, **({"n_adapt": 20, "n_burnin": 20} if name == "NUTS" else {}))
    quiet_run(s, TARGET.log_density, TARGET.grad)
    state, stats = s.__getstate__(), s.sample_stats
    with pytest.raises(ValueError, match=match):
        s.sample(ld, gr, x0=np.array([0.3, 0.3]), n_samples=11, n_burnin=3)
    same_state(s.__getstate__(), state)
    for key, value in s.sample_stats.items():
        np.testing.assert_array_equal(value, stats[key])
    # The stream, too, is where it was: the chain continues as if nothing ran.
    fresh = make(name, n_samples=30, **({"n_adapt": 20, "n_burnin": 20} if name == "NUTS" else {}))
    quiet_run(fresh, TARGET.log_density, TARGET.grad)
    np.testing.assert_array_equal(quiet_run(s, TARGET.log_density, TARGET.grad),
                                  quiet_run(fresh, TARGET.log_density, TARGET.grad))


def test_a_pair_from_one_callable_is_named_as_log_density():
    with pytest.raises(ValueError, match="log_density returned a gradient with nan"):
        make("MALA").sample(lambda x: (0.0, np.full(2, math.nan)))


@pytest.mark.parametrize("name", LEAVE_ZERO_DENSITY_NAMES)
def test_a_start_at_minus_infinity_is_left_where_the_sampler_can(name):
    # Zero density on the left half-plane; the gradient is finite everywhere.
    def ld(x):
        return TARGET.log_density(x) if x[0] > 0 else -math.inf

    s = getattr(zorvi, name)(x0=np.array([-0.1, 0.0]), n_samples=50, seed=3, scale=0.5)
    draws = quiet_run(s, ld, TARGET.grad)
    assert s.n_accept > 0 and (draws[-1] != [-0.1, 0.0]).any()


# -- the gradient checked by finite differences -------------------------------

def flipped(x):
    return -TARGET.grad(x)


FORMS = {
    "two callables": lambda: (TARGET.log_density, flipped),
    "a pair from the gradient": lambda: (TARGET.log_density,
                                         lambda x: (TARGET.log_density(x), flipped(x))),
    "one callable": lambda: ((lambda x: (TARGET.log_density(x), flipped(x))),),
}


# MALA and AutoMALA still move with this flipped gradient (their step is
# small against the noise): no symptom, no check. The classes that follow
# trajectories (HMC and NUTS, which report their energy) do not.
@pytest.mark.parametrize("form", sorted(FORMS))
@pytest.mark.parametrize("name", [n for n in NAMES if "energy" in CLASSES[n].stats])
def test_a_flipped_gradient_is_named_in_the_warning(name, form):
    s = make(name, n_samples=40, scale=0.3)
    messages = message_of(lambda: s.sample(*FORMS[form]()))
    flagged = [m for m in messages if "sign looks flipped" in m]
    assert flagged, messages
    assert all("relative error 2," in m for m in flagged)


def test_a_right_gradient_is_cleared_when_the_trees_are_cut():
    s = zorvi.NUTS(x0=X0, n_samples=30, n_burnin=30, n_adapt=30, max_tree_depth=1, seed=2)
    messages = message_of(lambda: s.sample(TARGET.log_density, TARGET.grad))
    depth = [m for m in messages if "reached max_tree_depth (1)" in m]
    assert len(depth) == 1 and "agrees with finite differences" in depth[0]


@pytest.mark.parametrize("gradient, extra", [(TARGET.grad, 0), (flipped, 1)])
def test_the_check_costs_two_calls_per_dimension_and_only_on_a_symptom(gradient, extra):
    ld, gr = Counted(TARGET.log_density), Counted(gradient)
    quiet_run(zorvi.HMC(x0=X0, n_samples=20, n_leap=3, scale=1.5, seed=1), ld, gr)
    # HMC: the start's value, then per iteration two gradients (each with its
    # value) per leapfrog step and the end point's value; the check adds the
    # gradient at the last draw and 2 values per dimension.
    assert gr.n == 20 * 2 * 3 + extra
    assert ld.n == 1 + 20 * (2 * 3 + 1) + extra * (1 + 2 * 2)


# -- a chain whose draws never change ------------------------------------------

def test_automala_standing_still_warns_although_it_counted_moves():
    # Finite only at x0: the step size shrinks until the proposal is x0 itself.
    def ld(x):
        return 0.0 if np.array_equal(x, X0) else -math.inf

    s = zorvi.AutoMALA(x0=X0, n_samples=50, seed=1)
    messages = message_of(lambda: s.sample(ld, lambda x: np.zeros(2)))
    assert s.n_accept > 0
    assert any(m.startswith("The chain never moved: all 50 kept draws are equal") for m in messages)


# -- warm-up hints -------------------------------------------------------------

def test_burn_in_without_adaptation_is_hinted():
    s = zorvi.NUTS(x0=X0, n_samples=20, n_burnin=20, seed=1)
    messages = message_of(lambda: s.sample(TARGET.log_density, TARGET.grad))
    assert any(m.startswith("NUTS burnt in without adapting") for m in messages)


@pytest.mark.parametrize("name, settings", [
    ("NUTS", dict(n_burnin=30, n_adapt=30)),
    ("NUTS", dict(n_burnin=30, n_adapt=30, adapt_metric="diag")),
    ("AutoMALA", dict(n_burnin=40, n_adapt=5, adapt_metric="diag")),
])
def test_a_finished_warm_up_repeated_is_hinted_and_continuing_is_not(name, settings):
    s = getattr(zorvi, name)(x0=X0, n_samples=20, seed=1, **settings)
    first = message_of(lambda: s.sample(TARGET.log_density, TARGET.grad))
    assert not any("n_burnin=0, n_adapt=0" in m for m in first)
    again = message_of(lambda: s.sample(TARGET.log_density, TARGET.grad))
    assert sum("To continue the chain instead, pass n_burnin=0, n_adapt=0." in m
               for m in again) == 1
    go_on = message_of(lambda: s.sample(TARGET.log_density, TARGET.grad, n_burnin=0, n_adapt=0))
    assert not any("n_burnin=0, n_adapt=0" in m for m in go_on)


# -- one callable returning both -----------------------------------------------

def value_and_gradient(x):
    return TARGET.log_density(x), TARGET.grad(x)


@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_one_callable_returning_both_draws_what_two_do(name):
    settings = {"n_burnin": 20, "n_adapt": 20} if name == "NUTS" else {}
    one = make(name, n_samples=60, **settings)
    two = make(name, n_samples=60, **settings)
    a = quiet_run(one, value_and_gradient)
    b = quiet_run(two, lambda x: value_and_gradient(x)[0], value_and_gradient)
    np.testing.assert_array_equal(a, b)
    assert a.tobytes() == b.tobytes() and one.n_accept == two.n_accept


@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_a_float_without_gradient_says_both_ways(name):
    s = make(name)
    with pytest.raises(TypeError, match=r"Pass grad_log_density, or let log_density return the "
                                        r"pair \(log density, gradient\)"):
        s.sample(TARGET.log_density)
    np.testing.assert_array_equal(s.x0, X0)
    assert s.n_accept == 0 and s.sample_stats == {}


# -- Python's own argument errors ------------------------------------------------

ARGUMENT_ERRORS = [
    (lambda: zorvi.NUTS(x0=X0, draws=300, tune=200), "NUTS() got an unexpected keyword argument 'draws'"),
    (lambda: zorvi.HMC(adapt_metric="diag"), "HMC() got an unexpected keyword argument 'adapt_metric'"),
    (lambda: zorvi.NUTS(x0=0.0), "NUTS() argument 'x0' must be a 1-D array of floats or None, not float"),
    (lambda: zorvi.RWMH(X0, 1, 2, 3, 4.0, None, 7), "RWMH() takes from 0 to 6 positional arguments but 7 were given"),
    (lambda: zorvi.MALA(X0, x0=X0), "MALA() got multiple values for argument 'x0'"),
    (lambda: zorvi.AutoMALA(n_samples=-1), "AutoMALA() argument 'n_samples' must be an int from 0 to 2**63 - 1, not the int -1"),
    (lambda: zorvi.NUTS(scale="big"), "NUTS() argument 'scale' must be a float, not str"),
    (lambda: zorvi.NUTS(X0).sample(), "NUTS.sample() missing 1 required positional argument: 'log_density'"),
    (lambda: zorvi.HMC(X0).sample(TARGET.log_density, draws=3), "HMC.sample() got an unexpected keyword argument 'draws'; use n_samples"),
    (lambda: zorvi.MALA(X0).sample(TARGET.log_density, None, X0, 1, 1, True),
     "MALA.sample() takes from 1 to 5 positional arguments but 6 were given"),
    (lambda: zorvi.RWMH(X0).sample(TARGET.log_density, n_samples="3"),
     "RWMH.sample() argument 'n_samples' must be an int from 0 to 2**63 - 1 or None, not str"),
    (lambda: zorvi.RWMH(X0).sample(3.0), "RWMH.sample() argument 'log_density' must be a callable, not float"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors_read_as_python_own(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# -- max_tree_depth pickled; multinomial a bool ----------------------------------

def test_max_tree_depth_survives_pickling_and_older_states_load_with_10():
    s = zorvi.NUTS(x0=X0, max_tree_depth=4, multinomial=True, seed=3, n_samples=20)
    restored = pickle.loads(pickle.dumps(s))
    assert restored.max_tree_depth == 4
    np.testing.assert_array_equal(quiet_run(restored, TARGET.log_density, TARGET.grad),
                                  quiet_run(s, TARGET.log_density, TARGET.grad))
    # As the release before this entry wrote it: 16 entries, ending with
    # tuned, adapt_metric and multinomial.
    older = s.__getstate__()[:16]
    assert older[13:] == (False, None, True)
    old = zorvi.NUTS.__new__(zorvi.NUTS)
    old.__setstate__(older)
    assert old.max_tree_depth == 10 and old.multinomial is True


@pytest.mark.parametrize("bad, shown", [(2, "the int 2"), (1.0, "float"), (None, "NoneType"),
                                        ("yes", "str")])
def test_multinomial_takes_a_bool_only(bad, shown):
    message = f"multinomial must be a bool (True or False), not {shown}."
    with pytest.raises(TypeError) as info:
        zorvi.NUTS(multinomial=bad)
    assert str(info.value) == message
    s = zorvi.NUTS(multinomial=np.bool_(True))
    assert s.multinomial is True
    with pytest.raises(TypeError, match="multinomial must be a bool"):
        s.multinomial = bad
    state = s.__getstate__()
    with pytest.raises(TypeError, match="multinomial must be a bool"):
        zorvi.NUTS.__new__(zorvi.NUTS).__setstate__(state[:15] + (bad,) + state[16:])

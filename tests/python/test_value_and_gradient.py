"""A gradient callable returning the pair (log density, gradient): the draws of
the two-callable form, bit for bit, from fewer Python calls; one form per run;
the pair's parts converted as the separate results are."""

import numpy as np
import pytest
from conftest import Counted

import zorvi
from classes import GRADIENT_NAMES

# NUTS adapts during the kept draws here, where some early trajectories diverge.
pytestmark = pytest.mark.filterwarnings("ignore:.*diverged:RuntimeWarning")

PREC = np.array([[2.0, 0.6, 0.1], [0.6, 1.0, -0.3], [0.1, -0.3, 1.5]])
DENSE = np.array([[1.0, 0.3, 0.0], [0.3, 0.8, 0.1], [0.0, 0.1, 0.5]])
X0 = np.array([0.4, -0.3, 0.2])


def log_density(x):
    return -0.5 * x @ PREC @ x - 0.05 * np.sum(x ** 4)


def gradient(x):
    return -PREC @ x - 0.2 * x ** 3


def value_and_gradient(x):
    return log_density(x), gradient(x)


SETTINGS = {
    "MALA": dict(scale=0.6),
    "HMC": dict(scale=0.25, n_leap=6),
    "NUTS": dict(n_adapt=40, scale=0.5, max_tree_depth=6),
    "AutoMALA": dict(n_adapt=10, scale=0.4),
}
N_ITER = 120


def make(name, seed=5, precond=None):
    return getattr(zorvi, name)(x0=X0, n_samples=N_ITER, seed=seed, precond=precond,
                                **SETTINGS[name])


def stats_bytes(s):
    return {k: np.asarray(v).tobytes() for k, v in s.sample_stats.items()}


@pytest.mark.parametrize("precond", [None, DENSE], ids=["identity", "dense"])
@pytest.mark.parametrize("seed", [1, 5, 2**40 + 3])
@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_the_pair_form_gives_the_same_draws_bit_for_bit(name, seed, precond):
    two, pair = make(name, seed, precond), make(name, seed, precond)
    for _ in range(2):  # the second run continues each chain
        a = two.sample(log_density, gradient)
        b = pair.sample(log_density, value_and_gradient)
        assert a.tobytes() == b.tobytes()
        assert stats_bytes(two) == stats_bytes(pair)
    assert (two.n_accept, two.scale) == (pair.n_accept, pair.scale)


# Python calls per iteration after the first, n leapfrog steps in it (HMC:
# n = n_leap; AutoMALA: the steps of its two searches; NUTS: its leaves) and
# d doublings (NUTS), as (gradient callable, log density):
#   two callables:  MALA 3 + 4; HMC 2n + 2n + 1; AutoMALA 2n + 2n;
#                   NUTS 2n + 3n + (one per accepted candidate)
#   pair form:      MALA 1 + 1; HMC at most n + 1 (the extra one after a
#                   rejection), + 0; AutoMALA at most n + 1, + 0;
#                   NUTS at most n + d (a doubling that turns back starts from
#                   the far end of the trajectory, remembered or not), + at
#                   most d (the accepted candidates); in all at most n plus
#                   one per accepted candidate
# The constructors add one log density call, and the first gradient request
# of a run one pair; NUTS's step-size search adds one pair per trial step.
def pair_form_limits(name, steps, n_iter, doublings):
    """Upper limits of (pair calls, log density calls) in a run, from its
    leapfrog steps (set-up included) and, for NUTS, doublings."""
    if name == "MALA":
        return n_iter + 1, n_iter + 1
    if name in ("HMC", "AutoMALA"):
        return steps + n_iter + 1, 1
    return steps + doublings + 1, doublings + 1


@pytest.mark.parametrize("precond", [None, DENSE], ids=["identity", "dense"])
@pytest.mark.parametrize("seed", [1, 5])
@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_pair_form_calls_per_iteration(name, seed, precond):
    ld2, gr2 = Counted(log_density), Counted(gradient)
    two = make(name, seed, precond)
    two.sample(ld2, gr2)
    ld, pair = Counted(log_density), Counted(value_and_gradient)
    s = make(name, seed, precond)
    s.sample(ld, pair)
    steps = gr2.n // 2  # the two-callable form asks twice per leapfrog step
    doublings = int(np.sum(s.sample_stats["tree_depth"])) if name == "NUTS" else 0
    max_pairs, max_ld = pair_form_limits(name, steps, N_ITER, doublings)
    assert pair.n <= max_pairs and ld.n <= max_ld
    if name == "MALA":
        assert (pair.n, ld.n) == (N_ITER + 1, N_ITER + 1)
        assert (gr2.n, ld2.n) == (3 * N_ITER, 4 * N_ITER + 1)
    if name == "HMC":  # one more pair after each rejected proposal
        assert pair.n == steps + 1 + (N_ITER - s.n_accept)
    if name == "NUTS":
        # The two-callable form calls the log density three times per leapfrog
        # step, and once more per accepted candidate (and once to start).
        accepted = ld2.n - 3 * steps - 1
        assert pair.n + ld.n <= steps + accepted + 1
    # Most of the two-callable form's calls are gone.
    assert pair.n + ld.n < 0.5 * (gr2.n + ld2.n)


def test_the_cache_ends_with_its_run():
    # Runs of MALA restart from the same x0 and seed: the second run makes
    # exactly the calls of the first, none answered from the first run's points.
    s = make("MALA")
    counts = []
    for _ in range(2):
        ld, pair = Counted(log_density), Counted(value_and_gradient)
        s.x0 = X0
        s.sample(ld, pair)
        counts.append((ld.n, pair.n))
    assert counts[0] == counts[1]


def reentrant_run(name, grad_fn):
    """A run whose gradient callable, at its first call, runs a short chain
    on the same object: (outer draws, inner draws)."""
    s = make(name)
    inner = []

    def reentrant(x):
        if not inner:
            inner.append(s.sample(log_density, grad_fn, x0=X0 + 0.5, n_samples=5))
        return grad_fn(x)

    return s.sample(log_density, reentrant), inner[0]


@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_a_reentrant_run_keeps_its_own_points(name):
    # Each run has its own points: both forms give the same draws, also when
    # (NUTS) the inner run advances the stream the outer one draws from.
    outer, inner = reentrant_run(name, value_and_gradient)
    outer2, inner2 = reentrant_run(name, gradient)
    assert outer.tobytes() == outer2.tobytes() and inner.tobytes() == inner2.tobytes()
    assert inner.shape == (5, 3)


@pytest.mark.parametrize("name", GRADIENT_NAMES)
@pytest.mark.parametrize("first, later", [(value_and_gradient, gradient),
                                          (gradient, value_and_gradient)])
def test_a_run_holds_to_the_form_of_its_first_gradient(name, first, later):
    calls = [0]

    def switching(x):
        calls[0] += 1
        return (first if calls[0] == 1 else later)(x)

    with pytest.raises(ValueError, match=r"grad_log_density returned a .*, but earlier in this "
                       r"run it returned a .*; a run takes one form throughout") as info:
        make(name).sample(log_density, switching)
    message = str(info.value)
    assert "a gradient" in message and "a (log density, gradient) pair" in message


# Constants a pair's log density may be off by: the first three are refused
# (they froze NUTS), rounding is not.
OFFSETS = [(-1.0, True), (-np.log(2 * np.pi), True), (-5.0, True), (1e-13, False)]


@pytest.mark.parametrize("c, refused", OFFSETS)
@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_a_pair_off_by_a_constant_is_refused_before_any_draw(name, c, refused):
    s = make(name)
    pair = Counted(lambda x: (log_density(x) + c, gradient(x)))
    if not refused:
        assert s.sample(log_density, pair).shape == (N_ITER, 3)
        return
    with pytest.raises(ValueError) as info:
        s.sample(log_density, pair)
    start = log_density(X0)
    assert str(info.value) == (
        f"log_density and grad_log_density disagree at the same point: log_density returned "
        f"{start:.17g}, grad_log_density {start + c:.17g} with its gradient. Both must compute "
        f"the same log density, with the same additive constant.")
    assert pair.n == 1
    np.testing.assert_array_equal(s.x0, X0)
    assert s.n_accept == 0


class ForeignArray:
    """An array of another library (as JAX's): the array protocol, items,
    and for a 0-d one a float."""

    def __init__(self, values):
        self.values = np.asarray(values, dtype=float)
        self.ndim = self.values.ndim

    def __array__(self, dtype=None, copy=None):
        return self.values

    def __getitem__(self, i):
        return ForeignArray(self.values[i])

    def __len__(self):
        return len(self.values)

    def __float__(self):
        return float(self.values)


@pytest.mark.parametrize("result", [
    (-1.0, [0.0, 0.0, 0.0]),
    (np.float64(-1.0), np.zeros((3, 1))),
    (-1, (0.0, 0.0, 0.0)),
    (np.array(-1.0), np.zeros(3, dtype=int)),
    (ForeignArray(-1.0), ForeignArray(np.zeros(3))),
], ids=["float-list", "numpy-column", "int-tuple", "0d-ints", "0d-foreign"])
def test_pair_parts_take_what_the_separate_results_take(result):
    # A flat density, as the pair says.
    draws = zorvi.MALA(x0=X0, n_samples=4, seed=1).sample(lambda x: -1.0, lambda x: result)
    assert draws.shape == (4, 3)


def test_a_tuple_of_two_numbers_is_still_a_gradient():
    ld = Counted(lambda x: -0.5 * float(x @ x))
    draws = zorvi.MALA(x0=np.array([0.1, 0.2]), n_samples=4, seed=1).sample(
        ld, lambda x: (-float(x[0]), -float(x[1])))
    assert draws.shape == (4, 2) and ld.n == 4 * 4 + 1


def test_a_tuple_of_two_foreign_0d_arrays_is_still_a_gradient():
    draws = zorvi.MALA(x0=np.array([0.1, 0.2]), n_samples=4, seed=1).sample(
        lambda x: -0.5 * float(x @ x), lambda x: (ForeignArray(-x[0]), ForeignArray(-x[1])))
    assert draws.shape == (4, 2)


def test_a_tuple_of_two_length_one_arrays_is_still_a_2_by_1_gradient():
    draws = zorvi.MALA(x0=np.array([0.1, 0.2]), n_samples=4, seed=1).sample(
        lambda x: -0.5 * float(x @ x), lambda x: (-x[:1], -x[1:]))
    assert draws.shape == (4, 2)


@pytest.mark.parametrize("result, error, match", [
    ((-1.0, np.zeros(2)), ValueError,
     r"^grad_log_density returned a gradient of length 2 for a position of length 3\.$"),
    ((None, np.zeros(3)), RuntimeError,
     r"^Unable to cast Python instance of type <class 'NoneType'> returned by "
     r"grad_log_density: expected a float\.$"),
    (("1.5", np.zeros(3)), RuntimeError,
     r"^Unable to cast Python instance of type <class 'str'> returned by "
     r"grad_log_density: expected a float\.$"),
    ((1j, np.zeros(3)), RuntimeError, r"type <class 'complex'> returned by grad_log_density"),
    ((-1.0, ["a", "b", "c"]), RuntimeError,
     r"type <class 'list'> returned by grad_log_density: expected a vector of floats"),
])
@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_pair_parts_are_refused_as_the_separate_results_are(name, result, error, match):
    s = make(name)
    with pytest.raises(error, match=match):
        s.sample(log_density, lambda x: result)
    np.testing.assert_array_equal(s.x0, X0)


def test_an_exception_in_the_value_conversion_comes_through_with_a_note():
    class Raising:
        def __float__(self):
            raise ZeroDivisionError("inside __float__")

    with pytest.raises(ZeroDivisionError, match="inside __float__") as info:
        make("MALA").sample(log_density, lambda x: (Raising(), np.zeros(3)))
    assert info.value.__notes__[-1] == "while converting the result of grad_log_density"


def test_value_only_requests_still_call_the_log_density():
    # MALA asks for the proposal's value alone; the pair form serves the rest.
    ld = Counted(log_density)
    make("MALA").sample(ld, value_and_gradient)
    assert ld.n == N_ITER + 1
    with pytest.raises(RuntimeError, match="^log_density is None"):
        make("MALA").sample(None, value_and_gradient)

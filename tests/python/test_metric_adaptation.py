"""The warm-up that learns the metric (adapt_metric) and multinomial NUTS: the
learnt mass matrix on targets of known covariance, moments of long runs, chains
continued in blocks, pickles old and new."""

import pickle

import numpy as np
import pytest

import zorvi
from classes import CLASSES, having

from conftest import GaussianTarget

SD = np.array([0.1, 1.0, 5.0, 10.0])
INDEPENDENT = GaussianTarget(np.zeros(4), np.diag(SD ** 2))
RHO = 0.9
CORRELATED = GaussianTarget(
    np.array([1.0, -1.0, 0.0]),
    np.array([[1.0, RHO * 2, RHO**2 * 8], [RHO * 2, 4.0, RHO * 16], [RHO**2 * 8, RHO * 16, 64.0]]),
)


class Banana:
    """x0 ~ N(0, 1), x1 | x0 ~ N(x0^2 / 2, 1): means (0, 1/2), sds (1, sqrt(3/2)).
    (Wider bananas have tails too heavy for moments of a short run to test.)"""

    mean = np.array([0.0, 0.5])
    sd = np.array([1.0, np.sqrt(1.5)])

    @staticmethod
    def log_density(x):
        return -x[0] ** 2 / 2 - 0.5 * (x[1] - x[0] ** 2 / 2) ** 2

    @staticmethod
    def grad(x):
        r = x[1] - x[0] ** 2 / 2
        return np.array([-x[0] + r * x[0], -r])


def warmed_up(cls, target, adapt_metric, seed=3, **kw):
    n = len(target.mean)
    window = dict(n_adapt=1000) if cls is zorvi.NUTS else dict(n_adapt=10)
    s = cls(x0=target.mean + 0.5, n_burnin=1000, n_samples=1000, seed=seed,
            adapt_metric=adapt_metric, **window, **kw)
    draws = s.sample(target.log_density, target.grad)
    # A learnt diagonal reads back as its entries.
    assert s.precond.shape == ((n,) if adapt_metric == "diag" else (n, n))
    return s, draws


# The learnt covariance (the inverse of precond) against the truth: the
# estimate from draws and gradients is exact on a Gaussian up to rounding, so
# its tolerance is tight; a dense Welford estimate from some hundreds of
# correlated draws is within a few tens of percent.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("cls, adapt_metric, target, rel_tol", [
    (zorvi.NUTS, "diag", INDEPENDENT, 0.02),
    (zorvi.AutoMALA, "diag", INDEPENDENT, 0.02),
    (zorvi.NUTS, "dense", CORRELATED, 0.35),
    (zorvi.AutoMALA, "dense", CORRELATED, 0.35),
])
def test_learnt_metric_is_the_inverse_covariance(cls, adapt_metric, target, rel_tol):
    s, draws = warmed_up(cls, target, adapt_metric)
    sd = np.sqrt(np.diag(target.cov))
    if adapt_metric == "diag":
        np.testing.assert_allclose(1 / s.precond, sd ** 2, rtol=rel_tol)
    else:
        learnt = np.linalg.inv(s.precond)
        np.testing.assert_allclose(learnt / np.outer(sd, sd), target.cov / np.outer(sd, sd),
                                   atol=rel_tol)
    np.testing.assert_allclose((draws.mean(0) - target.mean) / sd, 0, atol=0.25)
    np.testing.assert_allclose(draws.std(0) / sd, 1, atol=0.2)
    if cls is zorvi.NUTS:
        assert s.tuned


@pytest.mark.parametrize("adapt_metric", [None, "diag"])
@pytest.mark.parametrize("target", [CORRELATED, Banana()], ids=["correlated", "banana"])
def test_multinomial_moments(target, adapt_metric):
    s = zorvi.NUTS(x0=target.mean, n_burnin=1000, n_adapt=1000, n_samples=6000, seed=8,
                   target_accept=0.9, adapt_metric=adapt_metric, multinomial=True)
    draws = s.sample(target.log_density, target.grad)
    sd = target.sd if isinstance(target, Banana) else np.sqrt(np.diag(target.cov))
    np.testing.assert_allclose((draws.mean(0) - target.mean) / sd, 0, atol=0.15)
    np.testing.assert_allclose(draws.std(0) / sd, 1, atol=0.12)
    stats = s.sample_stats
    assert stats["diverging"].sum() <= 0.01 * len(draws)
    assert (stats["n_steps"] >= 1).all() and (stats["tree_depth"] <= 10).all()


@pytest.mark.parametrize("adapt_metric", [None, "diag"])
def test_multinomial_nuts_asks_each_gradient_once(adapt_metric):
    """A transition starts at a candidate evaluated inside the last
    trajectory: its gradient is carried, not asked for again. Only the
    step-size searches ask again, each trial from the same point; before,
    most transitions asked for their start's gradient twice."""
    asked = []

    def grad(x):
        asked.append(x.tobytes())
        return INDEPENDENT.grad(x)

    s = zorvi.NUTS(x0=np.ones(4), n_burnin=100, n_adapt=100, n_samples=200, seed=3,
                   adapt_metric=adapt_metric, multinomial=True)
    s.sample(INDEPENDENT.log_density, grad)
    n_steps = s.sample_stats["n_steps"].sum()
    assert len(asked) - len(set(asked)) <= 10
    assert len(asked) > n_steps


def sample_blocks(s, target, blocks, via_pickle):
    out = []
    for n_burnin, n_adapt, n_samples in blocks:
        if via_pickle:
            s = pickle.loads(pickle.dumps(s))
        out.append(s.sample(target.log_density, target.grad, n_burnin=n_burnin,
                            n_adapt=n_adapt, n_samples=n_samples))
    return s, np.concatenate(out)


# NUTS learns over its whole window, AutoMALA over the burn-in after its
# opening window.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("cls, kw, n_adapt", [
    (zorvi.NUTS, dict(adapt_metric="diag", multinomial=True), 300),
    (zorvi.NUTS, dict(adapt_metric="dense"), 300),
    (zorvi.AutoMALA, dict(adapt_metric="diag"), 10),
])
@pytest.mark.parametrize("via_pickle", [False, True])
def test_tuned_adapted_chain_in_blocks_equals_one_run(cls, kw, n_adapt, via_pickle):
    target = Banana()
    one, whole = sample_blocks(cls(x0=np.ones(2), seed=4, **kw), target,
                               [(300, n_adapt, 400)], via_pickle=False)
    # The warm-up is burnt in the first block; the others continue without.
    blocks, parts = sample_blocks(cls(x0=np.ones(2), seed=4, **kw), target,
                                  [(300, n_adapt, 150), (0, 0, 150), (0, 0, 100)], via_pickle)
    assert one.precond.shape == ((2,) if kw["adapt_metric"] == "diag" else (2, 2))
    np.testing.assert_array_equal(parts, whole)
    np.testing.assert_array_equal(blocks.precond, one.precond)
    assert blocks.scale == one.scale


@pytest.mark.parametrize("cls, kw, n_old", [
    (zorvi.NUTS, dict(adapt_metric="dense", multinomial=True), 13),
    (zorvi.NUTS, dict(adapt_metric="dense", multinomial=True), 14),
    (zorvi.AutoMALA, dict(adapt_metric="dense"), 9),
])
def test_pickles_round_trip_the_settings_and_older_states_load_defaults(cls, kw, n_old):
    s = cls(x0=np.ones(2), **kw)
    back = pickle.loads(pickle.dumps(s))
    assert {k: getattr(back, k) for k in kw} == kw
    older = cls.__new__(cls)
    older.__setstate__(s.__getstate__()[:n_old])
    assert older.adapt_metric is None and not getattr(older, "multinomial", False)


# The values each class takes, as a misspelt name's message lists them.
METRIC_CLASSES = [CLASSES[name].cls for name in having("adapt_metric")]
TAKEN = {zorvi.NUTS: "None, 'diag', 'dense' or 'low_rank'", zorvi.AutoMALA: "None, 'diag' or 'dense'"}


@pytest.mark.parametrize("cls", METRIC_CLASSES)
def test_adapt_metric_is_keyword_only_and_checked(cls):
    s = cls(adapt_metric="dense")
    s.adapt_metric = "diag"
    assert s.adapt_metric == "diag"
    s.adapt_metric = None
    assert s.adapt_metric is None
    for bad in ("full", "Diag"):
        with pytest.raises(ValueError, match=f"^adapt_metric must be {TAKEN[cls]}\\.$"):
            cls(adapt_metric=bad)
        with pytest.raises(ValueError, match="adapt_metric must be None"):
            s.adapt_metric = bad
    n_positional = len(CLASSES[cls.__name__].positional)
    with pytest.raises(TypeError):
        cls(*([None] + [0] * (n_positional - 2) + [None, "diag"]))


def assert_finite_spd(m):
    if m.ndim == 1:
        m = np.diag(m)
    assert np.isfinite(m).all()
    np.testing.assert_array_equal(m, m.T)
    assert (np.linalg.eigvalsh(m) > 0).all()


# Every window length, those whose last window would hold a single draw
# among them (151, or a longer warm-up clipped to it by the run's length):
# the learnt metric is finite and positive definite, and the chain moves.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("adapt_metric", ["diag", "dense"])
def test_every_window_length_learns_a_usable_metric(adapt_metric):
    target = CORRELATED
    for n_adapt in range(0, 301):
        s = zorvi.NUTS(x0=target.mean, n_burnin=n_adapt, n_adapt=n_adapt, n_samples=20, seed=n_adapt,
                       adapt_metric=adapt_metric)
        s.sample(target.log_density, target.grad)
        assert np.isfinite(s.scale) and s.scale > 0
        if s.precond.size:
            assert_finite_spd(s.precond)
    # A longer window clipped to 151 by the run's length.
    s = zorvi.NUTS(x0=target.mean, n_adapt=400, n_burnin=100, n_samples=51, seed=1,
                   adapt_metric="dense")
    s.sample(target.log_density, target.grad)
    assert_finite_spd(s.precond)
    assert s.tuned and s.scale > 1e-3


# Short warm-ups: the step size keeps enough dual-averaging iterations after
# the last metric change, so no seed freezes the chain (before, a dense
# metric learnt 2 or 3 iterations before the end froze 2 to 6 of these 20).
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("adapt_metric", ["diag", "dense"])
@pytest.mark.parametrize("n_adapt", [20, 25, 30, 60])
def test_short_warm_ups_never_freeze(adapt_metric, n_adapt):
    cov = np.diag([1.0, 1.0, 4.0, 1e-4])
    cov[0, 1] = cov[1, 0] = 0.9
    target = GaussianTarget(np.zeros(4), cov)
    for seed in range(20):
        s = zorvi.NUTS(x0=np.ones(4), n_burnin=n_adapt, n_adapt=n_adapt, n_samples=50, seed=seed,
                       adapt_metric=adapt_metric)
        s.sample(target.log_density, target.grad)
        assert s.n_accept >= 10, seed


# Only None or a str names a metric: bytes and other types are refused in one
# line wherever a value arrives, a restored state included.
@pytest.mark.parametrize("cls", METRIC_CLASSES)
@pytest.mark.parametrize("value, error, text", [
    (b"diag", TypeError, "adapt_metric must be None or a str, not bytes."),
    (1, TypeError, "adapt_metric must be None or a str, not int."),
    (np.str_("diags"), ValueError, "adapt_metric must be {taken}."),
])
def test_adapt_metric_accepts_only_a_known_str(cls, value, error, text):
    text = text.format(taken=TAKEN[cls])
    with pytest.raises(error, match="^" + text.replace(".", r"\.").replace("(", r"\(") + "$"):
        cls(adapt_metric=value)
    s = cls(adapt_metric="diag")
    with pytest.raises(error, match="^adapt_metric must be"):
        s.adapt_metric = value
    assert s.adapt_metric == "diag"
    state = list(s.__getstate__())
    slot = next(i for i, v in enumerate(state) if isinstance(v, str) and v == "diag")
    state[slot] = value
    with pytest.raises(error, match="^adapt_metric must be"):
        cls.__new__(cls).__setstate__(tuple(state))
    assert cls(adapt_metric=np.str_("dense")).adapt_metric == "dense"

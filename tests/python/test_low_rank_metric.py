"""adapt_metric="low_rank" (NUTS): on a Gaussian stretched along a few
directions it mixes far better per gradient than the diagonal metric, with the
right moments; precond reads back the diagonal part, the correction rides in
the pickled state, and a pickled chain continues bit for bit."""

import pickle

import numpy as np
import pytest

import zorvi

from conftest import GaussianTarget

DIM = 50


def stretched_gaussian():
    """N(0, S (I + U diag(c - 1) U^T) S): scales 0.3 to 3, three orthonormal
    directions whose variance is 1000, 300 and 1/300 times the rest (far past
    the estimator's cutoff of 2 even after the diagonal has taken its share)."""
    rng = np.random.default_rng(0)
    s = np.exp(rng.uniform(np.log(0.3), np.log(3.0), DIM))
    u, _ = np.linalg.qr(rng.standard_normal((DIM, 3)))
    inner = np.eye(DIM) + u @ np.diag([1e3 - 1.0, 3e2 - 1.0, 1.0 / 300.0 - 1.0]) @ u.T
    return GaussianTarget(np.zeros(DIM), s[:, None] * inner * s[None, :])


TARGET = stretched_gaussian()


def rotated_gaussian(d=10, condition=100.0):
    """N(0, Q diag(lambda) Q^T), variances log-spaced from 1 to `condition`, Q a
    random rotation: correlations everywhere, which no diagonal undoes."""
    q, _ = np.linalg.qr(np.random.default_rng(0).standard_normal((d, d)))
    cov = q @ np.diag(np.logspace(0.0, np.log10(condition), d)) @ q.T
    return GaussianTarget(np.zeros(d), 0.5 * (cov + cov.T))


def ess(x):
    """Geyer's initial monotone sequence estimate of one chain's ESS."""
    n = len(x)
    x = x - x.mean()
    f = np.fft.rfft(x, 2 * n)
    acf = np.fft.irfft(f * np.conj(f))[:n] / (x @ x)
    pairs = acf[: n - 1: 2] + acf[1:n:2]
    first_negative = np.argmax(pairs <= 0) if (pairs <= 0).any() else len(pairs)
    pairs = np.minimum.accumulate(pairs[:first_negative])
    return n / max(-1.0 + 2.0 * pairs.sum(), 1e-12)


def run(adapt_metric, multinomial, seed=1, target=TARGET, n=700):
    n_grad = [0]

    def grad(x):
        n_grad[0] += 1
        return target.grad(x)

    s = zorvi.NUTS(x0=np.ones(len(target.mean)), n_burnin=n, n_adapt=n, n_samples=n, seed=seed,
                   target_accept=0.8, adapt_metric=adapt_metric, multinomial=multinomial)
    draws = s.sample(target.log_density, grad)
    return s, draws, n_grad[0]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_low_rank_learns_every_correlation_of_a_small_target():
    """Condition number 100 in 10 dimensions: the estimate spans the whole
    space, and its eigenvalues past [1/2, 2] are kept. Measured over seeds 1
    to 6: low rank 3.0x to 5.1x the diagonal's ESS per gradient, and the
    learnt covariance's eigenvalues relative to the target's within 0.50 to
    1.94."""
    target = rotated_gaussian()
    per_grad = {}
    for metric in ("diag", "low_rank"):
        s, draws, n_grad = run(metric, True, seed=3, target=target, n=1000)
        per_grad[metric] = min(ess(draws[:, i]) for i in range(10)) / n_grad
    assert per_grad["low_rank"] > 2.5 * per_grad["diag"], per_grad
    vecs, vals = s.__getstate__()[17]
    assert len(vals) >= 3
    # Mapped back through the diagonal part, the learnt covariance is the target's.
    scale = 1.0 / np.sqrt(s.precond)
    inner_cov = np.eye(10) + vecs @ np.diag(1.0 / vals - 1.0) @ vecs.T
    learnt = scale[:, None] * inner_cov * scale[None, :]
    w, _ = np.linalg.eigh(np.linalg.solve(np.linalg.cholesky(target.cov), learnt)
                          @ np.linalg.inv(np.linalg.cholesky(target.cov)).T)
    # Every eigenvalue of C^-1/2 learnt C^-1/2 within a factor 2 of 1 (the
    # cutoff leaves that much), against 100 for the identity.
    assert w.min() > 0.4 and w.max() < 2.5, w


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("multinomial", [False, True])
def test_low_rank_beats_diag_per_gradient_with_the_right_moments(multinomial):
    per_grad = {}
    for metric in ("diag", "low_rank"):
        s, draws, n_grad = run(metric, multinomial)
        per_grad[metric] = min(ess(draws[:, i]) for i in range(DIM)) / n_grad
    # Measured tens of times; 3x cannot flake with these seeds.
    assert per_grad["low_rank"] > 3.0 * per_grad["diag"], per_grad
    sd = np.sqrt(np.diag(TARGET.cov))
    np.testing.assert_array_less(np.abs(draws.mean(axis=0)) / sd, 0.25)
    np.testing.assert_array_less(np.abs(draws.var(axis=0) / sd**2 - 1.0), 0.3)
    # precond reads back the diagonal part; the correction is the state's last entry.
    assert s.precond.shape == (DIM,)
    vecs, vals = s.__getstate__()[17]
    assert vecs.shape == (DIM, len(vals)) and len(vals) >= 1
    np.testing.assert_allclose(vecs.T @ vecs, np.eye(len(vals)), atol=1e-10)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("multinomial", [False, True])
def test_pickled_mid_chain_continues_bit_for_bit(multinomial):
    kw = dict(x0=np.ones(DIM), seed=5, target_accept=0.8, adapt_metric="low_rank",
              multinomial=multinomial)
    one = zorvi.NUTS(**kw)
    whole = one.sample(TARGET.log_density, TARGET.grad, n_burnin=300, n_adapt=300,
                       n_samples=200)
    s = zorvi.NUTS(**kw)
    first = s.sample(TARGET.log_density, TARGET.grad, n_burnin=300, n_adapt=300,
                     n_samples=80)
    assert s.__getstate__()[17] is not None
    s = pickle.loads(pickle.dumps(s))
    rest = s.sample(TARGET.log_density, TARGET.grad, n_burnin=0, n_adapt=0, n_samples=120)
    np.testing.assert_array_equal(np.concatenate([first, rest]), whole)
    np.testing.assert_array_equal(s.precond, one.precond)


def test_setting_precond_drops_the_correction_and_states_are_checked():
    s = zorvi.NUTS(x0=np.ones(DIM), seed=2, adapt_metric="low_rank", multinomial=True)
    s.sample(TARGET.log_density, TARGET.grad, n_burnin=200, n_adapt=200, n_samples=10)
    state = s.__getstate__()
    assert state[17] is not None
    # A state written before the correction existed loads without one.
    older = zorvi.NUTS.__new__(zorvi.NUTS)
    older.__setstate__(state[:17])
    assert older.__getstate__()[17] is None
    vecs, vals = state[17]
    with pytest.raises(ValueError, match="low-rank metric does not fit its precond"):
        zorvi.NUTS.__new__(zorvi.NUTS).__setstate__(state[:17] + ((vecs[:-1], vals),))
    s.precond = np.ones(DIM)
    assert s.__getstate__()[-1] is None


def test_automala_refuses_low_rank():
    with pytest.raises(ValueError, match="^AutoMALA's adapt_metric must be None, 'diag' or "
                                         "'dense': 'low_rank' is NUTS's alone.$"):
        zorvi.AutoMALA(adapt_metric="low_rank")
    s = zorvi.AutoMALA(adapt_metric="diag")
    with pytest.raises(ValueError, match="^AutoMALA's adapt_metric"):
        s.adapt_metric = "low_rank"
    assert s.adapt_metric == "diag"

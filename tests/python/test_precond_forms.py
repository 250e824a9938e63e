"""`precond` in its forms: None or an empty matrix is the identity, a (d, d)
matrix as always, a 1-D array of d entries a diagonal (held in O(n)), and any
other size refused, naming both sizes."""

import pickle

import numpy as np
import pytest

import zorvi
from classes import CLASSES, NAMES

EXTRA = {"HMC": {"n_leap": 3}}
# A decreasing diagonal: MALA's proposal density factorises it in that order
# either way, so every class gives the dense diagonal's draws bit for bit.
DIAG = np.array([2.5, 1.0, 0.3])


def counting():
    calls = [0]

    def ld(x):
        calls[0] += 1
        return -0.5 * float(x @ (x / np.array([4.0, 1.0, 0.25])))

    def gr(x):
        calls[0] += 1
        return -x / np.array([4.0, 1.0, 0.25])

    return ld, gr, calls


def run(name, precond, **kw):
    s = getattr(zorvi, name)(x0=np.array([0.3, -0.2, 0.1]), n_samples=40, n_burnin=5, seed=3,
                             precond=precond, **EXTRA.get(name, {}), **kw)
    ld, gr, _ = counting()
    draws = s.sample(ld, gr) if CLASSES[name].takes_gradient else s.sample(ld)
    return s, draws


@pytest.mark.parametrize("name", NAMES)
def test_a_1d_precond_is_the_diagonal(name):
    s, draws = run(name, DIAG)
    np.testing.assert_array_equal(s.precond, DIAG)
    _, dense = run(name, np.diag(DIAG))
    np.testing.assert_array_equal(draws, dense)
    _, identity = run(name, None)
    _, empty = run(name, np.zeros((0, 0)))
    np.testing.assert_array_equal(identity, empty)
    assert not np.array_equal(identity, draws)
    # Pickled and continued as the diagonal.
    back = pickle.loads(pickle.dumps(s))
    np.testing.assert_array_equal(back.precond, DIAG)
    ld, gr, _ = counting()
    args = (ld, gr) if CLASSES[name].takes_gradient else (ld,)
    np.testing.assert_array_equal(back.sample(*args), s.sample(*args))


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("precond, shown", [
    (np.eye(2), r"\(2, 2\)"),
    (np.eye(4), r"\(4, 4\)"),
    (np.ones(2), r"\(2,\)"),
    (np.ones(9), r"\(9,\)"),
    (np.ones((3, 2)), r"\(3, 2\)"),
])
def test_a_precond_of_another_size_is_refused(name, precond, shown):
    message = shown + r", but a starting point of length 3 needs an \(3, 3\) matrix"
    # At construction when x0 is known ...
    with pytest.raises(ValueError, match="^precond has shape " + message):
        getattr(zorvi, name)(x0=np.zeros(3), precond=precond)
    # ... else by `sample`, before any call of the callables.
    s = getattr(zorvi, name)(precond=precond)
    state = s.__getstate__()
    ld, gr, calls = counting()
    with pytest.raises(ValueError, match="^precond has shape " + message):
        s.sample(ld, gr, x0=np.zeros(3)) if CLASSES[name].takes_gradient else s.sample(ld, x0=np.zeros(3))
    assert calls[0] == 0
    assert s.__getstate__()[0] == state[0]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("bad", [[1.0, 0.0, 2.0], [1.0, -1.0, 2.0], [1.0, np.nan, 2.0],
                                 [1.0, np.inf, 2.0]])
def test_a_diagonal_needs_finite_positive_entries(name, bad):
    s = getattr(zorvi, name)(x0=np.zeros(3), precond=np.array(bad))
    ld, gr, calls = counting()
    with pytest.raises(ValueError, match="finite and positive"):
        s.sample(ld, gr) if CLASSES[name].takes_gradient else s.sample(ld)
    assert calls[0] == 0

"""Pickled state: engine text, round trips and malformed states."""

import copy
import pickle

import numpy as np
import pytest

import zorvi

MASK = 2**64 - 1


def seeded_words(seed, n=312):
    words = [seed]
    for i in range(1, n):
        w = words[-1]
        words.append((6364136223846793005 * (w ^ (w >> 62)) + i) & MASK)
    return words


def gaussian(x):
    return -0.5 * x @ x


@pytest.fixture
def rwmh():
    s = zorvi.RWMH(x0=np.array([0.1, 0.2]), n_burnin=3, n_samples=6, seed=42, scale=0.7,
                   precond=np.array([[2.0, 0.3], [0.3, 1.0]]))
    s.sample(gaussian)
    return s


def test_engine_text_is_the_seeded_state():
    text = zorvi.RWMH(seed=42).__getstate__()[0]
    numbers = [int(w) for w in text.split(" ")]
    assert len(numbers) == 313 and " ".join(map(str, numbers)) == text
    assert numbers[:312] == seeded_words(42)
    assert numbers[312] == 312


def test_state_tuple(rwmh):
    state = rwmh.__getstate__()
    assert len(state) == 10
    text, seed, x0, n_burnin, n_samples, scale, precond, n_accept, stats, chains = state
    assert stats.keys() == rwmh.sample_stats.keys() and chains is None  # one chain
    assert (seed, n_burnin, n_samples, scale, n_accept) == (42, 3, 6, 0.7, rwmh.n_accept)
    np.testing.assert_array_equal(x0, rwmh.x0)
    np.testing.assert_array_equal(precond, rwmh.precond)
    # Sampling moves the stream on; reseeding restarts it.
    assert text != zorvi.RWMH(seed=42).__getstate__()[0]
    rwmh.seed = 42
    assert rwmh.__getstate__()[0] == zorvi.RWMH(seed=42).__getstate__()[0]


@pytest.mark.parametrize("clone", [lambda s: pickle.loads(pickle.dumps(s)), copy.deepcopy, copy.copy])
def test_round_trip_continues_identically(rwmh, clone):
    restored = clone(rwmh)
    a, b = rwmh.__getstate__(), restored.__getstate__()
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(restored.sample(gaussian), rwmh.sample(gaussian))


def test_restored_reseeded_engine_continues_a_moved_stream():
    # A state whose engine has moved on restores exactly that engine.
    s = zorvi.RWMH(x0=np.zeros(2), n_samples=4, seed=5)
    words = [int(w) for w in s.__getstate__()[0].split()]
    words[-1] = 100
    state = (" ".join(map(str, words)),) + s.__getstate__()[1:]
    t = zorvi.RWMH.__new__(zorvi.RWMH)
    t.__setstate__(state)
    assert t.__getstate__()[0].split()[-1] == "100"
    assert not np.array_equal(t.sample(gaussian), s.sample(gaussian))


@pytest.mark.parametrize(
    "index, value, error",
    [
        (1, "seed", RuntimeError),
        (1, -1, RuntimeError),
        (3, 1.5, RuntimeError),
        (5, "scale", RuntimeError),
        (6, "matrix", RuntimeError),
        (0, 42, RuntimeError),
    ],
)
def test_wrong_element_types(rwmh, index, value, error):
    state = list(rwmh.__getstate__())
    state[index] = value
    with pytest.raises(error, match="^Unable to cast Python instance of type "):
        zorvi.RWMH.__new__(zorvi.RWMH).__setstate__(tuple(state))


def malformed_texts():
    good = zorvi.RWMH(seed=3).__getstate__()[0].split()
    return {
        "too few": " ".join(good[:-1]),
        "too many": " ".join(good + ["0"]),
        "word above 2^64-1": " ".join([str(2**64)] + good[1:]),
        "index above 312": " ".join(good[:-1] + ["313"]),
        "not a number": " ".join(["abc"] + good[1:]),
        "negative": " ".join(["-1"] + good[1:]),
        "empty": "",
        "degenerate all-zero state": " ".join(["0"] * 312 + ["5"]),
        "degenerate but for low bits": " ".join([str(2**31 - 1)] + ["0"] * 311 + ["312"]),
    }


@pytest.mark.parametrize("name", list(malformed_texts()))
def test_malformed_engine_text_is_refused(rwmh, name):
    state = (malformed_texts()[name],) + rwmh.__getstate__()[1:]
    obj = zorvi.RWMH.__new__(zorvi.RWMH)
    with pytest.raises(ValueError, match="random engine state"):
        obj.__setstate__(state)


def engine_text(seed):
    return " ".join(map(str, seeded_words(seed))) + " 312"


# States as the release before the tuned mark and the learnt metric wrote them.
EARLIER_STATES = {
    "NUTS": (engine_text(4), 4, np.array([1.0, -1.0]), 10, 20, 10, 0.7, 0.2, 0.1, 6.0, 0.8,
             np.eye(2), 0),
    "AutoMALA": (engine_text(4), 4, np.array([1.0, -1.0]), 10, 20, 3, 0.2, np.eye(2), 0),
}
EARLIER_SETTINGS = {
    "NUTS": dict(n_burnin=10, n_samples=20, n_adapt=10, seed=4, target_accept=0.7, scale=0.2,
                 gamma=0.1, t0=6, kappa=0.8, precond=np.eye(2)),
    "AutoMALA": dict(n_burnin=10, n_samples=20, n_adapt=3, seed=4, scale=0.2, precond=np.eye(2)),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", sorted(EARLIER_STATES))
def test_states_of_the_earlier_release_load_with_the_new_defaults(name):
    cls = getattr(zorvi, name)
    old = cls.__new__(cls)
    old.__setstate__(EARLIER_STATES[name])
    assert old.adapt_metric is None
    if name == "NUTS":
        assert old.tuned is False and old.multinomial is False
    fresh = cls(x0=np.array([1.0, -1.0]), **EARLIER_SETTINGS[name])
    np.testing.assert_array_equal(old.sample(gaussian, lambda x: -x),
                                  fresh.sample(gaussian, lambda x: -x))

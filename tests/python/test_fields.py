"""Every setting of every class, from the table in classes.py: what a fresh
object reads, the constructor by position and by keyword, the values each
kind of setting takes and refuses (a refusal keeps the old value), the
read-only properties, each setting's slot in the pickled state and its round
trip, states that are short, long or malformed, and the per-chain axis of a
k-chain object."""

import copy
import pickle

import numpy as np
import pytest

from classes import CLASSES, MATRIX, NAMES, STEP_PER_CHAIN, TABLE

K = 3


def assert_reads(value, expected):
    """The same value, and the same type: an array of float64 (x0 given as a
    list of ints), an int for a count, a float for a real given as an int."""
    if isinstance(value, np.ndarray) or isinstance(expected, np.ndarray):
        assert isinstance(value, np.ndarray) and value.dtype == np.float64
        assert value.shape == np.shape(expected)
        np.testing.assert_array_equal(value, expected)
    else:
        assert value == expected and type(value) is type(expected)


def params(select):
    """pytest params (class, setting) over every class's settings that
    `select(class, setting)` holds for."""
    return [pytest.param(c, s, id=f"{c.name}-{s.name}")
            for c in TABLE for s in c.settings.values() if select(c, s)]


def fresh_read(s):
    """What a fresh object reads: the default, and for an unset precond the
    empty matrix that stands for the identity."""
    return np.zeros((0, 0)) if s.kind is MATRIX and s.default is None else s.default


def expected_read(s, value):
    return float(value) if s.kind.reads is float else value


def a_taken_value(s):
    """A (value, read back) pair the setter takes that is not the default."""
    return next((v, r) for v, r in s.kind.taken
                if isinstance(r, np.ndarray) or r != s.default)


# -- construction ---------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_a_fresh_object_reads_its_defaults(name):
    c = CLASSES[name]
    obj = c.cls()
    for s in c.settings.values():
        # A whole-number default of a real reads as a float (NUTS's t0).
        assert_reads(getattr(obj, s.name), expected_read(s, fresh_read(s)))


@pytest.mark.parametrize("name", NAMES)
def test_the_constructor_takes_its_arguments_by_position(name):
    """Read back by the properties and written to their slots of the pickled
    state; the arrays read are copies."""
    c = CLASSES[name]
    positional = c.positional
    values = [s.kind.positional(i) for i, s in enumerate(positional)]
    obj = c.cls(*values)
    state = obj.__getstate__()
    for s, value in zip(positional, values):
        assert_reads(getattr(obj, s.name), expected_read(s, value))
        if s.slot is not None:
            assert_reads(state[s.slot], expected_read(s, value))
    words = state[0].split(" ")
    assert len(words) == 313 and words[0] == str(obj.seed) and words[-1] == "312"
    x0 = obj.x0
    x0[0] = 99.0
    assert obj.x0[0] == 1.0
    precond = obj.precond
    precond[0, 0] = 99.0
    np.testing.assert_array_equal(obj.precond, 2 * np.eye(2))


@pytest.mark.parametrize("c, s", params(lambda c, s: s.in_constructor))
def test_the_constructor_takes_the_values_of_its_kind_and_refuses_others(c, s):
    for value, read in s.kind.constructor_takes:
        assert_reads(getattr(c.cls(**{s.name: value}), s.name), read)
    for value, error in s.kind.constructor_refuses:
        with pytest.raises(error):
            c.cls(**{s.name: value})
            print(f"took {value!r}")  # shown on failure


# -- properties -----------------------------------------------------------------

@pytest.fixture
def make_one():
    def make(c):
        return c.cls(x0=np.array([0.5, -0.5]), n_samples=5, seed=7)
    return make


@pytest.mark.parametrize("c, s", params(lambda c, s: s.settable))
def test_a_setter_takes_the_values_of_its_kind_and_refuses_others_keeping_the_old_one(
        make_one, c, s):
    obj = make_one(c)
    for value, read in s.kind.taken:
        setattr(obj, s.name, value)
        assert_reads(getattr(obj, s.name), read)
    setattr(obj, s.name, s.kind.taken[1][0])
    before = getattr(obj, s.name)
    for value, error in s.kind.refused:
        with pytest.raises(error):
            setattr(obj, s.name, value)
            print(f"took {value!r}")  # shown on failure
        assert_reads(getattr(obj, s.name), before)


@pytest.mark.parametrize("name", NAMES)
def test_read_only_and_unknown_attributes_cannot_be_assigned(make_one, name):
    c = CLASSES[name]
    obj = make_one(c)
    read_only = [s.name for s in c.settings.values() if not s.settable]
    assert {"n_accept", "chains", "sample_stats"} <= set(read_only)
    for attr in read_only + ["unknown", "other"]:  # no instance dict either
        with pytest.raises(AttributeError):
            setattr(obj, attr, 3)


# -- the pickled state --------------------------------------------------------------

def restored_copies(obj):
    fresh = type(obj).__new__(type(obj))
    fresh.__setstate__(obj.__getstate__())
    return fresh, pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj), copy.copy(obj)


@pytest.mark.parametrize("c, s", params(lambda c, s: s.settable and s.slot is not None))
def test_a_setting_is_pickled_in_its_slot_and_restored(make_one, c, s):
    obj = make_one(c)
    value, read = a_taken_value(s)
    setattr(obj, s.name, value)
    assert_reads(obj.__getstate__()[s.slot], read)
    for restored in restored_copies(obj):
        assert_reads(getattr(restored, s.name), read)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # a short run; its warnings are tested elsewhere
@pytest.mark.parametrize("name", NAMES)
def test_what_a_run_leaves_is_pickled_in_its_slot_and_restored(name):
    c = CLASSES[name]
    obj = c.cls(x0=np.array([0.5, -0.5]), n_burnin=10, n_samples=5, seed=3,
                **({"n_adapt": 10} if c.adapts else {}))
    obj.sample(lambda x: -0.5 * x @ x, lambda x: -x)
    state = obj.__getstate__()
    for s in c.settings.values():
        if s.settable or s.slot is None:
            continue
        if s.name == "sample_stats":
            assert state[s.slot].keys() == obj.sample_stats.keys() == c.stats
        else:
            assert_reads(state[s.slot], getattr(obj, s.name))
        for restored in restored_copies(obj):
            if s.name == "sample_stats":
                for key, v in obj.sample_stats.items():
                    np.testing.assert_array_equal(restored.sample_stats[key], v)
            else:
                assert_reads(getattr(restored, s.name), getattr(obj, s.name))
    if c.has("tuned"):
        assert obj.tuned is True  # its window completed


@pytest.mark.parametrize("name", NAMES)
def test_a_fresh_state_holds_the_defaults_in_their_slots(name):
    c = CLASSES[name]
    obj = c.cls()
    state = obj.__getstate__()
    assert len(state) == len(c.state) - len(c.only_when_set)
    assert state[1] == obj.seed
    for i, entry in enumerate(c.state[2:len(state)], start=2):
        if entry in c.settings and entry != "sample_stats":
            setting = c.settings[entry]
            assert_reads(state[i], expected_read(setting, fresh_read(setting)))
        else:  # before any run: no statistics, one chain, nothing learnt
            assert state[i] is None, entry


@pytest.mark.parametrize("name", NAMES)
def test_a_state_loads_whole_or_not_at_all(name):
    """Too short by the acceptance count (the last entry of the first
    release): IndexError. Longer: the extra entries are ignored. A list, or
    an entry of the wrong type, is refused; a live object takes the whole
    state."""
    c = CLASSES[name]
    cls = c.cls
    state = cls(seed=3, n_samples=6).__getstate__()
    # With every entry written, an entry more is one the class does not read.
    whole = cls(seed=3, n_samples=6, **{n: True for n in c.only_when_set}).__getstate__()
    with pytest.raises(IndexError):
        cls.__new__(cls).__setstate__(state[:c.state.index("n_accept")])
    with pytest.raises(TypeError):
        cls.__new__(cls).__setstate__(list(state))
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        cls.__new__(cls).__setstate__((state[0], "three") + state[2:])
    longer = cls.__new__(cls)
    longer.__setstate__(whole + ("ignored",))
    assert longer.__getstate__()[0] == state[0]
    assert longer.n_samples == 6 and longer.precond.shape == (0, 0)
    live = cls(seed=5)
    assert live.__setstate__(state) is None
    assert live.seed == 3  # the whole state restored
    live.__setstate__((state[0], 8) + state[2:])
    assert live.seed == 8


# -- the per-chain axis ---------------------------------------------------------------

def other_chains(obj):
    c = CLASSES[type(obj).__name__]
    return obj.__getstate__()[c.state.index("other_chains")]


def per_chain_rows(s):
    read = a_taken_value(s)[1]
    return [read * (j + 1) for j in range(K)]


def as_given(rows):
    return np.stack(rows) if isinstance(rows[0], np.ndarray) else rows


@pytest.mark.parametrize("c, s", params(lambda c, s: s.name != "sample_stats"))
def test_a_k_chain_object_holds_per_chain_settings_per_chain_and_shares_the_others(c, s):
    """A per-chain setting reads with a leading axis of k and takes one value
    for every chain or one per chain (another count of rows is refused); a
    shared one reads as one chain's and sets every chain (the seed: chain j
    takes seed + j)."""
    one = c.cls(x0=np.zeros(2))
    many = c.cls(x0=np.zeros(2), chains=K)
    lead = (K,) if s.per_chain else ()
    assert np.shape(getattr(many, s.name)) == lead + np.shape(getattr(one, s.name))
    if not s.settable:
        return
    value, read = a_taken_value(s)
    setattr(many, s.name, value)
    assert_reads(getattr(many, s.name), np.stack([read] * K) if s.per_chain else read)
    if s.slot is not None:
        step = STEP_PER_CHAIN.get(s.name, 0)
        for j, state in enumerate(other_chains(many), start=1):
            assert_reads(state[s.slot], read + j * step if step else read)
    before = getattr(many, s.name)
    if s.per_chain:
        rows = per_chain_rows(s)
        with pytest.raises(ValueError, match=f"^{s.name} has {K - 1} rows: one per chain, {K}"):
            setattr(many, s.name, as_given(rows[:-1]))
        assert_reads(getattr(many, s.name), before)
        setattr(many, s.name, as_given(rows))
        assert_reads(getattr(many, s.name), np.stack(rows))
        for j, state in enumerate(other_chains(many), start=1):
            assert_reads(state[s.slot], rows[j])
    elif s.kind.reads in (int, float, bool):
        with pytest.raises(TypeError):
            setattr(many, s.name, [value] * K)
        assert_reads(getattr(many, s.name), before)

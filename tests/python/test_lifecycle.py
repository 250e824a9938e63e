"""What Python may do to an object besides sampling: pickle it under every
protocol, restore a state into it or initialise it again while it is in use,
and instantiate the module's base type. Each either works as on a fresh
object or raises; nothing aborts and nothing is silently skipped."""

import pickle
import subprocess
import sys

import numpy as np
import pytest

import zorvi

from classes import CLASSES, NAMES

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def log_density(x):
    return -0.5 * x @ x


def gradient(x):
    return -x


def make(name, **kwargs):
    settings = dict(x0=np.array([0.3, -0.2]), n_burnin=20, n_samples=40, seed=5)
    if CLASSES[name].adapts:
        settings["n_adapt"] = 20
    if name == "HMC":
        settings.update(n_leap=4, scale=0.3)
    settings.update(kwargs)
    return getattr(zorvi, name)(**settings)


def state_bytes(s):
    return pickle.dumps(s.__getstate__())


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", NAMES)
def test_every_protocol_restores_an_object_that_continues_identically(name, protocol):
    s = make(name)
    s.sample(log_density, gradient)
    restored = pickle.loads(pickle.dumps(s, protocol=protocol))
    assert type(restored) is type(s)
    assert state_bytes(restored) == state_bytes(s)
    np.testing.assert_array_equal(restored.sample(log_density, gradient),
                                  s.sample(log_density, gradient))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_an_uninitialised_object_refuses_every_protocol(protocol):
    with pytest.raises(TypeError, match="not initialised"):
        pickle.dumps(zorvi.RWMH.__new__(zorvi.RWMH), protocol=protocol)


BASE_CALLS = {
    "called": "zorvi.RWMH.__mro__[1]()",
    "its __new__": "zorvi.RWMH.__mro__[1].__new__(zorvi.RWMH.__mro__[1])",
    "a subclass of it": "type('X', (zorvi.RWMH.__mro__[1],), {})()",
    "protocol 0 through copyreg": "import copyreg; copyreg._reduce_ex(zorvi.RWMH(), 0)",
}


@pytest.mark.parametrize("call", list(BASE_CALLS.values()), ids=list(BASE_CALLS))
def test_the_base_type_cannot_be_instantiated(call):
    # In a child process: the fault this guards against aborts the interpreter.
    script = f"import zorvi\ntry:\n    {call}\nexcept TypeError as e:\n    print('TypeError', e)\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("TypeError")


@pytest.mark.parametrize("name", NAMES)
def test_setstate_on_a_live_object_restores_the_whole_state(name):
    source = make(name, seed=9, n_samples=25, x0=np.array([1.0, 2.0]))
    source.sample(log_density, gradient)
    s = make(name)
    s.sample(log_density, gradient)
    assert s.sample_stats
    assert s.__setstate__(source.__getstate__()) is None
    assert state_bytes(s) == state_bytes(source)
    # as on an object fresh from a pickle, which carries them
    assert s.sample_stats.keys() == source.sample_stats.keys()
    for k, v in source.sample_stats.items():
        np.testing.assert_array_equal(s.sample_stats[k], v)
    np.testing.assert_array_equal(s.sample(log_density, gradient),
                                  source.sample(log_density, gradient))


MALFORMED = {
    "garbage": (("garbage",), ValueError),
    "too short": (lambda t: t[:3], IndexError),
    "wrong type": (lambda t: t[:1] + ("seed",) + t[2:], RuntimeError),
    "not a tuple": ([1, 2], TypeError),
}


@pytest.mark.parametrize("case", list(MALFORMED))
@pytest.mark.parametrize("name", NAMES)
def test_a_malformed_state_raises_as_on_a_fresh_object_and_changes_nothing(name, case):
    s = make(name)
    s.sample(log_density, gradient)
    before, stats = state_bytes(s), s.sample_stats
    value, error = MALFORMED[case]
    state = value(s.__getstate__()) if callable(value) else value
    with pytest.raises(error):
        zorvi.RWMH.__new__(getattr(zorvi, name)).__setstate__(state)
    with pytest.raises(error):
        s.__setstate__(state)
    assert state_bytes(s) == before
    assert s.sample_stats.keys() == stats.keys()


@pytest.mark.parametrize("name", NAMES)
def test_init_on_a_live_object_initialises_it_again(name):
    s = make(name, seed=1)
    s.sample(log_density, gradient)
    assert s.__init__(x0=np.array([0.5, 0.5]), seed=5) is None
    fresh = getattr(zorvi, name)(x0=np.array([0.5, 0.5]), seed=5)
    assert state_bytes(s) == state_bytes(fresh)
    assert s.seed == 5 and s.sample_stats == {}


@pytest.mark.parametrize("name", NAMES)
def test_init_with_bad_arguments_raises_and_changes_nothing(name):
    s = make(name)
    before = state_bytes(s)
    with pytest.raises(TypeError):
        s.__init__(seed=-1)
    with pytest.raises(TypeError):
        s.__init__(no_such_argument=1)
    assert state_bytes(s) == before


class Chain(zorvi.NUTS):
    def __init__(self, seed):
        super().__init__(x0=np.zeros(2), n_samples=10, seed=seed)


def test_a_python_subclass_initialises_through_its_base():
    c = Chain(3)
    c.__init__(4)
    assert c.seed == 4
    assert pickle.loads(pickle.dumps(c, protocol=0)).seed == 4


@pytest.mark.parametrize("what", ["__setstate__", "__init__"])
@pytest.mark.parametrize("name", NAMES)
def test_a_running_object_refuses_restore_and_init_from_its_callback(name, what):
    s = make(name, n_samples=5)
    state = make(name, seed=77).__getstate__()
    seen = []

    def ld(x):
        if not seen:
            with pytest.raises(RuntimeError, match="sampling"):
                if what == "__init__":
                    s.__init__(seed=77)
                else:
                    s.__setstate__(state)
            seen.append(True)
        return log_density(x)

    twin = make(name, n_samples=5)
    np.testing.assert_array_equal(s.sample(ld, gradient), twin.sample(log_density, gradient))
    assert seen and state_bytes(s) == state_bytes(twin)


# (value, None if accepted, else a part of the message)
PROGRESS = [(True, None), (False, None), (1, None), (0, None), (np.bool_(True), None),
            ("yes", "not str"), (None, "not NoneType"), (2, "not the int 2"),
            (1.0, "not float")]


@pytest.mark.parametrize("value, refused", PROGRESS, ids=[repr(v) for v, _ in PROGRESS])
def test_progress_takes_a_bool(value, refused):
    s = make("RWMH", n_samples=3)
    before = state_bytes(s)
    if refused is None:
        assert s.sample(log_density, progress=value).shape == (3, 2)
        return
    with pytest.raises(TypeError) as raised:
        s.sample(log_density, progress=value)
    message = str(raised.value)
    assert message.startswith("progress must be a bool") and refused in message
    assert "\n" not in message
    assert state_bytes(s) == before

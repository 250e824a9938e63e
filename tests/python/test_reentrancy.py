"""Interrupts, callbacks that use the sampler they run in, and a second thread
changing a sampler while its run waits in a callback.

The state these leave is defined as follows. A run reads its settings when it
starts: RWMH, MALA, HMC and AutoMALA run on a private copy of them, so
assignments made while they run change the object but not the run in
progress; NUTS runs on the object's own record, so an assignment to `scale`
or `seed` during its run takes effect at once (its mass matrix and run
lengths are still read only at the start). At the end of a run `x0` and
`n_accept` are set from that run, overwriting whatever callbacks assigned;
every other assignment stays. A run that a callable's exception ends leaves
`x0` and `n_accept` as they were. A run interrupted (KeyboardInterrupt, or
any exception of a signal handler between iterations) is kept as a shorter
run: the exception carries its kept draws as `draws`, and `x0`, `n_accept`,
`sample_stats` and the random stream continue from them. A pending signal
is acted on after every call of a callable, compiled ones included.
"""

import functools
import math
import operator
import os
import pickle
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import zorvi
from classes import NAMES


def log_density(x):
    return -0.5 * float(x @ x)


def grad(x):
    return -x


def make(name, **kwargs):
    extra = {"n_leap": 4, "scale": 0.4} if name == "HMC" else {}
    if name == "NUTS":
        extra = {"max_tree_depth": 4}
    return getattr(zorvi, name)(x0=np.array([0.3, -0.2]), seed=4, **extra, **kwargs)


def interrupt_after(seconds):
    """SIGINT sent to this process by another one, as a terminal sends it."""
    return subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])


@pytest.mark.parametrize("name", NAMES)
def test_sigint_keeps_the_run_so_far_and_the_chain_continues(name):
    s = make(name, n_samples=3)
    s.sample(log_density, grad)

    def slow(x):
        time.sleep(0.0002)
        return log_density(x)

    sender = interrupt_after(0.5)
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(slow, grad, n_samples=10**6, n_burnin=5)
    finally:
        sender.wait()
    draws = info.value.draws
    k = len(draws)
    assert 0 < k < 10**6 and draws.shape == (k, 2)
    assert any("draws kept before the interruption" in n for n in info.value.__notes__)
    np.testing.assert_array_equal(s.x0, draws[-1])
    stats = s.sample_stats
    assert all(len(v) == k for v in stats.values())
    moves = int(np.sum(np.any(draws[1:] != draws[:-1], axis=1)))
    assert moves <= s.n_accept <= moves + 1
    np.testing.assert_allclose(stats["lp"], [log_density(d) for d in draws])
    # The next call continues from there with the stream where the run stood.
    following = s.sample(log_density, grad, n_samples=4, n_burnin=0)
    assert following.shape == (4, 2) and np.isfinite(following).all()


# Burn-in lengths that take seconds with compiled callables, were the signal
# acted on only when the run ends.
LONG_BURNIN = {"RWMH": 5 * 10**6, "MALA": 10**6, "HMC": 2 * 10**5, "NUTS": 5 * 10**5,
               "AutoMALA": 2 * 10**5}


@functools.cache
def numba_callables():
    """A log density and its gradient compiled by numba, called through its
    dispatcher (not a cfunc): C-level callables that take the lock."""
    numba = pytest.importorskip("numba")
    ld = numba.njit(lambda x: -0.5 * np.sum(x * x))
    gr = numba.njit(lambda x: -x)
    ld(np.zeros(2)), gr(np.zeros(2))  # compiled before the run
    return ld, gr


# Callables that run no Python code: builtins and numba's dispatchers.
C_LEVEL_CALLABLES = {
    "builtins": lambda: (math.fsum, operator.neg),
    "numba": numba_callables,
}


@pytest.mark.parametrize("callables", list(C_LEVEL_CALLABLES))
@pytest.mark.parametrize("name", NAMES)
def test_sigint_stops_a_run_of_compiled_callables_at_once(name, callables):
    # These never let the interpreter get to its own signal check during the
    # run. A timer thread could not send the signal either (it would wait for
    # the interpreter lock), so a shell sends it.
    s = make(name, n_samples=1)
    ld, gr = C_LEVEL_CALLABLES[callables]()
    start = time.monotonic()
    sender = interrupt_after(0.3)
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(ld, gr, n_burnin=LONG_BURNIN[name])
        elapsed = time.monotonic() - start
    finally:
        sender.wait()
    assert elapsed < 0.3 + 0.5
    # Stopped in the burn-in: nothing kept, the chain where the burn-in got to.
    assert info.value.draws.shape == (0, 2) and s.n_accept == 0
    assert np.isfinite(s.x0).all() and s.sample_stats["lp"].size == 0
    assert s.n_burnin == LONG_BURNIN[name]  # the run had started
    assert s.sample(log_density, grad, n_samples=2, n_burnin=0).shape == (2, 2)


def test_sigint_stops_a_run_whose_iterations_call_nothing():
    # At depth 0 a NUTS iteration draws its variates and calls no callable:
    # only the check after every iteration can see the signal.
    s = zorvi.NUTS(x0=np.zeros(2), n_samples=1, max_tree_depth=0)
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.sample(log_density, grad, n_burnin=10**10)
        elapsed = time.monotonic() - start
    finally:
        sender.wait()
    assert elapsed < 0.3 + 0.5
    np.testing.assert_array_equal(s.x0, np.zeros(2))


@pytest.mark.parametrize("name", NAMES)
def test_callbacks_may_read_pickle_and_sample(name):
    s = make(name, n_samples=15)
    other = zorvi.RWMH(x0=np.zeros(3), n_samples=2)
    nested = []

    def ld(x):
        _ = (s.x0, s.scale, s.precond, s.n_accept, s.seed)
        copy = pickle.loads(pickle.dumps(s))
        assert copy.n_samples == s.n_samples
        other.sample(log_density)
        if not nested:
            nested.append(s.sample(log_density, grad, n_samples=2))
        return log_density(x)

    draws = s.sample(ld, grad)
    assert draws.shape == (15, 2) and nested[0].shape == (2, 2)
    np.testing.assert_array_equal(s.x0, draws[-1])
    assert s.n_samples == 2  # stored by the nested call
    assert s.n_accept <= 15


@pytest.mark.parametrize("name", [n for n in NAMES if n != "NUTS"])
def test_assignments_during_a_run_do_not_change_that_run(name):
    plain = make(name, n_samples=25).sample(log_density, grad)

    s = make(name, n_samples=25)

    def meddling(x):
        s.scale = 5.0
        s.precond = 4.0 * np.eye(2)
        s.seed = 99
        s.x0 = np.array([7.0, 7.0])
        return log_density(x)

    draws = s.sample(meddling, grad)
    np.testing.assert_array_equal(draws, plain)
    assert (s.scale, s.seed) == (5.0, 99)
    np.testing.assert_array_equal(s.precond, 4.0 * np.eye(2))
    np.testing.assert_array_equal(s.x0, draws[-1])


def test_nuts_sees_seed_assignments_at_once():
    plain = make("NUTS", n_samples=10).sample(log_density, grad)
    s = make("NUTS", n_samples=10)

    def meddling(x):
        s.seed = 5  # restarts the stream the run is drawing from
        s.scale = 0.3
        s.precond = np.array([[1.0, 2.0], [3.0, 4.0]])  # read only when a run starts
        return log_density(x)

    draws = s.sample(meddling, grad)
    assert draws.shape == (10, 2) and np.isfinite(draws).all()
    assert not np.array_equal(draws, plain)
    np.testing.assert_array_equal(s.x0, draws[-1])


@pytest.mark.parametrize("name", NAMES)
def test_another_thread_assigning_properties_during_a_run(name):
    s = make(name, n_samples=200)
    stop = threading.Event()
    errors = []

    def writer():
        rng = np.random.default_rng(0)
        try:
            while not stop.is_set():
                s.scale = float(rng.uniform(0.1, 1.0))
                s.precond = np.eye(2) * rng.uniform(1.0, 2.0)  # a run refuses other sizes
                s.seed = int(rng.integers(0, 1000))
                s.x0 = rng.normal(size=int(rng.integers(0, 4)))
                s.n_burnin = int(rng.integers(0, 5))
                s.__getstate__()
                time.sleep(0)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def ld(x):
        time.sleep(0)  # lets the writer run
        return log_density(x)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        draws = s.sample(ld, grad, x0=np.array([0.1, 0.1]))
    finally:
        stop.set()
        thread.join()
    assert not errors
    assert draws.shape == (200, 2) and np.isfinite(draws).all()

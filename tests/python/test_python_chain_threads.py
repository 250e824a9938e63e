"""Chains of Python callables on threads (`cores=k`): each run holds the
interpreter lock released between calls and takes it for each call, so that
callables that release it inside run in parallel. Draws and states are those
of the chains run one after another, bit for bit; errors, Ctrl-C, warnings
and the caller's context behave as they do there."""

import copy
import itertools
import pickle
import subprocess
import sys
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import zorvi
from conftest import Counted
from test_chains import FAILING, FAILURES, K, NAMES, grad, log_density, make
from test_reentrancy import interrupt_after

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def pair(x):
    return log_density(x), grad(x)


FORMS = {"two callables": (log_density, grad), "pair": (pair,)}
CASES = [(name, extra, form) for name, extra in FAILING for form in FORMS
         if not (name == "RWMH" and form == "pair")]


def same_states(a, b):
    return pickle.dumps(a.__getstate__()) == pickle.dumps(b.__getstate__())


@pytest.mark.parametrize("name, extra, form", CASES, ids=lambda v: str(v) if v else "")
def test_threads_draw_what_the_chains_draw_one_after_another(name, extra, form):
    s = make(name, chains=K, **extra)
    alone = copy.deepcopy(s)
    for _ in range(2):  # the second block continues the first
        np.testing.assert_array_equal(s.sample(*FORMS[form], cores=2),
                                      alone.sample(*FORMS[form], cores=1))
    assert same_states(s, alone)


def test_callables_that_release_the_lock_run_in_parallel():
    """Each thread's first call waits at a barrier (which releases the lock)
    for the other's: one after another, it would wait for ever (the timeout
    breaks it). Neither runs on the calling thread."""
    barrier = threading.Barrier(2, timeout=60)
    seen = set()

    def meeting(x):
        me = threading.get_ident()
        if me not in seen:
            seen.add(me)
            barrier.wait()
        return log_density(x)

    s = make("NUTS", chains=2)
    alone = copy.deepcopy(s)
    np.testing.assert_array_equal(s.sample(meeting, grad, cores=2),
                                  alone.sample(log_density, grad))
    assert len(seen) == 2 and threading.get_ident() not in seen


def failing_at(call, how, *fns):
    """The callables sharing one count of calls (next() of a count is atomic
    under the lock); call number `call` is `how`'s instead."""
    n = itertools.count(1)

    def wrap(fn):
        def counted(x):
            return (how if next(n) == call else fn)(x)
        return counted

    return [wrap(fn) for fn in fns]


@pytest.mark.parametrize("how, error", FAILURES, ids=["raises", "refused"])
@pytest.mark.parametrize("name, extra", FAILING, ids=lambda v: str(v) if v else "")
def test_an_error_in_one_thread_leaves_every_chain_as_it_was(name, extra, how, error):
    s = make(name, chains=K, **extra)
    s.sample(log_density, grad)
    before = pickle.dumps(s)
    run = dict(n_samples=30, n_burnin=0)
    f, g = Counted(log_density), Counted(grad)
    pickle.loads(before).sample(f, g, **run)
    call = int((f.n + g.n) * 0.6)  # of all chains
    with pytest.raises(error):
        s.sample(*failing_at(call, how, log_density, grad), cores=2, **run)
    assert s.n_samples == 30  # the run lengths given stay stored
    s.n_samples, s.n_burnin = 12, 15
    assert pickle.dumps(s) == before
    np.testing.assert_array_equal(s.sample(log_density, grad, cores=2, **run),
                                  pickle.loads(before).sample(log_density, grad, **run))


def continues_as_one_chain(start, kept, rest, grad_fn=grad):
    """Chain j's interrupted draws and the next call's are one chain's run."""
    whole = pickle.loads(start)
    for j, (k, r) in enumerate(zip(kept, rest)):
        one = make("HMC", n_burnin=0, x0=whole.x0[j], seed=whole.seed + j)
        np.testing.assert_array_equal(np.vstack([k, r]),
                                      one.sample(log_density, grad_fn, n_samples=len(k) + 5))


def test_ctrl_c_stops_every_thread_and_each_chain_keeps_its_draws():
    s = make("HMC", chains=2, n_burnin=0)
    start = pickle.dumps(s)
    sender = interrupt_after(0.5)
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(log_density, grad, n_samples=10**7, cores=2)
    finally:
        sender.wait()
    kept = info.value.draws
    assert len(kept) == 2 and all(0 < len(d) < 10**7 for d in kept)  # side by side
    assert "list of one array per chain" in str(info.value.__notes__)
    continues_as_one_chain(start, kept, s.sample(log_density, grad, n_samples=5, cores=2))


def test_a_callables_keyboardinterrupt_stops_every_thread():
    """Raised by a callable in a chain's thread, not by a signal: that chain
    is interrupted, the others are stopped, and all keep their draws."""
    s = make("HMC", chains=2, n_burnin=0)
    start = pickle.dumps(s)

    def interrupt():
        raise KeyboardInterrupt

    f, = failing_at(3000, lambda x: interrupt(), log_density)
    with pytest.raises(KeyboardInterrupt) as info:
        s.sample(f, grad, n_samples=10**6, cores=2)
    kept = info.value.draws
    assert len(kept) == 2 and sum(len(d) for d in kept) > 0
    continues_as_one_chain(start, kept, s.sample(log_density, grad, n_samples=5, cores=2))


def test_warnings_of_the_callables_reach_the_caller():
    def warning(x):
        warnings.warn("from the callable", UserWarning)
        return log_density(x)

    caught = {}
    for cores in (1, 2):
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            make("MALA", chains=2).sample(warning, grad, cores=cores)
        caught[cores] = sorted(str(m.message) for m in w if m.category is UserWarning)
    assert caught[2] == caught[1] and len(caught[1]) > 0
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        s = make("MALA", chains=2)
        before = pickle.dumps(s)
        with pytest.raises(UserWarning, match="from the callable"):
            s.sample(warning, grad, cores=2)
        assert pickle.dumps(s) == before


def test_the_callers_context_holds_in_every_thread():
    """numpy's error state lives in a context variable, which each chain's
    thread sees as the calling thread does."""
    def divides_by_zero(x):
        np.float64(0.0) / np.float64(0.0)
        return log_density(x)

    for cores in (1, 2):
        with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
            make("NUTS", chains=2).sample(divides_by_zero, grad, cores=cores)


PROGRESS_RUN = """
import copy
import numpy as np
import zorvi
P = np.array([[2.0, 0.6], [0.6, 1.0]])
s = zorvi.NUTS(x0=np.array([0.4, -0.3]), chains=2, seed=11, n_burnin=15, n_adapt=15,
               n_samples=12)
alone = copy.deepcopy(s)
f, g = (lambda x: -0.5 * x @ P @ x), (lambda x: -P @ x)
assert np.array_equal(s.sample(f, g, cores=2, progress=True), alone.sample(f, g))
"""


def test_progress_is_shown_for_each_thread():
    """In a child process: tqdm's lock is process-wide, and a test that left
    it held would stop this one rather than show what it tests."""
    child = subprocess.run([sys.executable, "-c", PROGRESS_RUN], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    assert "NUTS chain 0" in child.stderr and "NUTS chain 1" in child.stderr


def test_a_callable_may_run_other_objects_on_threads_but_not_its_own():
    """A run inside a callable (on a chain's thread) runs its own chains on
    threads of its own; the object whose chains are running is busy."""
    inner = make("NUTS", chains=2, n_samples=5)
    expected = copy.deepcopy(inner).sample(log_density, grad)
    results = []
    lock = threading.Lock()

    def nested(x):
        if len(results) < 4:
            with lock:
                if len(results) < 4:
                    results.append(copy.deepcopy(inner).sample(log_density, grad, cores=2))
        return log_density(x)

    s = make("HMC", chains=2)
    alone = copy.deepcopy(s)
    np.testing.assert_array_equal(s.sample(nested, grad, cores=2), alone.sample(log_density, grad))
    assert len(results) == 4
    for r in results:
        np.testing.assert_array_equal(r, expected)

    def reads_its_object(x):
        s.x0
        return log_density(x)

    before = pickle.dumps(s)
    with pytest.raises(RuntimeError, match="busy"):
        s.sample(reads_its_object, grad, cores=2)
    assert pickle.dumps(s) == before


def test_a_python_run_without_cores_keeps_its_calling_thread():
    """Without `cores`, Python callables run one after another in the calling
    thread, where they may read their own object."""
    threads = set()
    s = make("MALA", chains=2)

    def here(x):
        threads.add(threading.get_ident())
        s.x0
        return log_density(x)

    s.sample(here, grad)
    assert threads == {threading.get_ident()}


@pytest.mark.parametrize("chains, executor", [(None, False), (2, True)],
                         ids=["one chain", "executor"])
def test_cores_that_cannot_be_used_are_refused(chains, executor):
    s = make("RWMH", chains=chains)
    before = pickle.dumps(s)
    with ThreadPoolExecutor(1) as pool:
        kw = {"executor": pool} if executor else {}
        with pytest.raises(ValueError, match=r"^cores=2 "):
            s.sample(log_density, cores=2, **kw)
        assert pickle.dumps(s) == before
        assert s.sample(log_density, cores=1, **kw).shape[-2:] == (12, 2)

"""Where the chains of a k-chain object run: on threads when every callable
is compiled, as tasks of a concurrent.futures executor (a process pool, a
Dask cluster), or one after another; the draws and states are those of the
sequential run, bit for bit, whichever it is."""

import copy
import pickle
import sys
from concurrent.futures import Executor, Future, ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pytest

from test_compiled import LLC_F, LLC_G, make, py_gradient, py_log_density
from test_reentrancy import interrupt_after

import zorvi

from classes import NAMES
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def same_states(a, b):
    return pickle.dumps(a.__getstate__()) == pickle.dumps(b.__getstate__())


@pytest.mark.parametrize("name", NAMES)
def test_threads_give_the_sequential_draws(name):
    s = make(name, chains=3, n_samples=200)
    alone = copy.deepcopy(s)
    threaded = s.sample(LLC_F, LLC_G, cores=2)
    np.testing.assert_array_equal(threaded, alone.sample(LLC_F, LLC_G, cores=1))
    assert same_states(s, alone)
    # Python callables doing the same arithmetic run one after another.
    np.testing.assert_array_equal(s.sample(LLC_F, LLC_G, n_burnin=0),
                                  alone.sample(py_log_density, py_gradient, n_burnin=0))


def test_ctrl_c_stops_every_thread_and_each_chain_keeps_its_draws():
    s = make("HMC", chains=2, n_leap=50, n_burnin=0)
    start = pickle.dumps(s)
    sender = interrupt_after(0.3)
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(LLC_F, LLC_G, n_samples=10**7, cores=2)
    finally:
        sender.wait()
    kept = info.value.draws
    assert len(kept) == 2 and all(0 < len(d) < 10**7 for d in kept)
    # Each chain continues as one run would.
    rest = s.sample(LLC_F, LLC_G, n_samples=5, cores=1)
    whole = pickle.loads(start)
    for j in range(2):
        one = make("HMC", n_leap=50, n_burnin=0, x0=whole.x0[j], seed=whole.seed + j)
        np.testing.assert_array_equal(np.vstack([kept[j], rest[j]]),
                                      one.sample(LLC_F, LLC_G, n_samples=len(kept[j]) + 5))


@pytest.mark.parametrize("cores, error", [(0, ValueError), (-1, TypeError)])
def test_refused_cores(cores, error):
    with pytest.raises(error, match="cores"):
        make("RWMH", chains=2).sample(LLC_F, cores=cores)


class CountingPool(ProcessPoolExecutor):
    submitted = 0

    def submit(self, *args, **kwargs):
        CountingPool.submitted += 1
        return super().submit(*args, **kwargs)


@pytest.fixture(scope="module")
def pool():
    with CountingPool(max_workers=2) as p:
        yield p


@pytest.mark.parametrize("name", NAMES)
def test_a_process_pool_gives_the_sequential_draws(name, pool):
    s = make(name, chains=2, n_samples=30)
    alone = copy.deepcopy(s)
    draws = s.sample(py_log_density, py_gradient, executor=pool)
    np.testing.assert_array_equal(draws, alone.sample(py_log_density, py_gradient))
    assert same_states(s, alone)
    for k, v in alone.sample_stats.items():
        np.testing.assert_array_equal(s.sample_stats[k], v)


def test_an_unpicklable_callable_is_refused_before_any_task(pool):
    s = make("NUTS", chains=2)
    before, sent = pickle.dumps(s), CountingPool.submitted
    with pytest.raises(TypeError, match=r"^log_density cannot be pickled \(pickle, as "):
        s.sample(lambda x: -0.5 * x @ x, py_gradient, executor=pool)
    assert CountingPool.submitted == sent and pickle.dumps(s) == before
    with pytest.raises(ValueError, match="chains=k"):
        make("NUTS").sample(py_log_density, py_gradient, executor=pool)


def test_a_thread_pool_runs_any_callable_and_gives_the_sequential_draws():
    # A thread pool sends nothing: a lambda runs as a module-level function does.
    s = make("NUTS", chains=3, n_samples=30)
    alone = copy.deepcopy(s)
    f = lambda x: py_log_density(x)  # noqa: E731
    with ThreadPoolExecutor(max_workers=2) as threads:
        draws = s.sample(f, lambda x: py_gradient(x), executor=threads)
    np.testing.assert_array_equal(draws, alone.sample(py_log_density, py_gradient))
    assert same_states(s, alone)


class DoctoringExecutor(Executor):
    """Runs each task at once in this process; the result of chain `chain`
    is replaced by doctor(result, the results before it)."""

    def __init__(self, doctor=None, chain=1):
        self.doctor, self.chain, self.results = doctor, chain, []

    def submit(self, fn, *args, **kwargs):
        result = fn(*args, **kwargs)
        if self.doctor and len(self.results) == self.chain:
            result = self.doctor(result, self.results)
        self.results.append(result)
        future = Future()
        future.set_result(result)
        return future


def with_state(r, change):
    """The result r with its state's entries changed by change(list)."""
    state = list(r[2])
    change(state)
    return r[0], r[1], tuple(state), r[3]


def foreign_state(r, results):
    """Another object's state: d = 3, with chain 1's seed, after a run as long."""
    other = make("NUTS", dim=3, n_samples=30, seed=12)
    other.sample(py_log_density, py_gradient)
    return r[0], r[1], other.__getstate__(), r[3]


def last_row_moved(r, results):
    draws = r[0].copy()
    draws[-1, 0] += 1.0
    return (draws,) + r[1:]


@pytest.mark.parametrize("doctor, why", [
    (lambda r, rs: r[:2], r"it is a tuple of 2, not the task's tuple of 4"),
    (lambda r, rs: 7, r"it is int, not the task's tuple of 4"),
    (lambda r, rs: list(r), r"it is list, not the task's tuple of 4"),
    (lambda r, rs: (r[0][:5],) + r[1:], r"its draws are float64 of shape \(5, 2\), not "
                                       r"float64 of shape \(30, 2\)"),
    (lambda r, rs: (r[0].T,) + r[1:], r"its draws are float64 of shape \(2, 30\)"),
    (lambda r, rs: (r[0].astype(str),) + r[1:], r"its draws are <U\d+ of shape \(30, 2\)"),
    (lambda r, rs: (r[0].astype(np.float32),) + r[1:], r"its draws are float32"),
    (lambda r, rs: (r[0].tolist(),) + r[1:], r"its draws are list, not an array"),
    (lambda r, rs: r[:2] + (r[2][:3], r[3]), r"its state does not load"),
    (lambda r, rs: r[:2] + (42, r[3]), r"its state does not load"),
    (lambda r, rs: r[:2] + (r[2][:-2], r[3]), r"its state has \d+ entries, not \d+ as the chain's"),
    (foreign_state, r"its state is of dimension 3, not 2"),
    (lambda r, rs: rs[0], r"its state has seed 11, not the chain's 12"),
    (lambda r, rs: r[:2] + (rs[0][2], r[3]), r"its state has seed 11, not the chain's 12"),
    (lambda r, rs: r[:3] + (r[3] + 1,), r"its random stream does not continue the chain's"),
    (lambda r, rs: r[:3] + (0,), r"its random stream does not continue the chain's"),
    (lambda r, rs: r[:3] + (-1,), r"its count of the stream's outputs is not an int"),
    (lambda r, rs: r[:3] + (float(r[3]),), r"its count of the stream's outputs is float"),
    (lambda r, rs: with_state(r, lambda s: s.__setitem__(-2, None)),
     r"its state holds the statistics of 0 iterations, not 30"),
    (last_row_moved, r"its draws do not end where its state stands"),
    (lambda r, rs: r[:4] + ((),),
     r"its warnings are not a list of \(Warning subclass, str\) pairs"),
    (lambda r, rs: r[:4] + ([(int, "text")],), r"its warnings are not a list of \(Warning"),
    (lambda r, rs: r[:4] + ([(UserWarning, b"text")],), r"its warnings are not a list of \("),
    (lambda r, rs: r[:4] + ([[UserWarning, "text"]],), r"its warnings are not a list of \("),
])
def test_a_result_not_of_the_chains_run_is_refused_and_no_chain_takes_any(doctor, why):
    s = make("NUTS", dim=2, chains=3, n_samples=30)
    alone, before = copy.deepcopy(s), pickle.dumps(s)
    with pytest.raises(ValueError, match="^chain 1: the executor's result is not this chain's "
                                         "run: " + why) as info:
        s.sample(py_log_density, py_gradient, executor=DoctoringExecutor(doctor))
    assert str(info.value).endswith("; every chain is left as it was.")
    assert pickle.dumps(s) == before
    # Run again, the call gives the sequential run's draws and states.
    draws = s.sample(py_log_density, py_gradient, executor=DoctoringExecutor())
    np.testing.assert_array_equal(draws, alone.sample(py_log_density, py_gradient))
    assert same_states(s, alone)


def unaligned(a):
    """A copy of the float64 array a at an address not aligned for a double, as
    an array that crossed a process in pickle protocol 5's buffers may be."""
    raw = np.empty(a.nbytes + 1, np.uint8)
    out = raw[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def test_draws_that_crossed_a_process_unaligned_are_read_as_they_are():
    s = make("NUTS", dim=2, chains=3, n_samples=30)
    alone = copy.deepcopy(s)
    doctor = lambda r, rs: (unaligned(r[0]),) + r[1:]  # noqa: E731
    draws = s.sample(py_log_density, py_gradient, executor=DoctoringExecutor(doctor))
    np.testing.assert_array_equal(draws, alone.sample(py_log_density, py_gradient))
    assert same_states(s, alone)


def test_a_dask_cluster_gives_the_sequential_draws():
    distributed = pytest.importorskip("distributed")
    s = make("NUTS", chains=2, n_samples=30)
    alone = copy.deepcopy(s)
    f = lambda x: -0.5 * x @ x  # noqa: E731 - cloudpickle sends it by value
    g = lambda x: -x  # noqa: E731
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        draws = s.sample(f, g, executor=client.get_executor())
    np.testing.assert_array_equal(draws, alone.sample(f, g))
    assert same_states(s, alone)


def test_progress_shows_every_chain(capsys):
    s = zorvi.RWMH(x0=np.zeros(2), chains=2, n_samples=20)
    s.sample(lambda x: -0.5 * x @ x, progress=True)
    err = capsys.readouterr().err
    assert "RWMH chain 0" in err and "RWMH chain 1" in err

"""The warnings of chains run as an executor's tasks reach the calling
process as a run there gives them: each once, prefixed "chain j: ", with its
category, catchable with warnings.catch_warnings; and the chains are compared
there (the chains-disagree warning)."""

import copy
import multiprocessing
import pickle
import time
import warnings
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pytest

from test_reentrancy import interrupt_after

import zorvi

K = 3
FAR_STARTS = np.array([[6.0, 6.0], [-6.0, 6.0], [0.0, -8.0]])


class OddStart(UserWarning):
    """A warning of the callable's own (a category of its module)."""


def log_density(x):
    return -0.5 * x @ x


def grad(x):
    return -x


def warning_log_density(x):
    # Called once at each chain's start (a start no chain comes back to).
    if x[0] in FAR_STARTS[:, 0] and x[1] in FAR_STARTS[:, 1]:
        warnings.warn(f"odd start {x[0]:+.0f}", OddStart)
    return log_density(x)


def slow_log_density(x):
    time.sleep(0.001)
    return log_density(x)


def diverging():
    """Three HMC chains whose step size makes every iteration diverge."""
    return zorvi.HMC(x0=np.zeros(2), chains=K, scale=3.0, n_leap=20, n_burnin=0,
                     n_samples=20, seed=1)


def disagreeing():
    """Random walks too short to leave their far-apart starts."""
    return zorvi.RWMH(x0=FAR_STARTS, chains=K, scale=0.05, n_burnin=0, n_samples=300, seed=3)


@pytest.fixture(scope="module", params=["spawn processes", "threads"])
def pool(request):
    if request.param == "threads":
        executor = ThreadPoolExecutor(max_workers=2)
    else:
        spawn = multiprocessing.get_context("spawn")
        executor = ProcessPoolExecutor(max_workers=2, mp_context=spawn)
    with executor:
        yield executor


def caught(sampler, *callables, how="always", **kw):
    """The warnings a sample call gives the caller, as (category, text)."""
    with warnings.catch_warnings(record=True) as log:
        warnings.simplefilter(how)
        sampler.sample(*callables, **kw)
    return [(w.category, str(w.message)) for w in log]


@pytest.mark.parametrize("make", [diverging, disagreeing], ids=["diverging", "disagreeing"])
def test_the_caller_gets_the_warnings_of_a_run_in_this_process(make, pool):
    s = make()
    alone = copy.deepcopy(s)
    # "default" shows a text once per line: each chain's is its own.
    got = caught(s, log_density, grad, how="default", executor=pool)
    assert got == caught(alone, log_density, grad, how="default")
    assert pickle.dumps(s.__getstate__()) == pickle.dumps(alone.__getstate__())
    if make is diverging:
        texts = [t for _, t in got if "kept iterations diverged" in t]
        assert [t[:9] for t in texts] == ["chain 0: ", "chain 1: ", "chain 2: "]
    else:
        assert [t for _, t in got if "chains disagree" in t][0].startswith("The 3 chains disagree")


def test_a_callables_warning_comes_back_once_per_chain_with_its_category(pool):
    s = zorvi.RWMH(x0=FAR_STARTS, chains=K, n_burnin=0, n_samples=10, seed=3)
    got = [w for w in caught(s, warning_log_density, how="default", executor=pool)
           if w[0] is OddStart]
    assert got == [(OddStart, "chain 0: odd start +6"), (OddStart, "chain 1: odd start -6"),
                   (OddStart, "chain 2: odd start +0")]
    with pytest.warns(OddStart) as record:
        s.sample(warning_log_density, x0=FAR_STARTS, executor=pool)
    assert [str(w.message) for w in record if w.category is OddStart] == [t for _, t in got]


def test_a_warning_made_an_error_carries_the_draws_of_committed_chains(pool):
    s = diverging()
    alone = copy.deepcopy(s)
    draws = []
    for sampler, kw in ((s, {"executor": pool}), (alone, {})):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match="^chain 0: 20 of 20 kept") as info:
                sampler.sample(log_density, grad, **kw)
        draws.append(info.value.draws)
    assert draws[0].shape == (20, 2)
    np.testing.assert_array_equal(draws[0], draws[1])
    # Every chain took its run before the first warning was given.
    assert pickle.dumps(s.__getstate__()) == pickle.dumps(alone.__getstate__())


def test_ctrl_c_leaves_every_chain_and_the_warning_hooks_as_they_were(pool):
    s = zorvi.RWMH(x0=FAR_STARTS, chains=K, n_burnin=0, n_samples=400, seed=3)
    before = pickle.dumps(s)
    hooks = (warnings.showwarning, list(warnings.filters))
    sender = interrupt_after(0.3)
    try:
        with pytest.raises(KeyboardInterrupt):
            s.sample(slow_log_density, executor=pool)
    finally:
        sender.wait()
    assert pickle.dumps(s) == before
    assert (warnings.showwarning, list(warnings.filters)) == hooks
    np.testing.assert_array_equal(s.sample(log_density, executor=pool),
                                  pickle.loads(before).sample(log_density))


def test_other_threads_warnings_pass_by_while_tasks_record():
    """A thread that is no task warns as it would without the executor."""
    import threading

    s = zorvi.RWMH(x0=FAR_STARTS, chains=K, n_burnin=0, n_samples=10, seed=3)
    started, done = threading.Event(), threading.Event()

    def slow_log_density(x):
        started.set()
        done.wait(5)
        return log_density(x)

    def bystander():
        started.wait(5)
        warnings.warn("not a chain's", UserWarning)
        done.set()

    with warnings.catch_warnings(record=True) as log, ThreadPoolExecutor(2) as threads:
        warnings.simplefilter("always")
        other = threading.Thread(target=bystander)
        other.start()
        s.sample(slow_log_density, executor=threads)
        other.join()
    assert [str(w.message) for w in log if w.category is UserWarning] == ["not a chain's"]


def test_readme_process_pool_example_runs():
    import pathlib
    import re

    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    (example,) = [b for b in re.findall(r"```python\n(.*?)```", readme, re.S) if "get_context" in b]
    s = zorvi.NUTS(x0=np.zeros(2), n_burnin=50, n_adapt=50, n_samples=50, seed=1, chains=2)
    alone = copy.deepcopy(s)
    namespace = {"__name__": "__main__", "s": s, "log_density": log_density,
                 "grad_log_density": grad}
    exec(compile(example, "README.md", "exec"), namespace)
    np.testing.assert_array_equal(namespace["draws"], alone.sample(log_density, grad))

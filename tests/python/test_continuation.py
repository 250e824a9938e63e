"""One chain across calls: a run continued in blocks, through a pickle or in
another process, draws exactly what one run would; a tuned NUTS step size is
kept; an interrupted or warned-about run loses nothing; a failing progress
display never ends a run."""

import os
import pathlib
import pickle
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

import zorvi
from conftest import Counted

from classes import CLASSES, NAMES
X0 = np.array([0.4, -0.3, 0.2])


def log_density(x):
    return -0.5 * float(x @ x) - 0.05 * float(np.sum(x ** 4))


def grad(x):
    return -x - 0.2 * x ** 3


def make(name):
    extra = {"NUTS": dict(n_adapt=30), "AutoMALA": dict(n_adapt=5), "HMC": dict(n_leap=4)}
    return getattr(zorvi, name)(x0=X0, seed=5, scale=0.5, **extra.get(name, {}))


def in_another_process(sampler):
    """The sampler pickled to a fresh interpreter, run there, and sent back."""
    code = textwrap.dedent("""
        import pickle, sys, warnings
        import numpy as np
        warnings.simplefilter("ignore")
        def log_density(x):
            return -0.5 * float(x @ x) - 0.05 * float(np.sum(x ** 4))
        def grad(x):
            return -x - 0.2 * x ** 3
        s = pickle.loads(sys.stdin.buffer.read())
        draws = s.sample(log_density, grad, n_samples=50, n_burnin=0)
        sys.stdout.buffer.write(pickle.dumps((s, draws)))
    """)
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(sampler),
                         capture_output=True, check=True)
    return pickle.loads(out.stdout)


def same_process(s):
    return s, s.sample(log_density, grad, n_samples=50, n_burnin=0)


def through_pickle(s):
    return same_process(pickle.loads(pickle.dumps(s)))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("hop", [same_process, through_pickle, in_another_process])
@pytest.mark.parametrize("name", NAMES)
def test_blocks_are_one_run(name, hop):
    one = make(name).sample(log_density, grad, n_samples=150, n_burnin=30)
    s = make(name)
    first = s.sample(log_density, grad, n_samples=100, n_burnin=30)
    if hasattr(s, "n_adapt"):
        s.n_adapt = 0
    s, second = hop(s)
    np.testing.assert_array_equal(np.vstack([first, second]), one)
    if CLASSES[name].has("tuned"):
        assert s.tuned


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
# (A tuned NUTS keeps its step size: test_tuned_mark.)
@pytest.mark.parametrize("name", [n for n in NAMES if not CLASSES[n].has("tuned")])
def test_reseeding_restarts_the_stream(name):
    s = make(name)
    first = s.sample(log_density, grad, n_samples=20)
    s.seed = 5
    np.testing.assert_array_equal(s.sample(log_density, grad, x0=X0, n_samples=20), first)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("assign", ["scale", "precond", "none"])
def test_tuned_mark(assign):
    s = make("NUTS")
    assert not s.tuned
    s.sample(log_density, grad, n_samples=20, n_burnin=30)
    assert s.tuned
    tuned_scale = s.scale
    if assign == "scale":
        s.scale = tuned_scale
    elif assign == "precond":
        s.precond = np.eye(3)
    s.sample(log_density, grad, n_samples=20, n_burnin=0, n_adapt=0)
    # Untuned, the run searches a step size of its own again.
    assert s.tuned == (assign == "none")
    assert (s.scale == tuned_scale) == (assign == "none")


def test_nuts_state_of_an_earlier_release_loads_untuned():
    s = make("NUTS")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.sample(log_density, grad, n_samples=20, n_burnin=30)
    state = s.__getstate__()
    assert len(state) == 20 and state[13] is True  # ... statistics, other chains
    old = zorvi.NUTS.__new__(zorvi.NUTS)
    old.__setstate__(state[:13])
    assert not old.tuned and old.scale == s.scale


class NeverMoves:
    """RWMH on a target too narrow for its scale: every proposal is refused."""

    @staticmethod
    def log_density(x):
        return -1e12 * float(x @ x)


def test_a_warning_raised_as_an_error_keeps_the_run():
    plain = zorvi.RWMH(x0=np.zeros(2), n_samples=30, scale=5.0, seed=3)
    s = zorvi.RWMH(x0=np.zeros(2), n_samples=30, scale=5.0, seed=3)
    with pytest.warns(RuntimeWarning, match="never moved") as record:
        expected = plain.sample(NeverMoves.log_density)
    assert record[0].filename == __file__  # the line that called sample
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="check_grad") as info:
            s.sample(NeverMoves.log_density)
    np.testing.assert_array_equal(info.value.draws, expected)
    assert s.__getstate__()[0] == plain.__getstate__()[0]
    assert (s.n_accept, len(s.sample_stats["lp"])) == (0, 30)
    np.testing.assert_array_equal(s.x0, expected[-1])


def test_a_failed_run_keeps_the_last_run_described():
    s = zorvi.MALA(x0=np.zeros(2), n_samples=10, seed=3)
    draws = s.sample(log_density, grad)
    lp = s.sample_stats["lp"]

    def failing(x):
        raise ArithmeticError("broken")

    with pytest.raises(ArithmeticError):
        s.sample(log_density, failing)
    np.testing.assert_array_equal(s.x0, draws[-1])
    np.testing.assert_array_equal(s.sample_stats["lp"], lp)


@pytest.mark.parametrize(
    "settings, hint",
    [
        (dict(cls="NUTS"), "without a warm-up"),
        (dict(cls="NUTS", n_burnin=20, n_adapt=20), None),
        (dict(cls="NUTS", n_burnin=20), None),
        (dict(cls="AutoMALA", n_burnin=20, n_adapt=20), "covers all of its burn-in"),
        (dict(cls="AutoMALA", n_burnin=20, n_adapt=5), None),
        (dict(cls="AutoMALA"), None),
    ],
)
def test_warm_up_hints(settings, hint):
    settings = dict(settings)
    s = getattr(zorvi, settings.pop("cls"))(x0=np.zeros(2), n_samples=20, seed=1, **settings)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        s.sample(log_density, grad)
    hints = [str(w.message) for w in record if "warm" in str(w.message)]
    if hint is None:
        assert hints == []
    else:
        assert len(hints) == 1 and hint in hints[0]


def test_a_tuned_chain_continued_gets_no_hint():
    s = zorvi.NUTS(x0=np.zeros(2), n_samples=20, n_burnin=20, n_adapt=20, seed=1)
    s.sample(log_density, grad)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.sample(log_density, grad, n_burnin=0, n_adapt=0)


class FailingStderr:
    def write(self, text):
        raise OSError("standard error is gone")

    def flush(self):
        pass


class NoFlush:
    def write(self, text):
        return len(text)


def closed_file():
    import io
    f = io.StringIO()
    f.close()
    return f


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("stderr", [None, "closed", "raising", "no flush"])
@pytest.mark.parametrize("with_tqdm", [True, False])
def test_a_failing_progress_display_never_ends_a_run(monkeypatch, stderr, with_tqdm):
    if not with_tqdm:
        monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # import fails
    else:
        pytest.importorskip("tqdm")
    expected = make("NUTS").sample(log_density, grad, n_samples=40)
    replacement = {None: None, "closed": closed_file(), "raising": FailingStderr(),
                   "no flush": NoFlush()}[stderr]
    monkeypatch.setattr(sys, "stderr", replacement)
    s = make("NUTS")
    draws = s.sample(log_density, grad, n_samples=40, progress=True)
    np.testing.assert_array_equal(draws, expected)


def test_a_tqdm_that_fails_to_import_leaves_the_text_line(monkeypatch, capsys):
    class Refusing:
        def find_spec(self, name, path=None, target=None):
            if name == "tqdm.auto":
                raise RuntimeError("broken install")
            return None

    monkeypatch.delitem(sys.modules, "tqdm.auto", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Refusing(), *sys.meta_path])
    draws = make("RWMH").sample(log_density, n_samples=40, progress=True)
    assert draws.shape == (40, 3)
    assert "RWMH: 40/40 iterations" in capsys.readouterr().err


def test_parallel_chains_example_resumes_tuned_chains(tmp_path, monkeypatch):
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    monkeypatch.syspath_prepend(str(examples))
    import parallel_chains

    # The tasks' warnings are given here, under this filter: any warning of
    # any block fails the test.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        draws, acceptance = parallel_chains.main(str(tmp_path / "chains.pkl"))
    assert draws.shape == (4, 2000, 2)
    for tuned, resumed in acceptance:
        assert abs(resumed - tuned) < 0.05


@pytest.mark.parametrize("n_adapt, tuned", [(5, True), (10**6, False)])
def test_an_interrupted_nuts_run_keeps_a_completed_window(n_adapt, tuned):
    s = zorvi.NUTS(x0=np.zeros(2), n_burnin=n_adapt, n_adapt=n_adapt, seed=2)

    def slow(x):
        time.sleep(0.0002)
        return log_density(x)

    sender = subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            s.sample(slow, grad, n_samples=10**6)
    finally:
        sender.wait()
    assert s.tuned == tuned


# -- an interrupted run continues as one run ------------------------------------

# A chain whose kept phase adapts nothing (NUTS tuned first, no windows).
RUN = dict(n_samples=30, n_burnin=5)


def without_adaptation(name):
    return {"n_adapt": 0} if CLASSES[name].adapts else {}


def chain_start(name):
    s = make(name)
    if name == "NUTS":
        s.sample(log_density, grad, n_samples=5, n_burnin=30)  # its window: tuned
    return s


def continued_after(total, s, kept, name):
    """The draws kept by an interrupted run, then s continued to `total` draws."""
    rest = s.sample(log_density, grad, n_samples=total - len(kept), n_burnin=0,
                    **without_adaptation(name))
    return np.vstack([kept, rest])


def interrupting_at(call, *fns):
    """The callables sharing one count of calls; call number `call` raises
    KeyboardInterrupt, inside an iteration (or the set-up)."""
    n = [0]

    def wrap(fn):
        def counted(x):
            n[0] += 1
            if n[0] == call:
                raise KeyboardInterrupt
            return fn(x)
        return counted

    return [wrap(fn) for fn in fns]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("at", [0.5, 0.8])
@pytest.mark.parametrize("name", NAMES)
def test_a_run_interrupted_inside_an_iteration_continues_as_one_run(name, at):
    start = pickle.dumps(chain_start(name))
    one = pickle.loads(start)
    f, g = Counted(log_density), Counted(grad)
    whole = one.sample(f, g, **RUN, **without_adaptation(name))

    s = pickle.loads(start)
    with pytest.raises(KeyboardInterrupt) as info:
        s.sample(*interrupting_at(int(at * (f.n + g.n)), log_density, grad), **RUN,
                 **without_adaptation(name))
    kept = info.value.draws
    assert 0 < len(kept) < RUN["n_samples"]
    np.testing.assert_array_equal(continued_after(RUN["n_samples"], s, kept, name), whole)
    assert s.__getstate__()[0] == one.__getstate__()[0]  # the same stream
    assert s.scale == one.scale


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_nuts_interrupted_before_its_first_iteration_keeps_its_step_size():
    """A run with a window searches a step size in its set-up; interrupted
    there or in its first iteration, it leaves the step size, tuned mark and
    stream it started with (those of the iterations completed: none)."""
    start = pickle.dumps(chain_start("NUTS"))
    before = pickle.loads(start)
    assert before.tuned
    n_before_first = 0
    for call in range(1, 40):
        s = pickle.loads(start)
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(*interrupting_at(call, log_density, grad), n_samples=20, n_burnin=0)
        if len(info.value.draws) > 0:
            continue
        n_before_first += 1
        assert (s.scale, s.tuned, s.n_accept) == (before.scale, True, 0), call
        assert s.__getstate__()[0] == before.__getstate__()[0], call
        np.testing.assert_array_equal(s.x0, before.x0)
    assert n_before_first > 10


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_run_stopped_by_sigint_from_another_process_continues_as_one_run():
    start = pickle.dumps(chain_start("MALA"))

    def slow(x):
        time.sleep(0.0002)  # the signal mostly lands inside a callable
        return log_density(x)

    s = pickle.loads(start)
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(slow, grad, n_samples=10**6, n_burnin=5)
    finally:
        sender.wait()
    kept = info.value.draws
    total = len(kept) + 20
    whole = pickle.loads(start).sample(log_density, grad, n_samples=total, n_burnin=5)
    np.testing.assert_array_equal(continued_after(total, s, kept, "MALA"), whole)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_sigint_stops_iterations_that_call_no_callable():
    # A step too small to move the point: every leapfrog step lands on a
    # point whose pair is known, so no iteration calls the Python function,
    # whose entry would otherwise run the signal's handler.
    def pair(x):
        return -0.5 * float(x @ x), -x

    s = zorvi.HMC(x0=np.array([1.0]), n_leap=1, scale=1e-300, seed=1)
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(pair, n_samples=10**7)
    finally:
        sender.wait()
    assert 0 < len(info.value.draws) < 10**7


AUTOMALA_LEARNING = [dict(adapt_metric="diag"), dict(adapt_metric="dense"),
                     dict(adapt_step_size=True)]


def automala_learning(learns):
    """A pickled AutoMALA that learns in its burn-in, the draws and object of
    one whole run from it, and the number of calls that run made."""
    start = pickle.dumps(zorvi.AutoMALA(x0=X0, seed=5, n_adapt=10, **learns))
    one = pickle.loads(start)
    f, g = Counted(log_density), Counted(grad)
    whole = one.sample(f, g, n_samples=30, n_burnin=40)
    return start, whole, one, f.n + g.n


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("learns", AUTOMALA_LEARNING)
def test_an_interrupted_automala_keeps_what_its_burn_in_learnt(learns):
    start, whole, one, n_calls = automala_learning(learns)
    s = pickle.loads(start)
    with pytest.raises(KeyboardInterrupt) as info:  # in the kept phase
        s.sample(*interrupting_at(int(0.8 * n_calls), log_density, grad), n_samples=30,
                 n_burnin=40)
    kept = info.value.draws
    assert 0 < len(kept) < 30
    rest = s.sample(log_density, grad, n_samples=30 - len(kept), n_burnin=0, n_adapt=0)
    np.testing.assert_array_equal(np.vstack([kept, rest]), whole)
    assert s.scale == one.scale
    np.testing.assert_array_equal(s.precond, one.precond)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("learns", AUTOMALA_LEARNING)
def test_a_failed_automala_run_leaves_its_metric_and_step_as_they_were(learns):
    start, _, _, n_calls = automala_learning(learns)
    s = pickle.loads(start)
    n = [0]

    def failing(fn):
        def counted(x):
            n[0] += 1
            if n[0] == int(0.8 * n_calls):  # in the kept phase
                raise ValueError("failed")
            return fn(x)
        return counted

    with pytest.raises(ValueError):
        s.sample(failing(log_density), failing(grad), n_samples=30, n_burnin=40)
    before = pickle.loads(start)
    assert s.scale == before.scale
    np.testing.assert_array_equal(s.precond, before.precond)

"""Threads and the interpreter lock: one run of an object at a time, no crash
when the interpreter finalises under a run in another thread, other threads'
turns while the callables are C functions, and Ctrl-C sent from another
process to a compiled run, as a terminal sends it."""

import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import zorvi

numba = pytest.importorskip("numba")
scipy = pytest.importorskip("scipy")

from test_compiled import LLC_F, LLC_G, make, py_gradient, py_log_density  # noqa: E402
from classes import NAMES  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def run_script(body):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(body)], text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


# -- one run of an object at a time -------------------------------------------

SECOND_RUNS = {
    "compiled": (LLC_F, LLC_G),
    "python": (py_log_density, py_gradient),
}


@pytest.mark.parametrize("second", list(SECOND_RUNS))
@pytest.mark.parametrize("name", NAMES)
def test_a_second_run_from_another_thread_is_refused(name, second):
    # Thread A's first callback waits at a barrier, with the lock released,
    # while thread B tries to run the same object.
    s, solo = make(name, n_samples=60), make(name, n_samples=60)
    barrier = threading.Barrier(2, timeout=60)
    waited = []

    def first_log_density(x):
        if not waited:
            waited.append(True)
            barrier.wait()  # B starts
            barrier.wait()  # B is done
        return py_log_density(x)

    refused = []

    def second_run():
        barrier.wait()
        try:
            s.sample(*SECOND_RUNS[second])
        except RuntimeError as e:
            refused.append(str(e))
        finally:
            barrier.wait()

    b = threading.Thread(target=second_run)
    b.start()
    draws = s.sample(first_log_density, py_gradient)
    b.join()
    assert len(refused) == 1 and "another thread" in refused[0]
    np.testing.assert_array_equal(draws, solo.sample(py_log_density, py_gradient))
    assert pickle.dumps(s.__getstate__()) == pickle.dumps(solo.__getstate__())


def test_the_object_is_free_again_after_a_run_ends_by_an_exception():
    s = make("NUTS", n_samples=5)

    def failing(x):
        raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        s.sample(failing, py_gradient)
    done = []
    t = threading.Thread(target=lambda: done.append(s.sample(LLC_F, LLC_G).shape))
    t.start()
    t.join()
    assert done == [(5, 3)]


# -- finalisation under a run in a daemon thread --------------------------------

DAEMON_RUN = """
import sys, threading, time
import numpy as np
import zorvi
{setup}
started = threading.Event()

def run():
    s = zorvi.NUTS(x0=np.zeros(3), n_samples=1, seed=1, chains={chains})
    {before_run}
    s.sample({callables}, n_burnin=10**9, progress={progress}, cores={cores})

threading.Thread(target=run, daemon=True).start()
started.wait(60)
time.sleep(0.3)
sys.exit({code})
"""

COMPILED_SETUP = """
import numba, scipy
from numba import types

@numba.cfunc(types.float64(types.CPointer(types.float64), types.intp, types.voidptr))
def f(x, n, _):
    return -0.5 * (x[0] * x[0] + x[1] * x[1] + x[2] * x[2])

@numba.cfunc(types.float64(types.CPointer(types.float64), types.CPointer(types.float64),
                           types.intp, types.voidptr))
def g(x, out, n, _):
    for i in range(n):
        out[i] = -x[i]
    return -0.5 * (x[0] * x[0] + x[1] * x[1] + x[2] * x[2])

F, G = scipy.LowLevelCallable(f.ctypes), scipy.LowLevelCallable(g.ctypes)
"""

PYTHON_SETUP = """
def f(x):
    if not started.is_set():  # set() takes a lock, which a fork may copy held
        started.set()
    return -0.5 * x @ x

def g(x):
    return -x
"""

# (set-up, callables, what starts the run); the Python callables say when
# they are first called.
DAEMONS = {
    "compiled": (COMPILED_SETUP, "F, G", "started.set()"),
    "python": (PYTHON_SETUP, "f, g", ""),
}


# (chains, cores): one chain; four one after another; four on two threads of
# their own (Python callables too: cores is given).
CHAIN_WAYS = {"one chain": (None, None), "4 chains, cores=1": (4, 1),
              "4 chains, cores=2": (4, 2)}


@pytest.mark.parametrize("code", [0, 3])
@pytest.mark.parametrize("progress", [False, True], ids=["", "progress shown"])
@pytest.mark.parametrize("way", list(CHAIN_WAYS))
@pytest.mark.parametrize("case", list(DAEMONS))
def test_the_interpreter_exits_cleanly_under_a_run_in_a_daemon_thread(case, way, progress, code):
    setup, callables, before_run = DAEMONS[case]
    chains, cores = CHAIN_WAYS[way]
    child = run_script(DAEMON_RUN.format(setup=setup, callables=callables, before_run=before_run,
                                         progress=progress, code=code, chains=chains,
                                         cores=cores))
    _, err = child.communicate(timeout=120)
    assert child.returncode == code, err[-2000:]
    assert "terminate called" not in err and "Fatal" not in err


# A run's own Python calls (importing tqdm, the bar, the text line, the
# warnings at its end) met by finalisation at any point: the main thread
# exits after a few milliseconds, while the daemon's run is starting.
EXIT_AS_A_RUN_STARTS = """
import sys, threading, time
import numpy as np
import zorvi
started = threading.Event()
{setup}
if {text_line}:
    sys.modules["tqdm"] = None  # the display falls back to its text line
s = zorvi.MALA(x0=np.zeros(3), n_samples=10, n_burnin=10**9, seed=1)
threading.Thread(target=lambda: s.sample({callables}, progress=True), daemon=True).start()
time.sleep({wait})
sys.exit({code})
"""

# (seconds before the main thread exits, its exit code)
EXITS = [(wait, code) for wait in (0.0, 0.01, 0.03, 0.05) for code in (0, 3)]


@pytest.mark.parametrize("text_line", [False, True], ids=["tqdm", "text line"])
@pytest.mark.parametrize("case", list(DAEMONS))
def test_the_interpreter_exits_cleanly_as_a_run_with_progress_starts(case, text_line):
    setup, callables, _ = DAEMONS[case]
    children = [run_script(EXIT_AS_A_RUN_STARTS.format(setup=setup, callables=callables,
                                                       text_line=text_line, wait=wait,
                                                       code=code))
                for wait, code in EXITS]
    for child, (wait, code) in zip(children, EXITS):
        _, err = child.communicate(timeout=120)
        assert child.returncode == code, (wait, err[-2000:])
        assert "terminate called" not in err and "Fatal" not in err


# -- a fork while a run is under way in another thread --------------------------

# The child gets no copy of the running thread, so the object is not running
# there: it is read, pickled and sampled. The child's exit code says so.
FORK_DURING_RUN = """
import os, pickle, sys, threading, time
import numpy as np
import zorvi
started = threading.Event()
{setup}
s = zorvi.NUTS(x0=np.zeros(3), n_samples=1, seed=1)
def run():
    {before_run}
    s.sample({callables}, n_burnin=10**9)
threading.Thread(target=run, daemon=True).start()
started.wait(60)
time.sleep(0.05)
pid = os.fork()
if pid == 0:
    try:
        _ = (s.x0, s.scale, s.n_accept)
        copy = pickle.loads(pickle.dumps(s))
        assert s.sample({callables}, n_burnin=0, n_samples=5).shape == (5, 3)
        assert copy.sample({callables}, n_burnin=0, n_samples=5).shape == (5, 3)
    except BaseException as e:
        print(repr(e), file=sys.stderr, flush=True)
        os._exit(1)
    os._exit(40)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("case", list(DAEMONS))
def test_in_a_child_forked_during_a_run_the_object_is_not_running(case):
    setup, callables, before_run = DAEMONS[case]
    child = run_script(FORK_DURING_RUN.format(setup=setup, callables=callables,
                                              before_run=before_run))
    out, err = child.communicate(timeout=120)
    assert (child.returncode, out.split()) == (0, ["40"]), err[-2000:]


# -- other threads' turns -----------------------------------------------------


@numba.njit
def njit_log_density(x):
    return -0.5 * np.dot(x, x)


def test_a_ticker_thread_runs_while_the_log_density_is_compiled_by_numba():
    njit_log_density(np.zeros(10))  # compiled before the run
    stop, ticks = threading.Event(), [0]

    def ticker():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.05)
    before = ticks[0]
    try:
        zorvi.RWMH(x0=np.zeros(10), n_burnin=1_000_000, n_samples=1, seed=1).sample(
            njit_log_density)
    finally:
        during = ticks[0] - before
        stop.set()
        t.join()
    # Without turns the ticker ran once in the whole run (about a second); a
    # turn every switch interval gives it about a hundred.
    assert during >= 20


# -- Ctrl-C from another process --------------------------------------------

SIGINT_RUN = """
import os, signal, socket, sys
import numpy as np
import zorvi
{setup}
{wakeup}
s = zorvi.NUTS(x0=np.zeros(3), n_samples=1, seed=1)
print("started", flush=True)
try:
    s.sample(F, G, n_burnin=10**9)
except KeyboardInterrupt:
    print("interrupted", flush=True)
{check}
"""

OWN_WAKEUP = """
r, w = socket.socketpair()
r.setblocking(False)
w.setblocking(False)
signal.set_wakeup_fd(w.fileno())
"""

OWN_WAKEUP_CHECK = """
assert r.recv(16) == bytes([signal.SIGINT])
assert signal.set_wakeup_fd(-1) == w.fileno()
print("forwarded", flush=True)
"""


@pytest.mark.parametrize("own_wakeup", [False, True], ids=["alone", "beside a wake-up fd"])
def test_sigint_from_another_process_stops_a_compiled_run(own_wakeup):
    child = run_script(SIGINT_RUN.format(setup=COMPILED_SETUP,
                                         wakeup=OWN_WAKEUP if own_wakeup else "",
                                         check=OWN_WAKEUP_CHECK if own_wakeup else ""))
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err[-2000:]
    assert out.split() == ["interrupted"] + (["forwarded"] if own_wakeup else [])

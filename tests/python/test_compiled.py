"""Compiled targets: a scipy.LowLevelCallable or a bare PyCapsule in place of
either callable. Draws are those of the Python function doing the same
arithmetic, bit for bit; a run of compiled functions only releases the
interpreter lock, so other threads run meanwhile and the object refuses to be
used until the run returns."""

import ctypes
import os
import pickle
import signal
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

numba = pytest.importorskip("numba")
scipy = pytest.importorskip("scipy")
from numba import types  # noqa: E402

from conftest import Counted  # noqa: E402

import zorvi  # noqa: E402

from classes import CLASSES, GRADIENT_NAMES, NAMES, REFUSE_ZERO_DENSITY_NAMES  # noqa: E402

# Short runs on a curved target: the run's own warnings are not the subject.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

LOG_DENSITY_SIG = types.float64(types.CPointer(types.float64), types.intp, types.voidptr)
GRADIENT_SIG = types.float64(
    types.CPointer(types.float64), types.CPointer(types.float64), types.intp, types.voidptr
)


# One body for both forms: plain Python on a numpy array, compiled by numba
# for the C functions. Only +, - and *, so both compute the same bits.
def banana_value(x, n):
    s = 0.0
    for i in range(n):
        s += (0.5 + 0.25 * i) * x[i] * x[i]
    b = x[1] - 0.3 * x[0] * x[0]
    return -0.5 * s - 0.5 * b * b


def banana_gradient(x, out, n):
    b = x[1] - 0.3 * x[0] * x[0]
    for i in range(n):
        out[i] = -(0.5 + 0.25 * i) * x[i]
    out[0] += b * 0.6 * x[0]
    out[1] -= b
    s = 0.0
    for i in range(n):
        s += (0.5 + 0.25 * i) * x[i] * x[i]
    return -0.5 * s - 0.5 * b * b


_value = numba.njit(banana_value)
_gradient = numba.njit(banana_gradient)


@numba.cfunc(LOG_DENSITY_SIG)
def c_log_density(x, n, user_data):
    return _value(numba.carray(x, n), n)


@numba.cfunc(GRADIENT_SIG)
def c_gradient(x, grad_out, n, user_data):
    return _gradient(numba.carray(x, n), numba.carray(grad_out, n), n)


def py_log_density(x):
    return banana_value(x, len(x))


def py_gradient(x):
    out = np.empty(len(x))
    banana_gradient(x, out, len(x))
    return out


# A capsule keeps a pointer to its name, which must outlive it.
_NAMES = []


def capsule(address, name, context=None):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    _NAMES.append(ctypes.create_string_buffer(name.encode()))
    cap = new(address, ctypes.cast(_NAMES[-1], ctypes.c_char_p), None)
    if context is not None:
        set_context = ctypes.pythonapi.PyCapsule_SetContext
        set_context.argtypes = [ctypes.py_object, ctypes.c_void_p]
        set_context(cap, context)
    return cap


LLC_F = scipy.LowLevelCallable(c_log_density.ctypes)
LLC_G = scipy.LowLevelCallable(c_gradient.ctypes)
CAP_F = capsule(c_log_density.address, "double (double *, intptr_t, void *)")
CAP_G = capsule(c_gradient.address, "double (double *, double *, intptr_t, void *)")

def py_pair(x):
    return py_log_density(x), py_gradient(x)


FORMS = {
    "low-level": (LLC_F, LLC_G),
    "capsule": (CAP_F, CAP_G),
    "compiled density": (LLC_F, py_gradient),
    "compiled density, pair": (LLC_F, py_pair),
    "compiled gradient": (py_log_density, CAP_G),
}


def make(name, dim=3, **kwargs):
    extra = {"n_leap": 5, "scale": 0.3} if name == "HMC" else {}
    if CLASSES[name].adapts:
        extra = {"n_adapt": 50}
    x0 = np.linspace(0.3, -0.4, dim)
    settings = dict(x0=x0, n_burnin=50, n_samples=300, seed=11, **extra)
    settings.update(kwargs)
    return getattr(zorvi, name)(**settings)


def same_state(a, b):
    return pickle.dumps(a.__getstate__()) == pickle.dumps(b.__getstate__())


def test_signatures_as_scipy_shows_them():
    assert LLC_F.signature == "double (double *, long, void *)"
    assert LLC_G.signature == "double (double *, double *, long, void *)"


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("name", NAMES)
def test_same_draws_as_the_python_function(name, form):
    expected = make(name)
    first = expected.sample(py_log_density, py_gradient)
    second = expected.sample(py_log_density, py_gradient)
    s = make(name)
    f, g = FORMS[form]
    np.testing.assert_array_equal(s.sample(f, g), first)
    np.testing.assert_array_equal(s.sample(f, g), second)
    assert s.n_accept == expected.n_accept
    assert s.scale == expected.scale
    assert same_state(s, expected)
    for key, value in expected.sample_stats.items():
        np.testing.assert_array_equal(s.sample_stats[key], value)


@pytest.mark.parametrize(
    "size",
    ["intptr_t", "long", "int64_t", "ssize_t", "Py_ssize_t", "npy_intp", "long long", "ptrdiff_t"],
)
def test_spellings_of_intptr_t(size):
    f = capsule(c_log_density.address, f"double(double*,{size},void*)")
    g = capsule(c_gradient.address, f"double  (double *,  double *, {size}, void *)")
    expected = make("MALA").sample(py_log_density, py_gradient)
    np.testing.assert_array_equal(make("MALA").sample(f, g), expected)


REFUSED = [
    ("log density", "double (double *, int, void *)", None),
    ("log density", "double (double *, double *, long, void *)", None),
    ("log density", "float (double *, long, void *)", None),
    ("log density", "double (double *, long)", None),
    ("gradient", "double (double *, long, void *)", None),
    ("gradient", "void (double *, double *, long, void *)", None),
    ("log density", None, None),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("slot, signature, _", REFUSED)
def test_other_signatures_are_refused_and_change_nothing(name, slot, signature, _):
    s = make(name)
    before = make(name)
    if signature is None:
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        bad = new(c_log_density.address, None, None)
    else:
        bad = capsule(c_log_density.address, signature)
    args = (bad, LLC_G) if slot == "log density" else (LLC_F, bad)
    if not CLASSES[name].takes_gradient and slot == "gradient":
        args = (LLC_F, bad)  # checked, though RWMH never calls it
    with pytest.raises(TypeError, match="intptr_t, void \\*\\)'") as info:
        s.sample(*args, n_samples=7)
    assert ("grad_log_density" if slot == "gradient" else "log_density:") in str(info.value)
    assert same_state(s, before)
    assert s.n_samples == 300


def test_other_objects_are_still_refused():
    s = make("NUTS")
    for bad in [(CAP_F, CAP_G), 3.0, "f", np.zeros(3)]:
        with pytest.raises(TypeError):
            s.sample(bad, py_gradient)


# A Gaussian whose means come from user_data, and whose log density is -inf
# (as data) where x[0] < -1.
@numba.cfunc(GRADIENT_SIG)
def c_shifted(x, grad_out, n, user_data):
    mean = numba.carray(user_data, n, dtype=np.float64)
    s = 0.0
    for i in range(n):
        d = x[i] - mean[i]
        grad_out[i] = -d
        s += d * d
    if x[0] < -1.0:
        return -np.inf
    return -0.5 * s


@numba.cfunc(LOG_DENSITY_SIG)
def c_shifted_value(x, n, user_data):
    mean = numba.carray(user_data, n, dtype=np.float64)
    s = 0.0
    for i in range(n):
        d = x[i] - mean[i]
        s += d * d
    if x[0] < -1.0:
        return -np.inf
    return -0.5 * s


@pytest.mark.parametrize("name", NAMES)
def test_user_data_and_non_finite_results(name):
    mean = np.array([2.0, -1.0, 0.5])

    def value(x):
        s = 0.0
        for i in range(3):
            d = x[i] - mean[i]
            s += d * d
        return -np.inf if x[0] < -1.0 else -0.5 * s

    def gradient(x):
        return -(x - mean)

    pointer = ctypes.c_void_p(mean.ctypes.data)
    f = scipy.LowLevelCallable(c_shifted_value.ctypes, user_data=pointer)
    g = scipy.LowLevelCallable(c_shifted.ctypes, user_data=pointer)
    expected = make(name, scale=1.5).sample(value, gradient)
    draws = make(name, scale=1.5).sample(f, g)
    np.testing.assert_array_equal(draws, expected)
    assert (draws[:, 0] >= -1.0).all()
    if CLASSES[name].takes_gradient:
        # The gradient's own return value serves calls asking for both.
        np.testing.assert_array_equal(make(name, scale=1.5).sample(value, g), expected)


# The banana's gradient, its log density off by the constant in user_data[0].
@numba.cfunc(GRADIENT_SIG)
def c_offset_gradient(x, grad_out, n, user_data):
    offset = numba.carray(user_data, 1, dtype=np.float64)[0]
    return _gradient(numba.carray(x, n), numba.carray(grad_out, n), n) + offset


# Log density and gradient callables whose log densities differ by c.
OFFSET_FORMS = {
    "compiled": lambda c: (LLC_F, c_offset(c)),
    "compiled gradient": lambda c: (py_log_density, c_offset(c)),
    "compiled density, pair": lambda c: (LLC_F, lambda x: (py_log_density(x) + c, py_gradient(x))),
}
_OFFSETS = []


def c_offset(c):
    _OFFSETS.append(np.array([c]))
    return scipy.LowLevelCallable(c_offset_gradient.ctypes,
                                  ctypes.c_void_p(_OFFSETS[-1].ctypes.data))


@pytest.mark.parametrize("c", [-1.0, -np.log(2 * np.pi), -5.0])
@pytest.mark.parametrize("form", list(OFFSET_FORMS))
@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_log_densities_that_differ_by_a_constant_are_refused(name, form, c):
    s = make(name)
    x0, n_accept = s.x0, s.n_accept
    with pytest.raises(ValueError, match="log_density and grad_log_density disagree") as info:
        s.sample(*OFFSET_FORMS[form](c))
    start = py_log_density(x0)
    assert f"{start:.17g}" in str(info.value) and f"{start + c:.17g}" in str(info.value)
    np.testing.assert_array_equal(s.x0, x0)
    assert s.n_accept == n_accept


# The banana counting its calls in user_data[0].
@numba.cfunc(LOG_DENSITY_SIG)
def c_counted_value(x, n, user_data):
    numba.carray(user_data, 1, dtype=np.float64)[0] += 1.0
    return _value(numba.carray(x, n), n)


@numba.cfunc(GRADIENT_SIG)
def c_counted_gradient(x, grad_out, n, user_data):
    numba.carray(user_data, 1, dtype=np.float64)[0] += 1.0
    return _gradient(numba.carray(x, n), numba.carray(grad_out, n), n)


@pytest.mark.parametrize("name", GRADIENT_NAMES)
def test_a_compiled_gradient_is_called_as_the_pair_form_is(name):
    """Points a run evaluated are remembered: a compiled gradient is called
    exactly as often as a Python callable returning (value, gradient)."""
    counts = np.zeros(2)
    f = scipy.LowLevelCallable(c_counted_value.ctypes, ctypes.c_void_p(counts.ctypes.data))
    g = scipy.LowLevelCallable(c_counted_gradient.ctypes,
                               ctypes.c_void_p(counts.ctypes.data + 8))
    ld = Counted(py_log_density)
    pair = Counted(lambda x: (py_log_density(x), py_gradient(x)))
    expected = make(name).sample(ld, pair)
    np.testing.assert_array_equal(make(name).sample(f, g), expected)
    assert (counts[1], counts[0]) == (pair.n, ld.n)
    # Fewer calls than the two-callable form asks for.
    two_g, two_ld = Counted(py_gradient), Counted(py_log_density)
    make(name).sample(two_ld, two_g)
    assert counts.sum() < 0.6 * (two_g.n + two_ld.n)


# A log density counting its calls in user_data[0], for a second thread to watch.
@numba.cfunc(LOG_DENSITY_SIG)
def c_counting(x, n, user_data):
    count = numba.carray(user_data, 1, dtype=np.float64)
    count[0] += 1.0
    s = 0.0
    for i in range(n):
        s += x[i] * x[i]
    return -0.5 * s


def test_another_thread_runs_during_a_compiled_run():
    count = np.zeros(1)
    f = scipy.LowLevelCallable(c_counting.ctypes, user_data=ctypes.c_void_p(count.ctypes.data))
    seen = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            seen.append(count[0])

    watcher = threading.Thread(target=watch)
    n_iter = 2 * 10**6
    watcher.start()
    try:
        zorvi.RWMH(x0=np.zeros(2), n_samples=n_iter).sample(f)
    finally:
        done.set()
        watcher.join()
    total = count[0]
    assert total == n_iter + 1
    # Python code ran in the other thread while the run was under way.
    assert any(0 < v < total for v in seen)


@pytest.mark.parametrize("name", NAMES)
def test_two_objects_in_two_threads_give_the_sequential_draws(name):
    seeds = [5, 6]
    sequential = []
    for seed in seeds:
        s = make(name, seed=seed, n_samples=5000)
        sequential.append((s.sample(LLC_F, LLC_G), s.__getstate__()))
    samplers = [make(name, seed=seed, n_samples=5000) for seed in seeds]
    with ThreadPoolExecutor(max_workers=2) as pool:
        parallel = list(pool.map(lambda s: s.sample(LLC_F, LLC_G), samplers))
    for s, draws, (expected, state) in zip(samplers, parallel, sequential):
        np.testing.assert_array_equal(draws, expected)
        assert pickle.dumps(s.__getstate__()) == pickle.dumps(state)


# A compiled function that is a ctypes callback: it takes the interpreter
# lock for its Python body, which lets a test hold a run at its first call.
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
                            ctypes.c_void_p)
GRAD_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double),
                                 ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
                                 ctypes.c_void_p)


@pytest.mark.parametrize("name", NAMES)
def test_a_running_object_refuses_every_use_and_keeps_its_state(name):
    started, proceed = threading.Event(), threading.Event()

    def hold():
        if not started.is_set():
            started.set()
            assert proceed.wait(60)

    @CALLBACK
    def f(x, n, _):
        hold()
        return -0.5 * sum(x[i] * x[i] for i in range(n))

    @GRAD_CALLBACK
    def g(x, out, n, _):
        hold()
        for i in range(n):
            out[i] = -x[i]
        return -0.5 * sum(x[i] * x[i] for i in range(n))

    f_llc, g_llc = scipy.LowLevelCallable(f), scipy.LowLevelCallable(g)
    s, twin = make(name, n_samples=50), make(name, n_samples=50)
    state = s.__getstate__()
    with ThreadPoolExecutor(max_workers=1) as pool:
        future = pool.submit(s.sample, f_llc, g_llc)
        assert started.wait(60)
        try:
            with pytest.raises(RuntimeError, match="busy"):
                s.sample(f_llc, g_llc)
            with pytest.raises(RuntimeError, match="busy"):
                s.sample(py_log_density, py_gradient, n_samples=3)
            with pytest.raises(RuntimeError, match="busy"):
                s.scale = 0.1
            with pytest.raises(RuntimeError, match="busy"):
                s.x0 = np.zeros(3)
            with pytest.raises(RuntimeError, match="busy"):
                s.seed = 1
            with pytest.raises(RuntimeError, match="busy"):
                s.__setstate__(state)
            with pytest.raises(RuntimeError, match="busy"):
                pickle.dumps(s)
            with pytest.raises(RuntimeError, match="busy"):
                s.n_accept
        finally:
            proceed.set()
        draws = future.result()
    np.testing.assert_array_equal(draws, twin.sample(f_llc, g_llc))
    assert same_state(s, twin)
    # Usable again, and restoring works as before.
    s.scale = s.scale
    restored = pickle.loads(pickle.dumps(s))
    assert same_state(restored, s)


# Burn-in lengths that take many seconds with the compiled target.
LONG_BURNIN = {"RWMH": 10**9, "MALA": 10**9, "HMC": 10**8, "NUTS": 10**8, "AutoMALA": 10**8}


@pytest.mark.parametrize("name", NAMES + ["NUTS at depth 0"])
def test_sigint_stops_a_compiled_run_promptly(name):
    extra = {"max_tree_depth": 0} if name == "NUTS at depth 0" else {}
    cls = name.split()[0]
    s = make(cls, n_samples=1, **extra)
    s.sample(LLC_F, LLC_G)
    state = s.__getstate__()
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    # The timer thread itself runs only because the run released the lock.
    timer = threading.Timer(0.2, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(LLC_F, LLC_G, n_burnin=LONG_BURNIN[cls])
        stopped = time.monotonic()
    finally:
        timer.cancel()
        timer.join()
    # Acted on within 0.1 s; the margin is for a loaded machine.
    assert stopped - sent[0] < 0.1 + 0.2
    # Interrupted in the burn-in: nothing kept, the stream moved on.
    assert info.value.draws.shape == (0, 3) and s.n_accept == 0
    assert np.isfinite(s.x0).all() and s.__getstate__()[0] != state[0]
    assert s.sample(LLC_F, LLC_G, n_burnin=0).shape == (1, 3)


def test_a_compiled_run_stopped_by_sigint_continues_as_one_run():
    # Many compiled calls per iteration: the signal is acted on after one of
    # them, inside an iteration. A shell sends it, as a terminal would.
    start = pickle.dumps(make("HMC", n_leap=50, n_burnin=0))
    s = pickle.loads(start)
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(LLC_F, LLC_G, n_samples=10**6)
    finally:
        sender.wait()
    kept = info.value.draws
    assert 0 < len(kept) < 10**6
    rest = s.sample(LLC_F, LLC_G, n_samples=20)
    whole = pickle.loads(start).sample(LLC_F, LLC_G, n_samples=len(kept) + 20)
    np.testing.assert_array_equal(np.vstack([kept, rest]), whole)


def test_progress_during_a_compiled_run(capsys):
    expected = make("NUTS").sample(LLC_F, LLC_G)
    np.testing.assert_array_equal(make("NUTS").sample(LLC_F, LLC_G, progress=True), expected)
    assert "350" in capsys.readouterr().err


def test_readme_example_runs():
    import pathlib
    import re

    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    (example,) = [b for b in re.findall(r"```python\n(.*?)```", readme, re.S) if "cfunc" in b]
    example = example.replace("n_burnin=1000, n_adapt=1000, n_samples=2000",
                              "n_burnin=100, n_adapt=100, n_samples=100")
    assert "n_samples=100" in example
    namespace = {}
    exec(compile(example, "README.md", "exec"), namespace)
    assert namespace["draws"].shape == (400, 5)
    assert np.all(np.abs(namespace["draws"].mean(axis=0) - np.linspace(-1, 1, 5)) < 0.5)


@pytest.mark.parametrize("name", REFUSE_ZERO_DENSITY_NAMES)
def test_a_start_at_zero_density_is_refused_from_a_run_without_the_lock(name):
    mean = np.array([2.0, -1.0, 0.5])
    pointer = ctypes.c_void_p(mean.ctypes.data)
    f = scipy.LowLevelCallable(c_shifted_value.ctypes, user_data=pointer)
    g = scipy.LowLevelCallable(c_shifted.ctypes, user_data=pointer)
    s = getattr(zorvi, name)(x0=np.array([-2.0, 0.0, 0.0]), n_samples=5, seed=2)
    with pytest.raises(ValueError, match="log_density returned -inf at x0"):
        s.sample(f, g)
    # The object is not left running, and continues as a fresh one would.
    np.testing.assert_array_equal(s.sample(f, g, x0=np.zeros(3)),
                                  getattr(zorvi, name)(x0=np.zeros(3), n_samples=5, seed=2).sample(f, g))

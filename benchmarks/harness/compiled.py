"""A target's compiled twin: its loop bodies compiled by numba into C
functions, for zorvi (two cfuncs taken as scipy.LowLevelCallable) and for
nutpie (the logp and expand cfuncs its PyMC route builds), reading the
target's numbers through user_data.

The numbers sit in one float64 array: a header (gradient calls, value-only
calls, the array's length), then `kernel_data()`. With counting, the cfuncs
count their own calls in the header, the one count that covers zorvi's and
nutpie's warm-up alike; without it (chains on threads sharing one twin) they
leave the header alone.
"""

import ctypes
import time

import numba
import numpy as np
import scipy
from numba import types

GRADS, VALUES, LENGTH, HEADER = 0, 1, 2, 3

# Reassociation lets LLVM vectorise the sums (the Gaussian at d = 100: 2.5
# times faster, as fast as BLAS's gemv); the results move in the last bits.
FAST = {"reassoc"}

SIG = types.float64(types.CPointer(types.float64), types.intp, types.voidptr)
GSIG = types.float64(types.CPointer(types.float64), types.CPointer(types.float64), types.intp,
                     types.voidptr)
NUTPIE_LOGP_SIG = types.int64(types.uint64, types.CPointer(types.float64),
                              types.CPointer(types.float64), types.CPointer(types.float64),
                              types.voidptr)
NUTPIE_EXPAND_SIG = types.int64(types.uint64, types.uint64, types.CPointer(types.float64),
                                types.CPointer(types.float64), types.voidptr)

@numba.njit
def counted_data(user_data, slot):
    """The target's data behind user_data, the call counted in slot."""
    head = numba.carray(user_data, HEADER, dtype=np.float64)
    head[slot] += 1.0
    return numba.carray(user_data, int(head[LENGTH]), dtype=np.float64)[HEADER:]


@numba.njit
def plain_data(user_data, slot):
    head = numba.carray(user_data, HEADER, dtype=np.float64)
    return numba.carray(user_data, int(head[LENGTH]), dtype=np.float64)[HEADER:]


@numba.njit
def nutpie_status(value, grad):
    """What nutpie's own numba functions answer: 3 for a non-finite gradient,
    4 for a non-finite value. nutpie takes a positive code as a divergence and
    goes on."""
    for g in grad:
        if not np.isfinite(g):
            return 3
    return 0 if np.isfinite(value) else 4


class Kernels:
    """A target class's loop bodies compiled, a compiled loop calling them
    (the target's own cost, without a sampler) and its cfuncs, counting or
    not; compiled once per class, as the cfuncs reach the numbers through
    user_data. nutpie's pair compiles on first use."""

    _built = {}

    @classmethod
    def of(cls, target_class, counting):
        key = (target_class, counting)
        if key not in cls._built:
            cls._built[key] = cls(target_class, counting)
        return cls._built[key]

    def __init__(self, target_class, counting):
        t0 = time.perf_counter()
        self.data_of = counted_data if counting else plain_data
        self.value = value = numba.njit(fastmath=FAST)(target_class.value)
        self.value_grad = value_grad = numba.njit(fastmath=FAST)(target_class.value_grad)

        @numba.njit
        def bare_calls(x, g, data, n_calls, with_grad):
            acc = 0.0
            for k in range(n_calls):
                x[0] = 1e-9 * k
                acc += value_grad(x, g, data) if with_grad else value(x, data)
            return acc

        self.bare_calls = bare_calls
        self.log_density, self.gradient = zorvi_cfuncs(value, value_grad, self.data_of)
        self.compile_s = time.perf_counter() - t0
        self._nutpie = None

    def nutpie(self):
        if self._nutpie is None:
            t0 = time.perf_counter()
            self._nutpie = nutpie_cfuncs(self.value_grad, self.data_of)
            self.compile_s += time.perf_counter() - t0
        return self._nutpie


def zorvi_cfuncs(value, value_grad, data_of):
    """zorvi's signatures: log density, and gradient returning the log density."""
    @numba.cfunc(SIG)
    def log_density(x, n, user_data):
        return value(numba.carray(x, n), data_of(user_data, VALUES))

    @numba.cfunc(GSIG)
    def gradient(x, grad_out, n, user_data):
        return value_grad(numba.carray(x, n), numba.carray(grad_out, n),
                          data_of(user_data, GRADS))

    return log_density, gradient


def nutpie_cfuncs(value_grad, data_of):
    """The two functions nutpie's PyMC route compiles: value and gradient
    together (0 on success), and the expansion of a draw into the stored
    variables, here the position itself."""
    @numba.cfunc(NUTPIE_LOGP_SIG)
    def logp(dim, x, grad_out, logp_out, user_data):
        grad = numba.carray(grad_out, dim)
        value = value_grad(numba.carray(x, dim), grad, data_of(user_data, GRADS))
        logp_out[0] = value
        return nutpie_status(value, grad)

    @numba.cfunc(NUTPIE_EXPAND_SIG)
    def expand(dim, n_expanded, x, out, user_data):
        for i in range(dim):
            out[i] = x[i]
        return 0

    return logp, expand


def as_double_ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


class CompiledTarget:
    """A target's cfuncs and the array they reach through user_data (kept
    alive here while they run)."""

    def __init__(self, target, counting=True):
        if not target.has_twin:
            raise ValueError(f"{target.name} has no compiled twin")
        self.target = target
        self.kernels = Kernels.of(type(target), counting)
        self.log_density, self.gradient = self.kernels.log_density, self.kernels.gradient
        self.data = np.concatenate([np.zeros(HEADER), target.kernel_data()])
        self.data[LENGTH] = self.data.size
        # data_as's pointer holds the array: a LowLevelCallable made from it
        # keeps the numbers alive after this object is gone
        self.user_data = self.data.ctypes.data_as(ctypes.c_void_p)

    @property
    def compile_s(self):
        """numba's seconds for the class's kernels and cfuncs (once per class)."""
        return self.kernels.compile_s

    def nutpie_cfuncs(self):
        return self.kernels.nutpie()

    def callables(self):
        """zorvi's log density and gradient as scipy.LowLevelCallable."""
        return (scipy.LowLevelCallable(self.log_density.ctypes, self.user_data),
                scipy.LowLevelCallable(self.gradient.ctypes, self.user_data))

    def reset(self):
        self.data[GRADS] = self.data[VALUES] = 0.0

    def counts(self):
        """(gradient calls, value-only calls) since the last reset."""
        return int(self.data[GRADS]), int(self.data[VALUES])

    def bare_seconds(self, n_value, n_grad, clock=time.thread_time):
        """Seconds of the loop bodies called n_value and n_grad times from a
        compiled loop, on `clock`."""
        x, g, data = np.full(self.target.d, 0.1), np.empty(self.target.d), self.data[HEADER:]
        bare = self.kernels.bare_calls
        bare(x, g, data, 2, True)
        bare(x, g, data, 2, False)
        start = clock()
        bare(x, g, data, n_value, False)
        bare(x, g, data, n_grad, True)
        return clock() - start

    def check(self, points=None, rtol=1e-12):
        """The values and gradients called through the cfuncs as the samplers
        call them, against the target's numpy ones at the points (default:
        five spread about the truth). Returns the largest relative difference."""
        target, worst = self.target, 0.0
        if points is None:
            rng = np.random.default_rng(7)
            points = [target.truth_mean + 2.0 * target.truth_sd * rng.standard_normal(target.d)
                      for _ in range(5)]
        for x in points:
            want, want_grad = target.log_density(x), target.grad_log_density(x)
            g = np.empty(target.d)
            got = [(self.log_density.ctypes(as_double_ptr(x), target.d, self.user_data), None),
                   (self.gradient.ctypes(as_double_ptr(x), as_double_ptr(g), target.d,
                                         self.user_data), g)]
            if self.kernels._nutpie is not None:
                g_nutpie, lp = np.empty(target.d), np.empty(1)
                status = self.kernels._nutpie[0].ctypes(target.d, as_double_ptr(x),
                                                as_double_ptr(g_nutpie), as_double_ptr(lp),
                                                self.user_data)
                if status != 0:
                    raise AssertionError(f"{target.name}: nutpie's logp cfunc returned {status}")
                got.append((lp[0], g_nutpie))
            for value, grad in got:
                worst = max(worst, abs(value - want) / max(abs(want), 1e-300))
                if grad is not None:
                    scale = max(np.abs(want_grad).max(), 1e-300)
                    worst = max(worst, np.abs(grad - want_grad).max() / scale)
        self.reset()
        if worst > rtol:
            raise AssertionError(f"{target.name}: compiled and numpy differ by {worst:.1e} relative")
        return worst

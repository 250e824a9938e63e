"""A PyMC model as a target zorvi samples: its joint log density and the
gradient over its unconstrained value variables, raveled into one vector in
the order of `model.value_vars` (PyMC's own ravel, `DictToArrayBijection`).

Preferred form: C functions (numba cfuncs around the function PyTensor's
numba backend compiles, as nutpie's `compile_pymc_model` builds them),
handed over as `scipy.LowLevelCallable`s, so that a run calls no Python,
releases the interpreter lock and runs chains on threads. A model the numba
route cannot compile falls back to one Python callable returning (value,
gradient), compiled by PyTensor's default backend."""

import threading
import time
from dataclasses import dataclass, field

import numpy as np


@dataclass
class CompiledModel:
    """What `sample` takes for a model, and how to read its draws."""

    x0: np.ndarray  # the model's initial point, raveled
    point_map_info: tuple  # PyMC's ravel info: (name, shape, size, dtype) per value variable
    callables: tuple  # `sample`'s first arguments: (log density, gradient) or (pair,)
    backend: str  # "numba" (C functions) or "pytensor" (a Python callable)
    compile_time: float  # wall seconds
    _alive: tuple = field(default=(), repr=False)  # what the C functions' pointers point into


def compile_model(model, gradient=True, c_functions_wanted=True):
    """The model compiled for a sampler that takes a gradient or not (RWMH);
    as the Python callable without trying C functions when they are not
    wanted (an executor's tasks must pickle what they run: PyTensor's
    functions pickle, C function pointers do not)."""
    from pymc.blocking import DictToArrayBijection

    started = time.perf_counter()
    value_vars = model.value_vars
    if len(model.continuous_value_vars) != len(value_vars):
        discrete = [v.name for v in value_vars if v not in model.continuous_value_vars]
        raise ValueError(
            f"zorvi samples continuous variables only; this model's {discrete} are discrete."
        )
    point = model.initial_point()
    start = DictToArrayBijection.map({v.name: point[v.name] for v in value_vars})
    outputs, x = joined_graph(model, point, gradient)
    callables, alive, backend = None, (), "pytensor"
    if c_functions_wanted:
        try:
            callables, alive = c_functions(model, x, outputs, gradient)
            backend = "numba"
        except Exception:  # an Op numba cannot compile, or no numba: the Python callable
            pass
    if callables is None:
        callables = python_callable(model, x, outputs, gradient)
    return CompiledModel(np.asarray(start.data, dtype=np.float64), start.point_map_info,
                         callables, backend, time.perf_counter() - started, alive)


def joined_graph(model, point, gradient):
    """The log density (and its gradient, one flat vector) as graphs of one
    raveled input vector x."""
    from pymc.pytensorf import join_nonshared_inputs

    outputs = [model.logp(), model.dlogp()] if gradient else [model.logp()]
    return join_nonshared_inputs(point, outputs, model.value_vars)


def shared_as_constants(outputs):
    """The graphs with each shared variable (pm.Data, coords' lengths) replaced
    by its current value, so that the compiled function takes x alone."""
    import pytensor.tensor as pt
    from pytensor.compile.sharedvalue import SharedVariable
    from pytensor.graph.replace import graph_replace
    from pytensor.graph.traversal import graph_inputs

    shared = [v for v in graph_inputs(outputs) if isinstance(v, SharedVariable)]
    if any(getattr(v, "default_update", None) is not None for v in shared):
        raise ValueError("a shared variable with an update cannot be a constant")
    replacements = {v: pt.constant(v.get_value(), name=v.name) for v in shared}
    return graph_replace(outputs, replacements, strict=False) if replacements else outputs


def pymc_function(model, x, outputs, **kwargs):
    """A PyTensor function of x, compiled as PyMC compiles its own (a
    parameter outside its support gives -inf rather than raising)."""
    return model.compile_fn(outputs, inputs=[x], point_fn=False, on_unused_input="ignore",
                            **kwargs)


def c_functions(model, x, outputs, gradient):
    """(log density, gradient) as LowLevelCallables of zorvi's compiled
    signatures, and the cfunc objects they point into."""
    import numba
    import scipy
    from numba import types

    fn = pymc_function(model, x, shared_as_constants(outputs), mode="NUMBA")
    jit_fn = fn.vm.jit_fn  # the numba function of the whole graph, as nutpie takes it
    point = types.CPointer(types.float64)

    # zorvi hands each call a copy of the position: the array may be used as is.
    @numba.cfunc(types.float64(point, types.intp, types.voidptr))
    def log_density(x, n, _user_data):
        return jit_fn(numba.carray(x, (n,)))[0].item()

    if not gradient:
        return (scipy.LowLevelCallable(log_density.ctypes),), (log_density, fn)

    @numba.cfunc(types.float64(point, point, types.intp, types.voidptr))
    def log_density_gradient(x, grad_out, n, _user_data):
        value, grad = jit_fn(numba.carray(x, (n,)))
        numba.carray(grad_out, (n,))[:] = grad
        return value.item()

    callables = (scipy.LowLevelCallable(log_density.ctypes),
                 scipy.LowLevelCallable(log_density_gradient.ctypes))
    return callables, (log_density, log_density_gradient, fn)


class PyTensorTarget:
    """The log density, or the pair (log density, gradient), as one Python
    callable over a PyTensor function of PyTensor's default backend. A
    PyTensor function keeps its inputs and outputs in storage of its own, so
    each thread calls a copy of its own (chains on threads). It pickles as
    the function does (an executor's tasks)."""

    def __init__(self, fn, gradient):
        self.fn, self.gradient = fn, gradient
        self._mine = threading.local()

    def __call__(self, x):
        fn = getattr(self._mine, "fn", None)
        if fn is None:
            fn = self._mine.fn = self.fn.copy()
        out = fn(x)
        return (float(out[0]), out[1]) if self.gradient else float(out[0])

    def __getstate__(self):
        return self.fn, self.gradient

    def __setstate__(self, state):
        self.__init__(*state)


def python_callable(model, x, outputs, gradient):
    return (PyTensorTarget(pymc_function(model, x, outputs), gradient),)

// Positions handed to Python callables and their results read back. This is
// the hot path: every target evaluation of every sampler passes through
// here, so each call builds its argument array directly with numpy's C API
// (confined to numpy_values.cpp) and calls the user's object through the
// vectorcall protocol.
#pragma once

#include <pybind11/pybind11.h>

#include "misc/mcmc_options.hpp"

namespace zorvi {

namespace py = pybind11;

// Loads numpy's C API; called once from the module entry.
void init_numpy();

// A Python callable as a run calls it: the object, its parameter's name,
// and whether it runs the interpreter's loop (a Python function or a method
// of one), decided once a run.
struct python_callable {
    PyObject* fn = nullptr;
    const char* name = "";
    bool runs_interpreter_loop = false;

    python_callable() = default;
    python_callable(PyObject* fn, const char* name);
};

// The calls below: the callable's exceptions, and those raised by its
// result's own conversion, pass through unchanged; a result that cannot be
// converted raises TypeError naming the callable and what was expected; a
// None callable raises RuntimeError naming it. A pending signal's handler
// runs at every call and its exception ends the run: a callable that runs
// the interpreter's loop has it run on entry, by the loop's own check; after
// any other, the call checks for signals and gives other threads their turn.

// fn(copy of position), as a new reference.
py::object call_with_position(const python_callable& fn, const mcmc::ColVec_t& vals);

// log_density(position) as a double.
mcmc::fp_t call_log_density(const python_callable& log_density, const mcmc::ColVec_t& vals);

// A number as a double, as float() would convert it.
double number_to_double(PyObject* obj, const char* name, const char* expected);

// A gradient result into out, whose contents and length it replaces; one
// whose length is not n is refused.
void convert_gradient(PyObject* result, Eigen::Index n, mcmc::ColVec_t& out);

// (log density, gradient): a tuple of two whose first element is not
// array-like and whose second is.
bool is_value_gradient_pair(PyObject* result);

}  // namespace zorvi

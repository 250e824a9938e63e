// A PyMC model where a log density goes. `sample` hands such a call, whole,
// to the Python package installed beside the module (`_zorvi.pymc_model`),
// which compiles the model's log density and gradient, calls `sample` again
// with them and builds the result from the model's own variables.
#pragma once

#include <pybind11/pybind11.h>

namespace zorvi {

namespace py = pybind11;

// An instance of pymc.Model, decided without importing PyMC: only when the
// caller has imported it. A callable never is one.
bool is_pymc_model(PyObject* obj);

// The call, as `_zorvi.pymc_model.sample(sampler, model, **arguments)`.
py::object sample_pymc_model(py::handle sampler, py::handle model, const py::dict& arguments);

}  // namespace zorvi

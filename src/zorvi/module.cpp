// The module entry: single-phase initialisation with the interpreter-version
// check, then the registrations.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "lifecycle_guards.hpp"
#include "registry.hpp"
#include "targets/numpy_values.hpp"

PYBIND11_MODULE(zorvi, m)
{
    zorvi::init_numpy();
    // pybind11 looks up numpy's API on first use, releasing the interpreter
    // lock around it and taking it back in a destructor. Done here, no
    // thread can first meet it when finalisation ends threads (the end
    // of a thread taken there would terminate the process).
    pybind11::detail::npy_api::get();
    m.doc() = "zorvi - Light-weight MCMC sampling in Python";
    for (const zorvi::sampler_class_entry& entry : zorvi::sampler_classes) {
        entry.define(m);
    }
    zorvi::guard_object_lifecycle(m);
}

#include "kernel_adapter.hpp"

#include <cstring>
#include <functional>
#include <string>

#include <pybind11/eigen.h>

// numpy's C API is confined to this unit; its function table is static here.
#include <numpy/arrayobject.h>

namespace zorvi {

namespace {

// The float64 descriptor, looked up once: creating an array from it directly
// skips the type-number lookup of every call. Kept for the process lifetime.
PyArray_Descr* float64_descr = nullptr;

}  // namespace

void init_numpy()
{
    if (_import_array() < 0) {
        throw py::error_already_set();
    }
    float64_descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (!float64_descr) {
        throw py::error_already_set();
    }
}

namespace {

// A new float64 array that owns a copy of the position.
PyObject* new_position_array(const mcmc::ColVec_t& vals)
{
    npy_intp n = static_cast<npy_intp>(vals.size());
    Py_INCREF(float64_descr);  // the constructor steals a reference
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, float64_descr, 1, &n, nullptr, nullptr,
                                         0, nullptr);
    if (!arr) {
        throw py::error_already_set();
    }
    if (n > 0) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), vals.data(),
                    static_cast<std::size_t>(n) * sizeof(double));
    }
    return arr;
}

// callable(copy of position), as a new reference. None behaves like an empty
// function object.
PyObject* call_with_position(PyObject* fn, const mcmc::ColVec_t& vals)
{
    if (fn == Py_None) {
        throw std::bad_function_call();
    }
    PyObject* arr = new_position_array(vals);
    PyObject* result = PyObject_CallOneArg(fn, arr);
    Py_DECREF(arr);
    if (!result) {
        throw py::error_already_set();
    }
    return result;
}

bool is_plain_float64_vector(PyObject* obj)
{
    if (!PyArray_CheckExact(obj)) {
        return false;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_NDIM(arr) == 1 && PyArray_TYPE(arr) == NPY_DOUBLE
           && PyArray_ISCARRAY_RO(arr) && PyArray_ISNOTSWAPPED(arr);
}

}  // namespace

mcmc::fp_t call_log_density(PyObject* log_density, const mcmc::ColVec_t& vals)
{
    py::object result = py::reinterpret_steal<py::object>(call_with_position(log_density, vals));
    // Floats (numpy's float64 included) directly; anything else through the
    // standard conversion with its messages.
    if (PyFloat_Check(result.ptr())) {
        return PyFloat_AS_DOUBLE(result.ptr());
    }
    return result.cast<double>();
}

void call_gradient(PyObject* grad_log_density, const mcmc::ColVec_t& vals,
                   mcmc::ColVec_t& grad_out)
{
    py::object result =
        py::reinterpret_steal<py::object>(call_with_position(grad_log_density, vals));
    if (is_plain_float64_vector(result.ptr())) {
        auto* arr = reinterpret_cast<PyArrayObject*>(result.ptr());
        const npy_intp n = PyArray_DIM(arr, 0);
        grad_out.resize(static_cast<Eigen::Index>(n));
        if (n > 0) {
            std::memcpy(grad_out.data(), PyArray_DATA(arr),
                        static_cast<std::size_t>(n) * sizeof(double));
        }
    } else {
        grad_out = result.cast<mcmc::ColVec_t>();
    }
    if (grad_out.size() != vals.size()) {
        throw py::value_error("grad_log_density returned a gradient of length "
                              + std::to_string(grad_out.size()) + " for a position of length "
                              + std::to_string(vals.size()) + ".");
    }
}

}  // namespace zorvi

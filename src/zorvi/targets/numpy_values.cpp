#include "numpy_values.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "../gil/exit_guard.hpp"
#include "../gil/signals.hpp"
#include "../gil/turns.hpp"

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

constexpr const char* gradient_name = "grad_log_density";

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

}  // namespace

python_callable::python_callable(PyObject* fn, const char* name)
    : fn(fn), name(name), runs_interpreter_loop(zorvi::runs_interpreter_loop(fn))
{
}

// fn(copy of position), as a new reference.
py::object call_with_position(const python_callable& fn, const mcmc::ColVec_t& vals)
{
    if (fn.fn == Py_None) {
        throw std::runtime_error(std::string(fn.name)
                                 + " is None, but the sampler needs to call it.");
    }
    PyObject* arr = new_position_array(vals);
    PyObject* result = stopping_at_exit([&] { return PyObject_CallOneArg(fn.fn, arr); });
    Py_DECREF(arr);
    if (!result) {
        throw py::error_already_set();
    }
    py::object owned = py::reinterpret_steal<py::object>(result);
    // Signal handlers and other threads' turns come when the interpreter's
    // loop checks for them: a Python function's call runs the handlers of
    // pending signals as it enters the loop (their exception is the call's),
    // and gives turns while it runs. A callable written in C never does, so
    // after one the call checks: without this Ctrl-C would wait for the
    // whole run, and so would every other thread.
    if (fn.runs_interpreter_loop) {
        ++calls_that_check_signals;
    } else {
        stopping_at_exit([] {
            check_signals();
            give_turn_if_due();
        });
    }
    return owned;
}

namespace {

// The standard beginning of a conversion error, then who returned the value
// and what was expected.
[[noreturn]] void cannot_cast(PyObject* obj, const char* name, const char* expected)
{
    const std::string type_name = py::str(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    throw py::cast_error("Unable to cast Python instance of type " + type_name + " returned by "
                         + name + ": expected " + expected + ".");
}

// An exception raised by the result's own conversion (its __float__ or
// __array__) passes through as itself, with a note naming the callable.
[[noreturn]] void conversion_failed(const char* name)
{
    PyObject* exc = PyErr_GetRaisedException();
    const std::string note = std::string("while converting the result of ") + name;
    PyObject* added = PyObject_CallMethod(exc, "add_note", "s", note.c_str());
    if (added) {
        Py_DECREF(added);
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    throw py::error_already_set();
}

}  // namespace

// A number as a double, as float() would convert it.
double number_to_double(PyObject* obj, const char* name, const char* expected)
{
    if (PyFloat_Check(obj)) {
        return PyFloat_AS_DOUBLE(obj);
    }
    const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || (!nb->nb_float && !nb->nb_index)) {
        cannot_cast(obj, name, expected);
    }
    const double val = PyFloat_AsDouble(obj);
    if (val == -1.0 && PyErr_Occurred()) {
        conversion_failed(name);
    }
    return val;
}

namespace {

bool is_plain_float64_vector(PyObject* obj)
{
    if (!PyArray_CheckExact(obj)) {
        return false;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_NDIM(arr) == 1 && PyArray_TYPE(arr) == NPY_DOUBLE
           && PyArray_ISCARRAY_RO(arr) && PyArray_ISNOTSWAPPED(arr);
}

void copy_plain_vector(PyObject* obj, mcmc::ColVec_t& out)
{
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    const npy_intp n = PyArray_DIM(arr, 0);
    out.resize(static_cast<Eigen::Index>(n));
    if (n > 0) {
        std::memcpy(out.data(), PyArray_DATA(arr), static_cast<std::size_t>(n) * sizeof(double));
    }
}

// numpy's dtype kinds of booleans, integers, floats, complex numbers and
// objects (whose elements are converted one by one).
bool is_number_kind(const char kind)
{
    switch (kind) {
    case 'b': case 'i': case 'u': case 'f': case 'c': case 'O':
        return true;
    default:
        return false;
    }
}

// Any other array-like of numbers: 1-D, or n x 1. Elements of an object array
// convert as a log density does; numeric arrays are cast to float64.
void copy_array_like(PyObject* obj, mcmc::ColVec_t& out)
{
    constexpr const char* expected = "a vector of floats (a 1-D array or an n x 1 array)";
    PyObject* raw = PyArray_FromAny(obj, nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr);
    if (!raw) {
        conversion_failed(gradient_name);
    }
    const py::object owned = py::reinterpret_steal<py::object>(raw);
    auto* arr = reinterpret_cast<PyArrayObject*>(raw);
    const int ndim = PyArray_NDIM(arr);
    const char kind = PyArray_DESCR(arr)->kind;
    if (!(ndim == 1 || (ndim == 2 && PyArray_DIM(arr, 1) == 1)) || !is_number_kind(kind)) {
        cannot_cast(obj, gradient_name, expected);
    }
    const npy_intp n = PyArray_DIM(arr, 0);
    out.resize(static_cast<Eigen::Index>(n));
    if (kind == 'O') {
        for (npy_intp i = 0; i < n; ++i) {
            auto* item = *static_cast<PyObject**>(ndim == 1 ? PyArray_GETPTR1(arr, i)
                                                             : PyArray_GETPTR2(arr, i, 0));
            out[static_cast<Eigen::Index>(i)] = number_to_double(item, gradient_name, expected);
        }
        return;
    }
    if (n == 0) {
        return;
    }
    // out's memory seen as a float64 array of the source's shape; numpy casts into it.
    Py_INCREF(float64_descr);
    PyObject* view = PyArray_NewFromDescr(&PyArray_Type, float64_descr, ndim, PyArray_DIMS(arr),
                                          nullptr, out.data(), NPY_ARRAY_CARRAY, nullptr);
    if (!view) {
        throw py::error_already_set();
    }
    const int copied = PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(view), arr);
    Py_DECREF(view);
    if (copied < 0) {
        conversion_failed(gradient_name);
    }
}

}  // namespace

// A gradient result into out, whose contents and length it replaces; one
// whose length is not n is refused.
void convert_gradient(PyObject* result, const Eigen::Index n, mcmc::ColVec_t& out)
{
    if (is_plain_float64_vector(result)) {
        copy_plain_vector(result, out);
    } else {
        copy_array_like(result, out);
    }
    if (out.size() != n) {
        throw py::value_error("grad_log_density returned a gradient of length "
                              + std::to_string(out.size()) + " for a position of length "
                              + std::to_string(n) + ".");
    }
}

namespace {

bool has_array_protocol(PyObject* obj)
{
    return PyObject_HasAttrString(obj, "__array__") != 0
           || PyObject_HasAttrString(obj, "__array_interface__") != 0
           || PyObject_HasAttrString(obj, "__array_struct__") != 0;
}

// A 0-d array of another library that converts to a number (a JAX or
// PyTorch scalar result): it says so by its `ndim` of 0.
bool is_zero_dim_number(PyObject* obj)
{
    const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_float) {
        return false;
    }
    PyObject* ndim = PyObject_GetAttrString(obj, "ndim");
    if (!ndim) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    const bool zero = PyLong_Check(ndim) && PyLong_AsLongAndOverflow(ndim, &overflow) == 0
                      && overflow == 0;
    Py_DECREF(ndim);
    return zero;
}

// What numpy would read as an array of at least one dimension. Numbers,
// strings, numpy scalars and 0-d arrays (numpy's or another library's) are
// not; the common cases are decided without an attribute lookup.
bool is_array_like(PyObject* obj)
{
    if (PyArray_Check(obj)) {
        return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) > 0;
    }
    if (PyArray_IsAnyScalar(obj) || is_zero_dim_number(obj)) {
        return false;
    }
    return PySequence_Check(obj) || PyObject_CheckBuffer(obj) || has_array_protocol(obj);
}

}  // namespace

// (log density, gradient): a tuple of two whose first element is not
// array-like and whose second is. A tuple of two numbers stays a 2-D
// gradient, and so does one of two length-1 arrays (a 2 x 1 gradient), as
// before this form existed; a first element that is not a number is then
// refused by the value's conversion, naming the callable.
bool is_value_gradient_pair(PyObject* result)
{
    return PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 2
           && !is_array_like(PyTuple_GET_ITEM(result, 0))
           && is_array_like(PyTuple_GET_ITEM(result, 1));
}

mcmc::fp_t call_log_density(const python_callable& log_density, const mcmc::ColVec_t& vals)
{
    const py::object result = call_with_position(log_density, vals);
    return number_to_double(result.ptr(), log_density.name, "a float");
}

}  // namespace zorvi

/*
 * Turns Python arguments into checked C++ values and metric kinds back into names. Metric names
 * pass two stages: the caster settles the type, raising TypeError, and metric_from_name later
 * settles the spelling, raising ValueError. Flags are settled in one step by load_flag.
 */
#include "arguments.hpp"

#include <cstring>
#include <stdexcept>

namespace zorvi {

mcmc::metric_adaptation_t metric_from_name(const std::optional<std::string>& name,
                                           const char* taken)
{
    if (!name) {
        return mcmc::metric_adaptation_t::none;
    }
    if (*name == "diag") {
        return mcmc::metric_adaptation_t::diag;
    }
    if (*name == "dense") {
        return mcmc::metric_adaptation_t::dense;
    }
    // Accepted even when `taken` omits it, since `taken` only words the error; a class without
    // low-rank support must refuse the result itself, as AutoMALA does.
    if (*name == "low_rank") {
        return mcmc::metric_adaptation_t::low_rank;
    }
    throw std::invalid_argument(std::string("adapt_metric must be ") + taken + ".");
}

std::optional<std::string> metric_name(const mcmc::metric_adaptation_t kind)
{
    switch (kind) {
        case mcmc::metric_adaptation_t::diag:
            return "diag";
        case mcmc::metric_adaptation_t::dense:
            return "dense";
        case mcmc::metric_adaptation_t::low_rank:
            return "low_rank";
        // `none` becomes an empty optional, which metric_from_name maps back to `none`.
        default:
            return std::nullopt;
    }
}

bool is_bool(PyObject* src)
{
    // Comparing type names recognises numpy's scalar under either spelling without numpy's C API.
    const char* type_name = Py_TYPE(src)->tp_name;
    return PyBool_Check(src) || std::strcmp(type_name, "numpy.bool") == 0
           || std::strcmp(type_name, "numpy.bool_") == 0;
}

bool load_flag(PyObject* src, const char* name)
{
    // numpy's bool scalar counts as a bool; of the other ints, 0 and 1.
    const char* type_name = Py_TYPE(src)->tp_name;
    if (is_bool(src)) {
        return PyObject_IsTrue(src) == 1;
    }
    if (PyLong_CheckExact(src)) {
        const long v = PyLong_AsLong(src);
        if (v == 0 || v == 1) {
            return v == 1;
        }
        // An int too big for long, such as 2**70, yields -1 with OverflowError pending; clear it
        // before the TypeError is thrown.
        PyErr_Clear();
    }
    throw py::type_error(std::string(name) + " must be a bool (True or False), not "
                         + (PyLong_CheckExact(src) ? "the int " + std::string(py::str(src))
                                                   : std::string(type_name))
                         + ".");
}

}  // namespace zorvi

namespace pybind11 {
namespace detail {

bool type_caster<zorvi::metric_name_arg>::load(handle src, bool)
{
    if (src.is_none()) {
        value.value.reset();
        return true;
    }
    // Checked first because pybind11's std::string caster would also take bytes.
    if (PyUnicode_Check(src.ptr())) {
        value.value = src.cast<std::string>();
        return true;
    }
    throw type_error(std::string("adapt_metric must be None or a str, not ")
                     + Py_TYPE(src.ptr())->tp_name + ".");
}

}  // namespace detail
}  // namespace pybind11

// Python's own TypeErrors for a call that matches no signature: an
// unexpected keyword, a value given twice, a missing argument, too many
// positional ones, or one argument of the wrong type (named, with the type
// it must have), in one line, instead of pybind11's list of signatures.
// Only the failing path changes: the function's dispatcher is called as
// before, and its error is handed to `_zorvi.arguments.explain` only when
// pybind11 reports that the arguments matched no overload. Names, order,
// defaults and keyword-only parameters come from pybind11's own record of
// the function; the types from the C++ parameters, each value converted
// alone as pybind11 would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "targets/target.hpp"

namespace zorvi {

namespace py = pybind11;

struct count_arg;
struct whole_count_arg;
struct start_arg;

// What a parameter of C++ type T must be, as a message says it; pybind11's
// name of the type where nothing better is said.
template <typename T>
struct expected_type {
    static std::string text() { return py::detail::make_caster<T>::name.text; }
};
template <typename T>
struct expected_type<std::optional<T>> {
    static std::string text() { return expected_type<T>::text() + " or None"; }
};
template <>
struct expected_type<double> {
    static std::string text() { return "a float"; }
};
template <>
struct expected_type<std::uint64_t> {
    static std::string text() { return "an int from 0 to 2**64 - 1"; }
};
template <>
struct expected_type<count_arg> {
    static std::string text() { return "an int from 0 to 2**63 - 1"; }
};
template <>
struct expected_type<whole_count_arg> : expected_type<count_arg> {};
template <>
struct expected_type<mcmc::ColVec_t> {
    static std::string text() { return "a 1-D array of floats"; }
};
template <>
struct expected_type<mcmc::Mat_t> {
    static std::string text() { return "a 2-D array of floats"; }
};
template <>
struct expected_type<start_arg> {
    static std::string text() { return "a 1-D array of floats or None"; }
};
template <>
struct expected_type<std::string> {
    static std::string text() { return "a str"; }
};
template <>
struct expected_type<py::dict> {
    static std::string text() { return "a dict"; }
};
template <>
struct expected_type<log_density_fn> {
    static std::string text() { return "a callable"; }
};
template <>
struct expected_type<gradient_fn> {
    static std::string text() { return "a callable or None"; }
};

struct parameter_type {
    std::string expected;
    bool (*loads)(py::handle value);
};

template <typename T>
bool loads_alone(py::handle value)
{
    py::detail::make_caster<T> caster;
    return caster.load(value, true);
}

// Installs the diagnosis on a function pybind11 made (a method or
// __init__), whose parameters after self have the C++ types Args; `shown`
// names it in messages ("NUTS()", "NUTS.sample()").
void explain_argument_errors(py::handle function, std::string shown,
                             std::vector<parameter_type> types);

template <typename... Args>
void explain_argument_errors(py::handle function, std::string shown)
{
    explain_argument_errors(function, std::move(shown),
                            {parameter_type{expected_type<std::decay_t<Args>>::text(),
                                            &loads_alone<std::decay_t<Args>>}...});
}

template <typename R, typename Self, typename... Args>
void explain_argument_errors(py::handle function, std::string shown, R (*)(Self&, Args...))
{
    explain_argument_errors<Args...>(function, std::move(shown));
}

}  // namespace zorvi

// The arguments Python gives the constructors, setters, `sample` and a
// pickled state, each refused with a one-line TypeError when it is not what
// it must be, and the names of the metrics a warm-up can learn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "misc/mcmc_structs.hpp"

namespace zorvi {

namespace py = pybind11;

// An on/off argument (`sample`'s progress, NUTS's multinomial): a bool,
// numpy's bool, or the int 0 or 1; anything else is refused with a one-line
// TypeError naming the argument, rather than pybind11's overload list.
template <typename Name>
struct flag_arg {
    bool value = false;
    operator bool() const { return value; }
};
struct progress_name {
    static const char* text() { return "progress"; }
};
using progress_flag = flag_arg<progress_name>;

// Loads a flag_arg's value or throws the TypeError for `name`.
bool load_flag(PyObject* src, const char* name);
// Python's bool or numpy's.
bool is_bool(PyObject* src);

// The name of a metric to learn, wherever Python gives one (constructor,
// setter, pickled state): None or a str only; bytes or any other type is
// refused with a one-line TypeError. The name itself is checked by
// metric_from_name.
struct metric_name_arg {
    std::optional<std::string> value;
};

// A count (a run length or HMC's leapfrog count) wherever Python gives one:
// constructor, setter, `sample` override or pickled state. One range
// everywhere, 0 to 2^63 - 1, so that no count wraps when it becomes a signed
// matrix size or when two counts are added.
struct count_arg {
    std::size_t value;
    operator std::size_t() const { return value; }
};

// A count of things (`chains`, `cores`) that a bool is not: True would be
// taken as one chain or one core. Refused like any value of a wrong type.
struct whole_count_arg : count_arg {};

// A starting point (`x0` of the constructor and of `sample`): None, one
// start (what a 1-D array of floats loads as, exactly as before chains
// existed), or, read only by a k-chain object, one start per row of a 2-D
// array. `given` keeps the value for the one-chain refusal of a 2-D array.
struct start_arg {
    std::optional<mcmc::ColVec_t> one;
    std::optional<mcmc::Mat_t> each;
    py::object given = py::none();
};

// The names of the metrics a warm-up can learn; anything else is refused
// with ValueError naming `taken`, the values the class takes.
mcmc::metric_adaptation_t metric_from_name(const std::optional<std::string>& name,
                                           const char* taken = "None, 'diag' or 'dense'");
std::optional<std::string> metric_name(mcmc::metric_adaptation_t kind);

}  // namespace zorvi

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zorvi::count_arg> {
    PYBIND11_TYPE_CASTER(zorvi::count_arg, const_name("int"));

    bool load(handle src, bool convert)
    {
        make_caster<std::int64_t> int_caster;
        if (!int_caster.load(src, convert)) {
            return false;
        }
        const std::int64_t val = cast_op<std::int64_t>(int_caster);
        if (val < 0) {
            return false;
        }
        value.value = static_cast<std::size_t>(val);
        return true;
    }
};

template <>
struct type_caster<zorvi::whole_count_arg> {
    PYBIND11_TYPE_CASTER(zorvi::whole_count_arg, const_name("int"));

    bool load(handle src, bool convert)
    {
        make_caster<zorvi::count_arg> count;
        if (zorvi::is_bool(src.ptr()) || !count.load(src, convert)) {
            return false;
        }
        value.value = cast_op<zorvi::count_arg&>(count).value;
        return true;
    }
};

template <>
struct type_caster<zorvi::start_arg> {
    PYBIND11_TYPE_CASTER(zorvi::start_arg, const_name("Optional[numpy.ndarray]"));

    bool load(handle src, bool convert)
    {
        value = {};
        if (src.is_none()) {
            return true;
        }
        make_caster<mcmc::ColVec_t> one;
        if (one.load(src, convert)) {
            value.one = cast_op<mcmc::ColVec_t&&>(std::move(one));
        }
        const array as_array = array::ensure(src);
        make_caster<mcmc::Mat_t> each;
        if (as_array && as_array.ndim() == 2 && each.load(src, convert)) {
            value.each = cast_op<mcmc::Mat_t&&>(std::move(each));
        }
        value.given = reinterpret_borrow<object>(src);
        return value.one || value.each;
    }
};

template <>
struct type_caster<zorvi::metric_name_arg> {
    PYBIND11_TYPE_CASTER(zorvi::metric_name_arg, const_name("Optional[str]"));

    bool load(handle src, bool convert);
    static handle cast(const zorvi::metric_name_arg& v, return_value_policy policy, handle parent)
    {
        return make_caster<std::optional<std::string>>::cast(v.value, policy, parent);
    }
};

template <typename Name>
struct type_caster<zorvi::flag_arg<Name>> {
    PYBIND11_TYPE_CASTER(zorvi::flag_arg<Name>, const_name("bool"));

    bool load(handle src, bool)
    {
        value.value = zorvi::load_flag(src.ptr(), Name::text());
        return true;
    }

    static handle cast(const zorvi::flag_arg<Name>& src, return_value_policy, handle)
    {
        return handle(src.value ? Py_True : Py_False).inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11

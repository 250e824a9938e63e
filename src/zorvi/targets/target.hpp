// One target type for every callable form a user may pass: a Python log
// density, its Python gradient, a compiled function for either, or one
// Python callable returning the pair (log density, gradient), as nutpie's
// callables do. What was passed is read once per `sample` call into a value
// source (where a log density alone comes from) and a gradient source
// (where a gradient comes from, with its log density); the table in
// target.cpp lists every combination.
#pragma once

#include <memory>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "../gil/released_run.hpp"
#include "numpy_values.hpp"
#include "compiled.hpp"
#include "pymc_model.hpp"
#include "recent_points.hpp"

namespace zorvi {

namespace py = pybind11;

// A callable argument as pybind11 hands it over: a Python callable, a
// compiled function, or None (which fails at its first call).
template <typename Tag>
struct py_callable {
    py::object fn;
};
struct log_density_tag {};
struct gradient_tag {};
using log_density_fn = py_callable<log_density_tag>;
using gradient_fn = py_callable<gradient_tag>;

enum class value_source { python, first_of_pair, compiled };
enum class gradient_source {
    none,      // RWMH: never asked for
    python,    // grad_log_density: a gradient or a pair, fixed by its first call
    pair,      // log_density returns the pair itself
    compiled,  // a compiled gradient returning the log density
};

// The two shapes a gradient callable's result may take; a run holds to the
// one its first gradient call returned.
enum class gradient_form { undecided, gradient, value_and_gradient };

// A run's target, in the engine's two kernel forms: (position, data) -> log
// density, and (position, gradient out or nullptr, data) -> log density.
//
// A request for a gradient from a plain-gradient callable makes the two-
// callable form's calls exactly: the gradient, then the log density. In the
// pair forms (a Python pair, a compiled gradient) a request for a gradient
// makes that one call, a request for a value alone calls the value source,
// and a request at a point in recent_points is answered without a call.
//
// Made once per `sample` call. The engine copies its kernel (std::function),
// so the run's state lives behind a pointer the copies share: it never
// outlives the run, and a re-entrant run makes a target of its own.
class target {
  public:
    // The target for what was passed; the gradient is read (and a compiled
    // one's signature checked) even when the sampler takes none.
    static target for_arguments(const log_density_fn& log_density,
                                const gradient_fn& grad_log_density, bool needs_gradient);

    mcmc::fp_t operator()(const mcmc::ColVec_t& vals, void*) const
    {
        return with_python_lock([&] { return value(vals); });
    }
    mcmc::fp_t operator()(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out, void*) const
    {
        return with_python_lock([&] { return evaluate(vals, grad_out); });
    }

    // Every callable compiled: the run may release the interpreter lock.
    bool calls_no_python() const;
    // The run's released lock, for the compiled calls' signal checks and,
    // when a callable is Python's (a chain on a thread of its own), taken
    // for each evaluation; nullptr to call with the lock held.
    void release_with(released_run* released)
    {
        released_ = released;
        lock_per_call_ = released && !calls_no_python();
    }

    // Whether to keep the points evaluated in recent_points (the default).
    // A sampler that never asks again at a point it evaluated turns it off:
    // each gradient call then writes straight into the engine's buffer, and
    // nothing of the position is copied but the callable's own copy.
    void remember_points(const bool remember) { run_->remember = remember; }

    // Whether this run has asked for a gradient.
    bool asked_for_gradient() const { return run_->asked_for_gradient; }
    // The parameter whose callable returns the gradient.
    const char* gradient_callable() const
    {
        return gradient_ == gradient_source::pair ? "log_density" : "grad_log_density";
    }

  private:
    struct run_state {
        gradient_form form = gradient_form::undecided;
        bool asked_for_gradient = false;
        bool remember = true;
        recent_points recent;
        same_density_check check;
        mcmc::ColVec_t scratch;  // a compiled function's copy of the position
    };

    // f() with the lock held: taken for the evaluation when the run holds
    // it released and a callable is Python's, so that chains on threads run
    // their own code (and callables that release the lock inside) in
    // parallel.
    template <typename F>
    mcmc::fp_t with_python_lock(F&& f) const
    {
        if (!lock_per_call_) {
            return f();
        }
        mcmc::fp_t out = 0.0;
        released_->with_lock([&] { out = f(); });
        return out;
    }
    mcmc::fp_t evaluate(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out) const;
    mcmc::fp_t value(const mcmc::ColVec_t& vals) const;
    mcmc::fp_t value_alone(const mcmc::ColVec_t& vals) const;
    mcmc::fp_t from_pairs(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out) const;
    mcmc::fp_t from_plain_gradient(const mcmc::ColVec_t& vals, mcmc::ColVec_t& grad_out) const;
    mcmc::fp_t compiled_pair(const mcmc::ColVec_t& vals, mcmc::ColVec_t& grad_out) const;
    py::object call_for_pair(const mcmc::ColVec_t& vals) const;
    mcmc::fp_t store_pair(PyObject* pair, const mcmc::ColVec_t& vals,
                          mcmc::ColVec_t& grad_out) const;
    void hold_to_form(gradient_form returned) const;
    void after_compiled_call() const;

    value_source value_ = value_source::python;
    gradient_source gradient_ = gradient_source::none;
    python_callable log_density_;
    python_callable grad_log_density_;
    compiled_fn<compiled_log_density_t> compiled_log_density_;
    compiled_fn<compiled_gradient_t> compiled_gradient_;
    released_run* released_ = nullptr;
    bool lock_per_call_ = false;
    std::shared_ptr<run_state> run_ = std::make_shared<run_state>();
};

}  // namespace zorvi

namespace pybind11 {
namespace detail {

template <typename Tag>
struct py_callable_name;
template <>
struct py_callable_name<zorvi::log_density_tag> {
    static constexpr auto name =
        const_name("Callable[[numpy.ndarray[numpy.float64[m, 1]]], float | tuple[float, "
                   "numpy.ndarray[numpy.float64[m, 1]]]]");
};
template <>
struct py_callable_name<zorvi::gradient_tag> {
    static constexpr auto name = const_name(
        "Callable[[numpy.ndarray[numpy.float64[m, 1]]], numpy.ndarray[numpy.float64[m, 1]] | "
        "tuple[float, numpy.ndarray[numpy.float64[m, 1]]]]");
};

template <typename Tag>
struct type_caster<zorvi::py_callable<Tag>> {
    PYBIND11_TYPE_CASTER(zorvi::py_callable<Tag>, py_callable_name<Tag>::name);

    bool load(handle src, bool convert)
    {
        if (src.is_none()) {
            // As for an optional function object: None only in the converting pass.
            if (!convert) {
                return false;
            }
            value.fn = none();
            return true;
        }
        // A log density may also be a PyMC model, which `sample` hands on whole.
        constexpr bool takes_model = std::is_same_v<Tag, zorvi::log_density_tag>;
        if (!PyCallable_Check(src.ptr()) && !zorvi::is_compiled_function(src.ptr())
            && !(takes_model && zorvi::is_pymc_model(src.ptr()))) {
            return false;
        }
        value.fn = reinterpret_borrow<object>(src);
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

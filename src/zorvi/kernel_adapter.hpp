// Python callables in the engine's log-kernel forms. This is the hot path:
// every target evaluation of every sampler passes through here, so each call
// builds its argument array directly with numpy's C API and calls the user's
// object through the vectorcall protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "interpreter_lock.hpp"
#include "misc/mcmc_options.hpp"

namespace zorvi {

namespace py = pybind11;

// Loads numpy's C API; called once from the module entry.
void init_numpy();

// A callable argument as pybind11 hands it over: a Python callable or None.
// None is accepted and fails at its first call.
template <typename Tag>
struct py_callable {
    py::object fn;
};

struct log_density_tag {};
struct gradient_tag {};
using log_density_fn = py_callable<log_density_tag>;
using gradient_fn = py_callable<gradient_tag>;

// A scipy.LowLevelCallable or a PyCapsule, taken in place of a callable
// (compiled_kernel.hpp reads it).
bool is_compiled_function(PyObject* obj);

using compiled_log_density_t = double (*)(double* x, std::intptr_t n, void* user_data);
using compiled_gradient_t = double (*)(double* x, double* grad_out, std::intptr_t n,
                                       void* user_data);

template <typename Fn>
struct compiled_fn {
    Fn fn = nullptr;
    void* user_data = nullptr;
};

// A compiled log density at a copy of the position (in scratch, which it may
// write into as a Python callable may write into its array). A compiled
// function may take the interpreter lock itself (a ctypes or cffi callback).
inline mcmc::fp_t call_compiled_log_density(const compiled_fn<compiled_log_density_t>& f,
                                            const mcmc::ColVec_t& vals, mcmc::ColVec_t& scratch)
{
    scratch = vals;
    return stopping_at_exit(
        [&] { return f.fn(scratch.data(), static_cast<std::intptr_t>(vals.size()), f.user_data); });
}

// The log density that a gradient callable returns with its gradient (a
// pair's first element, a compiled gradient's return value) stands in for
// log_density's wherever a point is remembered, so the two must agree,
// additive constant included. Checked once a run, at the first such result:
// against the value log_density gave alone at the same point (the samplers
// evaluate the start so before they ask for a gradient), or else a call of
// it made for the check. A difference beyond rounding (1e-5 of the larger
// magnitude, at least 1) raises ValueError naming both callables and values.
class same_density_check {
  public:
    bool done() const { return done_; }

    // A value log_density returned alone; the first one is kept.
    void saw_value(const mcmc::ColVec_t& vals, mcmc::fp_t value);

    // A value returned with a gradient; log_density_at(vals) is called when
    // the first value alone was at another point.
    template <typename LogDensityAt>
    void saw_combined(const mcmc::ColVec_t& vals, const mcmc::fp_t value,
                      LogDensityAt&& log_density_at)
    {
        if (done_) {
            return;
        }
        const mcmc::fp_t alone = at_first_point(vals) ? first_value_ : log_density_at(vals);
        done_ = true;
        compare(alone, value);
    }

    // Nothing to compare: one callable gives both.
    void skip() { done_ = true; }

  private:
    bool at_first_point(const mcmc::ColVec_t& vals) const;
    static void compare(mcmc::fp_t alone, mcmc::fp_t combined);

    bool done_ = false;
    bool have_first_ = false;
    mcmc::ColVec_t first_point_;
    mcmc::fp_t first_value_ = 0.0;
};

// The call below: the callable's exceptions, and those raised by its
// result's own conversion, pass through unchanged; a result that cannot be
// converted raises RuntimeError naming the callable and what was expected; a
// None callable raises RuntimeError naming it; a pending signal's handler runs
// after every call and its exception ends the run.

// log_density(position) as a double.
mcmc::fp_t call_log_density(PyObject* log_density, const mcmc::ColVec_t& vals);

// RWMH's kernel: (position, data) -> log density.
struct log_kernel_adapter {
    PyObject* log_density;

    mcmc::fp_t operator()(const mcmc::ColVec_t& vals, void*) const
    {
        return call_log_density(log_density, vals);
    }
};

// Points a run evaluated, bit for bit, with their log densities and
// gradients, so that a request at one of them costs no call. Serving a
// request from here assumes the callables are pure functions of the position.
//
// It keeps the last two points evaluated (MALA's next iteration starts from
// whichever of its last two points it kept; a leapfrog step starts where the
// previous one ended), and pins up to four more: the ends and starts of the
// runs of consecutive evaluations. A request away from the last point
// evaluated is such a jump; in NUTS, a doubling that turns back starts from
// the far end of the trajectory, which is the end of an earlier run.
class recent_points {
  public:
    // The log density at a remembered point, its gradient copied into
    // *grad_out when one is asked for; nullopt if the point is not
    // remembered. A request that asks for a gradient may start a run of
    // evaluations; one for a value alone does not (in NUTS it is an accepted
    // candidate's).
    std::optional<mcmc::fp_t> recall(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out);

    // An evaluation at a point not remembered: fill(grad) writes the
    // gradient and returns the log density. They go into the least recently
    // used unpinned entry, which is left forgotten if fill throws; then the
    // gradient is copied into grad_out.
    template <typename Fill>
    mcmc::fp_t remember(const mcmc::ColVec_t& vals, mcmc::ColVec_t& grad_out, Fill&& fill)
    {
        entry& e = replace_oldest();
        e.value = fill(e.grad);
        e.point = vals;
        e.valid = true;
        grad_out = e.grad;
        return e.value;
    }

  private:
    struct entry {
        mcmc::ColVec_t point;
        mcmc::fp_t value = 0.0;
        mcmc::ColVec_t grad;
        bool valid = false;
        std::uint64_t used = 0;    // when last found or filled
        std::uint64_t pinned = 0;  // when pinned; 0 if not
    };

    static constexpr int n_entries = 6;
    static constexpr int max_pinned = 4;

    static bool holds(const entry& e, const mcmc::ColVec_t& vals);
    entry* find(const mcmc::ColVec_t& vals, bool wants_gradient);
    entry& replace_oldest();
    void pin(entry& e);

    entry entries_[n_entries];
    entry* last_evaluated_ = nullptr;
    std::uint64_t clock_ = 0;
    int n_pinned_ = 0;
};

// The two shapes a gradient callable's result may take; a run holds to the
// one its first gradient call returned.
enum class gradient_form { undecided, gradient, value_and_gradient };

// The gradient samplers' kernel. A gradient callable returning a plain
// gradient: gradient first when one is asked for, then the log density; each
// call gets its own copy of the position. One returning a pair
// (log density, gradient): a request for a gradient makes that one call, a
// request for a value alone calls the log density, and a request at a point
// in recent_points is answered without a call.
//
// Made once per `sample` call. The engine copies its kernel (std::function),
// so the run's state lives behind a pointer the copies share: it never
// outlives the run, and a re-entrant run makes an adapter of its own.
//
// A compiled log density may stand in for the Python one (a mixed run): it
// then answers every request for a value alone.
//
// Without a gradient callable (None), a Python log density must return the
// pair itself, as nutpie's callables do: it then serves both, a value alone
// being the first element of its pair, and a run draws what it would with
// the pair's first element as log_density and the pair as grad_log_density.
class grad_log_kernel_adapter {
  public:
    grad_log_kernel_adapter(PyObject* log_density, PyObject* grad_log_density,
                            compiled_fn<compiled_log_density_t> compiled_log_density = {});

    mcmc::fp_t operator()(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out, void*) const;

    // The log density callable, for a kernel with a compiled gradient.
    PyObject* log_density() const { return log_density_; }

    // The parameter whose callable returns the gradient.
    const char* gradient_callable() const
    {
        return one_callable_ ? "log_density" : "grad_log_density";
    }

    // Whether this run has asked for a gradient.
    bool asked_for_gradient() const { return run_->asked_for_gradient; }

  private:
    struct run_state {
        gradient_form form = gradient_form::undecided;
        bool asked_for_gradient = false;
        recent_points recent;
        same_density_check check;
        mcmc::ColVec_t scratch;  // the compiled log density's copy of the position
    };

    mcmc::fp_t value_alone(const mcmc::ColVec_t& vals) const;
    py::object call_for_pair(const mcmc::ColVec_t& vals) const;
    mcmc::fp_t from_pairs(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out) const;
    mcmc::fp_t store_pair(PyObject* pair, const mcmc::ColVec_t& vals,
                          mcmc::ColVec_t* grad_out) const;
    void hold_to_form(gradient_form returned) const;

    PyObject* log_density_;
    PyObject* grad_log_density_;
    compiled_fn<compiled_log_density_t> compiled_log_density_;
    bool one_callable_ = false;  // log_density returns the pair
    std::shared_ptr<run_state> run_;
};

}  // namespace zorvi

namespace pybind11 {
namespace detail {

template <typename Tag>
struct py_callable_name;
template <>
struct py_callable_name<zorvi::log_density_tag> {
    static constexpr auto name =
        const_name("Callable[[numpy.ndarray[numpy.float64[m, 1]]], float]");
};
template <>
struct py_callable_name<zorvi::gradient_tag> {
    static constexpr auto name = const_name(
        "Callable[[numpy.ndarray[numpy.float64[m, 1]]], numpy.ndarray[numpy.float64[m, 1]]]");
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
        if (!PyCallable_Check(src.ptr()) && !zorvi::is_compiled_function(src.ptr())) {
            return false;
        }
        value.fn = reinterpret_borrow<object>(src);
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

// Compiled targets: C functions handed over as a scipy.LowLevelCallable (a
// tuple subclass whose first element is a PyCapsule) or as a bare PyCapsule,
// read here without importing scipy. The capsule's name is the C signature,
// its pointer the function and its context the user data.
//
//   log density: double f(double *x, intptr_t n, void *user_data)
//   gradient:    double g(double *x, double *grad_out, intptr_t n, void *user_data)
//                writes the gradient and returns the log density.
//
// Where either slot of a run is compiled, the kernels below call the function
// pointers directly; when every callable of a run is compiled the run holds
// a lock_pulse and releases the interpreter lock for its whole length.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel_adapter.hpp"
#include "interpreter_lock.hpp"

namespace zorvi {

// Reads a compiled argument (nullptr fn when the argument is a Python
// callable or None); TypeError, showing the accepted signatures, when its
// signature is not one of them.
compiled_fn<compiled_log_density_t> read_compiled_log_density(PyObject* obj);
compiled_fn<compiled_gradient_t> read_compiled_gradient(PyObject* obj);

// Each kernel hands the compiled function a copy of the position (in
// `scratch`), which it may write into as a Python callable may write into its
// array. Non-finite results are passed on as they are.

// After a compiled call: pending signals when the run has released the
// lock, else other threads' turns.
inline void after_compiled_call(lock_pulse* pulse)
{
    if (pulse) {
        pulse->tick();
    } else {
        give_turn_if_due();
    }
}

// RWMH's kernel, (position, data) -> log density.
struct target_kernel {
    log_kernel_adapter python;
    compiled_fn<compiled_log_density_t> log_density;
    std::shared_ptr<lock_pulse> pulse;  // when the run releases the interpreter lock
    mutable mcmc::ColVec_t scratch;

    mcmc::fp_t operator()(const mcmc::ColVec_t& vals, void* data) const
    {
        if (!log_density.fn) {
            return python(vals, data);
        }
        const mcmc::fp_t val = call_compiled_log_density(log_density, vals, scratch);
        after_compiled_call(pulse.get());
        return val;
    }

    lock_pulse* releases_lock() const { return pulse.get(); }
};

// The gradient samplers' kernel. A Python gradient callable goes through the
// adapter (with a compiled log density in it, if there is one). A compiled
// gradient serves a call that asks for the gradient with one call, its
// return value being the log density, and what it returned is kept in
// recent_points (shared by the engine's copies of the kernel), so a request
// at a point kept there costs no call; a call for a value alone at another
// point goes to the log density's callable.
struct target_grad_kernel {
    // What the engine's copies of a kernel with a compiled gradient share.
    struct compiled_run {
        recent_points known;
        same_density_check check;
        bool asked_for_gradient = false;
    };

    grad_log_kernel_adapter python;
    compiled_fn<compiled_log_density_t> log_density;
    compiled_fn<compiled_gradient_t> gradient;
    std::shared_ptr<lock_pulse> pulse;
    std::shared_ptr<compiled_run> run;  // with a compiled gradient
    mutable mcmc::ColVec_t scratch;

    mcmc::fp_t operator()(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out, void* data) const
    {
        if (!gradient.fn) {
            return python(vals, grad_out, data);
        }
        run->asked_for_gradient = run->asked_for_gradient || grad_out;
        if (const std::optional<mcmc::fp_t> value = run->known.recall(vals, grad_out)) {
            return *value;
        }
        if (grad_out) {
            return call_compiled_gradient(vals, *grad_out);
        }
        return value_alone(vals);
    }

    lock_pulse* releases_lock() const { return pulse.get(); }

    // Whether this run has asked for a gradient.
    bool asked_for_gradient() const
    {
        return gradient.fn ? run->asked_for_gradient : python.asked_for_gradient();
    }

    // The parameter whose callable returns the gradient.
    const char* gradient_callable() const
    {
        return gradient.fn ? "grad_log_density" : python.gradient_callable();
    }

  private:
    mcmc::fp_t value_alone(const mcmc::ColVec_t& vals) const
    {
        mcmc::fp_t value;
        if (log_density.fn) {
            value = call_compiled_log_density(log_density, vals, scratch);
            after_compiled_call(pulse.get());
        } else {
            value = call_log_density(python.log_density(), vals);
        }
        if (!run->check.done()) {
            run->check.saw_value(vals, value);
        }
        return value;
    }

    mcmc::fp_t call_compiled_gradient(const mcmc::ColVec_t& vals, mcmc::ColVec_t& grad_out) const
    {
        const mcmc::fp_t value = run->known.remember(vals, grad_out, [&](mcmc::ColVec_t& grad) {
            scratch = vals;
            grad.resize(vals.size());
            return stopping_at_exit([&] {
                return gradient.fn(scratch.data(), grad.data(),
                                   static_cast<std::intptr_t>(vals.size()), gradient.user_data);
            });
        });
        after_compiled_call(pulse.get());
        run->check.saw_combined(vals, value, [this](const mcmc::ColVec_t& at) { return value_alone(at); });
        return value;
    }
};

// The kernel a class's `sample` runs with, for whatever forms it was given.
target_kernel kernel_for(const log_density_fn& log_density, const gradient_fn& grad_log_density);
target_grad_kernel grad_kernel_for(const log_density_fn& log_density,
                                   const gradient_fn& grad_log_density);

}  // namespace zorvi

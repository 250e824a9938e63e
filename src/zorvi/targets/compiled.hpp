// Compiled targets: C functions handed over as a scipy.LowLevelCallable (a
// tuple subclass whose first element is a PyCapsule) or as a bare PyCapsule,
// read without importing scipy. The capsule's name is the C signature, its
// pointer the function and its context the user data.
//
//   log density: double f(double *x, intptr_t n, void *user_data)
//   gradient:    double g(double *x, double *grad_out, intptr_t n, void *user_data)
//                writes the gradient and returns the log density.
#pragma once

#include <cstdint>

#include "../gil/exit_guard.hpp"
#include "misc/mcmc_options.hpp"

namespace zorvi {

using compiled_log_density_t = double (*)(double* x, std::intptr_t n, void* user_data);
using compiled_gradient_t = double (*)(double* x, double* grad_out, std::intptr_t n,
                                       void* user_data);

template <typename Fn>
struct compiled_fn {
    Fn fn = nullptr;
    void* user_data = nullptr;
};

// A scipy.LowLevelCallable or a PyCapsule, taken in place of a callable.
bool is_compiled_function(PyObject* obj);

// Reads a compiled argument (nullptr fn when the argument is a Python
// callable or None); TypeError, showing the accepted signatures, when its
// signature is not one of them.
compiled_fn<compiled_log_density_t> read_compiled_log_density(PyObject* obj);
compiled_fn<compiled_gradient_t> read_compiled_gradient(PyObject* obj);

// The calls hand the function a copy of the position (in scratch), which it
// may write into as a Python callable may write into its array. A compiled
// function may take the interpreter lock itself (a ctypes or cffi callback).
// Non-finite results are passed on as they are.
inline mcmc::fp_t call_compiled(const compiled_fn<compiled_log_density_t>& f,
                                const mcmc::ColVec_t& vals, mcmc::ColVec_t& scratch)
{
    scratch = vals;
    return stopping_at_exit(
        [&] { return f.fn(scratch.data(), static_cast<std::intptr_t>(vals.size()), f.user_data); });
}

// The gradient written into grad (resized), the log density returned.
inline mcmc::fp_t call_compiled(const compiled_fn<compiled_gradient_t>& f,
                                const mcmc::ColVec_t& vals, mcmc::ColVec_t& scratch,
                                mcmc::ColVec_t& grad)
{
    scratch = vals;
    grad.resize(vals.size());
    return stopping_at_exit([&] {
        return f.fn(scratch.data(), grad.data(), static_cast<std::intptr_t>(vals.size()),
                    f.user_data);
    });
}

}  // namespace zorvi

// A start the chain cannot leave, refused before any iteration is kept. It
// is found in the evaluations a sampler makes anyway: every sampler's first
// request is for the log density at the start (its constructor, or NUTS's
// step-size search), and a gradient sampler's first request for a gradient
// is at the start too (the first leapfrog or Langevin step). So a healthy
// run makes no call for it.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>

#include "../misc/mcmc_options.hpp"

namespace mcmc {

// The log density at the start is NaN or +inf (or -inf where the sampler
// cannot leave a point of zero density), or the gradient there has an
// element that is not finite.
class non_finite_start_error : public std::domain_error {
  public:
    enum class quantity_t { log_density, gradient };

    non_finite_start_error(const quantity_t quantity, const fp_t value, const Eigen::Index index,
                           const Eigen::Index size)
        : std::domain_error(quantity == quantity_t::log_density
                                ? "the log density at the start is not finite"
                                : "the gradient at the start is not finite"),
          quantity(quantity),
          value(value),
          index(index),
          size(size)
    {
    }

    quantity_t quantity;
    fp_t value;          // the log density, or the gradient's first non-finite element
    Eigen::Index index;  // that element's index (gradient only)
    Eigen::Index size;   // the gradient's length (gradient only)
};

namespace internal {

// What is still to be checked. RWMH, MALA and HMC accept the first finite
// proposal from a start at -inf; NUTS (whose slice holds every point then,
// and whose every trajectory diverges) and autoMALA (whose step size
// shrinks to 0) cannot leave it.
struct start_check_t {
    bool leaves_zero_density = false;
    bool value_pending = true;
    bool gradient_pending = true;

    void saw(const fp_t value, const ColVec_t* grad)
    {
        if (value_pending) {
            value_pending = false;
            const bool refused = std::isnan(value) || value == posinf
                                 || (value == neginf && !leaves_zero_density);
            if (refused) {
                throw non_finite_start_error(non_finite_start_error::quantity_t::log_density,
                                             value, 0, 0);
            }
        }
        if (grad && gradient_pending) {
            gradient_pending = false;
            for (Eigen::Index i = 0; i < grad->size(); ++i) {
                if (!std::isfinite((*grad)[i])) {
                    throw non_finite_start_error(non_finite_start_error::quantity_t::gradient,
                                                 (*grad)[i], i, grad->size());
                }
            }
        }
    }
};

// The run's kernel, passing its first results to the check. Holds a pointer
// to the run's check, which outlives the sampler.
template <typename KernelT>
struct start_checked_kernel_t {
    KernelT kernel;
    start_check_t* check;

    fp_t operator()(const ColVec_t& vals, void* target_data) const
    {
        const fp_t value = kernel(vals, target_data);
        if (check->value_pending) {
            check->saw(value, nullptr);
        }
        return value;
    }

    fp_t operator()(const ColVec_t& vals, ColVec_t* grad_out, void* target_data) const
    {
        const fp_t value = kernel(vals, grad_out, target_data);
        if (check->value_pending || (grad_out && check->gradient_pending)) {
            check->saw(value, grad_out);
        }
        return value;
    }
};

// A sampler class that leaves a start at -inf declares
// `static constexpr bool leaves_zero_density = true`.
template <typename SamplerT, typename = void>
struct leaves_zero_density : std::false_type {};
template <typename SamplerT>
struct leaves_zero_density<SamplerT, std::void_t<decltype(SamplerT::leaves_zero_density)>>
    : std::bool_constant<SamplerT::leaves_zero_density> {};

}  // namespace internal

}  // namespace mcmc

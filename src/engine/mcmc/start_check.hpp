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
#include <utility>

#include "run_options.hpp"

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
    bool takes_gradient = false;  // the kernel is a gradient kernel
    bool value_pending = true;
    bool gradient_pending = true;

    // Everything it looks at has been seen.
    bool done() const { return !value_pending && !(takes_gradient && gradient_pending); }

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

// The check sees the start's evaluations only: the sampler is built with
// the checking kernel above, and once the check is done (after its
// constructor, or after the iteration that asked for the first gradient) it
// is handed the run's kernel itself, between iterations, with
// `use_kernel(kernel)`; every later call goes through no extra layer. The
// loop runs this in the sampler's place.
template <typename SamplerT, typename KernelT>
class start_checked_sampler_t {
  public:
    start_checked_sampler_t(SamplerT& sampler, const start_check_t& check, KernelT kernel)
        : sampler_(sampler), check_(check), kernel_(std::move(kernel))
    {
        hand_over_when_done();
    }

    decltype(auto) position() const { return sampler_.position(); }
    fp_t log_density() const { return sampler_.log_density(); }

    transition_info_t transition(const std::size_t draw_ind)
    {
        const transition_info_t info = sampler_.transition(draw_ind);
        if (!handed_over_) {
            hand_over_when_done();
        }
        return info;
    }

  private:
    void hand_over_when_done()
    {
        if (check_.done()) {
            sampler_.use_kernel(std::move(kernel_));
            handed_over_ = true;
        }
    }

    SamplerT& sampler_;
    const start_check_t& check_;
    KernelT kernel_;
    bool handed_over_ = false;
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

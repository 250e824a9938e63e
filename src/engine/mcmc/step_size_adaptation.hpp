// Dual averaging of the log step size towards a target acceptance statistic
// (Nesterov 2009, as adapted by Hoffman and Gelman 2014, section 3.2.1).
#pragma once

#include <cmath>
#include <cstddef>

#include "../misc/mcmc_options.hpp"

namespace mcmc {

namespace internal {

class dual_averaging_t {
  public:
    dual_averaging_t(const fp_t target_accept_rate, const fp_t gamma, const fp_t t0,
                     const fp_t kappa)
        : target_accept_rate_(target_accept_rate), gamma_(gamma), t0_(t0), kappa_(kappa)
    {
    }

    // A new window that shrinks towards ten times the given step size.
    void restart(const fp_t step_size)
    {
        mu_ = std::log(10 * step_size);
        h_bar_ = 0.0;
        log_step_size_ = std::log(step_size);
        log_bar_ = 0.0;
    }

    // Step m (1, 2, ...) of the window with the iteration's acceptance
    // statistic; returns the step size for the next iteration.
    fp_t update(const std::size_t step, const fp_t accept_stat)
    {
        const fp_t m = static_cast<fp_t>(step);
        h_bar_ = ((target_accept_rate_ - accept_stat) - h_bar_) * (1.0 / (m + t0_)) + h_bar_;
        log_step_size_ = mu_ - (std::sqrt(m) * h_bar_) / gamma_;
        const fp_t w = std::pow(m, -kappa_);
        log_bar_ = w * log_step_size_ + (1.0 - w) * log_bar_;
        return std::exp(log_step_size_);
    }

    // At the end of the window: the averaged iterate, which fluctuates far
    // less than the last one.
    fp_t finish()
    {
        log_step_size_ = log_bar_;
        return std::exp(log_bar_);
    }

    fp_t step_size() const { return std::exp(log_step_size_); }

    // After a step size that ran away: start again from a step size of 1.
    void reset()
    {
        log_step_size_ = 0.0;
        h_bar_ = 0.0;
        log_bar_ = 0.0;
    }

  private:
    fp_t target_accept_rate_;
    fp_t gamma_;
    fp_t t0_;
    fp_t kappa_;
    fp_t mu_ = 0.0;
    fp_t h_bar_ = 0.0;          // running mean of the acceptance shortfall
    fp_t log_step_size_ = 0.0;  // the latest iterate
    fp_t log_bar_ = 0.0;        // its weighted average
};

}  // namespace internal

}  // namespace mcmc

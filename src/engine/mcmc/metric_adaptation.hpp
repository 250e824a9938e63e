// Learning the mass matrix during a warm-up window: metric_adapter_t
// joins an estimator (metric_estimators.hpp) to the schedule that suits it
// (metric_windows.hpp), as Stan separates its variance and covariance
// estimators from its windowed adaptation.
#pragma once

#include <cstddef>
#include <utility>

#include "metric_windows.hpp"

namespace mcmc {

namespace internal {

// The metric learnt over a warm-up of n_warmup iterations: Welford
// estimates follow Stan's windows, the estimates from draws and gradients
// (diagonal or low rank) nutpie's switching windows.
class metric_adapter_t {
  public:
    metric_adapter_t(const metric_adaptation_t kind, const diag_metric_estimator_t diag_estimator,
                     const std::size_t n_warmup, const Eigen::Index dim)
        : foreground_(kind, diag_estimator, dim),
          background_(kind, diag_estimator, dim),
          stan_(n_warmup),
          switching_(n_warmup, kind == metric_adaptation_t::low_rank ? 20 : 1)
    {
    }

    bool uses_gradients() const { return foreground_.uses_gradients(); }

    // Whether the metric will change no more and the warm-up tunes the step
    // size alone (switching windows only), as of the last observed iteration.
    bool step_size_phase() const { return uses_gradients() && switching_.step_size_phase(); }

    // After warm-up iteration d, made with the draw x (and its gradient when
    // uses_gradients()).
    // A window's estimate that is not a finite positive definite matrix
    // (rounding in a degenerate window) is dropped: the metric stays as it
    // was, and so does the step size.
    metric_step_t observe(const std::size_t d, const ColVec_t& x, const ColVec_t& grad)
    {
        if (uses_gradients()) {
            return take_estimate(switching_.observe(d, foreground_, background_, x, grad));
        }
        const metric_step_t step = take_estimate(stan_.observe(d, foreground_, x, grad));
        if (stan_.window_ended()) {
            foreground_.restart();
        }
        return step;
    }

    // The mass matrix of the last update.
    const Mat_t& mass_matrix() const { return mass_matrix_; }
    // Its low-rank correction (empty unless a low-rank estimate kept one).
    const low_rank_metric_t& low_rank() const { return low_rank_; }

  private:
    metric_step_t take_estimate(const metric_step_t step)
    {
        if (step == metric_step_t::none) {
            return step;
        }
        low_rank_metric_t correction;
        Mat_t estimate = foreground_.mass_matrix(correction);
        if (!is_finite_spd(estimate)) {
            return metric_step_t::none;
        }
        mass_matrix_ = std::move(estimate);
        low_rank_ = std::move(correction);
        return step;
    }

    metric_estimator_t foreground_;
    metric_estimator_t background_;
    stan_windows_t stan_;
    switching_windows_t switching_;
    Mat_t mass_matrix_;
    low_rank_metric_t low_rank_;
};

}  // namespace internal

}  // namespace mcmc

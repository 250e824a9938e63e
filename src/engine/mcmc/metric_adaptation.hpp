// Learning the mass matrix during a warm-up window: covariance estimators and
// the schedules that decide when the metric changes.
//
// Two diagonal estimators: the regularised Welford variance of the draws
// (Stan manual, "HMC algorithm parameters"; Hoffman and Gelman 2014), and
// the estimate from draws and gradients, sqrt(var(x) / var(grad)), exact for
// independent Gaussians and close for much else (Seyboldt, Carlson and
// Carpenter 2026). The dense estimator is the regularised Welford
// covariance. Every estimate is handed out as the mass matrix itself, the
// inverse of the estimated covariance (a diagonal as the column of its
// entries), so that it can be stored where a configured preconditioner is
// and a later run reads it the same way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <Eigen/Cholesky>

#include "../misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// Running mean and sum of squared deviations per coordinate (Welford 1962).
struct welford_diag_t {
    std::size_t n = 0;
    ColVec_t mean;
    ColVec_t m2;
    ColVec_t delta;  // scratch, so that adding a draw allocates nothing

    void restart(const Eigen::Index dim)
    {
        n = 0;
        mean.setZero(dim);
        m2.setZero(dim);
    }

    void add(const ColVec_t& x)
    {
        ++n;
        delta = x - mean;
        mean += delta / static_cast<fp_t>(n);
        m2 += delta.cwiseProduct(x - mean);
    }

    ColVec_t variance() const { return m2 / static_cast<fp_t>(n - 1); }
};

// The same for the full covariance.
struct welford_dense_t {
    std::size_t n = 0;
    ColVec_t mean;
    Mat_t m2;
    ColVec_t delta;  // scratch

    void restart(const Eigen::Index dim)
    {
        n = 0;
        mean.setZero(dim);
        m2.setZero(dim, dim);
    }

    void add(const ColVec_t& x)
    {
        ++n;
        delta = x - mean;
        mean += delta / static_cast<fp_t>(n);
        m2.noalias() += (x - mean) * delta.transpose();
    }

    Mat_t covariance() const { return m2 / static_cast<fp_t>(n - 1); }
};

// Stan's shrinkage of a window's estimate towards 1e-3 (times I), which
// keeps a short window's estimate positive definite.
inline fp_t shrink_weight(const std::size_t n)
{
    return static_cast<fp_t>(n) / (static_cast<fp_t>(n) + 5.0);
}

// Whether a mass matrix can be used: finite, and positive definite (its
// Cholesky factorisation succeeds with a positive diagonal); a diagonal
// held as a column needs positive entries.
inline bool is_finite_spd(const Mat_t& m)
{
    if (!m.allFinite()) {
        return false;
    }
    if (m.cols() == 1) {
        return (m.array() > 0.0).all();
    }
    const Eigen::LLT<Mat_t> llt(m);
    return llt.info() == Eigen::Success && (Mat_t(llt.matrixL()).diagonal().array() > 0.0).all();
}

// One estimator of the target's covariance, restarted at each window.
class metric_estimator_t {
  public:
    metric_estimator_t(const metric_adaptation_t kind, const diag_metric_estimator_t diag_estimator,
                       const Eigen::Index dim)
        : dense_(kind == metric_adaptation_t::dense),
          from_gradients_(!dense_ && diag_estimator == diag_metric_estimator_t::draws_and_gradients),
          dim_(dim)
    {
        restart();
    }

    bool uses_gradients() const { return from_gradients_; }
    std::size_t count() const { return dense_ ? draws_dense_.n : draws_.n; }

    void restart()
    {
        if (dense_) {
            draws_dense_.restart(dim_);
        } else {
            draws_.restart(dim_);
            grads_.restart(dim_);
        }
    }

    void add(const ColVec_t& x, const ColVec_t& grad)
    {
        if (dense_) {
            draws_dense_.add(x);
            return;
        }
        draws_.add(x);
        if (from_gradients_) {
            grads_.add(grad);
        }
    }

    // The mass matrix: the inverse of the estimated covariance, a diagonal
    // one as the column of its entries (held in O(n) form). Needs at least
    // two draws.
    Mat_t mass_matrix() const
    {
        if (dense_) {
            return dense_mass_matrix();
        }
        const ColVec_t var = from_gradients_ ? variance_from_gradients() : shrunk_variance();
        return var.cwiseInverse();
    }

  private:
    ColVec_t shrunk_variance() const
    {
        const fp_t w = shrink_weight(draws_.n);
        return (w * draws_.variance().array() + 1e-3 * (1.0 - w)).matrix();
    }

    // sqrt(var(x) / var(grad)), clamped as nutpie does; a coordinate whose
    // ratio is undefined (no spread in either) keeps unit variance.
    ColVec_t variance_from_gradients() const
    {
        ColVec_t var = (draws_.variance().array() / grads_.variance().array()).sqrt().matrix();
        for (Eigen::Index i = 0; i < var.size(); ++i) {
            var[i] = std::isnan(var[i]) ? 1.0 : std::clamp(var[i], 1e-20, 1e20);
        }
        return var;
    }

    // The inverse through the Cholesky factor, made exactly symmetric: a
    // stored preconditioner must pass the symmetry check of the next run.
    Mat_t dense_mass_matrix() const
    {
        const fp_t w = shrink_weight(draws_dense_.n);
        Mat_t cov = w * draws_dense_.covariance();
        cov.diagonal().array() += 1e-3 * (1.0 - w);
        const Mat_t inv = cov.llt().solve(Mat_t::Identity(dim_, dim_));
        return (inv + inv.transpose()) / 2.0;
    }

    bool dense_;
    bool from_gradients_;
    Eigen::Index dim_;
    welford_diag_t draws_;
    welford_diag_t grads_;
    welford_dense_t draws_dense_;
};

// What the warm-up does after an iteration.
enum class metric_step_t {
    none,
    update,             // a new metric; the step-size adaptation goes on
    update_and_search,  // a new metric; the step size is searched afresh and its adaptation restarted
};

// Stan's windowed schedule (Stan manual; windowed_adaptation in Stan): an
// initial buffer of 75 iterations, windows of 25 doubling in size, a
// terminal buffer of 50, the last window stretched to the buffer; 15%, 75%
// and 10% of a warm-up too short for these, the terminal buffer then at
// least min_term_buffer; a warm-up without room for a window of min_window
// learns no metric. The estimate is restarted at each window's end.
class stan_windows_t {
  public:
    explicit stan_windows_t(const std::size_t n_warmup)
    {
        std::size_t init_buffer = 75, base_window = 25, term_buffer = 50;
        if (init_buffer + base_window + term_buffer > n_warmup) {
            init_buffer = static_cast<std::size_t>(0.15 * static_cast<fp_t>(n_warmup));
            term_buffer = std::max(static_cast<std::size_t>(0.1 * static_cast<fp_t>(n_warmup)),
                                   min_term_buffer);
            if (init_buffer + min_window + term_buffer > n_warmup) {
                return;
            }
            base_window = n_warmup - (init_buffer + term_buffer);
        }
        collect_begin_ = init_buffer;
        const std::size_t last_end = n_warmup - term_buffer - 1;
        collect_end_ = last_end + 1;
        std::size_t size = base_window;
        std::size_t end = stretched_end(init_buffer + base_window - 1, size, last_end);
        window_ends_.push_back(end);
        while (end != last_end) {
            size *= 2;
            end = stretched_end(std::min(end + size, last_end), size, last_end);
            window_ends_.push_back(end);
        }
    }

    // Iteration d of the warm-up has been made with the draw x.
    metric_step_t observe(const std::size_t d, metric_estimator_t& est, const ColVec_t& x,
                          const ColVec_t& grad)
    {
        window_ended_ = false;
        if (d < collect_begin_ || d >= collect_end_) {
            return metric_step_t::none;
        }
        est.add(x, grad);
        window_ended_ = next_ < window_ends_.size() && d == window_ends_[next_];
        if (window_ended_) {
            ++next_;
            return metric_step_t::update_and_search;
        }
        return metric_step_t::none;
    }

    // Whether the last observed iteration ended a window.
    bool window_ended() const { return window_ended_; }

  private:
    // A short warm-up keeps this many iterations after its last window, for
    // the step size's dual averaging restarted there: from mu = log(10 eps)
    // it needs some iterations to settle, and fewer leave a step size far too
    // large (a frozen chain). A window needs some draws for an estimate.
    static constexpr std::size_t min_term_buffer = 20;
    static constexpr std::size_t min_window = 10;

    // A window ending at `end`, of `size` iterations, is stretched to the
    // last one when the next (twice as long) would not fit before it, so no
    // window is followed by a shorter remnant (the first included: a lone
    // remnant of one draw has no variance at all).
    static std::size_t stretched_end(const std::size_t end, const std::size_t size,
                                     const std::size_t last_end)
    {
        return end + 2 * size > last_end ? last_end : end;
    }

    std::size_t collect_begin_ = 0;
    std::size_t collect_end_ = 0;
    std::vector<std::size_t> window_ends_;
    std::size_t next_ = 0;
    bool window_ended_ = false;
};

// nutpie's schedule (Seyboldt, Carlson and Carpenter 2026): two estimates
// running side by side, the metric taken from the older one (foreground)
// while the newer one (background) collects; the background replaces the
// foreground every 10 iterations in an early phase (30% of the warm-up),
// then after windows of 80 growing by half each time, as long as the next
// window ends before the final 15%, which tunes the step size alone. The
// metric is recomputed every 10 iterations and at every switch; the step
// size is searched afresh only at the first change.
class switching_windows_t {
  public:
    explicit switching_windows_t(const std::size_t n_warmup)
        : early_end_(static_cast<std::size_t>(0.3 * static_cast<fp_t>(n_warmup))),
          final_begin_(n_warmup - static_cast<std::size_t>(0.15 * static_cast<fp_t>(n_warmup)))
    {
    }

    metric_step_t observe(const std::size_t d, metric_estimator_t& foreground,
                          metric_estimator_t& background, const ColVec_t& x, const ColVec_t& grad)
    {
        if (d >= final_begin_) {
            return metric_step_t::none;
        }
        foreground.add(x, grad);
        background.add(x, grad);
        const bool early = d < early_end_;
        if (!early && d == early_end_) {
            window_ = std::max(window_, background.count());
        }
        const std::size_t switch_after = early ? early_switch : window_;
        const std::size_t next_window =
            early ? early_switch
                  : std::max(window_ + 1, static_cast<std::size_t>(std::round(
                                              static_cast<fp_t>(window_) * growth)));
        const bool late = d + next_window > final_begin_;
        bool update = d + 1 - last_update_ >= update_every && foreground.count() >= 3;
        if (background.count() >= switch_after && !late) {
            std::swap(foreground, background);
            background.restart();
            window_ = early ? window_ : next_window;
            update = foreground.count() >= 3;
        }
        if (!update) {
            return metric_step_t::none;
        }
        last_update_ = d + 1;
        if (first_change_) {
            first_change_ = false;
            return metric_step_t::update_and_search;
        }
        return metric_step_t::update;
    }

  private:
    static constexpr std::size_t early_switch = 10;
    static constexpr std::size_t update_every = 10;
    static constexpr fp_t growth = 1.5;
    std::size_t early_end_;
    std::size_t final_begin_;
    std::size_t window_ = 80;
    std::size_t last_update_ = 0;
    bool first_change_ = true;
};

// The metric learnt over a warm-up of n_warmup iterations: Welford
// estimates follow Stan's windows, the estimate from draws and gradients
// nutpie's switching windows.
class metric_adapter_t {
  public:
    metric_adapter_t(const metric_adaptation_t kind, const diag_metric_estimator_t diag_estimator,
                     const std::size_t n_warmup, const Eigen::Index dim)
        : foreground_(kind, diag_estimator, dim),
          background_(kind, diag_estimator, dim),
          stan_(n_warmup),
          switching_(n_warmup)
    {
    }

    bool uses_gradients() const { return foreground_.uses_gradients(); }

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

  private:
    metric_step_t take_estimate(const metric_step_t step)
    {
        if (step == metric_step_t::none) {
            return step;
        }
        Mat_t estimate = foreground_.mass_matrix();
        if (!is_finite_spd(estimate)) {
            return metric_step_t::none;
        }
        mass_matrix_ = std::move(estimate);
        return step;
    }

    metric_estimator_t foreground_;
    metric_estimator_t background_;
    stan_windows_t stan_;
    switching_windows_t switching_;
    Mat_t mass_matrix_;
};

}  // namespace internal

}  // namespace mcmc

// The estimators of the mass matrix a warm-up window learns.
//
// Two diagonal estimators: the regularised Welford variance of the draws
// (Stan manual, "HMC algorithm parameters"; Hoffman and Gelman 2014), and
// the estimate from draws and gradients, sqrt(var(x) / var(grad)), exact for
// independent Gaussians and close for much else (Seyboldt, Carlson and
// Carpenter 2026). The dense estimator is the regularised Welford
// covariance; the low-rank one (metric_low_rank.hpp) keeps the window's
// draws and gradients. Every estimate is handed out as the mass matrix itself, the
// inverse of the estimated covariance (a diagonal as the column of its
// entries), so that it can be stored where a configured preconditioner is
// and a later run reads it the same way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <Eigen/Cholesky>

#include "../misc/mcmc_structs.hpp"
#include "metric_low_rank.hpp"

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
          low_rank_(kind == metric_adaptation_t::low_rank),
          from_gradients_(low_rank_
                          || (!dense_ && diag_estimator == diag_metric_estimator_t::draws_and_gradients)),
          dim_(dim)
    {
        restart();
    }

    bool uses_gradients() const { return from_gradients_; }
    std::size_t count() const
    {
        return low_rank_ ? window_.count() : dense_ ? draws_dense_.n : draws_.n;
    }

    void restart()
    {
        window_.clear();
        if (dense_) {
            draws_dense_.restart(dim_);
        } else {
            draws_.restart(dim_);
            grads_.restart(dim_);
        }
    }

    void add(const ColVec_t& x, const ColVec_t& grad)
    {
        if (low_rank_) {
            window_.add(x, grad);
            return;
        }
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
    // two draws. A low-rank one is its diagonal part, its correction left in
    // `correction`.
    Mat_t mass_matrix(low_rank_metric_t& correction) const
    {
        correction = {};
        if (low_rank_) {
            low_rank_estimate_t est = window_.estimate();
            correction = std::move(est.correction);
            return est.diag;
        }
        if (dense_) {
            return dense_mass_matrix();
        }
        const ColVec_t var = from_gradients_ ? variance_from_gradients() : shrunk_variance();
        return var.cwiseInverse();
    }

    Mat_t mass_matrix() const
    {
        low_rank_metric_t correction;
        return mass_matrix(correction);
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
    bool low_rank_;
    bool from_gradients_;
    Eigen::Index dim_;
    welford_diag_t draws_;
    welford_diag_t grads_;
    welford_dense_t draws_dense_;
    draw_grad_window_t window_;
};

}  // namespace internal

}  // namespace mcmc

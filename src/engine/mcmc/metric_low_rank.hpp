// The low-rank mass matrix estimated from a window's draws and gradients
// (nutpie's low-rank adaptation: Seyboldt, Carlson and Carpenter 2026).
//
// Each coordinate is rescaled by s_i = sqrt(sd(x_i) / sd(grad_i)), the
// diagonal estimate; in the rescaled space the draws X and gradients G span
// a subspace of at most 2N directions, where the covariance estimate is the
// geometric mean of C_x = X X^T / gamma + I and C_g^-1, C_g = G G^T / gamma + I
// (exact for a Gaussian: its covariance and the inverse of its gradients'
// covariance agree). Only its eigenvalues above cutoff or below 1 / cutoff
// are kept; the rest of the spectrum counts as 1. The defaults are nutpie's:
// gamma 1e-5, cutoff 100. Unlike nutpie the subspace comes from one
// pivoting QR of [X G] (the span of both sets of left singular vectors), and
// s is clamped and filled as the diagonal estimator's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "../misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

struct low_rank_settings_t {
    fp_t gamma = 1e-5;
    fp_t eigval_cutoff = 100.0;
};

// The mass matrix's diagonal part D (its entries, 1 / s^2) and its
// correction.
struct low_rank_estimate_t {
    ColVec_t diag;
    low_rank_metric_t correction;
};

// f(A) = V diag(f(a)) V^T for a symmetric A = V diag(a) V^T.
template <typename F>
Mat_t symmetric_function(const Eigen::SelfAdjointEigenSolver<Mat_t>& eig, F f)
{
    const ColVec_t fa = eig.eigenvalues().unaryExpr(f);
    return eig.eigenvectors() * fa.asDiagonal() * eig.eigenvectors().transpose();
}

// The SPD geometric mean of A and B^-1: B^(-1/2) (B^(1/2) A B^(1/2))^(1/2) B^(-1/2).
inline Mat_t spd_mean(const Mat_t& a, const Mat_t& b)
{
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig_b(b);
    const Mat_t b_sqrt = symmetric_function(eig_b, [](fp_t v) { return std::sqrt(v); });
    const Mat_t b_inv_sqrt = symmetric_function(eig_b, [](fp_t v) { return 1.0 / std::sqrt(v); });
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig_m(b_sqrt * a * b_sqrt);
    const Mat_t m_sqrt = symmetric_function(eig_m, [](fp_t v) { return std::sqrt(v); });
    return b_inv_sqrt * m_sqrt * b_inv_sqrt;
}

// Centres each row of draws and grads and rescales it as nutpie does (draws
// by 1 / (s N), gradients by s / N); returns s.
inline ColVec_t rescale_window(Mat_t& draws, Mat_t& grads)
{
    const auto n = static_cast<fp_t>(draws.cols());
    ColVec_t s(draws.rows());
    for (Eigen::Index i = 0; i < draws.rows(); ++i) {
        draws.row(i).array() -= draws.row(i).mean();
        grads.row(i).array() -= grads.row(i).mean();
        const fp_t ratio = std::sqrt(draws.row(i).norm() / grads.row(i).norm());
        s[i] = std::isnan(ratio) ? 1.0 : std::clamp(ratio, 1e-20, 1e20);
        draws.row(i) /= s[i] * n;
        grads.row(i) *= s[i] / n;
    }
    return s;
}

// The estimate from the window's draws and gradients (columns, at least 2).
inline low_rank_estimate_t estimate_low_rank(Mat_t draws, Mat_t grads,
                                             const low_rank_settings_t& settings = {})
{
    const ColVec_t s = rescale_window(draws, grads);
    low_rank_estimate_t est;
    est.diag = s.array().square().inverse().matrix();

    Mat_t both(draws.rows(), draws.cols() + grads.cols());
    both << draws, grads;
    const Eigen::ColPivHouseholderQR<Mat_t> qr(both);
    const Eigen::Index r = qr.rank();
    if (r == 0) {
        return est;
    }
    const Mat_t basis = qr.householderQ() * Mat_t::Identity(both.rows(), r);
    const Mat_t x = basis.transpose() * draws;
    const Mat_t g = basis.transpose() * grads;
    Mat_t cov_x = x * x.transpose() / settings.gamma;
    Mat_t cov_g = g * g.transpose() / settings.gamma;
    cov_x.diagonal().array() += 1.0;
    cov_g.diagonal().array() += 1.0;
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig(spd_mean(cov_x, cov_g));

    std::vector<Eigen::Index> kept;
    for (Eigen::Index j = 0; j < r; ++j) {
        const fp_t v = eig.eigenvalues()[j];
        if (v > settings.eigval_cutoff || v < 1.0 / settings.eigval_cutoff) {
            kept.push_back(j);
        }
    }
    const auto k = static_cast<Eigen::Index>(kept.size());
    Mat_t vecs(r, k);
    ColVec_t mu(k);
    for (Eigen::Index j = 0; j < k; ++j) {
        vecs.col(j) = eig.eigenvectors().col(kept[static_cast<std::size_t>(j)]);
        // The mass matrix's eigenvalue: the inverse of the covariance's.
        mu[j] = 1.0 / eig.eigenvalues()[kept[static_cast<std::size_t>(j)]];
    }
    est.correction.vecs = basis * vecs;
    est.correction.vals = mu;
    // nutpie's fallback: without finite eigenpairs, the diagonal alone; so
    // too for eigenvalues beyond the range a correction may have.
    const fp_t max_eigval = low_rank_metric_t::max_eigval;
    const bool in_range = (mu.array() >= 1.0 / max_eigval).all() && (mu.array() <= max_eigval).all();
    if (!est.correction.vecs.allFinite() || !in_range) {
        est.correction = {};
    }
    return est;
}

// The window's draws and gradients, kept as columns.
class draw_grad_window_t {
  public:
    void clear() { draws_.clear(); grads_.clear(); }
    void add(const ColVec_t& x, const ColVec_t& grad)
    {
        draws_.push_back(x);
        grads_.push_back(grad);
    }
    std::size_t count() const { return draws_.size(); }

    low_rank_estimate_t estimate() const { return estimate_low_rank(stacked(draws_), stacked(grads_)); }

  private:
    static Mat_t stacked(const std::vector<ColVec_t>& cols)
    {
        Mat_t m(cols.front().size(), static_cast<Eigen::Index>(cols.size()));
        for (std::size_t j = 0; j < cols.size(); ++j) {
            m.col(static_cast<Eigen::Index>(j)) = cols[j];
        }
        return m;
    }

    std::vector<ColVec_t> draws_;
    std::vector<ColVec_t> grads_;
};

}  // namespace internal

}  // namespace mcmc

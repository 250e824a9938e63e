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
// gamma 1e-5, cutoff 2.
//
// The cost is kept O(n) per draw at any dimension: an estimate reads at most
// `max_draws` of the window's draws, spread over it, and it never
// factorises an n-row matrix. The subspace comes from the Gram matrix [X G]^T [X G] (one
// product of n x 2N matrices) and its eigenvectors, in which the projections
// of X and G are known without touching the n-vectors again (nutpie takes
// thin SVDs of X and G and a pivoting QR of their joined left singular
// vectors: the same span); only the kept eigenvectors are formed in n
// dimensions. Everything else is of the subspace's size.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "../misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

struct low_rank_settings_t {
    fp_t gamma = 1e-5;
    fp_t eigval_cutoff = 2.0;
    // The window's draws an estimate reads at most (spread over the
    // window): its cost is O(n max_draws^2) every 20 iterations, O(n) per
    // draw.
    std::size_t max_draws = 32;
};

// The mass matrix's diagonal part D (its entries, 1 / s^2) and its
// correction.
struct low_rank_estimate_t {
    ColVec_t diag;
    low_rank_metric_t correction;
};

// The SPD geometric mean of A and B^-1, the M with M B M = A. The mean is
// invariant under congruence, so with A = L L^T it is
// L (L^T B L)^(-1/2) L^T: one Cholesky factor and one eigensolver. Empty when
// A or B is not positive definite.
inline Mat_t spd_mean(const Mat_t& a, const Mat_t& b)
{
    const Eigen::LLT<Mat_t> llt(a);
    if (llt.info() != Eigen::Success) {
        return {};
    }
    const Mat_t l = llt.matrixL();
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig_t(l.transpose() * b * l);
    if (eig_t.info() != Eigen::Success || !(eig_t.eigenvalues().array() > 0.0).all()) {
        return {};
    }
    // M = F F^T, F = L Y diag(t^(-1/4)) for L^T B L = Y diag(t) Y^T.
    const Mat_t f = l * eig_t.eigenvectors()
                    * eig_t.eigenvalues().array().sqrt().sqrt().inverse().matrix().asDiagonal();
    return f * f.transpose();
}

// Whether an eigenvalue of the mean is kept: nutpie's test.
inline bool past_cutoff(const fp_t v, const low_rank_settings_t& settings)
{
    return v > settings.eigval_cutoff || v < 1.0 / settings.eigval_cutoff;
}

// Centres each row of draws and grads and rescales it as nutpie does (draws
// by 1 / (s N), gradients by s / N); returns s. Each row is first taken
// relative to its first entry, so that a coordinate the chain never moved
// has no spread at all (its mean's rounding would leave some) and keeps
// unit scale, as the diagonal estimator's.
inline ColVec_t rescale_window(Mat_t& draws, Mat_t& grads)
{
    const auto n = static_cast<fp_t>(draws.cols());
    ColVec_t s(draws.rows());
    for (Eigen::Index i = 0; i < draws.rows(); ++i) {
        draws.row(i).array() -= draws(i, 0);
        grads.row(i).array() -= grads(i, 0);
        draws.row(i).array() -= draws.row(i).mean();
        grads.row(i).array() -= grads.row(i).mean();
        const fp_t ratio = std::sqrt(draws.row(i).norm() / grads.row(i).norm());
        s[i] = std::isnan(ratio) ? 1.0 : std::clamp(ratio, 1e-20, 1e20);
        draws.row(i) /= s[i] * n;
        grads.row(i) *= s[i] / n;
    }
    return s;
}

// An orthonormal basis of the span of [X G]'s columns, held as the
// coefficients B (2N x r) with basis [X G] B, and the coordinates of X's and
// G's columns in it (r x 2N), from a pivoting Cholesky factorisation of the
// Gram matrix, P K P^T = L D L^T: the first r pivoted columns span the rest
// to within the neglected pivots, their basis is the columns times
// L11^-T D1^(-1/2), and every column's coordinates are D1^(1/2) L^T's first
// r rows (a Cholesky factor costs a small part of an eigensolver). Pivots
// below 1e-10 of the first are left out: there both sets are flat and the
// mean is 1. With no more rows than columns the subspace is the whole
// space, its basis the identity (B left empty).
struct window_subspace_t {
    Mat_t coef;
    Mat_t coords;

    explicit window_subspace_t(const Mat_t& both)
    {
        if (both.rows() <= both.cols()) {
            coords = both;
            return;
        }
        const Eigen::Index c = both.cols();
        Mat_t gram = Mat_t::Zero(c, c);
        gram.selfadjointView<Eigen::Lower>().rankUpdate(both.transpose());
        const Eigen::LDLT<Mat_t> ldlt(gram);
        // In pivoting order, decreasing. Eigen reports the rounding of a
        // singular Gram matrix (centred columns always make one) as a
        // failure; the pivots kept are valid all the same.
        const ColVec_t d = ldlt.vectorD();
        if (!std::isfinite(d[0]) || !(d[0] > 0.0)) {
            return;
        }
        Eigen::Index r = 1;
        while (r < c && d[r] > 1e-10 * d[0]) {
            ++r;
        }
        const Mat_t l = ldlt.matrixL();
        const Eigen::ArrayXd root = d.head(r).array().sqrt();
        Mat_t pivoted = Mat_t::Zero(c, r);
        pivoted.topRows(r) = l.topLeftCorner(r, r).transpose().triangularView<Eigen::Upper>().solve(
            Mat_t(root.inverse().matrix().asDiagonal()));
        coef = ldlt.transpositionsP().transpose() * pivoted;
        coords = root.matrix().asDiagonal()
                 * (ldlt.transpositionsP().transpose() * l.leftCols(r)).transpose();
    }
};

// U's columns made orthonormal again by U (U^T U)^(-1/2) (Loewdin): the
// subspace's basis is orthonormal only to the Gram matrix's rounding.
inline void reorthonormalise(Mat_t& u)
{
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig(u.transpose() * u);
    u = u * eig.eigenvectors() * eig.eigenvalues().array().rsqrt().matrix().asDiagonal()
        * eig.eigenvectors().transpose();
}

// The estimate from the window's draws and gradients (columns, at least 2).
inline low_rank_estimate_t estimate_low_rank(Mat_t draws, Mat_t grads,
                                             const low_rank_settings_t& settings = {})
{
    const ColVec_t s = rescale_window(draws, grads);
    low_rank_estimate_t est;
    est.diag = s.array().square().inverse().matrix();

    const Eigen::Index m = draws.cols();
    Mat_t both(draws.rows(), 2 * m);
    both << draws, grads;
    const window_subspace_t sub(both);
    const Eigen::Index r = sub.coords.rows();
    if (r == 0) {
        return est;
    }
    Mat_t cov_x = sub.coords.leftCols(m) * sub.coords.leftCols(m).transpose() / settings.gamma;
    Mat_t cov_g = sub.coords.rightCols(m) * sub.coords.rightCols(m).transpose() / settings.gamma;
    cov_x.diagonal().array() += 1.0;
    cov_g.diagonal().array() += 1.0;
    const Mat_t mean = spd_mean(cov_x, cov_g);
    if (mean.rows() != r) {
        return est;
    }
    // The eigenvalues first: most updates of a well-scaled target keep none,
    // and then no eigenvectors are needed.
    const Eigen::SelfAdjointEigenSolver<Mat_t> vals_only(mean, Eigen::EigenvaluesOnly);
    if (vals_only.info() != Eigen::Success
        || !vals_only.eigenvalues().unaryExpr([&](fp_t v) { return past_cutoff(v, settings); }).any()) {
        return est;
    }
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig(mean);
    std::vector<Eigen::Index> kept;
    for (Eigen::Index j = 0; j < r; ++j) {
        if (past_cutoff(eig.eigenvalues()[j], settings)) {
            kept.push_back(j);
        }
    }
    const auto k = static_cast<Eigen::Index>(kept.size());
    if (k == 0) {
        return est;
    }
    Mat_t vecs(r, k);
    ColVec_t mu(k);
    for (Eigen::Index j = 0; j < k; ++j) {
        vecs.col(j) = eig.eigenvectors().col(kept[static_cast<std::size_t>(j)]);
        // The mass matrix's eigenvalue: the inverse of the covariance's.
        mu[j] = 1.0 / eig.eigenvalues()[kept[static_cast<std::size_t>(j)]];
    }
    if (sub.coef.size() == 0) {
        est.correction.vecs = std::move(vecs);
    } else {
        est.correction.vecs = both * (sub.coef * vecs);
        reorthonormalise(est.correction.vecs);
    }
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

// The window's draws and gradients, at most max_draws of them kept as
// columns, spread evenly over the window: every stride-th draw is kept, and
// when the columns are full every other one is dropped and the stride
// doubles, so the estimate reads draws from the whole window as nutpie's
// does (which keeps them all), at a bounded cost. Their order does not
// change the estimate.
class draw_grad_window_t {
  public:
    explicit draw_grad_window_t(const low_rank_settings_t& settings = {}) : settings_(settings) {}

    void clear()
    {
        count_ = 0;
        kept_ = 0;
        stride_ = 1;
    }
    void add(const ColVec_t& x, const ColVec_t& grad)
    {
        if (count_++ % stride_ != 0) {
            return;
        }
        const Eigen::Index cap = capacity(x.size());
        if (draws_.cols() != cap || draws_.rows() != x.size()) {
            draws_.resize(x.size(), cap);
            grads_.resize(x.size(), cap);
        }
        draws_.col(kept_) = x;
        grads_.col(kept_) = grad;
        if (++kept_ == cap) {
            for (Eigen::Index j = 1; 2 * j < cap; ++j) {
                draws_.col(j) = draws_.col(2 * j);
                grads_.col(j) = grads_.col(2 * j);
            }
            kept_ = (cap + 1) / 2;
            stride_ *= 2;
        }
    }
    // Every draw added since the last clear(), kept or not.
    std::size_t count() const { return count_; }

    low_rank_estimate_t estimate() const
    {
        return estimate_low_rank(draws_.leftCols(kept_), grads_.leftCols(kept_), settings_);
    }

  private:
    // Below 2 max_draws dimensions the estimate is formed in the whole
    // space at a cost independent of the draws' count, and n + 1 draws
    // make the draws span it (fewer leave the estimate undetermined in the
    // directions they miss, where it invents eigenvalues).
    Eigen::Index capacity(const Eigen::Index n) const
    {
        const auto cap = static_cast<Eigen::Index>(std::max<std::size_t>(settings_.max_draws, 2));
        return n < 2 * cap ? std::max(cap, n + 1) : cap;
    }

    low_rank_settings_t settings_;
    Mat_t draws_;
    Mat_t grads_;
    std::size_t count_ = 0;
    Eigen::Index kept_ = 0;
    std::size_t stride_ = 1;
};

}  // namespace internal

}  // namespace mcmc

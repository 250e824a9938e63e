// A diagonal scaling around the identity plus a rank-k correction,
// L (I + U diag(c) U^T) R with orthonormal columns U (n x k) and diagonal
// L and R: the form of a low-rank mass matrix (nutpie's; Seyboldt, Carlson
// and Carpenter 2026), of its inverse and of its square-root factor. Every
// product costs O(n k) and never forms the n x n matrix.
#pragma once

#include <cmath>
#include <utility>

#include "mcmc_options.hpp"

namespace mcmc {

namespace internal {

class low_rank_matrix_t {
  public:
    low_rank_matrix_t() = default;

    // D^(1/2) (I + U diag(mu - 1) U^T) D^(1/2): the symmetric matrix with
    // diagonal part D (its entries), eigenvectors U of the rescaled matrix and
    // their eigenvalues mu (the rest of the spectrum is 1).
    static low_rank_matrix_t symmetric(const ColVec_t& d, Mat_t vecs, const ColVec_t& mu)
    {
        low_rank_matrix_t m;
        m.left_ = d.cwiseSqrt();
        m.right_ = m.left_;
        m.vecs_ = std::move(vecs);
        m.coef_ = (mu.array() - 1.0).matrix();
        m.mu_ = mu;
        return m;
    }

    Eigen::Index rows() const { return left_.size(); }
    Eigen::Index rank() const { return vecs_.cols(); }

    // The inverse of a symmetric one: D^(-1/2) (I + U diag(1/mu - 1) U^T) D^(-1/2).
    low_rank_matrix_t inverse() const
    {
        low_rank_matrix_t m;
        m.left_ = left_.cwiseInverse();
        m.right_ = m.left_;
        m.vecs_ = vecs_;
        m.mu_ = mu_.cwiseInverse();
        m.coef_ = (m.mu_.array() - 1.0).matrix();
        return m;
    }

    // A factor F of a symmetric one with F F^T the matrix:
    // D^(1/2) (I + U diag(sqrt(mu) - 1) U^T), no right scaling.
    low_rank_matrix_t root_factor() const
    {
        low_rank_matrix_t m;
        m.left_ = left_;
        m.vecs_ = vecs_;
        m.mu_ = mu_.cwiseSqrt();
        m.coef_ = (m.mu_.array() - 1.0).matrix();
        return m;
    }

    // out = M v.
    void mat_vec(ColVec_t& out, const ColVec_t& v) const
    {
        if (right_.size() > 0) {
            out = right_.cwiseProduct(v);
        } else {
            out = v;
        }
        proj_.noalias() = vecs_.transpose() * out;
        proj_.array() *= coef_.array();
        out.noalias() += vecs_ * proj_;
        out.array() *= left_.array();
    }

    // x += alpha M v.
    void add_scaled_mat_vec(ColVec_t& x, const fp_t alpha, const ColVec_t& v,
                            ColVec_t& scratch) const
    {
        mat_vec(scratch, v);
        x += alpha * scratch;
    }

    Mat_t to_dense() const
    {
        const Eigen::Index n = rows();
        Mat_t inner = Mat_t::Identity(n, n);
        inner.noalias() += vecs_ * coef_.asDiagonal() * vecs_.transpose();
        Mat_t m = left_.asDiagonal() * inner;
        if (right_.size() > 0) {
            m = m * right_.asDiagonal();
        }
        return m;
    }

  private:
    ColVec_t left_;
    ColVec_t right_;  // empty: no right scaling
    Mat_t vecs_;
    ColVec_t coef_;
    ColVec_t mu_;
    mutable ColVec_t proj_;  // scratch of k entries, so that a product allocates nothing
};

}  // namespace internal

}  // namespace mcmc

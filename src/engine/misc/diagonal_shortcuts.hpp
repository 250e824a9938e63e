// O(n) forms of the matrix-vector products and triangular solves the
// samplers repeat every iteration, for matrices that turn out to be diagonal
// (the identity preconditioner above all). Each shortcut gives exactly the
// values of the Eigen routine it stands in for, and is taken only where that
// holds by construction; elsewhere the Eigen routine runs.
//
// Why the values agree: with a diagonal matrix every off-diagonal term the
// dense routine adds is a product with a zero, hence +0 or -0 whenever the
// other factor is finite. Adding a signed zero leaves a nonzero value as it
// is, so only the sign of a zero result can depend on those terms:
// - Eigen's matrix-vector product accumulates onto a destination it first
//   sets to +0, so a zero result is always +0; the shortcut adds 0.0 to each
//   product to match.
// - Eigen's triangular substitution divides only nonzero entries and
//   subtracts the signed-zero terms from the others, so a zero entry may
//   change sign and a non-finite quotient (an overflow) would spread NaN
//   through the zero terms. The shortcut therefore applies only when every
//   entry and every quotient is finite and nonzero.
#pragma once

#include <cmath>

#include "mcmc_options.hpp"

namespace mcmc {

namespace internal {

inline bool strictly_lower_is_zero(const Mat_t& M)
{
    for (Eigen::Index j = 0; j < M.cols(); ++j) {
        for (Eigen::Index i = j + 1; i < M.rows(); ++i) {
            if (M(i, j) != 0.0) {
                return false;
            }
        }
    }
    return true;
}

inline bool strictly_upper_is_zero(const Mat_t& M)
{
    return strictly_lower_is_zero(M.transpose());
}

inline bool is_diagonal(const Mat_t& M)
{
    return M.rows() == M.cols() && strictly_lower_is_zero(M) && strictly_upper_is_zero(M);
}

// out = M v, with the values of `out.noalias() = M * v`. `diagonal` says
// whether M is diagonal (is_diagonal, decided once per matrix).
inline void mat_vec(ColVec_t& out, const Mat_t& M, const bool diagonal, const ColVec_t& v)
{
    if (diagonal && v.allFinite()) {
        out.resize(v.size());
        for (Eigen::Index i = 0; i < v.size(); ++i) {
            out[i] = M(i, i) * v[i] + 0.0;
        }
        return;
    }
    out.noalias() = M * v;
}

// x += alpha * (M v), with the values of `x.noalias() += alpha * M * v`,
// which adds alpha times each column block's partial product to x: blocks
// without the diagonal entry add signed zeros, which can flip the sign of a
// zero result. The shortcut is therefore computed in scratch and kept only
// when no result is zero (and alpha finite, so those terms are zeros). A 1x1
// product is an inner product in Eigen, with alpha applied to M before the
// multiplication, so it always takes the dense form.
inline void add_scaled_mat_vec(ColVec_t& x, const fp_t alpha, const Mat_t& M,
                               const bool diagonal, const ColVec_t& v, ColVec_t& scratch)
{
    if (diagonal && x.size() > 1 && std::isfinite(alpha) && v.allFinite()) {
        scratch.resize(x.size());
        bool no_zero = true;
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            scratch[i] = x[i] + alpha * (M(i, i) * v[i] + 0.0);
            no_zero = no_zero && scratch[i] != 0.0;
        }
        if (no_zero) {
            x.swap(scratch);
            return;
        }
    }
    x.noalias() += alpha * M * v;
}

// Divides b by the diagonal of T in place when that gives exactly what
// substitution with a triangular factor T, zero off its diagonal, gives;
// returns false, leaving b unchanged, when the shortcut does not apply.
inline bool diagonal_solve_in_place(ColVec_t& b, const Mat_t& T)
{
    for (Eigen::Index i = 0; i < b.size(); ++i) {
        const fp_t q = b[i] / T(i, i);
        if (!std::isfinite(b[i]) || b[i] == 0.0 || !std::isfinite(q) || q == 0.0) {
            return false;
        }
    }
    for (Eigen::Index i = 0; i < b.size(); ++i) {
        b[i] /= T(i, i);
    }
    return true;
}

// x = L^{-1} x for the lower triangle L of M, as Eigen's
// M.triangularView<Lower>().solveInPlace(x).
inline void lower_solve_in_place(const Mat_t& M, const bool diagonal, ColVec_t& x)
{
    if (diagonal && diagonal_solve_in_place(x, M)) {
        return;
    }
    M.triangularView<Eigen::Lower>().solveInPlace(x);
}

}  // namespace internal

}  // namespace mcmc

// The substitutions and diagonal reads of square_matrix_t (square_matrix.hpp):
// in O(n) for a finite positive c I or diagonal, through Eigen's dense
// routines otherwise.
#pragma once

#include <cmath>

#include "square_matrix.hpp"

namespace mcmc {

namespace internal {

// x = L^-1 x and x = L^-T x for the lower triangle L (only it is read),
// as Eigen's triangularView<Lower>().solveInPlace(x) and
// triangularView<Lower>().transpose().solveInPlace(x).
inline void square_matrix_t::lower_solve_in_place(ColVec_t& x) const
{
    if (solvable_in_o_n()) {
        with_o_n_diagonal([&](auto d) { scaled_identity::column_substitution(x, d, true); });
        return;
    }
    with_dense([&](const Mat_t& L) { internal::lower_solve_in_place(L, lower_zero_, x); });
}

inline void square_matrix_t::lower_transpose_solve_in_place(ColVec_t& x) const
{
    if (solvable_in_o_n()) {
        with_o_n_diagonal([&](auto d) { scaled_identity::row_substitution_backward(x, d); });
        return;
    }
    with_dense([&](const Mat_t& L) {
        if (!(lower_zero_ && diagonal_solve_in_place(x, L))) {
            L.triangularView<Eigen::Lower>().transpose().solveInPlace(x);
        }
    });
}

// x = M^-1 x by the column substitution, for an O(n) form whose
// substitutions are O(n) (solvable_in_o_n); the values of the pivoting
// QR solve of the same matrix, whose reflections are all the identity.
inline void square_matrix_t::o_n_solve_in_place(ColVec_t& x) const
{
    with_o_n_diagonal([&](auto d) { scaled_identity::column_substitution(x, d, false); });
}

// The i-th diagonal entry.
inline fp_t square_matrix_t::diagonal_entry(const Eigen::Index i) const
{
    switch (form_) {
        case form_t::scaled:
            return c_;
        case form_t::diagonal:
            return diag_[i];
        default:
            return dense_(i, i);
    }
}

// Sum of the logs of the diagonal, in order.
inline fp_t square_matrix_t::log_diagonal_sum() const
{
    fp_t sum = 0.0;
    for (Eigen::Index i = 0; i < n_; ++i) {
        sum += std::log(diagonal_entry(i));
    }
    return sum;
}

}  // namespace internal

}  // namespace mcmc

// The O(n) routines behind square_matrix_t's c I and diagonal forms
// (square_matrix.hpp): products and triangular substitutions that never
// form the n x n matrix.
//
// The O(n) routines give the values the dense Eigen 3.4 routines give for the
// dense c I, bit for bit, non-finite and signed-zero inputs included (any two
// NaNs count as equal). Off the diagonal the dense c I holds c * 0: a signed
// zero, or NaN when c was scaled by a non-finite number. A zero times a
// finite entry adds a signed zero to a sum, which changes only the sign of a
// zero result; a zero times a non-finite entry is NaN and spreads. So the
// routines below follow the dense kernels' order of operations only as far as
// it decides those signs and that spreading:
// - The column-major matrix-vector kernel adds alpha times each column
//   block's partial sum, accumulated from +0, to the destination.
// - A triangular substitution works in panels of 8 rows, subtracting the
//   signed-zero terms of a panel's solved entries from its other entries
//   and spreading a non-finite solved entry into every later one; it divides
//   only nonzero entries.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "mcmc_options.hpp"

namespace mcmc {

namespace internal {

namespace scaled_identity {

constexpr fp_t nan_value = std::numeric_limits<fp_t>::quiet_NaN();

// EIGEN_TUNE_TRIANGULAR_PANEL_WIDTH.
constexpr Eigen::Index panel_width = 8;

// The column blocks of Eigen's column-major matrix-vector kernel.
inline Eigen::Index gemv_block_cols(const Eigen::Index n)
{
    return n < 128 ? n : (n * static_cast<Eigen::Index>(sizeof(fp_t)) < 32000 ? 16 : 4);
}

// Which rows of a product with v are NaN because an off-diagonal entry meets
// a non-finite entry of v (or is NaN itself): with one non-finite v_j every
// row but j, with more (or off-diagonal NaNs) every row. A 1 x 1 matrix has
// no off-diagonal entries.
class spread_rows_t {
  public:
    spread_rows_t(const ColVec_t& v, const bool off_diagonal_nan)
    {
        if (v.size() < 2) {
            return;
        }
        // The common case in one vectorised pass without early exit: v * 0
        // holds a NaN exactly where v is not finite.
        if (!off_diagonal_nan && !std::isnan((v.array() * 0.0).sum())) {
            return;
        }
        Eigen::Index n_non_finite = off_diagonal_nan ? 2 : 0;
        for (Eigen::Index j = 0; j < v.size() && n_non_finite < 2; ++j) {
            if (!std::isfinite(v[j])) {
                ++n_non_finite;
                only_ = j;
            }
        }
        all_ = n_non_finite >= 2;
        none_ = n_non_finite == 0;
    }

    bool operator()(const Eigen::Index i) const { return all_ || (!none_ && i != only_); }
    bool none() const { return none_; }

  private:
    bool all_ = false;
    bool none_ = true;
    Eigen::Index only_ = -1;
};

// The routines below take the diagonal as `d(i)`: a constant for c I, a
// vector's entries for a diagonal matrix. Off the diagonal both hold +0 (NaN
// with off_nan), which is all the reasoning above uses.
inline auto constant(const fp_t c)
{
    return [c](Eigen::Index) { return c; };
}

inline auto entries(const ColVec_t& d)
{
    return [&d](const Eigen::Index i) { return d[i]; };
}

// out = D v, as `out.noalias() = M * v`: the destination starts at +0.
template <typename Diag>
void mat_vec(ColVec_t& out, const Diag c, const bool off_nan, const ColVec_t& v)
{
    const spread_rows_t spread(v, off_nan);
    out.resize(v.size());
    if (spread.none()) {
        for (Eigen::Index i = 0; i < v.size(); ++i) {
            out[i] = c(i) * v[i] + 0.0;
        }
        return;
    }
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        out[i] = spread(i) ? nan_value : c(i) * v[i] + 0.0;
    }
}

// x += alpha D v, as `x.noalias() += alpha * M * v`. Every column block
// without row i's diagonal adds alpha * (+0) to x_i, before and after the
// block with it. A 1 x 1 product is an inner product, alpha applied to M.
template <typename Diag>
void add_scaled_mat_vec(ColVec_t& x, const fp_t alpha, const Diag c, const bool off_nan,
                        const ColVec_t& v)
{
    const Eigen::Index n = x.size();
    if (n == 1) {
        x[0] = x[0] + (alpha * c(0)) * v[0];
        return;
    }
    const spread_rows_t spread(v, off_nan);
    const Eigen::Index block_cols = gemv_block_cols(n);
    const Eigen::Index last_block = (n - 1) / block_cols;
    const fp_t other_blocks = alpha * 0.0;
    // Row by row within each column block (no division per row, and a loop
    // the compiler can vectorise).
    for (Eigen::Index block = 0; block <= last_block; ++block) {
        const Eigen::Index begin = block * block_cols;
        const Eigen::Index end = std::min(n, begin + block_cols);
        const bool before = block > 0;
        const bool after = block < last_block;
        for (Eigen::Index i = begin; i < end; ++i) {
            // Adding the same signed zero once or repeatedly gives the same.
            fp_t xi = x[i];
            if (before) {
                xi = xi + other_blocks;
            }
            xi = xi + alpha * (c(i) * v[i] + 0.0);
            if (after) {
                xi = xi + other_blocks;
            }
            x[i] = spread(i) ? nan_value : xi;
        }
    }
}

// The substitutions below take a finite positive diagonal, with +0 off it. Entries are visited in the order the substitution solves them,
// the k-th visited opening a panel when k is a multiple of the panel width.

// Column-oriented substitution (a column-major triangle: the lower one
// solved forwards, the upper one backwards, panels counted from the start):
// a solved nonzero entry s (its quotient may have underflowed to -0)
// subtracts s * (+0) from the panel's later entries, which turns a later -0
// into +0 when s has its sign bit set.
template <typename Diag>
void column_substitution(ColVec_t& x, const Diag c, const bool forward)
{
    const Eigen::Index n = x.size();
    bool spread = false;
    bool negative_in_panel = false;
    for (Eigen::Index k = 0; k < n; ++k) {
        const Eigen::Index i = forward ? k : n - 1 - k;
        if (k % panel_width == 0) {
            negative_in_panel = false;
        }
        if (spread) {
            x[i] = nan_value;
        } else if (x[i] == 0.0) {
            if (negative_in_panel) {
                x[i] = 0.0;
            }
        } else {
            x[i] /= c(i);
            spread = !std::isfinite(x[i]);
            negative_in_panel = negative_in_panel || std::signbit(x[i]);
        }
    }
}

// Row-oriented backward substitution (the transpose of a column-major lower
// triangle): an entry subtracts the sum of the panel's solved entries times
// +0, which is -0 only when all of them are negative or -0, and turns a -0
// entry into +0 exactly then.
template <typename Diag>
void row_substitution_backward(ColVec_t& x, const Diag c)
{
    const Eigen::Index n = x.size();
    bool spread = false;
    bool all_negative = true;
    for (Eigen::Index k = 0; k < n; ++k) {
        const Eigen::Index i = n - 1 - k;
        const bool first_in_panel = k % panel_width == 0;
        if (first_in_panel) {
            all_negative = true;
        }
        if (spread) {
            x[i] = nan_value;
            continue;
        }
        if (!first_in_panel && all_negative && x[i] == 0.0) {
            x[i] = 0.0;
        }
        if (x[i] != 0.0) {
            x[i] /= c(i);
            spread = !std::isfinite(x[i]);
        }
        all_negative = all_negative && std::signbit(x[i]);
    }
}

}  // namespace scaled_identity

}  // namespace internal

}  // namespace mcmc

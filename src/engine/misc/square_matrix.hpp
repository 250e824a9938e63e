// The square matrices the samplers multiply and solve with every iteration:
// either c I, held as the scalar c and the size (O(n) memory, O(n) products
// and substitutions), or a dense matrix. The unconfigured preconditioner is
// the identity, and what the samplers derive from it (its inverse, its
// Cholesky factor, their multiples by a step size) is again c I, so that path
// never forms an n x n matrix.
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
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "diagonal_shortcuts.hpp"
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

// Lower-triangular Cholesky factor, reading the lower triangle only.
inline Mat_t chol_lower(const Mat_t& mat)
{
    return mat.llt().matrixL();
}

// A square matrix in one of three forms: c I (the scalar and the size), a
// diagonal (its entries), or dense. Built from a Mat_t it is dense (the
// conversion is implicit so that a dense matrix serves wherever one of these
// is expected); scaled_identity and diagonal build the O(n) forms. The O(n)
// forms give the dense routines' values for the same matrix held densely.
class square_matrix_t {
  public:
    square_matrix_t() = default;

    // NOLINTNEXTLINE(google-explicit-constructor): a dense matrix is one form.
    square_matrix_t(Mat_t dense)
        : dense_(std::move(dense)),
          n_(dense_.rows()),
          lower_zero_(strictly_lower_is_zero(dense_)),
          diagonal_(dense_.rows() == dense_.cols() && lower_zero_
                    && strictly_upper_is_zero(dense_))
    {
    }

    // NOLINTNEXTLINE(google-explicit-constructor): as above, for expressions.
    template <typename Derived>
    square_matrix_t(const Eigen::MatrixBase<Derived>& dense) : square_matrix_t(Mat_t(dense))
    {
    }

    static square_matrix_t scaled_identity(const fp_t c, const Eigen::Index n)
    {
        square_matrix_t m;
        m.form_ = form_t::scaled;
        m.c_ = c;
        m.n_ = n;
        return m;
    }

    static square_matrix_t diagonal(ColVec_t d)
    {
        square_matrix_t m;
        m.form_ = form_t::diagonal;
        m.n_ = d.size();
        m.diag_ = std::move(d);
        m.positive_finite_ = m.diag_.allFinite() && (m.diag_.array() > 0.0).all();
        return m;
    }

    Eigen::Index rows() const { return n_; }

    // Held as c I (with off_diagonal_nan() saying whether its zeros are NaN).
    bool is_scaled_identity() const { return form_ == form_t::scaled; }
    fp_t scale() const { return c_; }
    bool off_diagonal_nan() const { return off_nan_; }

    // Held as a diagonal (O(n)); its entries.
    bool is_diagonal_form() const { return form_ == form_t::diagonal; }
    const ColVec_t& diagonal_entries() const { return diag_; }

    bool is_identity() const
    {
        switch (form_) {
            case form_t::scaled:
                return c_ == 1.0 && !off_nan_;
            case form_t::diagonal:
                return !off_nan_ && (diag_.array() == 1.0).all();
            default:
                return dense_.isIdentity(0.0);
        }
    }

    // The dense form; only for a dense matrix.
    const Mat_t& dense() const { return dense_; }

    // The matrix as a dense one, formed for an O(n) form: for the bounded
    // path, whose own matrices are dense, and for tests.
    Mat_t to_dense() const
    {
        switch (form_) {
            case form_t::scaled:
                return Mat_t::Identity(n_, n_) * c_;
            case form_t::diagonal: {
                Mat_t m = Mat_t::Constant(n_, n_, off_nan_ ? scaled_identity::nan_value : 0.0);
                m.diagonal() = diag_;
                return m;
            }
            default:
                return dense_;
        }
    }

    // f applied to the dense form, or to an O(n) form formed for the occasion.
    template <typename F>
    auto with_dense(F f) const
    {
        if (form_ == form_t::dense) {
            return f(dense_);
        }
        return f(to_dense());
    }

    // a M, as the dense `a * M`.
    square_matrix_t scaled(const fp_t a) const
    {
        if (form_ == form_t::dense) {
            return square_matrix_t(Mat_t(a * dense_));
        }
        square_matrix_t m = *this;
        m.c_ = a * c_;
        m.diag_ = a * diag_;
        m.off_nan_ = off_nan_ || !std::isfinite(a);
        m.positive_finite_ = m.diag_.allFinite() && (m.diag_.array() > 0.0).all();
        return m;
    }

    // M^-1 (LU-based) and the lower Cholesky factor of M. The identity is its
    // own inverse and factor; a finite positive diagonal gives the entries
    // the dense factorisations give (Eigen's LU solve multiplies by 1/d;
    // under 5 x 5 its inverse is a cofactor formula, formed densely); any
    // other matrix is factorised densely.
    square_matrix_t inverse() const
    {
        if (form_ == form_t::scaled && is_identity()) {
            return *this;
        }
        if (o_n_diagonal()) {
            if (n_ <= 4) {
                return diagonal(Mat_t(to_dense().inverse()).diagonal());
            }
            return diagonal(diag_.cwiseInverse());
        }
        return with_dense([](const Mat_t& M) { return square_matrix_t(Mat_t(M.inverse())); });
    }

    square_matrix_t cholesky_lower() const
    {
        if (form_ == form_t::scaled && is_identity()) {
            return *this;
        }
        if (o_n_diagonal()) {
            return diagonal(diag_.cwiseSqrt());
        }
        return with_dense([](const Mat_t& M) { return square_matrix_t(chol_lower(M)); });
    }

    // out = M v, with the values of `out.noalias() = M * v`.
    void mat_vec(ColVec_t& out, const ColVec_t& v) const
    {
        switch (form_) {
            case form_t::scaled:
                scaled_identity::mat_vec(out, scaled_identity::constant(c_), off_nan_, v);
                break;
            case form_t::diagonal:
                scaled_identity::mat_vec(out, scaled_identity::entries(diag_), off_nan_, v);
                break;
            default:
                internal::mat_vec(out, dense_, diagonal_, v);
        }
    }

    // x += alpha M v, with the values of `x.noalias() += alpha * M * v`.
    void add_scaled_mat_vec(ColVec_t& x, const fp_t alpha, const ColVec_t& v,
                            ColVec_t& scratch) const
    {
        switch (form_) {
            case form_t::scaled:
                scaled_identity::add_scaled_mat_vec(x, alpha, scaled_identity::constant(c_),
                                                    off_nan_, v);
                break;
            case form_t::diagonal:
                scaled_identity::add_scaled_mat_vec(x, alpha, scaled_identity::entries(diag_),
                                                    off_nan_, v);
                break;
            default:
                internal::add_scaled_mat_vec(x, alpha, dense_, diagonal_, v, scratch);
        }
    }

    // x = L^-1 x and x = L^-T x for the lower triangle L (only it is read),
    // as Eigen's triangularView<Lower>().solveInPlace(x) and
    // triangularView<Lower>().transpose().solveInPlace(x).
    void lower_solve_in_place(ColVec_t& x) const
    {
        if (solvable_in_o_n()) {
            with_o_n_diagonal([&](auto d) { scaled_identity::column_substitution(x, d, true); });
            return;
        }
        with_dense([&](const Mat_t& L) { internal::lower_solve_in_place(L, lower_zero_, x); });
    }

    void lower_transpose_solve_in_place(ColVec_t& x) const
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
    void o_n_solve_in_place(ColVec_t& x) const
    {
        with_o_n_diagonal([&](auto d) { scaled_identity::column_substitution(x, d, false); });
    }

    // The substitutions of an O(n) form are O(n) for a finite positive
    // diagonal with zeros off it; any other is formed (its own solves would
    // divide by zero or spread NaN anyway).
    bool solvable_in_o_n() const
    {
        switch (form_) {
            case form_t::scaled:
                return !off_nan_ && std::isfinite(c_) && c_ > 0.0;
            case form_t::diagonal:
                return o_n_diagonal();
            default:
                return false;
        }
    }

    // The i-th diagonal entry.
    fp_t diagonal_entry(const Eigen::Index i) const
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
    fp_t log_diagonal_sum() const
    {
        fp_t sum = 0.0;
        for (Eigen::Index i = 0; i < n_; ++i) {
            sum += std::log(diagonal_entry(i));
        }
        return sum;
    }

  private:
    enum class form_t { dense, scaled, diagonal };

    // A diagonal form with finite positive entries and zeros off it.
    bool o_n_diagonal() const { return form_ == form_t::diagonal && !off_nan_ && positive_finite_; }

    template <typename F>
    void with_o_n_diagonal(F f) const
    {
        if (form_ == form_t::scaled) {
            f(scaled_identity::constant(c_));
        } else {
            f(scaled_identity::entries(diag_));
        }
    }

    Mat_t dense_;
    form_t form_ = form_t::dense;
    fp_t c_ = 1.0;
    ColVec_t diag_;
    bool positive_finite_ = false;  // every diagonal entry (diagonal form)
    bool off_nan_ = false;
    Eigen::Index n_ = 0;
    bool lower_zero_ = false;
    bool diagonal_ = false;
};

}  // namespace internal

}  // namespace mcmc

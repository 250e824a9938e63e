// The square matrices the samplers multiply and solve with every iteration:
// c I, a diagonal, or a dense matrix (square_matrix_t below). The O(n)
// routines for the first two, and why they give the dense routines' bits,
// are in scaled_identity.hpp.
#pragma once

#include <cmath>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "diagonal_shortcuts.hpp"
#include "low_rank_matrix.hpp"
#include "scaled_identity.hpp"
#include "mcmc_options.hpp"

namespace mcmc {

namespace internal {

// Lower-triangular Cholesky factor, reading the lower triangle only.
inline Mat_t chol_lower(const Mat_t& mat)
{
    return mat.llt().matrixL();
}

// A square matrix in one of four forms: c I (the scalar and the size), a
// diagonal (its entries), dense, or low rank (low_rank_matrix.hpp: products
// only, for the mass matrix of HMC and NUTS). Built from a Mat_t it is dense (the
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

    static square_matrix_t low_rank(low_rank_matrix_t lr)
    {
        square_matrix_t m;
        m.form_ = form_t::low_rank;
        m.n_ = lr.rows();
        m.low_rank_ = std::move(lr);
        return m;
    }

    Eigen::Index rows() const { return n_; }
    bool is_low_rank() const { return form_ == form_t::low_rank; }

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
            case form_t::low_rank:
                return false;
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
            case form_t::low_rank:
                return low_rank_.to_dense();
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
        if (form_ == form_t::low_rank) {
            return low_rank(low_rank_.inverse());
        }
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
        if (form_ == form_t::low_rank) {
            return low_rank(low_rank_.root_factor());  // a factor, not triangular
        }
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
            case form_t::low_rank:
                low_rank_.mat_vec(out, v);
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
            case form_t::low_rank:
                low_rank_.add_scaled_mat_vec(x, alpha, v, scratch);
                break;
            default:
                internal::add_scaled_mat_vec(x, alpha, dense_, diagonal_, v, scratch);
        }
    }

    // x = L^-1 x and x = L^-T x for the lower triangle L (only it is read),
    // as Eigen's triangularView<Lower>().solveInPlace(x) and
    // triangularView<Lower>().transpose().solveInPlace(x); x = M^-1 x for an
    // O(n) form (square_matrix_solves.hpp).
    void lower_solve_in_place(ColVec_t& x) const;
    void lower_transpose_solve_in_place(ColVec_t& x) const;
    void o_n_solve_in_place(ColVec_t& x) const;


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

    // The i-th diagonal entry; the sum of the logs of the diagonal, in order.
    fp_t diagonal_entry(Eigen::Index i) const;
    fp_t log_diagonal_sum() const;

  private:
    enum class form_t { dense, scaled, diagonal, low_rank };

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
    low_rank_matrix_t low_rank_;
    bool positive_finite_ = false;  // every diagonal entry (diagonal form)
    bool off_nan_ = false;
    Eigen::Index n_ = 0;
    bool lower_zero_ = false;
    bool diagonal_ = false;
};

}  // namespace internal

}  // namespace mcmc

#include "square_matrix_solves.hpp"  // IWYU pragma: export

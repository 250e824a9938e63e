// Multivariate normal density with a mean and a full covariance.
#pragma once

#include <cmath>
#include <limits>
#include <optional>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "../misc/diagonal_shortcuts.hpp"
#include "../misc/square_matrix.hpp"
#include "../misc/mcmc_options.hpp"

namespace mcmc {

namespace stats_mcmc {

// ln(2 pi) as a double.
static constexpr fp_t log_2pi = 1.8378770664093456;

// A covariance factorised for density evaluations: the quadratic form is
// solved through a column-pivoting QR of the whole matrix, the
// log-determinant comes from the Cholesky factor of its lower triangle.
// Factorising once and evaluating many times gives exactly the values of
// factorising at every evaluation. When the factorisation is trivial (a
// scaled identity gives Q = I, no pivoting and a diagonal R) the solve is a
// division by R's diagonal, with the same values. Evaluations work in
// buffers of the object's own, so one object serves one run on one thread.
// A covariance c I or diagonal D held in O(n) form, with a positive
// diagonal whose squares are normal numbers, factorises trivially with R = D
// and factor sqrt(D); it is not formed, and its solve is the O(n)
// substitution with the values of the QR solve (whose Householder
// reflections are all the identity).
class mvnorm_cov_t {
  public:
    // Eigen's pivoting QR cannot factorise an empty matrix; a zero-dimensional
    // normal has quadratic form and log-determinant 0 without one.
    explicit mvnorm_cov_t(const Mat_t& Sigma_par)
        : qr_(Sigma_par.size() > 0 ? Eigen::ColPivHouseholderQR<Mat_t>(Sigma_par)
                                   : Eigen::ColPivHouseholderQR<Mat_t>())
    {
        const Mat_t chol = Sigma_par.llt().matrixL();
        for (Eigen::Index i = 0; i < chol.rows(); ++i) {
            log_det_ += 2.0 * std::log(chol(i, i));
        }
        trivial_qr_ = Sigma_par.size() > 0 && qr_.nonzeroPivots() == Sigma_par.cols()
                      && (qr_.hCoeffs().array() == 0.0).all()
                      && is_identity_permutation(qr_.colsPermutation().indices())
                      && internal::strictly_upper_is_zero(qr_.matrixQR());
    }

    explicit mvnorm_cov_t(const internal::square_matrix_t& Sigma_par)
    {
        if (!factorises_trivially(Sigma_par)) {
            *this = Sigma_par.with_dense([](const Mat_t& S) { return mvnorm_cov_t(S); });
            return;
        }
        o_n_ = Sigma_par;
        for (Eigen::Index i = 0; i < Sigma_par.rows(); ++i) {
            log_det_ += 2.0 * std::log(std::sqrt(Sigma_par.diagonal_entry(i)));
        }
    }

    fp_t quad_form(const ColVec_t& X_cent) const
    {
        if (X_cent.size() == 0) {
            return 0.0;
        }
        if (o_n_) {
            solved_ = X_cent;
            o_n_->o_n_solve_in_place(solved_);
            return X_cent.dot(solved_);
        }
        if (trivial_qr_) {
            solved_ = X_cent;
            if (internal::diagonal_solve_in_place(solved_, qr_.matrixQR())) {
                return X_cent.dot(solved_);
            }
        }
        return X_cent.dot(qr_.solve(X_cent));
    }

    fp_t log_det() const { return log_det_; }

    // X - mu in a buffer of the object's own.
    const ColVec_t& centred(const ColVec_t& X, const ColVec_t& mu_par) const
    {
        X_cent_ = X - mu_par;
        return X_cent_;
    }

  private:
    // An O(n) form with a positive diagonal whose squares are normal numbers.
    static bool factorises_trivially(const internal::square_matrix_t& S)
    {
        if (!S.solvable_in_o_n()) {
            return false;
        }
        for (Eigen::Index i = 0; i < S.rows(); ++i) {
            const fp_t d = S.diagonal_entry(i);
            if (!std::isnormal(d * d)) {
                return false;
            }
        }
        return true;
    }

    template <typename IndicesT>
    static bool is_identity_permutation(const IndicesT& indices)
    {
        for (Eigen::Index i = 0; i < indices.size(); ++i) {
            if (indices[i] != i) {
                return false;
            }
        }
        return true;
    }

    Eigen::ColPivHouseholderQR<Mat_t> qr_;
    fp_t log_det_ = 0.0;
    bool trivial_qr_ = false;
    std::optional<internal::square_matrix_t> o_n_;  // an O(n) form that factorises trivially
    mutable ColVec_t X_cent_;
    mutable ColVec_t solved_;
};

inline fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const mvnorm_cov_t& Sigma_fac,
                    const bool log_form)
{
    const fp_t cons_term = (-0.5 * static_cast<fp_t>(X.size())) * log_2pi;
    const fp_t quad_term = Sigma_fac.quad_form(Sigma_fac.centred(X, mu_par));

    fp_t ret = cons_term - 0.5 * (Sigma_fac.log_det() + quad_term);
    if (!log_form) {
        ret = std::exp(ret);
        if (std::isinf(ret)) {
            ret = std::numeric_limits<fp_t>::max();
        }
    }
    return ret;
}

inline fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const Mat_t& Sigma_par,
                    const bool log_form)
{
    return dmvnorm(X, mu_par, mvnorm_cov_t(Sigma_par), log_form);
}

}  // namespace stats_mcmc

}  // namespace mcmc

// The O(n) shortcuts for diagonal matrices against the dense Eigen routines
// they stand in for, bit for bit: signed zeros, subnormals, overflowing
// quotients, infinities and NaNs included, at sizes on both sides of Eigen's
// panel and packet widths.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/QR>
#include <gtest/gtest.h>

#include "mcmc/automala.hpp"
#include "mcmc/mala.hpp"
#include "misc/diagonal_shortcuts.hpp"
#include "misc/square_matrix.hpp"
#include "stats/dmvnorm.hpp"
#include "test_helpers.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;
using test_helpers::bits;
using test_helpers::same_bits;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// 130 and 300 take Eigen's blocked products and substitutions.
const std::vector<Eigen::Index> sizes{1, 2, 3, 5, 8, 9, 10, 16, 17, 33, 130, 300};

// Vectors that are mostly ordinary numbers of any magnitude, so the
// shortcuts are taken, with the awkward values mixed in.
class vector_source {
  public:
    explicit vector_source(const std::uint64_t seed) : engine_(seed) {}

    // A third of the vectors hold ordinary numbers only, a third also signed
    // zeros and subnormals, a third every kind of value; long vectors thus
    // reach the shortcuts as well as the fallbacks.
    ColVec_t operator()(const Eigen::Index n)
    {
        const int n_special_kinds = 3 * pick(3);
        ColVec_t v(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            v[i] = value(n_special_kinds);
        }
        return v;
    }

    // A positive diagonal: one scale throughout (a scaled identity), the
    // identity, or entries of spread magnitudes down to where quotients
    // overflow.
    Mat_t diagonal(const Eigen::Index n)
    {
        ColVec_t d(n);
        switch (pick(4)) {
            case 0: d.setOnes(); break;
            case 1: d.setConstant(std::exp(normal_(engine_) * 3.0)); break;
            case 2:
                for (Eigen::Index i = 0; i < n; ++i) d[i] = std::exp(normal_(engine_) * 3.0);
                break;
            default:
                for (Eigen::Index i = 0; i < n; ++i) d[i] = std::ldexp(1.0, pick(2000) - 1000);
        }
        return d.asDiagonal();
    }

  private:
    int pick(const int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }

    // Special values of the first n_special_kinds kinds below (the mildest
    // first), one case in 40 each; ordinary numbers of any magnitude otherwise.
    double value(const int n_special_kinds)
    {
        const int kind = pick(40);
        const double sign = pick(2) ? 1.0 : -1.0;
        if (kind >= n_special_kinds) {
            return normal_(engine_) * std::ldexp(1.0, pick(200) - 100);
        }
        switch (kind) {
            case 0: return std::ldexp(1.0, -1000) * sign;
            case 1: return 4e-320 * sign;
            case 2: return 0.0 * sign;
            case 3: return std::numeric_limits<double>::max() * sign;
            case 4: return inf * sign;
            default: return qnan;
        }
    }

    std::mt19937_64 engine_;
    std::normal_distribution<double> normal_;
};

}  // namespace

TEST(DiagonalShortcuts, DiagonalMeansZeroOffTheDiagonalOfEitherSign)
{
    Mat_t m = Mat_t::Identity(3, 3);
    EXPECT_TRUE(mcmc::internal::is_diagonal(m));
    m(0, 2) = -0.0;
    EXPECT_TRUE(mcmc::internal::is_diagonal(m));
    for (const double off : {1e-300, qnan, inf}) {
        Mat_t lower = Mat_t::Identity(3, 3);
        lower(2, 0) = off;
        Mat_t upper = lower.transpose();
        EXPECT_FALSE(mcmc::internal::is_diagonal(lower)) << off;
        EXPECT_FALSE(mcmc::internal::is_diagonal(upper)) << off;
        EXPECT_TRUE(mcmc::internal::strictly_upper_is_zero(lower));
        EXPECT_TRUE(mcmc::internal::strictly_lower_is_zero(upper));
    }
    EXPECT_FALSE(mcmc::internal::is_diagonal(Mat_t::Identity(2, 3)));
}

TEST(DiagonalShortcuts, ProductMatchesDenseProduct)
{
    vector_source source(11);
    for (const Eigen::Index n : sizes) {
        for (int trial = 0; trial < 200; ++trial) {
            Mat_t M = source.diagonal(n);
            if (trial % 7 == 0) {
                M(n - 1, n - 1) = trial % 2 ? 0.0 : inf;
            }
            const ColVec_t v = source(n);
            ColVec_t dense(n);
            dense.noalias() = M * v;
            ColVec_t fast;
            mcmc::internal::mat_vec(fast, M, true, v);
            ASSERT_TRUE(same_bits(fast, dense)) << "n = " << n << ", trial " << trial;
        }
    }
}

TEST(DiagonalShortcuts, ScaledProductUpdateMatchesDenseUpdate)
{
    vector_source source(15);
    ColVec_t scratch;
    for (const Eigen::Index n : sizes) {
        for (int trial = 0; trial < 200; ++trial) {
            const Mat_t M = source.diagonal(n);
            const ColVec_t v = source(n);
            ColVec_t x = source(n);
            if (trial % 5 == 0) {
                x = -v;  // results of zero
            }
            const double alphas[] = {0.37, -1.3e-3, 0.0, -0.0, 2e300, qnan, -inf};
            const double alpha = alphas[trial % 7];
            ColVec_t dense = x;
            dense.noalias() += alpha * M * v;
            mcmc::internal::add_scaled_mat_vec(x, alpha, M, true, v, scratch);
            ASSERT_TRUE(same_bits(x, dense)) << "n = " << n << ", trial " << trial;
        }
    }
}

TEST(DiagonalShortcuts, SubstitutionMatchesDenseSubstitution)
{
    vector_source source(12);
    int n_shortcuts = 0;
    for (const Eigen::Index n : sizes) {
        for (int trial = 0; trial < 200; ++trial) {
            const Mat_t L = source.diagonal(n);
            const ColVec_t b = source(n);

            ColVec_t dense_lower = b;
            L.triangularView<Eigen::Lower>().solveInPlace(dense_lower);
            ColVec_t fast_lower = b;
            mcmc::internal::lower_solve_in_place(L, true, fast_lower);
            ASSERT_TRUE(same_bits(fast_lower, dense_lower)) << "n = " << n << ", trial " << trial;

            ColVec_t dense_upper = b;
            L.transpose().triangularView<Eigen::Upper>().solveInPlace(dense_upper);
            ColVec_t fast_upper = b;
            if (mcmc::internal::diagonal_solve_in_place(fast_upper, L)) {
                ++n_shortcuts;
                ASSERT_TRUE(same_bits(fast_upper, dense_upper)) << "n = " << n << ", trial " << trial;
            } else {
                ASSERT_TRUE(same_bits(fast_upper, b)) << "a refused shortcut changed its input";
            }
        }
    }
    EXPECT_GT(n_shortcuts, 400);  // the shortcut itself was tested, not only the fallback
}

TEST(DiagonalShortcuts, MomentumSolveAndDensityMatchDenseOnes)
{
    vector_source source(13);
    for (const Eigen::Index n : sizes) {
        for (int trial = 0; trial < 100; ++trial) {
            const Mat_t M = source.diagonal(n);
            const mcmc::internal::automala_momentum_t momentum(M);
            const ColVec_t p = source(n);
            ColVec_t dense_velocity = p;
            M.triangularView<Eigen::Lower>().solveInPlace(dense_velocity);
            M.triangularView<Eigen::Lower>().transpose().solveInPlace(dense_velocity);
            ASSERT_TRUE(same_bits(momentum.velocity(p), dense_velocity))
                << "n = " << n << ", trial " << trial;
            ASSERT_TRUE(same_bits(momentum.log_density(p),
                                  mcmc::internal::gaussian_log_density(p, M)))
                << "n = " << n << ", trial " << trial;
        }
    }
}

TEST(DiagonalShortcuts, NormalDensityMatchesPivotingQrSolve)
{
    vector_source source(14);
    for (const Eigen::Index n : sizes) {
        // Scaled identities and decreasing diagonals factorise trivially; an
        // increasing diagonal is pivoted and takes the general solve.
        ColVec_t decreasing(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            decreasing[i] = std::ldexp(1.0, static_cast<int>(n - i));
        }
        const std::vector<Mat_t> covariances{
            Mat_t::Identity(n, n), 0.37 * Mat_t::Identity(n, n), 3e-200 * Mat_t::Identity(n, n),
            decreasing.asDiagonal(), decreasing.reverse().asDiagonal()};
        for (const Mat_t& Sigma : covariances) {
            const mcmc::stats_mcmc::mvnorm_cov_t cov(Sigma);
            const Eigen::ColPivHouseholderQR<Mat_t> qr(Sigma);
            for (int trial = 0; trial < 100; ++trial) {
                const ColVec_t x = source(n);
                const ColVec_t mu = source(n);
                ASSERT_TRUE(same_bits(cov.quad_form(x), x.dot(qr.solve(x))))
                    << "n = " << n << ", trial " << trial;
                ASSERT_TRUE(same_bits(mcmc::stats_mcmc::dmvnorm(x, mu, cov, true),
                                      mcmc::stats_mcmc::dmvnorm(x, mu, Sigma, true)));
            }
        }
    }
}

// The O(n) form of c I against the dense c I the samplers formed before, bit
// for bit: the identity, its LU inverse and Cholesky factor, and their
// multiples by step sizes of every kind.
namespace {

using mcmc::internal::square_matrix_t;

const std::vector<double> scales{1.0, 0.37, -1.3e-3, 2.5e200, 1e-310, 0.0, -0.0, inf, qnan};

// c I as the dense code formed it: c times the identity's factor.
Mat_t dense_scaled(const Mat_t& factor, const double c) { return c * factor; }

// Eigen 3.4's blocked LU (sizes above 16) binds a reference through the null
// data pointer of an empty trailing block, which the undefined-behaviour
// sanitizer reports from inside Eigen; sanitized builds take the LU inverse
// at the unblocked sizes only (elsewhere the identity, which the LU inverse
// equals at every size in ordinary builds).
bool lu_inverse_checkable(const Eigen::Index n)
{
#if defined(__SANITIZE_ADDRESS__)
    return n <= 16;
#else
    (void)n;
    return true;
#endif
}

}  // namespace

TEST(ScaledIdentity, IdentityIsItsOwnInverseAndFactor)
{
    for (const Eigen::Index n : sizes) {
        const Mat_t I = Mat_t::Identity(n, n);
        if (!lu_inverse_checkable(n)) {
            continue;
        }
        ASSERT_TRUE(mcmc::internal::is_diagonal(I.inverse())) << n;
        ASSERT_TRUE((I.inverse().diagonal().array() == 1.0).all()) << n;
        const Mat_t L = mcmc::internal::chol_lower(I);
        for (Eigen::Index k = 0; k < L.size(); ++k) {
            ASSERT_EQ(bits(L(k)), bits(I(k))) << "n = " << n << ", entry " << k;
        }
    }
}

TEST(ScaledIdentity, ProductsMatchDenseProducts)
{
    vector_source source(21);
    std::vector<Eigen::Index> product_sizes = sizes;
    product_sizes.push_back(4001);  // the kernel's narrowest column blocks
    ColVec_t scratch;
    for (const Eigen::Index n : product_sizes) {
        const Mat_t I = Mat_t::Identity(n, n);
        const Mat_t inverse = n <= 300 && lu_inverse_checkable(n) ? Mat_t(I.inverse()) : I;
        const int n_trials = n <= 300 ? 120 : 6;
        for (int trial = 0; trial < n_trials; ++trial) {
            const double c = scales[trial % scales.size()];
            const Mat_t D = dense_scaled(trial % 2 ? inverse : I, c);
            const square_matrix_t fast = square_matrix_t::scaled_identity(1.0, n).scaled(c);
            const ColVec_t v = source(n);
            ColVec_t dense(n);
            dense.noalias() = D * v;
            ColVec_t product;
            fast.mat_vec(product, v);
            ASSERT_TRUE(same_bits(product, dense)) << "n = " << n << ", trial " << trial;

            const double alphas[] = {0.37, -1.3e-3, 0.0, -0.0, 2e300, qnan, -inf};
            const double alpha = alphas[trial % 7];
            ColVec_t x = source(n);
            if (trial % 5 == 0) {
                x = -alpha * v;  // results of zero
            }
            ColVec_t dense_update = x;
            dense_update.noalias() += alpha * D * v;
            fast.add_scaled_mat_vec(x, alpha, v, scratch);
            ASSERT_TRUE(same_bits(x, dense_update)) << "n = " << n << ", trial " << trial;
        }
    }
}

TEST(ScaledIdentity, SubstitutionsMatchDenseSubstitutions)
{
    vector_source source(22);
    for (const Eigen::Index n : sizes) {
        const Mat_t factor = mcmc::internal::chol_lower(Mat_t::Identity(n, n));
        for (int trial = 0; trial < 200; ++trial) {
            const double c = std::array<double, 4>{1.0, 0.37, 3e5, 1e-300}[trial % 4];
            const Mat_t L = dense_scaled(factor, c);
            const square_matrix_t fast = square_matrix_t::scaled_identity(c, n);
            ColVec_t b = source(n);
            if (trial % 3 == 0) {
                for (Eigen::Index i = 0; i < n; i += 2) {
                    b[i] = trial % 2 ? 0.0 : -0.0;  // many signed zeros among ordinary values
                }
            }

            ColVec_t dense_lower = b;
            L.triangularView<Eigen::Lower>().solveInPlace(dense_lower);
            ColVec_t fast_lower = b;
            fast.lower_solve_in_place(fast_lower);
            ASSERT_TRUE(same_bits(fast_lower, dense_lower)) << "n = " << n << ", trial " << trial;

            ColVec_t dense_upper = b;
            L.triangularView<Eigen::Lower>().transpose().solveInPlace(dense_upper);
            ColVec_t fast_upper = b;
            fast.lower_transpose_solve_in_place(fast_upper);
            ASSERT_TRUE(same_bits(fast_upper, dense_upper)) << "n = " << n << ", trial " << trial;

            // The normal density's solve goes through the pivoting QR of c I.
            const double cov_scale = std::array<double, 5>{1.0, 0.37, 3e5, 1e-160, 0.0}[trial % 5];
            const Mat_t Sigma = dense_scaled(Mat_t::Identity(n, n), cov_scale);
            const mcmc::stats_mcmc::mvnorm_cov_t dense_cov(Sigma);
            const mcmc::stats_mcmc::mvnorm_cov_t fast_cov(
                square_matrix_t::scaled_identity(1.0, n).scaled(cov_scale));
            ASSERT_TRUE(same_bits(fast_cov.log_det(), dense_cov.log_det())) << "n = " << n;
            const ColVec_t mu = source(n);
            ASSERT_TRUE(same_bits(fast_cov.quad_form(b), dense_cov.quad_form(b)))
                << "n = " << n << ", trial " << trial;
            ASSERT_TRUE(same_bits(mcmc::stats_mcmc::dmvnorm(b, mu, fast_cov, true),
                                  mcmc::stats_mcmc::dmvnorm(b, mu, dense_cov, true)))
                << "n = " << n << ", trial " << trial;
        }
    }
}

// A diagonal held in O(n) form against the same matrix held densely: its
// inverse and Cholesky factor have the dense factorisations' entries, and
// its products, multiples and substitutions the dense routines' values.
TEST(DiagonalForm, MatchesTheDenseRoutinesOfTheSameMatrix)
{
    vector_source source(23);
    ColVec_t scratch;
    for (const Eigen::Index n : sizes) {
        if (n < 2 || !lu_inverse_checkable(n)) {
            continue;
        }
        for (int trial = 0; trial < 40; ++trial) {
            const Mat_t D = source.diagonal(n);
            const square_matrix_t fast = square_matrix_t::diagonal(D.diagonal());
            const Mat_t inverse = D.inverse();
            const Mat_t factor = mcmc::internal::chol_lower(D);
            ASSERT_TRUE(same_bits(ColVec_t(fast.inverse().to_dense().reshaped()),
                                  ColVec_t(Mat_t(inverse.cwiseAbs()).reshaped())))
                << "inverse, n = " << n << ", trial " << trial;
            ASSERT_TRUE(same_bits(ColVec_t(fast.cholesky_lower().to_dense().reshaped()),
                                  ColVec_t(factor.reshaped())))
                << "factor, n = " << n << ", trial " << trial;

            const double c = scales[trial % scales.size()];
            for (const bool of_inverse : {false, true}) {
                const Mat_t dense = c * (of_inverse ? inverse : D);
                const square_matrix_t held = (of_inverse ? fast.inverse() : fast).scaled(c);
                const ColVec_t v = source(n);
                ColVec_t expected(n);
                expected.noalias() = dense * v;
                ColVec_t product;
                held.mat_vec(product, v);
                ASSERT_TRUE(same_bits(product, expected)) << "n = " << n << ", trial " << trial;

                const double alpha = std::array<double, 5>{0.37, -1.3e-3, 0.0, 2e300, qnan}[trial % 5];
                ColVec_t x = trial % 3 == 0 ? ColVec_t(-alpha * expected) : source(n);
                ColVec_t dense_update = x;
                dense_update.noalias() += alpha * dense * v;
                held.add_scaled_mat_vec(x, alpha, v, scratch);
                ASSERT_TRUE(same_bits(x, dense_update)) << "n = " << n << ", trial " << trial;
            }

            const square_matrix_t fast_factor = fast.cholesky_lower();
            ColVec_t b = source(n);
            ColVec_t dense_lower = b;
            factor.triangularView<Eigen::Lower>().solveInPlace(dense_lower);
            ColVec_t fast_lower = b;
            fast_factor.lower_solve_in_place(fast_lower);
            ASSERT_TRUE(same_bits(fast_lower, dense_lower)) << "n = " << n << ", trial " << trial;
            ColVec_t dense_upper = b;
            factor.triangularView<Eigen::Lower>().transpose().solveInPlace(dense_upper);
            ColVec_t fast_upper = b;
            fast_factor.lower_transpose_solve_in_place(fast_upper);
            ASSERT_TRUE(same_bits(fast_upper, dense_upper)) << "n = " << n << ", trial " << trial;
        }
    }
}

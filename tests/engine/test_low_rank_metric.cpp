// The low-rank mass matrix: its O(n k) products against the dense matrix
// built from the same factors, its estimator on Gaussians whose answer is
// known, and NUTS learning it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mcmc/hamiltonian_common.hpp"
#include "mcmc/metric_low_rank.hpp"
#include "mcmc/nuts.hpp"
#include "test_helpers.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;
using mcmc::internal::low_rank_matrix_t;
using mcmc::internal::square_matrix_t;

namespace {

Mat_t normals(std::mt19937_64& gen, const int rows, const int cols)
{
    std::normal_distribution<double> z;
    return Mat_t::NullaryExpr(rows, cols, [&] { return z(gen); });
}

// n x k orthonormal columns.
Mat_t orthonormal(std::mt19937_64& gen, const int n, const int k)
{
    return Mat_t(normals(gen, n, k).householderQr().householderQ()).leftCols(k);
}

double rel_err(const Mat_t& a, const Mat_t& b) { return (a - b).norm() / b.norm(); }

}  // namespace

TEST(LowRankMatrix, ProductsSolvesAndFactorAgreeWithTheDenseMatrix)
{
    std::mt19937_64 gen(3);
    const int n = 40, k = 3;
    const ColVec_t d = normals(gen, n, 1).array().exp().matrix();
    const Mat_t u = orthonormal(gen, n, k);
    const ColVec_t mu = (ColVec_t(k) << 1e-3, 0.2, 50.0).finished();
    const mcmc::low_rank_metric_t lr{u, mu};
    const mcmc::internal::mass_matrix_t mass(d, n, lr);

    const Mat_t s = d.cwiseSqrt().asDiagonal();
    const Mat_t dense = s * (Mat_t::Identity(n, n) + u * (mu.array() - 1.0).matrix().asDiagonal() * u.transpose()) * s;
    EXPECT_LT(rel_err(mass.precond_matrix.to_dense(), dense), 1e-13);

    const ColVec_t v = normals(gen, n, 1);
    ColVec_t out;
    mass.precond_matrix.mat_vec(out, v);
    EXPECT_LT(rel_err(out, dense * v), 1e-13);
    // The inverse's product is the dense solve.
    mass.inv_precond_matrix.mat_vec(out, v);
    EXPECT_LT(rel_err(out, dense.lu().solve(v)), 1e-10);
    // x += a M^-1 v, as the leapfrog's position step.
    ColVec_t x = v, scratch;
    mass.inv_precond_matrix.add_scaled_mat_vec(x, 0.3, v, scratch);
    EXPECT_LT(rel_err(x, v + 0.3 * dense.lu().solve(v)), 1e-10);
    // The momentum factor F: F F^T = M = L L^T (L the dense Cholesky factor),
    // so F z has the covariance of L z; and F z is the dense product.
    const Mat_t f = mass.sqrt_precond_matrix.to_dense();
    const Mat_t l = dense.llt().matrixL();
    EXPECT_LT(rel_err(f * f.transpose(), l * l.transpose()), 1e-12);
    mass.sqrt_precond_matrix.mat_vec(out, v);
    EXPECT_LT(rel_err(out, f * v), 1e-13);
    // The kinetic energy p . M^-1 p / 2.
    ColVec_t kin_scratch;
    EXPECT_NEAR(mcmc::internal::kinetic_energy(v, mass.inv_precond_matrix, kin_scratch),
                v.dot(dense.lu().solve(v)) / 2.0, 1e-10 * v.squaredNorm());
}

TEST(LowRankEstimator, RecoversTheCovarianceInItsStrongDirections)
{
    // N(0, C) in 30 dimensions, C = diag(sd^2) with two directions (in the
    // rescaled space) stretched 400 and 1/400 times; exact draws and their
    // gradients -C^-1 x.
    std::mt19937_64 gen(7);
    const int n = 30, n_draws = 100;
    const ColVec_t sd = (0.5 * normals(gen, n, 1)).array().exp().matrix();
    const Mat_t u = orthonormal(gen, n, 2);
    const Mat_t inner = Mat_t::Identity(n, n) + u * ColVec_t((ColVec_t(2) << 399.0, 1.0 / 400.0 - 1.0).finished()).asDiagonal() * u.transpose();
    const Mat_t cov = sd.asDiagonal() * inner * sd.asDiagonal();
    const Mat_t draws = Mat_t(cov.llt().matrixL()) * normals(gen, n, n_draws);
    const Mat_t grads = -cov.llt().solve(draws);

    const auto est = mcmc::internal::estimate_low_rank(draws, grads);
    ASSERT_EQ(est.diag.size(), n);
    ASSERT_GE(est.correction.vecs.cols(), 2);
    const Mat_t learnt_cov =
        low_rank_matrix_t::symmetric(est.diag, est.correction.vecs, est.correction.vals)
            .inverse()
            .to_dense();
    // Along the stretched directions (mapped back by the scales) the learnt
    // covariance is the true one, within sampling error.
    for (int j = 0; j < 2; ++j) {
        const ColVec_t w = sd.cwiseInverse().asDiagonal() * u.col(j);
        EXPECT_NEAR(w.dot(learnt_cov * w) / w.dot(cov * w), 1.0, 0.35) << j;
    }
}

TEST(LowRankEstimator, IndependentCoordinatesKeepNoEigenpair)
{
    // A diagonal Gaussian: every gradient is -x / var, so the rescaled draws
    // and gradients agree and no eigenvalue leaves [1/100, 100].
    std::mt19937_64 gen(5);
    const int n = 12, n_draws = 60;
    const ColVec_t var = normals(gen, n, 1).array().exp().matrix();
    const Mat_t draws = var.cwiseSqrt().asDiagonal() * normals(gen, n, n_draws);
    const Mat_t grads = -(var.cwiseInverse().asDiagonal() * draws);
    const auto est = mcmc::internal::estimate_low_rank(draws, grads);
    EXPECT_TRUE(est.correction.empty());
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(est.diag[i] * var[i], 1.0, 1e-10) << i;
    }
}

TEST(LowRankEstimator, CorrectionsStayWithinTheRangeARestoreTakes)
{
    // Draws along (1, 1) and gradients along (1, -1), ever wider: eigenvalues
    // grow apart until rounding decides them; whatever is kept lies within
    // [1 / max_eigval, max_eigval], which a pickled state is checked against.
    std::mt19937_64 gen(9);
    const Mat_t t = normals(gen, 1, 10), r = normals(gen, 1, 10);
    const double max_eigval = mcmc::low_rank_metric_t::max_eigval;
    for (const double scale : {1.0, 1e5, 1e10, 1e15, 1e19, 1e25, 1e40}) {
        Mat_t draws(2, 10), grads(2, 10);
        draws << t, t;
        grads << r, -r;
        const auto est = mcmc::internal::estimate_low_rank(draws * scale, grads * scale);
        if (scale <= 1e5) {
            EXPECT_EQ(est.correction.vals.size(), 2) << scale;
        }
        EXPECT_TRUE((est.correction.vals.array() >= 1.0 / max_eigval).all()) << scale;
        EXPECT_TRUE((est.correction.vals.array() <= max_eigval).all()) << scale;
    }
}

class LowRankNuts : public ::testing::TestWithParam<bool> {};

TEST_P(LowRankNuts, LearnsTheCorrelationsAndSamplesTheMoments)
{
    // Ten coordinates with neighbour correlation 0.995 (correlation-matrix
    // eigenvalues far past 100 and 1/100) and scales 0.1 to 10.
    const int n = 10;
    Mat_t cov(n, n);
    const ColVec_t sd = ColVec_t::LinSpaced(n, -1.0, 1.0).unaryExpr([](double e) { return std::pow(10.0, e); });
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            cov(i, j) = sd[i] * sd[j] * std::pow(0.995, std::abs(i - j));
        }
    }
    const Mat_t precision = cov.inverse();
    const auto target = [&](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = -(precision * x);
        }
        return -0.5 * x.dot(precision * x);
    };
    mcmc::algo_settings_t settings;
    settings.rand_engine.seed(13);
    auto& s = settings.nuts_settings;
    s.n_burnin_draws = 1000;
    s.n_adapt_draws = 1000;
    s.n_keep_draws = 4000;
    s.target_accept_rate = 0.8;
    s.adapt_metric = mcmc::metric_adaptation_t::low_rank;
    s.multinomial = GetParam();
    Mat_t draws;
    mcmc::nuts(ColVec_t::Ones(n), target, draws, nullptr, settings);

    ASSERT_EQ(s.precond_mat.cols(), 1);
    ASSERT_FALSE(s.low_rank_metric.empty());
    EXPECT_EQ(s.low_rank_metric.vecs.rows(), n);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(draws.col(i).mean() / sd[i], 0.0, 0.15) << i;
        EXPECT_NEAR(test_helpers::sample_cov(draws, i, i) / cov(i, i), 1.0, 0.2) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(SliceAndMultinomial, LowRankNuts, ::testing::Bool());

// The low-rank mass matrix: its O(n k) products against the dense matrix
// built from the same factors, its estimator on Gaussians whose answer is
// known, and NUTS learning it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>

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
    // and gradients agree and no eigenvalue leaves [1/2, 2].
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

TEST(LowRankEstimator, GeometricMeanOfDiagonalMatrices)
{
    // A # B^-1 for diagonal A and B: sqrt(a / b) entry by entry.
    const Mat_t a = ColVec_t((ColVec_t(3) << 1.0, 4.0, 8.0).finished()).asDiagonal();
    const Mat_t b = ColVec_t((ColVec_t(3) << 1.0, 1.0, 0.5).finished()).asDiagonal();
    const Mat_t want = ColVec_t((ColVec_t(3) << 1.0, 2.0, 4.0).finished()).asDiagonal();
    EXPECT_LT((mcmc::internal::spd_mean(a, b) - want).norm(), 1e-12);
}

// Four draws of a 2-D Gaussian whose covariance C = R diag(lambda, 1/lambda)
// R^T (R the 45-degree rotation) they reproduce exactly (centred rows w with
// w w^T = 4 I), with their gradients -C^-1 x. C and C^-1 have the same
// diagonal, so the diagonal part is the identity and the scaled draws X and
// gradients G have X X^T = C / 4 and G G^T = C^-1 / 4: along R's columns the
// estimate is sqrt((1 + lambda / (4 gamma)) / (1 + 1 / (4 gamma lambda))) and
// its inverse.
struct two_d_case {
    Mat_t draws, grads, rot;
    explicit two_d_case(const double lambda)
    {
        const double h = std::sqrt(0.5);
        rot = (Mat_t(2, 2) << h, -h, h, h).finished();
        const Mat_t cov = rot * ColVec_t((ColVec_t(2) << lambda, 1.0 / lambda).finished()).asDiagonal() * rot.transpose();
        const Mat_t w = (Mat_t(2, 4) << 1, -1, 1, -1, 1, 1, -1, -1).finished();
        draws = Mat_t(cov.llt().matrixL()) * w;
        grads = -cov.llt().solve(draws);
    }
    static double covariance_eigenvalue(const double lambda, const double gamma)
    {
        return std::sqrt((1.0 + lambda / (4.0 * gamma)) / (1.0 + 1.0 / (4.0 * gamma * lambda)));
    }
};

class LowRankCutoff : public ::testing::TestWithParam<std::tuple<double, double, int>> {};

TEST_P(LowRankCutoff, KeepsTheEigenpairsPastTheCutoffWithTheirShrunkValues)
{
    const auto [lambda, gamma, n_kept] = GetParam();
    const two_d_case c(lambda);
    mcmc::internal::low_rank_settings_t settings;
    settings.gamma = gamma;
    const auto est = mcmc::internal::estimate_low_rank(c.draws, c.grads, settings);
    EXPECT_NEAR(est.diag[0], 1.0, 1e-12);
    EXPECT_NEAR(est.diag[1], 1.0, 1e-12);
    ASSERT_EQ(est.correction.vals.size(), n_kept);
    const double v = two_d_case::covariance_eigenvalue(lambda, gamma);
    if (n_kept == 2) {
        // In the covariance's ascending order: 1 / v along R's second column
        // (the mass matrix's eigenvalue v), then v along its first.
        EXPECT_NEAR(est.correction.vals[0], v, 1e-9 * v);
        EXPECT_NEAR(est.correction.vals[1], 1.0 / v, 1e-9 * v);
        EXPECT_NEAR(std::abs(est.correction.vecs.col(0).dot(c.rot.col(1))), 1.0, 1e-12);
        EXPECT_NEAR(std::abs(est.correction.vecs.col(1).dot(c.rot.col(0))), 1.0, 1e-12);
    }
}

// lambda 3 is past nutpie's cutoff of 2 (and 1/3 below 1/2); 1.5 is not; a
// gamma of 1/4 shrinks 3 to sqrt(3), within the cutoff.
INSTANTIATE_TEST_SUITE_P(Table, LowRankCutoff,
                         ::testing::Values(std::make_tuple(3.0, 1e-5, 2), std::make_tuple(1.5, 1e-5, 0),
                                           std::make_tuple(3.0, 0.25, 0), std::make_tuple(8.0, 0.25, 2)));

TEST(LowRankEstimator, ItsSubspaceFromTheGramMatrixIsTheSpanOfDrawsAndGradients)
{
    // More dimensions than columns: the estimate in the span of [X G] agrees
    // with the same estimate formed in the whole space (the dense geometric
    // mean of the n x n matrices).
    std::mt19937_64 gen(11);
    const int n = 40, n_draws = 8;
    const Mat_t a = normals(gen, n, n);
    const Mat_t cov = a * a.transpose() / n + 0.1 * Mat_t::Identity(n, n);
    Mat_t draws = Mat_t(cov.llt().matrixL()) * normals(gen, n, n_draws);
    Mat_t grads = -cov.llt().solve(draws) + 0.3 * normals(gen, n, n_draws);
    const auto est = mcmc::internal::estimate_low_rank(draws, grads);
    ASSERT_GE(est.correction.vals.size(), 1);
    const ColVec_t s = mcmc::internal::rescale_window(draws, grads);
    Mat_t cov_x = draws * draws.transpose() / 1e-5, cov_g = grads * grads.transpose() / 1e-5;
    cov_x.diagonal().array() += 1.0;
    cov_g.diagonal().array() += 1.0;
    const Mat_t whole = mcmc::internal::spd_mean(cov_x, cov_g);
    const Mat_t u = est.correction.vecs;
    const ColVec_t cov_vals = est.correction.vals.cwiseInverse();
    EXPECT_LT((u.transpose() * u - Mat_t::Identity(u.cols(), u.cols())).norm(), 1e-12);
    EXPECT_LT(rel_err(u.transpose() * whole * u, Mat_t(cov_vals.asDiagonal())), 1e-7);
    EXPECT_LT(rel_err(est.diag, ColVec_t(s.array().square().inverse().matrix())), 1e-14);
}

TEST(LowRankWindow, KeepsDrawsSpreadEvenlyOverTheWindow)
{
    // 100 draws into 8 columns: every other one is dropped each time they
    // fill, leaving every 16th (0, 16, ..., 96); the estimate is theirs.
    std::mt19937_64 gen(2);
    const int n = 5;
    const Mat_t draws = normals(gen, n, 100), grads = -draws + 0.3 * normals(gen, n, 100);
    mcmc::internal::low_rank_settings_t settings;
    settings.max_draws = 8;
    mcmc::internal::draw_grad_window_t window(settings);
    for (int t = 0; t < 100; ++t) {
        window.add(draws.col(t), grads.col(t));
    }
    EXPECT_EQ(window.count(), 100U);
    Mat_t kept_draws(n, 7), kept_grads(n, 7);
    for (int j = 0; j < 7; ++j) {
        kept_draws.col(j) = draws.col(16 * j);
        kept_grads.col(j) = grads.col(16 * j);
    }
    const auto got = window.estimate();
    const auto want = mcmc::internal::estimate_low_rank(kept_draws, kept_grads, settings);
    EXPECT_EQ(got.diag, want.diag);
    EXPECT_EQ(got.correction.vals, want.correction.vals);
    // A cleared window starts afresh.
    window.clear();
    for (int t = 0; t < 3; ++t) {
        window.add(draws.col(t), grads.col(t));
    }
    EXPECT_EQ(window.count(), 3U);
    EXPECT_EQ(window.estimate().diag,
              mcmc::internal::estimate_low_rank(draws.leftCols(3), grads.leftCols(3), settings).diag);
}

TEST(LowRankEstimator, ACoordinateThatNeverMovedKeepsUnitScale)
{
    // Three equal draws in one coordinate: no spread in the draws or the
    // gradients (the mean's rounding must not make one), so its scale is 1.
    Mat_t draws = (Mat_t(2, 3) << 0.1, 0.1, 0.1, 1.0, 2.0, -0.5).finished();
    Mat_t grads = (Mat_t(2, 3) << -0.7, -0.7, -0.7, -1.0, -2.0, 0.5).finished();
    const auto est = mcmc::internal::estimate_low_rank(draws, grads);
    EXPECT_EQ(est.diag[0], 1.0);
    EXPECT_NEAR(est.diag[1], 1.0, 1e-12);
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

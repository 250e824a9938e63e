// RWMH engine runs, including the bounded path that Python cannot reach.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mcmc/rwmh.hpp"
#include "stats/rnorm.hpp"
#include "test_helpers.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;

namespace {

// Fields not set here keep their defaults, so each test overrides only what it is about. The
// engine is built from the seed, which makes every run reproducible.
mcmc::algo_settings_t rwmh_settings(std::size_t n_burnin, std::size_t n_keep, std::uint64_t seed)
{
    mcmc::algo_settings_t settings;
    settings.rand_engine = mcmc::rand_engine_t(seed);
    settings.rwmh_settings.n_burnin_draws = n_burnin;
    settings.rwmh_settings.n_keep_draws = n_keep;
    return settings;
}

// Log density up to a constant; the missing normalising term cancels in the acceptance ratio.
double std_normal_lp(const ColVec_t& x, void*) { return -0.5 * x.squaredNorm(); }

}  // namespace

TEST(Rwmh, FirstProposalFollowsCholeskyFactorAndStream)
{
    auto settings = rwmh_settings(0, 1, 3);
    // The lower Cholesky factor of this matrix is [[2, 0], [1, 1]], since 2*2 = 4, 2*1 = 2 and 1*1
    // + 1*1 = 2. From a zero start the first proposal is therefore 0.5 * (2*z0, z0 + z1).
    settings.rwmh_settings.cov_mat = (Mat_t(2, 2) << 4, 2, 2, 2).finished();
    settings.rwmh_settings.par_scale = 0.5;

    ColVec_t seen;
    auto flat = [&](const ColVec_t& x, void*) {
        seen = x;
        return 0.0;  // every proposal is accepted
    };
    Mat_t draws;
    const ColVec_t x0 = ColVec_t::Zero(2);
    ASSERT_TRUE(mcmc::rwmh(x0, flat, draws, nullptr, settings));

    // A fresh engine with the run's seed replays its stream. With no burn-in, the first two
    // normals are the ones behind the only draw, and z0 must be taken before z1.
    mcmc::rand_engine_t engine(3);
    const double z0 = stats::rnorm(0.0, 1.0, engine);
    const double z1 = stats::rnorm(0.0, 1.0, engine);
    EXPECT_DOUBLE_EQ(draws(0, 0), 0.5 * 2 * z0);
    EXPECT_DOUBLE_EQ(draws(0, 1), 0.5 * (z0 + z1));
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 1u);
}

TEST(Rwmh, CallerEngineIsNotAdvancedAndRunsRepeat)
{
    auto settings = rwmh_settings(10, 50, 11);
    const mcmc::rand_engine_t before = settings.rand_engine;
    Mat_t a, b;
    mcmc::rwmh(ColVec_t::Zero(3), std_normal_lp, a, nullptr, settings);
    EXPECT_TRUE(settings.rand_engine == before);
    mcmc::rwmh(ColVec_t::Zero(3), std_normal_lp, b, nullptr, settings);
    // Exact equality is expected, because both runs start from the same engine state.
    EXPECT_EQ(a, b);
    EXPECT_LE(settings.rwmh_settings.n_accept_draws, 50u);
}

TEST(Rwmh, NoKeptDrawsAndNullSettings)
{
    auto settings = rwmh_settings(5, 0, 1);
    // A stale count, to show that a run which keeps nothing still resets it to 0.
    settings.rwmh_settings.n_accept_draws = 7;
    Mat_t draws;
    EXPECT_TRUE(mcmc::rwmh(ColVec_t::Zero(2), std_normal_lp, draws, nullptr, settings));
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 0u);

    // A null record runs with the defaults (1000 + 1000 iterations).
    EXPECT_TRUE(mcmc::internal::rwmh_impl(ColVec_t::Zero(1), std_normal_lp, draws, nullptr, nullptr));
    EXPECT_EQ(draws.rows(), 1000);
}

TEST(Rwmh, NonFiniteStartingDensities)
{
    const double inf = std::numeric_limits<double>::infinity();
    // +inf or NaN at the start: refused before any iteration.
    auto settings = rwmh_settings(0, 20, 2);
    Mat_t draws;
    for (double start_lp : {inf, std::nan("")}) {
        // Only the origin, where the chain starts, has a bad density, so the exception can come
        // only from the starting point.
        auto bad_start = [start_lp](const ColVec_t& x, void*) { return x.isZero() ? start_lp : 0.0; };
        EXPECT_THROW(mcmc::rwmh(ColVec_t::Zero(2), bad_start, draws, nullptr, settings),
                     mcmc::non_finite_start_error);
    }

    // -inf at the start: the first proposal is accepted whatever it is.
    for (double start_lp : {-inf}) {
        auto bad_start = [start_lp](const ColVec_t& x, void*) {
            // The offset of -1e6 makes the proposal's density tiny but finite, which still beats
            // -inf.
            return x.isZero() ? start_lp : -0.5 * x.squaredNorm() - 1e6;
        };
        mcmc::rwmh(ColVec_t::Zero(2), bad_start, draws, nullptr, settings);
        // With no burn-in, row 0 is the state after the first iteration, so a nonzero row means
        // the chain left the origin at once.
        EXPECT_FALSE(draws.row(0).isZero());
        EXPECT_GE(settings.rwmh_settings.n_accept_draws, 1u);
    }
}

TEST(Rwmh, BoundedRunStaysInsideAndRecoversMoments)
{
    // Exponential(1) on x >= 0 and Uniform(2, 6): sampled in the unbounded
    // space, the user's kernel only ever sees points inside the box.
    const double inf = std::numeric_limits<double>::infinity();
    auto settings = rwmh_settings(2000, 40000, 5);
    settings.vals_bound = true;
    settings.lower_bounds = (ColVec_t(2) << 0.0, 2.0).finished();
    settings.upper_bounds = (ColVec_t(2) << inf, 6.0).finished();
    settings.rwmh_settings.par_scale = 1.5;

    bool left_box = false;
    auto target = [&](const ColVec_t& x, void*) {
        if (x(0) < 0.0 || x(1) < 2.0 || x(1) > 6.0) {
            left_box = true;
        }
        // The kernel is constant in x(1), which makes that coordinate uniform on its interval.
        return -x(0);
    };
    Mat_t draws;
    mcmc::rwmh((ColVec_t(2) << 1.0, 3.0).finished(), target, draws, nullptr, settings);

    EXPECT_FALSE(left_box);
    EXPECT_GE(draws.col(0).minCoeff(), 0.0);
    EXPECT_GE(draws.col(1).minCoeff(), 2.0);
    EXPECT_LE(draws.col(1).maxCoeff(), 6.0);
    // The moments also check the change of variables: without its Jacobian term the chain would
    // stay inside the box but follow another distribution.
    EXPECT_NEAR(draws.col(0).mean(), 1.0, 0.08);
    EXPECT_NEAR(draws.col(1).mean(), 4.0, 0.08);
    // The variance of Uniform(2, 6) is (6 - 2)^2 / 12, about 1.333.
    EXPECT_NEAR(test_helpers::sample_cov(draws, 1, 1), 16.0 / 12.0, 0.1);
}

TEST(Rwmh, CorrelatedGaussianMoments)
{
    auto settings = rwmh_settings(1000, 50000, 9);
    settings.rwmh_settings.cov_mat = (Mat_t(2, 2) << 1.0, 0.8, 0.8, 1.0).finished();
    settings.rwmh_settings.par_scale = 1.5;
    const Mat_t prec = settings.rwmh_settings.cov_mat.inverse();
    auto target = [&](const ColVec_t& x, void*) { return -0.5 * x.dot(prec * x); };
    Mat_t draws;
    mcmc::rwmh(ColVec_t::Zero(2), target, draws, nullptr, settings);
    // Successive draws are correlated, so the tolerance is far wider than the 1 / sqrt(50000),
    // about 0.0045, of independent draws.
    EXPECT_NEAR(draws.col(0).mean(), 0.0, 0.06);
    EXPECT_NEAR(draws.col(1).mean(), 0.0, 0.06);
    EXPECT_NEAR(test_helpers::sample_cov(draws, 0, 1), 0.8, 0.08);
}

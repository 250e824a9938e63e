// MALA engine runs, its proposal correction and the Gaussian log densities,
// including the bounded path that Python cannot reach.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mcmc/mala.hpp"
#include "stats/dmvnorm.hpp"
#include "stats/rnorm.hpp"
#include "test_helpers.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;

namespace {

constexpr double log_2pi = 1.8378770664093456;

// Only the fields listed here are set. The preconditioner and bounds keep their defaults, and a
// test that needs others assigns them on the returned object before the run.
mcmc::algo_settings_t mala_settings(std::size_t n_burnin, std::size_t n_keep, std::uint64_t seed,
                                    double step_size)
{
    mcmc::algo_settings_t settings;
    settings.rand_engine = mcmc::rand_engine_t(seed);
    settings.mala_settings.n_burnin_draws = n_burnin;
    settings.mala_settings.n_keep_draws = n_keep;
    settings.mala_settings.step_size = step_size;
    return settings;
}

// N(0, cov) with its gradient.
struct gaussian_target {
    // Inverse of the covariance, so both the gradient and the quadratic form are plain products
    // with no solve.
    Mat_t prec;

    // The normalising constant is left out: acceptance depends on differences of log densities,
    // where it cancels. A null grad_out asks for the value alone, so the pointer has to be tested
    // before it is written.
    double operator()(const ColVec_t& x, ColVec_t* grad_out, void*) const
    {
        if (grad_out) {
            *grad_out = -(prec * x);
        }
        return -0.5 * x.dot(prec * x);
    }
};

}  // namespace

TEST(Dmvnorm, MatchesClosedForm)
{
    // N(1, 4) at 3: -0.5 ln(2 pi) - 0.5 (ln 4 + 1).
    const ColVec_t x = ColVec_t::Constant(1, 3.0);
    const ColVec_t mu = ColVec_t::Constant(1, 1.0);
    const Mat_t var = Mat_t::Constant(1, 1, 4.0);
    // The squared distance over the variance is (3 - 1)^2 / 4 = 1, which is the 1 added to ln 4.
    EXPECT_NEAR(mcmc::stats_mcmc::dmvnorm(x, mu, var, true), -0.5 * log_2pi - 0.5 * (std::log(4.0) + 1.0),
                1e-14);
    EXPECT_NEAR(mcmc::stats_mcmc::dmvnorm(x, mu, var, false),
                std::exp(-0.5 * log_2pi - 0.5 * (std::log(4.0) + 1.0)), 1e-15);

    // Correlated 2-D case against the determinant and inverse directly.
    const Mat_t cov = (Mat_t(2, 2) << 2.0, 0.6, 0.6, 1.0).finished();
    const ColVec_t x2 = (ColVec_t(2) << 0.3, -1.2).finished();
    const ColVec_t mu2 = (ColVec_t(2) << -0.5, 0.4).finished();
    const ColVec_t d = x2 - mu2;
    // In two dimensions the constant is -(2 / 2) ln(2 pi), hence a whole log_2pi here against half
    // of one in the 1-D case.
    const double expected = -log_2pi - 0.5 * (std::log(cov.determinant()) + d.dot(cov.inverse() * d));
    EXPECT_NEAR(mcmc::stats_mcmc::dmvnorm(x2, mu2, cov, true), expected, 1e-13);
}

TEST(Dmvnorm, DensityIsCappedAtLargestDouble)
{
    // The determinant is 1e-900, so the log density at the centre is about 1036 - 2.8 = 1033. That
    // is an ordinary double, but its exponential overflows, since exp passes the largest double
    // near 709.8. The density must then come back as the largest finite value, not infinity.
    const Mat_t tiny = Mat_t::Identity(3, 3) * 1e-300;
    const ColVec_t x = ColVec_t::Zero(3);
    EXPECT_GT(mcmc::stats_mcmc::dmvnorm(x, x, tiny, true), 1000.0);
    EXPECT_EQ(mcmc::stats_mcmc::dmvnorm(x, x, tiny, false), std::numeric_limits<double>::max());
}

TEST(GaussianLogDensity, EqualsDmvnormAndReadsOnlyLowerTriangle)
{
    Mat_t chol = (Mat_t(3, 3) << 2.0, 0.0, 0.0, 1.0, 1.5, 0.0, -0.5, 0.3, 0.7).finished();
    const Mat_t cov = chol * chol.transpose();
    const ColVec_t x = (ColVec_t(3) << 0.4, -1.0, 2.0).finished();
    const double expected = mcmc::stats_mcmc::dmvnorm(x, ColVec_t::Zero(3), cov, true);

    // The expected value is already computed from the true factor. Junk above the diagonal now
    // shifts the result if the routine reads any of those three entries.
    chol(0, 1) = 99.0;
    chol(0, 2) = -7.0;
    chol(1, 2) = 3.0;
    EXPECT_NEAR(mcmc::internal::gaussian_log_density(x, chol), expected, 1e-13);
}

TEST(Mala, PropAdjustmentMatchesHandComputation)
{
    // Standard normal target, P = 1: the mean is x (1 - h^2 / 2) and the
    // proposal variance h^2.
    const double h = 0.8;
    const double prev = 0.5;
    const double prop = -1.1;
    const mcmc::internal::box_bounds_t bounds(mcmc::algo_settings_t(), 1);
    mcmc::internal::mala_mean_t mean_fn(gaussian_target{Mat_t::Identity(1, 1)}, bounds,
                                        Mat_t::Identity(1, 1));

    // Log density of proposing `to` when standing at `from`. With h = 0.8 the mean is 0.68 from:
    // 0.34 when leaving 0.5 and -0.748 when leaving -1.1.
    auto log_q = [h](double to, double from) {
        const double m = from * (1.0 - h * h / 2.0);
        return -0.5 * log_2pi - std::log(h) - 0.5 * (to - m) * (to - m) / (h * h);
    };
    const double adj = mcmc::internal::mala_prop_adjustment(
        ColVec_t::Constant(1, prop), ColVec_t::Constant(1, prev), h, false, Mat_t::Identity(1, 1),
        mean_fn, nullptr);
    // Backward move minus forward move, so a swapped sign fails. The constants cancel and leave
    // -0.5 (1.248^2 - 1.44^2) / 0.64 = -1.2168 + 1.62 = 0.4032.
    EXPECT_NEAR(adj, log_q(prev, prop) - log_q(prop, prev), 1e-13);
}

TEST(Mala, FirstProposalUsesCholeskyFactorOfPrecond)
{
    // For P = [[4, 2], [2, 2]] the noise factor is S = [[2, 0], [1, 1]].
    const double h = 0.5;
    // No burn-in and one kept draw give a single iteration, so the first proposal is the only one.
    auto settings = mala_settings(0, 1, 7, h);
    const Mat_t P = (Mat_t(2, 2) << 4.0, 2.0, 2.0, 2.0).finished();
    settings.mala_settings.precond_mat = P;

    std::vector<ColVec_t> value_points;
    const gaussian_target target{Mat_t::Identity(2, 2)};
    auto kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void* data) {
        // Calls that also want a gradient are not recorded. This leaves two points: the start
        // value, then the proposal.
        if (!grad_out) {
            value_points.push_back(x);
        }
        return target(x, grad_out, data);
    };
    const ColVec_t x0 = (ColVec_t(2) << 1.0, -0.5).finished();
    Mat_t draws;
    ASSERT_TRUE(mcmc::mala(x0, kernel, draws, nullptr, settings));

    // A fresh engine with the run's seed replays its normals. The comparison holds only if the run
    // draws nothing before these two and fills the noise vector in index order.
    mcmc::rand_engine_t engine(7);
    const double z0 = stats::rnorm(0.0, 1.0, engine);
    const double z1 = stats::rnorm(0.0, 1.0, engine);
    // The gradient at x0 is -x0, so the drift is -0.125 P x0 = (-0.375, -0.125) and the mean is
    // (0.625, -0.625).
    const ColVec_t mean = x0 + (h * h * P) * (-x0) / 2.0;
    ASSERT_EQ(value_points.size(), 2u);
    EXPECT_NEAR(value_points[1](0), mean(0) + h * 2.0 * z0, 1e-14);
    // The second row of S is (1, 1), so both normals enter here while the first coordinate takes
    // z0 alone. A symmetric square root of P would mix them in both coordinates.
    EXPECT_NEAR(value_points[1](1), mean(1) + h * (z0 + z1), 1e-14);
}

TEST(Mala, KernelCallSequence)
{
    auto settings = mala_settings(1, 1, 3, 0.7);
    std::string calls;
    std::vector<ColVec_t> points;
    const gaussian_target target{Mat_t::Identity(2, 2)};
    auto kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void* data) {
        calls += grad_out ? 'g' : 'v';
        points.push_back(x);
        return target(x, grad_out, data);
    };
    Mat_t draws;
    mcmc::mala(ColVec_t::Constant(2, 0.3), kernel, draws, nullptr, settings);

    // Start value, then per iteration: gradient at the current point, value
    // at the proposal, gradients at the proposal and the current point.
    EXPECT_EQ(calls, "vgvgggvgg");
    for (std::size_t it = 0; it < 2; ++it) {
        // Index of the iteration's first call: one start value, then four calls per iteration, so
        // 1 and 5.
        const std::size_t b = 1 + 4 * it;
        EXPECT_EQ(points[b + 1], points[b + 2]);
        // The last gradient is still taken at the point the iteration began from, so the chain may
        // move only after the correction is computed.
        EXPECT_EQ(points[b], points[b + 3]);
    }
}

TEST(Mala, CallerEngineUntouchedRunsRepeatAndCountsOnlyKept)
{
    auto settings = mala_settings(200, 300, 11, 0.9);
    settings.rng_seed_value = 1234;
    // Copied before the run, so that any advance of the caller's engine shows up in the
    // comparison.
    const mcmc::rand_engine_t before = settings.rand_engine;
    const gaussian_target target{Mat_t::Identity(3, 3)};
    Mat_t a, b;
    mcmc::mala(ColVec_t::Zero(3), target, a, nullptr, settings);
    EXPECT_TRUE(settings.rand_engine == before);
    EXPECT_EQ(settings.rng_seed_value, 1234u);
    EXPECT_EQ(settings.mala_settings.step_size, 0.9);
    mcmc::mala(ColVec_t::Zero(3), target, b, nullptr, settings);
    EXPECT_EQ(a, b);
    EXPECT_GT(settings.mala_settings.n_accept_draws, 0u);
    // The bound is the number of kept draws, not the 500 iterations in total, because burn-in
    // acceptances are not counted.
    EXPECT_LE(settings.mala_settings.n_accept_draws, 300u);

    // Rejected kept iterations repeat the previous row.
    std::size_t n_moves = 0;
    for (Eigen::Index r = 1; r < a.rows(); ++r) {
        // Each comparison adds 0 or 1. Row 0 has no predecessor here, so its own acceptance goes
        // unseen and the check is an upper bound, not an equality.
        n_moves += a.row(r) != a.row(r - 1);
    }
    EXPECT_LE(n_moves, settings.mala_settings.n_accept_draws);
}

TEST(Mala, NoKeptDrawsAndNullSettings)
{
    auto settings = mala_settings(5, 0, 1, 1.0);
    // A stale count, so that the zero expected below shows the run resets it even when nothing is
    // kept.
    settings.mala_settings.n_accept_draws = 9;
    const gaussian_target target{Mat_t::Identity(2, 2)};
    Mat_t draws;
    EXPECT_TRUE(mcmc::mala(ColVec_t::Zero(2), target, draws, nullptr, settings));
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(draws.cols(), 2);
    EXPECT_EQ(settings.mala_settings.n_accept_draws, 0u);

    const gaussian_target target_1d{Mat_t::Identity(1, 1)};
    // With a null settings pointer the run falls back on default settings, which keep 1000 draws.
    EXPECT_TRUE(mcmc::internal::mala_impl(ColVec_t::Zero(1), target_1d, draws, nullptr, nullptr));
    EXPECT_EQ(draws.rows(), 1000);
}

TEST(Mala, NonFiniteDensities)
{
    const double inf = std::numeric_limits<double>::infinity();
    const gaussian_target target{Mat_t::Identity(1, 1)};
    Mat_t draws;

    // Proposals of value +inf or NaN are rejected from a finite start.
    for (double bad : {inf, std::nan("")}) {
        auto settings = mala_settings(0, 50, 4, 1.0);
        auto kernel = [&](const ColVec_t& x, ColVec_t* g, void* d) {
            const double v = target(x, g, d);
            // The exact comparison works because the start reaches the kernel unchanged, while a
            // continuous proposal practically never lands on 0.25 again.
            return x(0) == 0.25 ? v : bad;
        };
        mcmc::mala(ColVec_t::Constant(1, 0.25), kernel, draws, nullptr, settings);
        EXPECT_TRUE((draws.array() == 0.25).all());
        EXPECT_EQ(settings.mala_settings.n_accept_draws, 0u);
    }

    // A start of value +inf is refused before any iteration.
    auto settings = mala_settings(0, 30, 4, 1.0);
    // From a value of +inf each finite proposal would have acceptance ratio zero and the chain
    // could never leave, hence the exception.
    auto peak = [&](const ColVec_t& x, ColVec_t* g, void* d) {
        const double v = target(x, g, d);
        return x(0) == 0.25 ? inf : v;
    };
    EXPECT_THROW(mcmc::mala(ColVec_t::Constant(1, 0.25), peak, draws, nullptr, settings),
                 mcmc::non_finite_start_error);

    // A start of value -inf is left by the first finite proposal.
    auto pit = [&](const ColVec_t& x, ColVec_t* g, void* d) {
        const double v = target(x, g, d);
        return x(0) == 0.25 ? -inf : v;
    };
    mcmc::mala(ColVec_t::Constant(1, 0.25), pit, draws, nullptr, settings);
    // Moving from -inf to a finite value has an infinite ratio, so the very first row must already
    // differ from the start.
    EXPECT_NE(draws(0, 0), 0.25);
}

TEST(Mala, BoundedRunStaysInsideAndRecoversMoments)
{
    // Gamma(3, 1) on x >= 0 and Beta(2, 2) stretched over (2, 6), sampled in
    // the unbounded space; the user's kernel only sees points inside. A
    // non-diagonal preconditioner must leave the target as it is: the
    // correction has to use the covariance of the noise actually added.
    const double inf = std::numeric_limits<double>::infinity();
    const Mat_t correlated = (Mat_t(2, 2) << 1.0, 0.6, 0.6, 0.8).finished();
    // The empty matrix selects the identity preconditioner.
    for (const Mat_t& precond : {Mat_t(), correlated}) {
        auto settings = mala_settings(2000, 100000, 5, 0.9);
        settings.mala_settings.precond_mat = precond;
        settings.vals_bound = true;
        settings.lower_bounds = (ColVec_t(2) << 0.0, 2.0).finished();
        settings.upper_bounds = (ColVec_t(2) << inf, 6.0).finished();

        bool left_box = false;
        auto target = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
            // The edges count as outside too: the logs and reciprocals below are infinite there.
            if (x(0) <= 0.0 || x(1) <= 2.0 || x(1) >= 6.0) {
                left_box = true;
            }
            if (grad_out) {
                *grad_out =
                    (ColVec_t(2) << 2.0 / x(0) - 1.0, 1.0 / (x(1) - 2.0) - 1.0 / (6.0 - x(1)))
                        .finished();
            }
            // Log density in the bounded coordinates, without constants or any Jacobian term. The
            // moments below come out right only if the engine adds the log Jacobian of its
            // transform itself.
            return 2.0 * std::log(x(0)) - x(0) + std::log(x(1) - 2.0) + std::log(6.0 - x(1));
        };
        Mat_t draws;
        mcmc::mala((ColVec_t(2) << 1.0, 3.0).finished(), target, draws, nullptr, settings);

        SCOPED_TRACE(precond.size() ? "correlated preconditioner" : "identity");
        EXPECT_FALSE(left_box);
        EXPECT_GT(draws.col(0).minCoeff(), 0.0);
        EXPECT_GT(draws.col(1).minCoeff(), 2.0);
        EXPECT_LT(draws.col(1).maxCoeff(), 6.0);
        // About five Monte Carlo standard errors each.
        EXPECT_NEAR(draws.col(0).mean(), 3.0, 0.15);
        // Gamma(3, 1) has mean and variance 3. Beta(2, 2) has mean 1/2 and variance 1/20, so
        // stretched by 4 from 2 it has mean 4 and variance 16 / 20 = 0.8.
        EXPECT_NEAR(test_helpers::sample_cov(draws, 0, 0), 3.0, 0.3);
        EXPECT_NEAR(draws.col(1).mean(), 4.0, 0.07);
        EXPECT_NEAR(test_helpers::sample_cov(draws, 1, 1), 0.8, 0.12);
        // The coordinates are independent in the target, so correlation left over from the
        // preconditioner would show here.
        EXPECT_NEAR(test_helpers::sample_cov(draws, 0, 1), 0.0, 0.1);
    }
}

TEST(Dmvnorm, ZeroDimensionalNormalHasLogDensityZero)
{
    const mcmc::ColVec_t empty(0);
    // With no coordinates the log determinant, the quadratic form and the 2 pi term are all empty
    // sums, so the log density is exactly 0 and the density exp(0) = 1.
    EXPECT_EQ(mcmc::stats_mcmc::dmvnorm(empty, empty, mcmc::Mat_t(0, 0), true), 0.0);
    EXPECT_EQ(mcmc::stats_mcmc::dmvnorm(empty, empty, mcmc::Mat_t(0, 0), false), 1.0);
}

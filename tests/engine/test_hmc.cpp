// HMC engine runs: the stream and the leapfrog by hand, call pattern,
// non-finite energies and the bounded path that Python cannot reach.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mcmc/hmc.hpp"
#include "stats/rnorm.hpp"
#include "test_helpers.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;

namespace {

const double inf = std::numeric_limits<double>::infinity();

mcmc::algo_settings_t hmc_settings(std::size_t n_burnin, std::size_t n_keep, std::size_t n_leap,
                                   double step_size, std::uint64_t seed)
{
    mcmc::algo_settings_t settings;
    settings.rand_engine = mcmc::rand_engine_t(seed);
    settings.hmc_settings.n_burnin_draws = n_burnin;
    settings.hmc_settings.n_keep_draws = n_keep;
    settings.hmc_settings.n_leap_steps = n_leap;
    settings.hmc_settings.step_size = step_size;
    return settings;
}

double std_normal_kernel(const ColVec_t& x, ColVec_t* grad, void*)
{
    if (grad) {
        *grad = -x;
    }
    return -0.5 * x.squaredNorm();
}

}  // namespace

TEST(Hmc, OneIterationByHandWithMassMatrix)
{
    const double eps = 0.3;
    auto settings = hmc_settings(0, 1, 2, eps, 17);
    const Mat_t M = (Mat_t(2, 2) << 4, 2, 2, 2).finished();
    settings.hmc_settings.precond_mat = M;
    const ColVec_t x0 = (ColVec_t(2) << 0.5, -1.0).finished();

    Mat_t draws;
    ASSERT_TRUE(mcmc::hmc(x0, std_normal_kernel, draws, nullptr, settings));

    // The same iteration written out: momentum L * z with L = [[2, 0], [1, 1]],
    // two unmerged leapfrog steps, the energy test against one uniform.
    mcmc::rand_engine_t engine(17);
    const double z0 = stats::rnorm(0.0, 1.0, engine);
    const double z1 = stats::rnorm(0.0, 1.0, engine);
    ColVec_t p = (ColVec_t(2) << 2 * z0, z0 + z1).finished();
    const Mat_t M_inv = M.inverse();
    const double K0 = p.dot(M_inv * p) / 2;
    ColVec_t x = x0;
    for (int i = 0; i < 2; ++i) {
        p += eps * (-x) / 2;
        x += eps * (M_inv * p);
        p += eps * (-x) / 2;
    }
    const double H0 = 0.5 * x0.squaredNorm() + K0;
    const double H1 = 0.5 * x.squaredNorm() + p.dot(M_inv * p) / 2;
    const bool accept = std::log(stats::runif(engine)) < H0 - H1;
    const ColVec_t expected = accept ? x : x0;

    EXPECT_NEAR(draws(0, 0), expected(0), 1e-13);
    EXPECT_NEAR(draws(0, 1), expected(1), 1e-13);
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, accept ? 1u : 0u);
}

TEST(Hmc, KernelCallPattern)
{
    // One value request at the start; per iteration two gradient requests per
    // leapfrog step, each at the position reached, then one value request.
    auto settings = hmc_settings(1, 1, 3, 0.1, 2);
    std::vector<bool> with_grad;
    auto kernel = [&](const ColVec_t& x, ColVec_t* grad, void* data) {
        with_grad.push_back(grad != nullptr);
        return std_normal_kernel(x, grad, data);
    };
    Mat_t draws;
    mcmc::hmc(ColVec_t::Ones(2), kernel, draws, nullptr, settings);
    const std::vector<bool> iteration = {true, true, true, true, true, true, false};
    std::vector<bool> expected = {false};
    expected.insert(expected.end(), iteration.begin(), iteration.end());
    expected.insert(expected.end(), iteration.begin(), iteration.end());
    EXPECT_EQ(with_grad, expected);
}

TEST(Hmc, ZeroLeapStepsAcceptEverythingAndEngineStays)
{
    auto settings = hmc_settings(3, 20, 0, 0.5, 8);
    const mcmc::rand_engine_t before = settings.rand_engine;
    int n_grad = 0;
    auto kernel = [&](const ColVec_t& x, ColVec_t* grad, void* data) {
        n_grad += grad != nullptr;
        return std_normal_kernel(x, grad, data);
    };
    const ColVec_t x0 = (ColVec_t(3) << 1, 2, 3).finished();
    Mat_t draws;
    mcmc::hmc(x0, kernel, draws, nullptr, settings);
    EXPECT_EQ(n_grad, 0);
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, 20u);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_EQ(ColVec_t(draws.row(r).transpose()), x0);
    }
    EXPECT_TRUE(settings.rand_engine == before);

    // Only the count modulo 2^32 is used: 2^32 steps behave as none.
    settings.hmc_settings.n_leap_steps = std::size_t(1) << 32;
    mcmc::hmc(x0, kernel, draws, nullptr, settings);
    EXPECT_EQ(n_grad, 0);
}

TEST(Hmc, RunsRepeatAndNullSettingsUseDefaults)
{
    auto settings = hmc_settings(5, 30, 4, 0.4, 21);
    Mat_t a, b;
    mcmc::hmc(ColVec_t::Zero(2), std_normal_kernel, a, nullptr, settings);
    mcmc::hmc(ColVec_t::Zero(2), std_normal_kernel, b, nullptr, settings);
    EXPECT_EQ(a, b);
    EXPECT_LE(settings.hmc_settings.n_accept_draws, 30u);

    settings.hmc_settings.n_keep_draws = 0;
    mcmc::hmc(ColVec_t::Zero(2), std_normal_kernel, a, nullptr, settings);
    EXPECT_EQ(a.rows(), 0);
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, 0u);

    // Defaults: 1000 + 1000 iterations of one leapfrog step.
    EXPECT_TRUE(mcmc::internal::hmc_impl(ColVec_t::Zero(1), std_normal_kernel, a, nullptr,
                                         nullptr));
    EXPECT_EQ(a.rows(), 1000);
}

TEST(Hmc, NonFiniteEnergies)
{
    auto settings = hmc_settings(0, 10, 2, 0.3, 4);
    const ColVec_t x0 = ColVec_t::Zero(2);
    Mat_t draws;

    // NaN at the start, where every comparison would be NaN: refused.
    auto nan_start = [](const ColVec_t& x, ColVec_t* grad, void* data) {
        const double lp = std_normal_kernel(x, grad, data);
        return x.isZero() ? std::nan("") : lp;
    };
    EXPECT_THROW(mcmc::hmc(x0, nan_start, draws, nullptr, settings), mcmc::non_finite_start_error);

    // -inf at the start: the first finite proposal is accepted.
    auto neginf_start = [](const ColVec_t& x, ColVec_t* grad, void* data) {
        const double lp = std_normal_kernel(x, grad, data);
        return x.isZero() ? -inf : lp;
    };
    mcmc::hmc(x0, neginf_start, draws, nullptr, settings);
    EXPECT_FALSE(draws.row(0).isZero());

    // Proposals of value +inf, -inf or NaN are all rejected.
    for (double bad : {inf, -inf, std::nan("")}) {
        auto bad_away = [bad](const ColVec_t& x, ColVec_t* grad, void* data) {
            const double lp = std_normal_kernel(x, grad, data);
            return x.isZero() ? lp : bad;
        };
        mcmc::hmc(x0, bad_away, draws, nullptr, settings);
        EXPECT_TRUE(draws.isZero());
        EXPECT_EQ(settings.hmc_settings.n_accept_draws, 0u);
    }
}

TEST(Hmc, BoundedRunStaysInsideAndRecoversMoments)
{
    // Half-normal on x >= 0 and Uniform(2, 6), sampled in the unbounded
    // space; the target sees only points inside the box.
    auto settings = hmc_settings(1000, 40000, 4, 0.5, 5);
    settings.vals_bound = true;
    settings.lower_bounds = (ColVec_t(2) << 0.0, 2.0).finished();
    settings.upper_bounds = (ColVec_t(2) << inf, 6.0).finished();

    bool left_box = false;
    const test_helpers::half_normal_in_box target{&left_box};
    Mat_t draws;
    mcmc::hmc((ColVec_t(2) << 1.0, 3.0).finished(), target, draws, nullptr, settings);

    EXPECT_FALSE(left_box);
    test_helpers::expect_half_normal_in_box(draws);
}

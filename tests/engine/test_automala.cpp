// autoMALA: the leapfrog step, the step-size search on hand-checkable cases,
// the reverse-search test, the opening window and the refusal of bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcmc/automala.hpp"
#include "stats/rnorm.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;
using mcmc::internal::automala_leap_frog_t;
using mcmc::internal::automala_momentum_t;
using mcmc::internal::automala_select_step_size_t;

namespace {

mcmc::algo_settings_t automala_settings(std::size_t n_burnin, std::size_t n_keep,
                                        std::size_t n_adapt, std::uint64_t seed)
{
    mcmc::algo_settings_t settings;
    settings.rand_engine = mcmc::rand_engine_t(seed);
    settings.automala_settings.n_burnin_draws = n_burnin;
    settings.automala_settings.n_keep_draws = n_keep;
    settings.automala_settings.n_adapt_draws = n_adapt;
    return settings;
}

double std_normal(const ColVec_t& x, ColVec_t* grad_out, void*)
{
    if (grad_out) {
        *grad_out = -x;
    }
    return -0.5 * x.squaredNorm();
}

double flat(const ColVec_t& x, ColVec_t* grad_out, void*)
{
    if (grad_out) {
        *grad_out = ColVec_t::Zero(x.size());
    }
    return 0.0;
}

// Counts kernel calls around another kernel.
struct counted_kernel {
    mcmc::grad_log_kernel_t inner;
    std::size_t* n_calls;

    double operator()(const ColVec_t& x, ColVec_t* grad_out, void* data) const
    {
        ++*n_calls;
        return inner(x, grad_out, data);
    }
};

const automala_momentum_t identity_1d(Mat_t::Identity(1, 1));

// The value the search decides on for one step: -|l| for the step's log
// acceptance ratio l.
double step_log_ratio(const ColVec_t& x, const ColVec_t& p, double eps)
{
    automala_leap_frog_t leap_frog(std_normal, false);
    const auto step = leap_frog(x, nullptr, p, identity_1d, eps);
    const double ell = (step.logp - std_normal(x, nullptr, nullptr))
                       + mcmc::internal::gaussian_log_density(step.p_prime, identity_1d.factor())
                       - mcmc::internal::gaussian_log_density(p, identity_1d.factor());
    return -std::abs(ell);
}

struct search_case {
    double eps_init;
    double a;
    double b;
};

struct search_run {
    mcmc::internal::step_size_choice_t choice;
    std::size_t n_leap_frogs;
};

const ColVec_t x_start = ColVec_t::Constant(1, 1.0);
const ColVec_t p_start = ColVec_t::Constant(1, 0.3);

search_run run_search(const search_case& c)
{
    std::size_t n_calls = 0;
    automala_select_step_size_t search(
        automala_leap_frog_t(counted_kernel{std_normal, &n_calls}, false));
    auto choice = search(x_start, p_start, c.a, c.b, c.eps_init, std_normal(x_start, nullptr, nullptr),
                         nullptr, identity_1d);
    return {std::move(choice), n_calls / 2};
}

void expect_step_at(const search_run& run, double eps)
{
    automala_leap_frog_t leap_frog(std_normal, false);
    const auto step = leap_frog(x_start, nullptr, p_start, identity_1d, eps);
    EXPECT_EQ(run.choice.eps, eps);
    EXPECT_EQ(run.choice.x_prime, step.x_prime);
    EXPECT_EQ(run.choice.p_prime, step.p_prime);
    EXPECT_EQ(run.choice.logp_prime, step.logp);
}

}  // namespace

TEST(AutomalaLeapFrog, ReturnsNegatedMomentumAndIsItsOwnInverse)
{
    const Mat_t P = (Mat_t(2, 2) << 2.0, 0.4, 0.4, 1.0).finished();
    const automala_momentum_t M(mcmc::internal::chol_lower(P));
    automala_leap_frog_t leap_frog(std_normal, false);
    const ColVec_t x = (ColVec_t(2) << 0.7, -0.2).finished();
    const ColVec_t p = (ColVec_t(2) << -0.4, 1.1).finished();

    const auto step = leap_frog(x, nullptr, p, M, 0.35);
    const auto back = leap_frog(step.x_prime, nullptr, step.p_prime, M, 0.35);
    EXPECT_TRUE(back.x_prime.isApprox(x, 1e-14));
    EXPECT_TRUE(back.p_prime.isApprox(p, 1e-14));
    EXPECT_DOUBLE_EQ(back.logp, std_normal(x, nullptr, nullptr));
}

TEST(AutomalaMomentum, VelocityIsTheInversePreconditionerTimesTheMomentum)
{
    // P is the momentum's covariance (the mass matrix), so the velocity is
    // P^-1 p; strong correlations and the example [[1, 1], [1, 2]] included.
    const Mat_t cases[] = {(Mat_t(2, 2) << 1.0, 0.3, 0.3, 1.0).finished(),
                           (Mat_t(2, 2) << 1.0, 0.9, 0.9, 1.0).finished(),
                           (Mat_t(2, 2) << 1.0, 1.0, 1.0, 2.0).finished(),
                           (Mat_t(2, 2) << 4.0, 0.0, 0.0, 0.25).finished()};
    for (const Mat_t& P : cases) {
        const automala_momentum_t M(mcmc::internal::chol_lower(P));
        const ColVec_t p = (ColVec_t(2) << 0.4, -1.3).finished();
        EXPECT_TRUE((P * M.velocity(p)).isApprox(p, 1e-12)) << P;
        EXPECT_TRUE((M.factor() * M.factor().transpose()).isApprox(P, 1e-12)) << P;
    }
}

TEST(AutomalaSearch, RatioBetweenThresholdsKeepsInitialStep)
{
    const double ell = step_log_ratio(x_start, p_start, 0.5);
    const auto run = run_search({0.5, std::exp(ell) / 2.0, std::min(1.0, std::exp(ell) * 2.0)});
    EXPECT_EQ(run.choice.j, 0.0);
    EXPECT_EQ(run.n_leap_frogs, 1u);
    expect_step_at(run, 0.5);
}

TEST(AutomalaSearch, GrowingThenOvershootingReturnsInitialStepAfterThreeSteps)
{
    const double ell_1 = step_log_ratio(x_start, p_start, 0.2);
    const double ell_2 = step_log_ratio(x_start, p_start, 0.4);
    ASSERT_GT(ell_1, ell_2);
    const auto run = run_search({0.2, 1e-12, std::exp((ell_1 + ell_2) / 2.0)});
    EXPECT_EQ(run.choice.j, 0.0);
    EXPECT_EQ(run.n_leap_frogs, 3u);
    expect_step_at(run, 0.2);
}

TEST(AutomalaSearch, GrowingStopsAtLargestStepStillAtLeastB)
{
    // Ratios at 0.05, 0.1, 0.2 at least b; at 0.4 below it.
    const double ell_3 = step_log_ratio(x_start, p_start, 0.2);
    const double ell_4 = step_log_ratio(x_start, p_start, 0.4);
    ASSERT_GT(ell_3, ell_4);
    const double b = std::exp((ell_3 + ell_4) / 2.0);
    for (double eps : {0.05, 0.1}) {
        ASSERT_GE(step_log_ratio(x_start, p_start, eps), std::log(b));
    }
    const auto run = run_search({0.05, 1e-12, b});
    EXPECT_EQ(run.choice.j, 2.0);
    EXPECT_EQ(run.n_leap_frogs, 5u);
    expect_step_at(run, 0.2);
}

TEST(AutomalaSearch, ShrinkingReturnsFirstHalvedStepAboveA)
{
    // Ratios at 12 and 6 at most a; at 3 above it.
    const double ell_6 = step_log_ratio(x_start, p_start, 6.0);
    const double ell_3 = step_log_ratio(x_start, p_start, 3.0);
    ASSERT_LT(std::max(step_log_ratio(x_start, p_start, 12.0), ell_6), ell_3);
    const auto run = run_search({12.0, std::exp((ell_6 + ell_3) / 2.0), 0.999});
    EXPECT_EQ(run.choice.j, -2.0);
    EXPECT_EQ(run.n_leap_frogs, 3u);
    expect_step_at(run, 3.0);
}

TEST(AutomalaSearch, EndsWhenTheStepSizeCanNoLongerChange)
{
    const automala_momentum_t M(Mat_t::Identity(1, 1));
    const ColVec_t x = ColVec_t::Constant(1, 0.5);
    const ColVec_t p = ColVec_t::Constant(1, 1.0);

    // Flat target: every ratio is 1, so the step grows until doubling
    // overflows; the largest finite step of the sequence is returned.
    std::size_t n_calls = 0;
    automala_select_step_size_t flat_search(automala_leap_frog_t(counted_kernel{flat, &n_calls}, false));
    auto grown = flat_search(x, p, 0.2, 0.6, 1.0, 0.0, nullptr, M);
    EXPECT_EQ(grown.j, 1023.0);
    EXPECT_EQ(grown.eps, std::ldexp(1.0, 1023));
    EXPECT_EQ(n_calls, 2u * 1024u);

    // From a zero step nothing can grow.
    auto zero = flat_search(x, p, 0.2, 0.6, 0.0, 0.0, nullptr, M);
    EXPECT_EQ(zero.j, 0.0);
    EXPECT_EQ(zero.eps, 0.0);

    // A start of value +inf makes every ratio 0: halving runs down to a step
    // of zero and ends there.
    automala_select_step_size_t search(automala_leap_frog_t(std_normal, false));
    const double inf = std::numeric_limits<double>::infinity();
    auto shrunk = search(x, p, 0.2, 0.6, 1.0, inf, nullptr, M);
    EXPECT_EQ(shrunk.eps, 0.0);
    EXPECT_EQ(shrunk.j, -1075.0);
}

TEST(Automala, RejectsWhenReverseSearchDisagreesAndStillDrawsTheUniform)
{
    // Zero gradient and M = 1, so each step is x + eps p. The kernel's
    // values are scripted by call: the forward search stays at j = 0; the
    // reverse search either also stays there (accept) or shrinks (reject).
    // Everything else, alpha included, is the same in both runs.
    const std::uint64_t seed = 1;
    mcmc::rand_engine_t engine(seed);
    ColVec_t zeta(1);
    stats::internal::rnorm_vec_inplace(1, engine, zeta);
    const double u_1 = stats::runif(engine);
    const double u_2 = stats::runif(engine);
    const double log_a = std::log(std::min(u_1, u_2));
    const double log_b = std::log(std::max(u_1, u_2));
    const double z = stats::runif(engine);
    ColVec_t zeta_next(1);
    stats::internal::rnorm_vec_inplace(1, engine, zeta_next);
    ASSERT_LT(std::log(z), log_b - 0.01) << "seed gives no room for an acceptable alpha";
    ASSERT_LT(log_a, log_b - 0.02);

    const double prop_value = log_b - 0.01;  // alpha; between a and b, above ln z
    const ColVec_t x0 = ColVec_t::Constant(1, 0.5);

    for (bool agree : {true, false}) {
        auto settings = automala_settings(0, 2, 0, seed);
        std::vector<ColVec_t> points;
        auto kernel = [&](const ColVec_t& x, ColVec_t* grad_out, void*) {
            points.push_back(x);
            if (grad_out) {
                *grad_out = ColVec_t::Zero(1);
            }
            switch (points.size()) {
                case 3:  // end of the forward step
                    return prop_value;
                case 5:  // end of the reverse step at eps_init
                    return agree ? prop_value + (log_a + log_b) / 2.0 : -1e6;
                case 7:  // end of the reverse step at eps_init / 2
                    return prop_value;
                default:
                    return 0.0;
            }
        };
        Mat_t draws;
        mcmc::automala(x0, kernel, draws, nullptr, settings);

        const double x_prop = 0.5 + 1.0 * zeta(0);
        EXPECT_EQ(points[2](0), x_prop);
        EXPECT_EQ(draws(0, 0), agree ? x_prop : 0.5);
        // The second iteration's momentum comes after the acceptance uniform.
        const std::size_t first_of_second = agree ? 5 : 7;
        EXPECT_EQ(points[first_of_second + 1](0), draws(0, 0) + zeta_next(0));
    }
}

TEST(Automala, OpeningWindowHoldsTheStartAndDrawsNoAcceptanceUniform)
{
    const std::uint64_t seed = 4;
    const ColVec_t x0 = (ColVec_t(2) << 0.3, -0.8).finished();

    // Two window iterations with no burn-in: their rows hold the start.
    auto settings = automala_settings(0, 4, 2, seed);
    Mat_t draws;
    mcmc::automala(x0, std_normal, draws, nullptr, settings);
    EXPECT_EQ(draws.row(0), x0.transpose());
    EXPECT_EQ(draws.row(1), x0.transpose());
    EXPECT_LE(settings.automala_settings.n_accept_draws, 2u);

    // After the window the run continues exactly like a run from the start
    // whose engine has skipped the window's draws: n normals and two
    // uniforms per window iteration, no acceptance uniform.
    auto skipped = automala_settings(0, 2, 0, seed);
    for (int it = 0; it < 2; ++it) {
        ColVec_t rand_vec(2);
        stats::internal::rnorm_vec_inplace(2, skipped.rand_engine, rand_vec);
        stats::runif(skipped.rand_engine);
        stats::runif(skipped.rand_engine);
    }
    Mat_t rest;
    mcmc::automala(x0, std_normal, rest, nullptr, skipped);
    EXPECT_EQ(draws.bottomRows(2), rest);
    EXPECT_EQ(settings.automala_settings.n_accept_draws, skipped.automala_settings.n_accept_draws);
}

TEST(Automala, CallerEngineUntouchedRunsRepeatAndNullSettings)
{
    auto settings = automala_settings(50, 200, 10, 8);
    settings.automala_settings.step_size = 0.7;
    const mcmc::rand_engine_t before = settings.rand_engine;
    Mat_t a, b;
    mcmc::automala(ColVec_t::Zero(3), std_normal, a, nullptr, settings);
    EXPECT_TRUE(settings.rand_engine == before);
    EXPECT_EQ(settings.automala_settings.step_size, 0.7);
    mcmc::automala(ColVec_t::Zero(3), std_normal, b, nullptr, settings);
    EXPECT_EQ(a, b);
    EXPECT_GT(settings.automala_settings.n_accept_draws, 0u);
    EXPECT_LE(settings.automala_settings.n_accept_draws, 200u);

    EXPECT_TRUE(mcmc::internal::automala_impl(ColVec_t::Zero(1), std_normal, a, nullptr, nullptr));
    EXPECT_EQ(a.rows(), 1000);
}

TEST(Automala, RefusesBoundedSupports)
{
    auto settings = automala_settings(0, 3, 0, 1);
    settings.vals_bound = true;
    settings.lower_bounds = ColVec_t::Zero(1);
    settings.upper_bounds = ColVec_t::Constant(1, 1.0);
    settings.automala_settings.n_accept_draws = 5;

    std::size_t n_calls = 0;
    Mat_t draws;
    try {
        mcmc::automala(ColVec_t::Constant(1, 0.5), counted_kernel{std_normal, &n_calls}, draws,
                       nullptr, settings);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bounds not yet supported for autoMALA.");
    }
    EXPECT_EQ(n_calls, 1u);  // only the start's value
    EXPECT_EQ(settings.automala_settings.n_accept_draws, 5u);

    // With nothing to run there is nothing to refuse.
    settings.automala_settings.n_keep_draws = 0;
    EXPECT_TRUE(mcmc::automala(ColVec_t::Constant(1, 0.5), std_normal, draws, nullptr, settings));
    EXPECT_EQ(draws.rows(), 0);
    EXPECT_EQ(settings.automala_settings.n_accept_draws, 0u);
}

// The opt-in warm-up that learns a mass matrix, and the multinomial NUTS
// transition: the schedules by hand, the estimators on Gaussians of known
// covariance, and long runs' moments.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "mcmc/automala.hpp"
#include "mcmc/metric_adaptation.hpp"
#include "mcmc/nuts.hpp"
#include "test_helpers.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;
using mcmc::metric_adaptation_t;
using mcmc::diag_metric_estimator_t;
using mcmc::internal::metric_step_t;
using test_helpers::sample_cov;

namespace {

// The iterations of an n_warmup window after which the schedule changes the
// metric, and whether it searches the step size there.
std::vector<std::size_t> stan_window_ends(const std::size_t n_warmup)
{
    mcmc::internal::metric_estimator_t est(metric_adaptation_t::diag,
                                           diag_metric_estimator_t::welford, 1);
    mcmc::internal::stan_windows_t windows(n_warmup);
    std::vector<std::size_t> ends;
    const ColVec_t x = ColVec_t::Zero(1);
    for (std::size_t d = 0; d < n_warmup; ++d) {
        if (windows.observe(d, est, x, x) == metric_step_t::update_and_search) {
            ends.push_back(d);
        }
    }
    return ends;
}

// A Gaussian with covariance `cov`, for NUTS and AutoMALA.
struct gaussian_target {
    Mat_t precision;
    double operator()(const ColVec_t& x, ColVec_t* grad, void*) const
    {
        const ColVec_t g = -(precision * x);
        if (grad) {
            *grad = g;
        }
        return 0.5 * x.dot(g);
    }
};

Mat_t correlated_cov(const int n, const double rho, const ColVec_t& sd)
{
    Mat_t cov(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            cov(i, j) = sd[i] * sd[j] * std::pow(rho, std::abs(i - j));
        }
    }
    return cov;
}

struct metric_case {
    metric_adaptation_t kind;
    diag_metric_estimator_t estimator;
    bool multinomial;
    double rho;           // correlation of neighbours
    double tolerance;     // largest relative error of the learnt covariance's diagonal
};

class LearntMetric : public ::testing::TestWithParam<metric_case> {};

}  // namespace

TEST(StanWindows, DoublingWindowsStretchedToTheTerminalBuffer)
{
    EXPECT_EQ(stan_window_ends(1000), (std::vector<std::size_t>{99, 149, 249, 449, 949}));
    EXPECT_EQ(stan_window_ends(150), (std::vector<std::size_t>{99}));
    // 15% / 75% / 10% when the defaults do not fit, with a terminal buffer
    // of at least 20: one window [15, 80).
    EXPECT_EQ(stan_window_ends(100), (std::vector<std::size_t>{79}));
    EXPECT_TRUE(stan_window_ends(19).empty());
    // The window after [75, 100) would hold the single draw 100: the first
    // window is stretched over it.
    EXPECT_EQ(stan_window_ends(151), (std::vector<std::size_t>{100}));
    EXPECT_EQ(stan_window_ends(199), (std::vector<std::size_t>{148}));
}

// Whatever the warm-up's length: every window holds at least 10 draws, each
// at least as many as the one before, and at least 20 iterations follow the
// last (the step size's adaptation restarts there).
TEST(StanWindows, EveryLengthLeavesSoundWindows)
{
    for (std::size_t n_warmup = 0; n_warmup <= 600; ++n_warmup) {
        SCOPED_TRACE(n_warmup);
        const std::vector<std::size_t> ends = stan_window_ends(n_warmup);
        if (ends.empty()) {
            EXPECT_LT(n_warmup, 35u);
            continue;
        }
        EXPECT_GE(n_warmup - 1 - ends.back(), 20u);
        std::size_t previous_size = 10;
        for (std::size_t k = 1; k < ends.size(); ++k) {
            const std::size_t size = ends[k] - ends[k - 1];
            EXPECT_GE(size, previous_size);
            previous_size = size;
        }
    }
}

// The switching windows' step-size phase begins where the next window would
// no longer end before the final 15% (nutpie's "late" step-size statistic)
// and lasts to the end. 300 iterations: the early phase ends at 90, the first
// main window would be 120 long, the final window begins at 255, so the
// phase begins at 136; the metric switches no more from there.
TEST(SwitchingWindows, StepSizePhaseFromTheLastPossibleSwitchToTheEnd)
{
    for (const auto& [n_warmup, first] : {std::pair<std::size_t, std::size_t>{300, 136},
                                          {1000, 581}}) {
        SCOPED_TRACE(n_warmup);
        mcmc::internal::metric_adapter_t adapter(metric_adaptation_t::diag,
                                                 diag_metric_estimator_t::draws_and_gradients,
                                                 n_warmup, 2);
        std::size_t phase_begins = n_warmup;
        std::size_t last_update = 0;
        for (std::size_t d = 0; d < n_warmup; ++d) {
            const ColVec_t x = (ColVec_t(2) << std::sin(1.0 * d), std::cos(3.0 * d)).finished();
            const ColVec_t g = (ColVec_t(2) << -x[0], -4.0 * x[1]).finished();
            const bool updated = adapter.observe(d, x, g) != metric_step_t::none;
            if (adapter.step_size_phase() && phase_begins == n_warmup) {
                phase_begins = d;
            }
            EXPECT_EQ(adapter.step_size_phase(), d >= phase_begins);
            last_update = updated ? d : last_update;
        }
        EXPECT_EQ(phase_begins, first);
        EXPECT_LT(last_update, n_warmup - n_warmup * 15 / 100);
    }
}

// An estimate that is not a finite positive definite matrix (here from a
// NaN draw) is dropped: the adapter keeps its previous metric (none yet).
TEST(MetricAdapter, KeepsThePreviousMetricWhenAnEstimateFails)
{
    for (const metric_adaptation_t kind : {metric_adaptation_t::dense, metric_adaptation_t::diag}) {
        mcmc::internal::metric_adapter_t adapter(kind, diag_metric_estimator_t::welford, 150, 2);
        const ColVec_t zero = ColVec_t::Zero(2);
        std::size_t n_updates = 0;
        for (std::size_t d = 0; d < 150; ++d) {
            ColVec_t x = (ColVec_t(2) << std::sin(1.0 * d), std::cos(3.0 * d)).finished();
            if (d == 80) {
                x[0] = std::nan("");
            }
            n_updates += adapter.observe(d, x, zero) != metric_step_t::none;
        }
        EXPECT_EQ(n_updates, 0u);
        EXPECT_EQ(adapter.mass_matrix().size(), 0);
    }
}

TEST(MetricEstimator, DrawsAndGradientsExactOnAGaussianAndWelfordShrunk)
{
    // Draws of N(0, diag(4, 1/4)) with their gradients -x / var: the ratio
    // of the two variances is var^2 whatever the draws.
    const ColVec_t var = (ColVec_t(2) << 4.0, 0.25).finished();
    mcmc::internal::metric_estimator_t grads(metric_adaptation_t::diag,
                                             diag_metric_estimator_t::draws_and_gradients, 2);
    mcmc::internal::metric_estimator_t welford(metric_adaptation_t::diag,
                                               diag_metric_estimator_t::welford, 2);
    const double xs[3][2] = {{1.0, -0.5}, {-2.0, 0.25}, {3.0, 0.0}};
    for (const auto& x : xs) {
        const ColVec_t draw = (ColVec_t(2) << x[0], x[1]).finished();
        const ColVec_t grad = -draw.cwiseQuotient(var);
        grads.add(draw, grad);
        welford.add(draw, grad);
    }
    // A diagonal comes as the column of its entries.
    const Mat_t mass = grads.mass_matrix();
    ASSERT_EQ(mass.cols(), 1);
    EXPECT_NEAR(mass(0), 0.25, 1e-12);
    EXPECT_NEAR(mass(1), 4.0, 1e-12);
    // Sample variances 19/3 and 7/48, shrunk by 3/8 towards 1e-3.
    const Mat_t shrunk = welford.mass_matrix();
    EXPECT_NEAR(1.0 / shrunk(0), 19.0 / 3.0 * 3.0 / 8.0 + 1e-3 * 5.0 / 8.0, 1e-12);
    EXPECT_NEAR(1.0 / shrunk(1), 7.0 / 48.0 * 3.0 / 8.0 + 1e-3 * 5.0 / 8.0, 1e-12);
}

TEST_P(LearntMetric, NutsWindowLeavesTheInverseCovarianceAndMixes)
{
    const metric_case c = GetParam();
    const int n = 4;
    const ColVec_t sd = (ColVec_t(n) << 0.1, 1.0, 3.0, 10.0).finished();
    const Mat_t cov = correlated_cov(n, c.rho, sd);
    const gaussian_target target{cov.inverse()};

    mcmc::algo_settings_t settings;
    settings.rand_engine.seed(11);
    auto& s = settings.nuts_settings;
    s.n_burnin_draws = 1000;
    s.n_adapt_draws = 1000;
    s.n_keep_draws = 4000;
    s.target_accept_rate = 0.8;
    s.adapt_metric = c.kind;
    s.diag_estimator = c.estimator;
    s.multinomial = c.multinomial;
    Mat_t draws;
    mcmc::nuts(ColVec_t::Ones(n), target, draws, nullptr, settings);

    ASSERT_EQ(s.precond_mat.rows(), n);
    EXPECT_TRUE(s.step_size_tuned);
    ASSERT_EQ(s.precond_mat.cols(), c.kind == metric_adaptation_t::diag ? 1 : n);
    const Mat_t learnt_cov =
        mcmc::internal::precond_or_identity(s.precond_mat, n).to_dense().inverse();
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(learnt_cov(i, i) / cov(i, i), 1.0, c.tolerance) << i;
        EXPECT_NEAR(draws.col(i).mean() / sd[i], 0.0, 0.15) << i;
        EXPECT_NEAR(sample_cov(draws, i, i) / cov(i, i), 1.0, 0.2) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LearntMetric,
    ::testing::Values(
        metric_case{metric_adaptation_t::diag, diag_metric_estimator_t::draws_and_gradients,
                    true, 0.0, 0.05},
        metric_case{metric_adaptation_t::diag, diag_metric_estimator_t::welford, false, 0.0,
                    0.35},
        metric_case{metric_adaptation_t::dense, diag_metric_estimator_t::welford, true, 0.9,
                    0.35}));

TEST(MultinomialNuts, MomentsOfACorrelatedGaussianWithTheIdentityMetric)
{
    const int n = 3;
    const Mat_t cov = correlated_cov(n, 0.8, ColVec_t::Ones(n));
    const gaussian_target target{cov.inverse()};
    mcmc::algo_settings_t settings;
    settings.rand_engine.seed(5);
    auto& s = settings.nuts_settings;
    s.n_burnin_draws = 500;
    s.n_adapt_draws = 500;
    s.n_keep_draws = 6000;
    s.target_accept_rate = 0.8;
    s.multinomial = true;
    Mat_t draws;
    mcmc::nuts(ColVec_t::Zero(n), target, draws, nullptr, settings);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(draws.col(i).mean(), 0.0, 0.1);
        for (int j = 0; j < n; ++j) {
            EXPECT_NEAR(sample_cov(draws, i, j), cov(i, j), 0.1) << i << j;
        }
    }
    EXPECT_TRUE(s.precond_mat.size() == 0);
}

TEST(AutoMalaMetric, BurnInLearnsTheScalesAndHandsThemBack)
{
    const int n = 3;
    const ColVec_t sd = (ColVec_t(n) << 0.1, 1.0, 10.0).finished();
    const gaussian_target target{sd.cwiseProduct(sd).cwiseInverse().asDiagonal()};
    mcmc::algo_settings_t settings;
    settings.rand_engine.seed(3);
    auto& s = settings.automala_settings;
    s.n_adapt_draws = 0;
    s.n_burnin_draws = 1000;
    s.n_keep_draws = 10;
    s.adapt_metric = metric_adaptation_t::diag;
    Mat_t draws;
    mcmc::automala(ColVec_t::Ones(n), target, draws, nullptr, settings);
    ASSERT_EQ(s.precond_mat.rows(), n);
    ASSERT_EQ(s.precond_mat.cols(), 1);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(1.0 / (s.precond_mat(i) * sd[i] * sd[i]), 1.0, 0.1) << i;
    }
}

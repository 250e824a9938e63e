// What a run reports beyond its draws: the kept iterations' statistics, the
// burn-in iterations kept on request and the per-iteration observer. None
// may change a draw or the random stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcmc/automala.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts.hpp"
#include "mcmc/rwmh.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;

namespace {

double gaussian(const ColVec_t& x, ColVec_t* grad, void*)
{
    if (grad) {
        *grad = -x;
    }
    return -0.5 * x.squaredNorm();
}

// bounded: every coordinate in (-2, 2), through the box transforms.
mcmc::algo_settings_t settings_for(const std::string& name, const std::size_t n_burnin = 20,
                                   const std::size_t n_keep = 50, const bool bounded = false)
{
    mcmc::algo_settings_t s;
    s.rand_engine = mcmc::rand_engine_t(17);
    auto lengths = [n_burnin, n_keep](auto& sub) {
        sub.n_burnin_draws = n_burnin;
        sub.n_keep_draws = n_keep;
    };
    lengths(s.rwmh_settings);
    lengths(s.mala_settings);
    lengths(s.hmc_settings);
    lengths(s.nuts_settings);
    lengths(s.automala_settings);
    s.mala_settings.step_size = 0.8;
    s.hmc_settings.step_size = 0.3;
    s.hmc_settings.n_leap_steps = 5;
    s.nuts_settings.n_adapt_draws = 20;
    s.automala_settings.n_adapt_draws = 5;
    if (bounded) {
        s.vals_bound = true;
        s.lower_bounds = ColVec_t::Constant(3, -2.0);
        s.upper_bounds = ColVec_t::Constant(3, 2.0);
    }
    (void)name;
    return s;
}

const ColVec_t x0 = (ColVec_t(3) << 0.5, -1.0, 0.2).finished();

void run_with(const std::string& name, const mcmc::grad_log_kernel_t& kernel, Mat_t& draws,
              mcmc::algo_settings_t& s, const mcmc::run_options_t& options)
{
    if (name == "RWMH") {
        mcmc::rwmh(
            x0, [&kernel](const ColVec_t& x, void*) { return kernel(x, nullptr, nullptr); }, draws,
            nullptr, s, options);
    } else if (name == "MALA") {
        mcmc::mala(x0, kernel, draws, nullptr, s, options);
    } else if (name == "HMC") {
        mcmc::hmc(x0, kernel, draws, nullptr, s, options);
    } else if (name == "NUTS") {
        mcmc::nuts(x0, kernel, draws, nullptr, s, options);
    } else {
        mcmc::automala(x0, kernel, draws, nullptr, s, options);
    }
}

void run(const std::string& name, Mat_t& draws, mcmc::algo_settings_t& s,
         const mcmc::run_options_t& options)
{
    run_with(name, gaussian, draws, s, options);
}

class RunOptions : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(RunOptions, StatisticsAndObserverChangeNothingAndCoverEveryKeptDraw)
{
    const std::string name = GetParam();
    mcmc::algo_settings_t plain_settings = settings_for(name);
    Mat_t plain;
    run(name, plain, plain_settings, {});

    mcmc::algo_settings_t settings = settings_for(name);
    mcmc::chain_stats_t stats;
    std::size_t n_observed = 0;
    std::size_t n_moves_seen = 0;
    mcmc::run_options_t options;
    options.stats = &stats;
    options.observer = [&](std::size_t draw_ind, std::size_t n_total,
                           const mcmc::transition_info_t& info) {
        EXPECT_EQ(draw_ind, n_observed);
        EXPECT_EQ(n_total, 70u);
        ++n_observed;
        n_moves_seen += draw_ind >= 20 && info.accepted;
    };
    Mat_t draws;
    run(name, draws, settings, options);

    EXPECT_EQ(draws, plain);
    EXPECT_TRUE(settings.rand_engine == plain_settings.rand_engine);
    EXPECT_EQ(n_observed, 70u);
    ASSERT_EQ(stats.log_density.size(), 50u);
    for (const auto* v : {&stats.accept_prob, &stats.step_size, &stats.energy}) {
        EXPECT_EQ(v->size(), 50u);
    }
    EXPECT_EQ(stats.diverging.size(), 50u);
    EXPECT_EQ(stats.tree_depth.size(), 50u);
    EXPECT_EQ(stats.n_steps.size(), 50u);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        const auto i = static_cast<std::size_t>(r);
        EXPECT_DOUBLE_EQ(stats.log_density[i], gaussian(draws.row(r).transpose(), nullptr, nullptr));
        EXPECT_GE(stats.accept_prob[i], 0.0);
        EXPECT_LE(stats.accept_prob[i], 1.0);
        EXPECT_EQ(stats.diverging[i], 0);
    }
    const bool hamiltonian = name == "HMC" || name == "NUTS";
    EXPECT_EQ(std::isfinite(stats.energy[0]), hamiltonian);
    EXPECT_EQ(std::isnan(stats.step_size[0]), name == "RWMH");
    if (name == "NUTS") {
        for (std::size_t i = 0; i < 50; ++i) {
            EXPECT_GE(stats.tree_depth[i], 1u);
            EXPECT_GE(stats.n_steps[i], stats.tree_depth[i]);
            EXPECT_LT(stats.n_steps[i], std::size_t{1} << stats.tree_depth[i]);
            EXPECT_EQ(stats.step_size[i], stats.step_size[0]);  // after the window
        }
    }
    std::size_t n_accept = 0;
    switch (name[0]) {
    case 'R': n_accept = settings.rwmh_settings.n_accept_draws; break;
    case 'M': n_accept = settings.mala_settings.n_accept_draws; break;
    case 'H': n_accept = settings.hmc_settings.n_accept_draws; break;
    case 'N': n_accept = settings.nuts_settings.n_accept_draws; break;
    default: n_accept = settings.automala_settings.n_accept_draws; break;
    }
    EXPECT_EQ(n_moves_seen, n_accept);
}

TEST_P(RunOptions, AnObserverThatThrowsEndsTheRun)
{
    const std::string name = GetParam();
    mcmc::algo_settings_t settings = settings_for(name);
    mcmc::run_options_t options;
    std::size_t n_observed = 0;
    options.observer = [&](std::size_t draw_ind, std::size_t, const mcmc::transition_info_t&) {
        ++n_observed;
        if (draw_ind == 3) {
            throw std::runtime_error("interrupted");
        }
    };
    Mat_t draws;
    EXPECT_THROW(run(name, draws, settings, options), std::runtime_error);
    EXPECT_EQ(n_observed, 4u);
}

// A kernel that throws at its k-th call ends the run inside its set-up or an
// iteration. What the run reports (stream, position) and what NUTS leaves in
// its record (step size, tuned mark, here inside the adaptation window) are
// those of the iterations completed: what the same run reports when its
// observer ends it right after them. Before the first iteration completes,
// that is the record as the run found it, not the step size NUTS's set-up
// searched. Each of the first 40 calls (NUTS's set-up and first iterations),
// then a later one.
TEST_P(RunOptions, AnExceptionInsideAnIterationReportsTheIterationsCompleted)
{
    const std::string name = GetParam();
    const mcmc::algo_settings_t fresh = settings_for(name);
    std::vector<int> calls;
    for (int k = 1; k <= 40; ++k) {
        calls.push_back(k);
    }
    calls.push_back(60);
    for (const int k : calls) {
        mcmc::algo_settings_t thrown = settings_for(name);
        mcmc::run_end_t end_thrown;
        mcmc::run_options_t options;
        options.end = &end_thrown;
        int n_calls = 0;
        auto throwing = [&n_calls, k](const ColVec_t& x, ColVec_t* grad, void*) {
            if (++n_calls == k) {
                throw std::runtime_error("interrupted");
            }
            return gaussian(x, grad, nullptr);
        };
        Mat_t draws;
        EXPECT_THROW(run_with(name, throwing, draws, thrown, options), std::runtime_error);

        const std::size_t n_done = end_thrown.n_done;
        mcmc::algo_settings_t stopped = settings_for(name);
        mcmc::run_end_t end_stopped;
        end_stopped.rand_engine = fresh.rand_engine;
        end_stopped.position = x0;
        if (n_done > 0) {
            mcmc::run_options_t stop_options;
            stop_options.end = &end_stopped;
            stop_options.observer = [n_done](std::size_t draw_ind, std::size_t,
                                             const mcmc::transition_info_t&) {
                if (draw_ind + 1 == n_done) {
                    throw std::runtime_error("stopped");
                }
            };
            EXPECT_THROW(run(name, draws, stopped, stop_options), std::runtime_error);
        }
        EXPECT_TRUE(end_thrown.rand_engine == end_stopped.rand_engine) << "call " << k;
        EXPECT_EQ(end_thrown.position, end_stopped.position) << "call " << k;
        EXPECT_EQ(thrown.nuts_settings.step_size, stopped.nuts_settings.step_size) << "call " << k;
        EXPECT_EQ(thrown.nuts_settings.step_size_tuned, stopped.nuts_settings.step_size_tuned);
    }
}

INSTANTIATE_TEST_SUITE_P(AllSamplers, RunOptions,
                         ::testing::Values("RWMH", "MALA", "HMC", "NUTS", "AutoMALA"));

TEST(RunOptionsDivergence, NutsAndHmcReportDivergentTrajectories)
{
    // Neal's funnel (v ~ N(0, 3^2), y ~ N(0, e^v)): a step size that suits
    // the mouth makes energy errors explode in the neck.
    auto funnel = [](const ColVec_t& x, ColVec_t* grad, void*) {
        const double v = x(0);
        const double y = x(1);
        if (grad) {
            *grad = (ColVec_t(2) << -v / 9.0 - 0.5 + 0.5 * y * y * std::exp(-v),
                     -y * std::exp(-v))
                        .finished();
        }
        return -v * v / 18.0 - 0.5 * v - 0.5 * y * y * std::exp(-v);
    };
    // HMC starts in the neck with a large step; NUTS starts in the mouth,
    // where its search picks a step size that the neck cannot take.
    const ColVec_t hmc_x0 = (ColVec_t(2) << -6.0, 0.01).finished();
    const ColVec_t nuts_x0 = (ColVec_t(2) << 6.0, 5.0).finished();
    for (const bool use_nuts : {false, true}) {
        mcmc::algo_settings_t s;
        s.rand_engine = mcmc::rand_engine_t(3);
        s.hmc_settings.n_burnin_draws = s.nuts_settings.n_burnin_draws = 0;
        s.hmc_settings.n_keep_draws = s.nuts_settings.n_keep_draws = 1000;
        s.hmc_settings.step_size = 2.0;
        s.hmc_settings.n_leap_steps = 10;
        s.nuts_settings.n_adapt_draws = 0;
        s.nuts_settings.step_size = 2.0;

        mcmc::chain_stats_t stats;
        mcmc::run_options_t options;
        options.stats = &stats;
        Mat_t draws;
        if (use_nuts) {
            mcmc::nuts(nuts_x0, funnel, draws, nullptr, s, options);
        } else {
            mcmc::hmc(hmc_x0, funnel, draws, nullptr, s, options);
        }
        std::size_t n_divergent = 0;
        for (auto d : stats.diverging) {
            n_divergent += d;
        }
        EXPECT_GT(n_divergent, 0u) << (use_nuts ? "NUTS" : "HMC");
    }
}

TEST(RunOptionsDivergence, NutsLeavesWithANaNEnergyDivergeWithoutAcceptance)
{
    // The standard normal whose gradient is NaN beyond x0 = 1.5, where the
    // density is finite: a trajectory that enters the region gets NaN
    // momenta. Such an iteration diverges and its acceptance statistic
    // counts the NaN leaf as 0, so the adaptation shrinks the step size
    // instead of growing it without bound (which froze chains).
    auto nan_region = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = -x;
            if (x(0) > 1.5) {
                (*grad)(0) = std::nan("");
            }
        }
        return -0.5 * x.squaredNorm();
    };
    for (const bool multinomial : {false, true}) {
        for (const std::uint64_t seed : {1u, 2u, 3u}) {
            mcmc::algo_settings_t s;
            s.rand_engine = mcmc::rand_engine_t(seed);
            s.nuts_settings.n_burnin_draws = 300;
            s.nuts_settings.n_adapt_draws = 300;
            s.nuts_settings.n_keep_draws = 300;
            s.nuts_settings.target_accept_rate = 0.8;
            s.nuts_settings.multinomial = multinomial;
            mcmc::chain_stats_t stats;
            mcmc::burn_in_record_t burn_in;
            mcmc::run_options_t options;
            options.stats = &stats;
            options.burn_in = &burn_in;
            Mat_t draws;
            mcmc::nuts(ColVec_t::Zero(2), nan_region, draws, nullptr, s, options);

            std::size_t n_divergent = 0;
            for (const mcmc::chain_stats_t* st : {&burn_in.stats, &stats}) {
                for (std::size_t i = 0; i < st->diverging.size(); ++i) {
                    if (st->diverging[i]) {
                        ++n_divergent;
                        EXPECT_LT(st->accept_prob[i], 1.0) << multinomial << " " << seed;
                    }
                }
            }
            EXPECT_GT(n_divergent, 0u) << multinomial << " " << seed;
            EXPECT_LT(s.nuts_settings.step_size, 3.0) << multinomial << " " << seed;
            // The chain moves: most kept iterations leave their state.
            std::size_t n_moves = 0;
            for (Eigen::Index i = 1; i < draws.rows(); ++i) {
                n_moves += draws.row(i) != draws.row(i - 1) ? 1 : 0;
            }
            EXPECT_GT(n_moves, 200u) << multinomial << " " << seed;
        }
    }
}

namespace {

// A run of n_burnin + n_keep iterations recording its statistics and, when
// asked, its burn-in; `observer` may end it.
struct recorded_run {
    Mat_t draws;
    mcmc::chain_stats_t stats;
    mcmc::burn_in_record_t burn_in;
    mcmc::algo_settings_t settings;

    recorded_run(const std::string& name, const std::size_t n_burnin, const std::size_t n_keep,
                 const bool bounded, const bool keep_burn_in,
                 const decltype(mcmc::run_options_t::observer)& observer = {})
        : settings(settings_for(name, n_burnin, n_keep, bounded))
    {
        mcmc::run_options_t options;
        options.stats = &stats;
        options.burn_in = keep_burn_in ? &burn_in : nullptr;
        options.observer = observer;
        try {
            run(name, draws, settings, options);
        } catch (const std::runtime_error& e) {
            if (!observer) {
                ADD_FAILURE() << name << ": " << e.what();
            }
            ended_early = true;
        }
    }
    bool ended_early = false;
};

// Every statistic of `some` is that of iteration from + i of `all`.
void expect_stats_equal(const mcmc::chain_stats_t& some, const mcmc::chain_stats_t& all,
                        const std::size_t from, const std::size_t n)
{
    // Equal bits, NaN (a statistic the sampler does not have) included.
    const auto same = [](const double a, const double b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    ASSERT_EQ(some.log_density.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(same(some.log_density[i], all.log_density[from + i])) << i;
        EXPECT_TRUE(same(some.accept_prob[i], all.accept_prob[from + i])) << i;
        EXPECT_TRUE(same(some.step_size[i], all.step_size[from + i])) << i;
        EXPECT_TRUE(same(some.energy[i], all.energy[from + i])) << i;
        EXPECT_EQ(some.diverging[i], all.diverging[from + i]);
        EXPECT_EQ(some.tree_depth[i], all.tree_depth[from + i]);
        EXPECT_EQ(some.n_steps[i], all.n_steps[from + i]);
    }
}

// (sampler, bounded); autoMALA takes no bounds.
class BurnInRecord : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
  protected:
    void SetUp() override
    {
        if (std::get<0>(GetParam()) == "AutoMALA" && std::get<1>(GetParam())) {
            GTEST_SKIP() << "autoMALA takes no bounds";
        }
    }
};

}  // namespace

// Without a learnt metric, the split between burn-in and kept iterations
// changes no draw: the burn-in rows and statistics are those one run without
// burn-in keeps for the same iterations, mapped back to the target space.
TEST_P(BurnInRecord, KeepsTheRowsAndStatisticsOneRunWithoutBurnInKeeps)
{
    const auto& [name, bounded] = GetParam();
    const recorded_run plain(name, 20, 30, bounded, false);
    const recorded_run kept(name, 20, 30, bounded, true);
    const recorded_run whole(name, 0, 50, bounded, false);
    EXPECT_EQ(kept.draws, plain.draws);
    EXPECT_TRUE(kept.settings.rand_engine == plain.settings.rand_engine);
    EXPECT_EQ(plain.burn_in.draws.rows(), 0);
    ASSERT_EQ(kept.burn_in.draws.rows(), 20);
    EXPECT_EQ(kept.burn_in.draws, whole.draws.topRows(20));
    EXPECT_EQ(kept.draws, whole.draws.bottomRows(30));
    expect_stats_equal(kept.burn_in.stats, whole.stats, 0, 20);
    expect_stats_equal(kept.stats, whole.stats, 20, 30);
    if (bounded) {
        EXPECT_LT(kept.burn_in.draws.cwiseAbs().maxCoeff(), 2.0);
    }
}

TEST_P(BurnInRecord, AnInterruptedRunKeepsTheBurnInRowsCompleted)
{
    const auto& [name, bounded] = GetParam();
    const recorded_run whole(name, 20, 30, bounded, true);
    for (const std::size_t n_done : {std::size_t{1}, std::size_t{9}, std::size_t{25}}) {
        const recorded_run stopped(
            name, 20, 30, bounded, true,
            [n_done](std::size_t draw_ind, std::size_t, const mcmc::transition_info_t&) {
                if (draw_ind + 1 == n_done) {
                    throw std::runtime_error("interrupted");
                }
            });
        EXPECT_TRUE(stopped.ended_early);
        const std::size_t n_rows = std::min<std::size_t>(n_done, 20);
        EXPECT_EQ(stopped.burn_in.draws, whole.burn_in.draws.topRows(static_cast<Eigen::Index>(n_rows)))
            << n_done;
        expect_stats_equal(stopped.burn_in.stats, whole.burn_in.stats, 0, n_rows);
    }
}

INSTANTIATE_TEST_SUITE_P(AllSamplers, BurnInRecord,
                         ::testing::Combine(::testing::Values("RWMH", "MALA", "HMC", "NUTS",
                                                              "AutoMALA"),
                                            ::testing::Bool()));

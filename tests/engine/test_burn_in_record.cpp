// The burn-in iterations kept on request (run_options_t::burn_in): the rows
// and statistics one run without burn-in would have kept for them, mapped
// back to the target space, and nothing else changed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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
    // A null gradient pointer asks for the value alone, as the RWMH wrapper in run does.
    if (grad) {
        *grad = -x;
    }
    return -0.5 * x.squaredNorm();
}

// Every coordinate lies inside (-2, 2), so the same start serves the bounded and the unbounded
// runs.
const ColVec_t x0 = (ColVec_t(3) << 0.5, -1.0, 0.2).finished();

// n_burnin burn-in and n_keep kept iterations; bounded: every coordinate in
// (-2, 2), through the box transforms.
mcmc::algo_settings_t settings(const std::size_t n_burnin, const std::size_t n_keep,
                               const bool bounded)
{
    mcmc::algo_settings_t s;
    // The fixed seed makes every settings object start from the same engine state; the exact
    // comparisons between runs below depend on it.
    s.rand_engine = mcmc::rand_engine_t(29);
    // The samplers' settings are separate types that share these two field names, so a generic
    // lambda fills them all and run can pick any sampler.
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
    // Both adaptation lengths are shorter than the 20 burn-in iterations used below, so adaptation
    // ends before the first kept draw. In the run without burn-in the same opening iterations
    // adapt, but their rows are kept.
    s.nuts_settings.n_adapt_draws = 15;
    s.automala_settings.n_adapt_draws = 5;
    if (bounded) {
        s.vals_bound = true;
        s.lower_bounds = ColVec_t::Constant(3, -2.0);
        s.upper_bounds = ColVec_t::Constant(3, 2.0);
    }
    return s;
}

void run(const std::string& name, Mat_t& draws, mcmc::algo_settings_t& s,
         const mcmc::run_options_t& options)
{
    // RWMH takes a kernel without a gradient argument, so the shared density is wrapped to pass a
    // null pointer.
    const auto value = [](const ColVec_t& x, void*) { return gaussian(x, nullptr, nullptr); };
    if (name == "RWMH") {
        mcmc::rwmh(x0, value, draws, nullptr, s, options);
    } else if (name == "MALA") {
        mcmc::mala(x0, gaussian, draws, nullptr, s, options);
    } else if (name == "HMC") {
        mcmc::hmc(x0, gaussian, draws, nullptr, s, options);
    } else if (name == "NUTS") {
        // Any name not matched above runs autoMALA, so a misspelt parameter would test that
        // sampler instead of failing.
        mcmc::nuts(x0, gaussian, draws, nullptr, s, options);
    } else {
        mcmc::automala(x0, gaussian, draws, nullptr, s, options);
    }
}

// Every statistic of iterations [from, from + n) of `all`.
void expect_stats_equal(const mcmc::chain_stats_t& part, const mcmc::chain_stats_t& all,
                        const std::size_t from, const std::size_t n)
{
    // Stops before the loop indexes past a short log_density. In a helper ASSERT_EQ returns only
    // from the helper, so the calling test goes on.
    ASSERT_EQ(part.log_density.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(part.log_density[i], all.log_density[from + i]);
        EXPECT_EQ(part.accept_prob[i], all.accept_prob[from + i]);
        EXPECT_EQ(part.step_size[i], all.step_size[from + i]);
        EXPECT_EQ(part.diverging[i], all.diverging[from + i]);
        EXPECT_EQ(part.tree_depth[i], all.tree_depth[from + i]);
        EXPECT_EQ(part.n_steps[i], all.n_steps[from + i]);
        // NaN for the samplers without a Hamiltonian
        EXPECT_EQ(part.energy[i] == part.energy[i], all.energy[from + i] == all.energy[from + i]);
    }
}

class BurnInRecord : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

}  // namespace

TEST_P(BurnInRecord, KeepsTheRowsAndStatisticsOfTheIterationsOneRunWouldKeep)
{
    const auto& [name, bounded] = GetParam();
    mcmc::algo_settings_t plain_settings = settings(20, 30, bounded);
    Mat_t plain;
    // Default options request neither a record nor statistics; this is the baseline for showing
    // that recording changes nothing.
    run(name, plain, plain_settings, {});

    mcmc::algo_settings_t s = settings(20, 30, bounded);
    mcmc::burn_in_record_t burn_in;
    mcmc::chain_stats_t stats;
    mcmc::run_options_t options;
    options.burn_in = &burn_in;
    options.stats = &stats;
    Mat_t draws;
    run(name, draws, s, options);
    // Exact equality of the draws, and then of the engines, shows that keeping the record uses no
    // random numbers of its own.
    EXPECT_EQ(draws, plain);
    EXPECT_TRUE(s.rand_engine == plain_settings.rand_engine);

    // Without adaptation of the metric, the split between burn-in and kept
    // iterations changes no draw.
    mcmc::algo_settings_t whole_settings = settings(0, 50, bounded);
    // No burn-in and 50 kept iterations cover the same 50 steps as 20 + 30, so rows 0 to 19 must
    // match the burn-in record and rows 20 to 49 the kept draws.
    mcmc::chain_stats_t whole_stats;
    mcmc::run_options_t whole_options;
    whole_options.stats = &whole_stats;
    Mat_t whole;
    run(name, whole, whole_settings, whole_options);
    ASSERT_EQ(burn_in.draws.rows(), 20);
    EXPECT_EQ(burn_in.draws, whole.topRows(20));
    EXPECT_EQ(draws, whole.bottomRows(30));
    expect_stats_equal(burn_in.stats, whole_stats, 0, 20);
    expect_stats_equal(stats, whole_stats, 20, 30);
    // Unconstrained coordinates may exceed 2 in size, so this bound checks that the recorded rows
    // were mapped back into the box.
    if (bounded) {
        EXPECT_LT(burn_in.draws.cwiseAbs().maxCoeff(), 2.0);
    }
}

TEST_P(BurnInRecord, AnInterruptedRunKeepsTheBurnInRowsCompleted)
{
    const auto& [name, bounded] = GetParam();
    // Two stops fall inside the 20 burn-in iterations and one after them, among the kept draws.
    for (const std::size_t n_done : {std::size_t{1}, std::size_t{9}, std::size_t{25}}) {
        mcmc::algo_settings_t whole_settings = settings(20, 30, bounded);
        mcmc::burn_in_record_t whole;
        mcmc::run_options_t whole_options;
        whole_options.burn_in = &whole;
        Mat_t draws;
        run(name, draws, whole_settings, whole_options);

        mcmc::algo_settings_t s = settings(20, 30, bounded);
        mcmc::burn_in_record_t burn_in;
        mcmc::run_options_t options;
        options.burn_in = &burn_in;
        options.observer = [n_done](std::size_t draw_ind, std::size_t,
                                    const mcmc::transition_info_t&) {
            // draw_ind counts from 0 and includes burn-in, so the throw comes at the end of
            // iteration n_done: for 9, when draw_ind is 8.
            if (draw_ind + 1 == n_done) {
                throw std::runtime_error("interrupted");
            }
        };
        // The exception must reach the caller, and the record must already be cut to the completed
        // rows when it does.
        EXPECT_THROW(run(name, draws, s, options), std::runtime_error);
        // A stop at 9 leaves 9 rows; a stop at 25 leaves all 20, since the other 5 iterations
        // belong to the kept draws.
        const auto n_rows = static_cast<Eigen::Index>(std::min<std::size_t>(n_done, 20));
        EXPECT_EQ(burn_in.draws, whole.draws.topRows(n_rows)) << n_done;
        expect_stats_equal(burn_in.stats, whole.stats, 0, static_cast<std::size_t>(n_rows));
    }
}

// Five samplers, each unbounded and bounded, give ten instances of each test; the names must match
// the strings compared in run.
INSTANTIATE_TEST_SUITE_P(AllSamplers, BurnInRecord,
                         ::testing::Combine(::testing::Values("RWMH", "MALA", "HMC", "NUTS",
                                                              "AutoMALA"),
                                            ::testing::Bool()));

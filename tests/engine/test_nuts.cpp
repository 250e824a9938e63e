// NUTS: the tree on hand-checkable trajectories, the step-size search, the
// driver's random stream and adaptation, and the bounded path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mcmc/nuts.hpp"
#include "mcmc/nuts_build_tree.hpp"
#include "mcmc/start_check.hpp"
#include "mcmc/step_size_adaptation.hpp"
#include "stats/rnorm.hpp"
#include "test_helpers.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;
using mcmc::internal::hamiltonian_target_t;

namespace {

const double inf = std::numeric_limits<double>::infinity();

ColVec_t vec1(double x) { return ColVec_t::Constant(1, x); }

double std_normal_kernel(const ColVec_t& x, ColVec_t* grad, void*)
{
    if (grad) {
        *grad = -x;
    }
    return -0.5 * x.squaredNorm();
}

// Flat up to a wall at x = 1.5, beyond which the density is zero.
double walled_flat_kernel(const ColVec_t& x, ColVec_t* grad, void*)
{
    if (grad) {
        *grad = ColVec_t::Zero(x.size());
    }
    return x(0) > 1.5 ? -inf : 0.0;
}

struct tree_result {
    ColVec_t new_draw, draw_pos, draw_neg, mntm_pos, mntm_neg;
    std::size_t n_val = 0, s_val = 0, n_alpha_val = 0;
    double alpha_val = 0.0;
};

// One subtree from (x0, p0) with step size 1 and reference energy H0 of the
// start, on a 1-D target with unit mass.
tree_result grow(mcmc::grad_log_kernel_t kernel, int direction, std::size_t depth, double x0,
                 double p0, double log_rand_val, mcmc::rand_engine_t& engine)
{
    mcmc::algo_settings_t settings;
    hamiltonian_target_t target(std::move(kernel), settings, Mat_t(), 1);
    const double prev_U = -target.box_log_kernel()(vec1(x0), nullptr, nullptr);
    const double prev_K = p0 * p0 / 2;
    tree_result r;
    mcmc::internal::nuts_build_tree(direction, 1.0, log_rand_val, prev_U, prev_K, vec1(x0),
                                    vec1(p0), target.mass.inv_precond_matrix,
                                    target.box_log_kernel(), target.leap_frog_fn(), depth,
                                    r.new_draw, r.draw_pos, r.draw_neg, r.mntm_pos, r.mntm_neg,
                                    r.n_val, r.s_val, r.alpha_val, r.n_alpha_val, engine, nullptr);
    return r;
}

}  // namespace

TEST(NutsTree, DepthZeroIsOneLeafWithoutRandomDraws)
{
    // One leapfrog step of size 1 on the standard normal from x = 0, p = 1:
    // p_half = 1, x = +-1, p = 0.5, so H = 0.625 against H0 = 0.5.
    for (int direction : {1, -1}) {
        for (double log_rand_val : {-0.7, -0.6}) {
            mcmc::rand_engine_t engine(1);
            const mcmc::rand_engine_t before = engine;
            const tree_result r =
                grow(std_normal_kernel, direction, 0, 0.0, 1.0, log_rand_val, engine);
            EXPECT_TRUE(engine == before);
            EXPECT_EQ(r.new_draw(0), direction * 1.0);
            EXPECT_EQ(r.draw_pos, r.new_draw);
            EXPECT_EQ(r.draw_neg, r.new_draw);
            EXPECT_EQ(r.mntm_pos(0), 0.5);
            EXPECT_EQ(r.mntm_neg(0), 0.5);
            EXPECT_EQ(r.n_val, log_rand_val <= -0.625 ? 1u : 0u);
            EXPECT_EQ(r.s_val, 1u);
            EXPECT_EQ(r.n_alpha_val, 1u);
            EXPECT_DOUBLE_EQ(r.alpha_val, std::exp(-0.125));
        }
    }
}

TEST(NutsTree, DivergenceThreshold)
{
    // A leaf is divergent once its energy reaches -log_rand_val + 1000. On
    // the flat target from p = 1 every leaf has H = 0.5.
    mcmc::rand_engine_t engine(1);
    EXPECT_EQ(grow(walled_flat_kernel, 1, 0, 0.0, 1.0, 999.5 - 1e-9, engine).s_val, 1u);
    EXPECT_EQ(grow(walled_flat_kernel, 1, 0, 0.0, 1.0, 999.5, engine).s_val, 0u);
}

TEST(NutsTree, DivergentLeafStopsTheSubtree)
{
    // Flat target with a wall at 1.5, unit steps from x = 0 with p = 1: the
    // leaves would be 1, 2, 3, 4; the second lies beyond the wall.
    int n_grad = 0, n_value = 0;
    auto kernel = [&](const ColVec_t& x, ColVec_t* grad, void* data) {
        (grad ? n_grad : n_value)++;
        return walled_flat_kernel(x, grad, data);
    };
    mcmc::rand_engine_t engine(5);
    mcmc::rand_engine_t replay = engine;
    const tree_result r = grow(kernel, 1, 2, 0.0, 1.0, -10.0, engine);
    n_value -= 1;  // the start's energy, taken by the test itself

    // Two leaves built, the first of them inside the slice; the outer node's
    // first half stopped, so it built nothing more and drew nothing: the
    // only draw is the inner node's, after its second leaf.
    EXPECT_EQ(n_grad, 4);
    EXPECT_EQ(n_value, 2);
    EXPECT_EQ(r.s_val, 0u);
    EXPECT_EQ(r.n_val, 1u);
    EXPECT_EQ(r.n_alpha_val, 2u);
    EXPECT_DOUBLE_EQ(r.alpha_val, 1.0);  // a +inf energy adds exp(-inf) = 0
    EXPECT_EQ(r.draw_neg(0), 1.0);
    EXPECT_EQ(r.draw_pos(0), 2.0);
    stats::runif(replay);
    EXPECT_TRUE(engine == replay);
    EXPECT_EQ(r.new_draw(0), 1.0);  // probability 0 of the divergent leaf

    // A divergent first leaf: nothing is drawn at all.
    mcmc::rand_engine_t untouched(5);
    const tree_result early = grow(kernel, 1, 3, 1.0, 1.0, -10.0, untouched);
    EXPECT_TRUE(untouched == mcmc::rand_engine_t(5));
    EXPECT_EQ(early.s_val, 0u);
    EXPECT_EQ(early.n_alpha_val, 1u);
}

TEST(NutsTree, NaNEnergyLeafAddsNoAcceptanceAndStops)
{
    // A gradient that is NaN beyond x = 0.5 while the density stays finite:
    // a unit step from x = 0 lands at 1 with a NaN momentum, so the leaf's
    // energy is NaN. It is outside the slice, stops the trajectory and adds
    // 0 to the acceptance statistic (as Stan's base_nuts has it), for the
    // step-size adaptation would otherwise read it as a perfect step.
    auto nan_gradient = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = std::abs(x(0)) > 0.5 ? vec1(std::nan("")) : ColVec_t(-x);
        }
        return -0.5 * x.squaredNorm();
    };
    for (const std::size_t depth : {0u, 2u}) {
        mcmc::rand_engine_t engine(1);
        const tree_result r = grow(nan_gradient, 1, depth, 0.0, 1.0, -10.0, engine);
        EXPECT_TRUE(std::isnan(r.mntm_pos(0)));
        EXPECT_EQ(r.n_val, 0u);
        EXPECT_EQ(r.s_val, 0u);
        EXPECT_EQ(r.n_alpha_val, 1u);
        EXPECT_EQ(r.alpha_val, 0.0);
    }
}

TEST(NutsTree, UTurnBetweenTheEdgesStopsItAndDrawsArePostOrder)
{
    // Standard normal, unit steps from x = 0, p = 1. Going forwards the
    // leaves are (x, p) = (1, 0.5), (1, -0.5), (0, -1), (-1, -0.5): each half
    // of the depth-2 tree is free of U-turns, but between the outer edges
    // (x_pos - x_neg) * p_neg = -2 * 0.5 < 0. Backwards it is the mirror.
    for (int direction : {1, -1}) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            mcmc::rand_engine_t engine(seed);
            const tree_result r = grow(std_normal_kernel, direction, 2, 0.0, 1.0, -10.0, engine);
            EXPECT_EQ(r.s_val, 0u);
            EXPECT_EQ(r.n_val, 4u);
            EXPECT_EQ(r.n_alpha_val, 4u);
            EXPECT_NEAR(r.alpha_val, 3 * std::exp(-0.125) + 1.0, 1e-15);

            const ColVec_t& lead = direction > 0 ? r.draw_pos : r.draw_neg;
            const ColVec_t& trail = direction > 0 ? r.draw_neg : r.draw_pos;
            const ColVec_t& lead_p = direction > 0 ? r.mntm_pos : r.mntm_neg;
            const ColVec_t& trail_p = direction > 0 ? r.mntm_neg : r.mntm_pos;
            EXPECT_EQ(lead(0), -1.0 * direction);
            EXPECT_EQ(lead_p(0), -0.5);
            EXPECT_EQ(trail(0), 1.0 * direction);
            EXPECT_EQ(trail_p(0), 0.5);

            // Three internal nodes, each drawing after both its halves.
            mcmc::rand_engine_t replay(seed);
            const double leaf[4] = {1.0, 1.0, 0.0, -1.0};
            const double z12 = stats::runif(replay);
            const double z34 = stats::runif(replay);
            const double z_top = stats::runif(replay);
            const double cand12 = z12 < 0.5 ? leaf[1] : leaf[0];
            const double cand34 = z34 < 0.5 ? leaf[3] : leaf[2];
            EXPECT_EQ(r.new_draw(0), direction * (z_top < 0.5 ? cand34 : cand12));
            EXPECT_TRUE(engine == replay);
        }
    }
}

namespace {

// The one-step energy change from (0.3, 0.8) on the 1-D standard normal.
double one_step_energy_change(double step_size)
{
    const double x = 0.3;
    const double p0 = 0.8;
    const double p_half = p0 - step_size * x / 2;
    const double x_new = x + step_size * p_half;
    const double p_new = p_half - step_size * x_new / 2;
    return (x * x + p0 * p0) / 2 - (x_new * x_new + p_new * p_new) / 2;
}

}  // namespace

TEST(NutsStepSizeSearch, DoublesOrHalvesUntilTheRatioCrossesOneHalf)
{
    mcmc::algo_settings_t settings;
    hamiltonian_target_t target(std_normal_kernel, settings, Mat_t(), 1);
    auto search = [&](double step_size) {
        return mcmc::internal::nuts_find_initial_step_size(
            vec1(0.3), vec1(0.8), target.mass.inv_precond_matrix, target.box_log_kernel(),
            target.leap_frog_fn(), nullptr, step_size);
    };
    const double log_half = std::log(0.5);
    // Every trial leaves from the start, so each one's ratio is that of one
    // step of its own size from there.
    for (double start : {0.01, 10.0, 1000.0}) {
        const double found = search(start);
        const double n_moves = std::log2(found / start);
        EXPECT_NEAR(n_moves, std::round(n_moves), 1e-9) << start;
        const bool grew = one_step_energy_change(start) > log_half;
        EXPECT_EQ(grew, n_moves > 0) << start;
        const double previous = grew ? found / 2 : found * 2;
        // The last move crossed one half; the one before had not.
        EXPECT_EQ(one_step_energy_change(found) > log_half, !grew) << start;
        if (std::abs(n_moves) > 0.5) {
            EXPECT_EQ(one_step_energy_change(previous) > log_half, grew) << start;
        }
    }
    EXPECT_LT(search(1000.0), 4.0);  // large steps halve down to a workable size
}

TEST(NutsStepSizeSearch, NaNStepHalvesAndMovesAreCapped)
{
    // A step that lands where the density is NaN counts as a failed one.
    auto nan_beyond_one = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = -x;
        }
        return std::abs(x(0)) > 1.0 ? std::numeric_limits<double>::quiet_NaN()
                                    : -0.5 * x.squaredNorm();
    };
    mcmc::algo_settings_t settings;
    hamiltonian_target_t nan_target(nan_beyond_one, settings, Mat_t(), 1);
    const double found = mcmc::internal::nuts_find_initial_step_size(
        vec1(0.0), vec1(1.0), nan_target.mass.inv_precond_matrix, nan_target.box_log_kernel(),
        nan_target.leap_frog_fn(), nullptr, 8.0);
    EXPECT_LE(found, 1.0);
    EXPECT_GT(found, 0.0);

    // A target on which every step fails halves 200 times and stops.
    auto nowhere = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = ColVec_t::Zero(x.size());
        }
        return std::numeric_limits<double>::quiet_NaN();
    };
    hamiltonian_target_t nowhere_target(nowhere, settings, Mat_t(), 1);
    const double shrunk = mcmc::internal::nuts_find_initial_step_size(
        vec1(0.0), vec1(1.0), nowhere_target.mass.inv_precond_matrix,
        nowhere_target.box_log_kernel(), nowhere_target.leap_frog_fn(), nullptr, 1.0);
    EXPECT_NEAR(std::log2(shrunk), -200.0, 1e-9);
}

TEST(NutsStepSizeSearch, EndsOnAFlatTarget)
{
    // Every trial passes on a flat target: the doublings stop at the cap.
    auto flat = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = ColVec_t::Zero(x.size());
        }
        return 0.0;
    };
    mcmc::algo_settings_t settings;
    hamiltonian_target_t target(flat, settings, Mat_t(), 2);
    const double found = mcmc::internal::nuts_find_initial_step_size(
        ColVec_t::Zero(2), ColVec_t::Ones(2), target.mass.inv_precond_matrix,
        target.box_log_kernel(), target.leap_frog_fn(), nullptr, 1.0);
    EXPECT_TRUE(std::isfinite(found));
    EXPECT_NEAR(std::log2(found), 200.0, 1e-9);
}

namespace {

mcmc::algo_settings_t nuts_settings(std::size_t n_burnin, std::size_t n_keep,
                                    std::size_t n_adapt, std::uint64_t seed)
{
    mcmc::algo_settings_t settings;
    settings.rand_engine = mcmc::rand_engine_t(seed);
    settings.nuts_settings.n_burnin_draws = n_burnin;
    settings.nuts_settings.n_keep_draws = n_keep;
    settings.nuts_settings.n_adapt_draws = n_adapt;
    return settings;
}

}  // namespace

TEST(Nuts, RandomStreamOfDepthOneIterationsByHand)
{
    // With one doubling per iteration an iteration draws: the momentum, the
    // slice, the direction, and one acceptance uniform unless the leaf
    // diverged. Replayed here on the 1-D standard normal.
    const double configured = 0.7;
    auto settings = nuts_settings(2, 6, 0, 13);
    settings.nuts_settings.max_tree_depth = 1;
    settings.nuts_settings.step_size = configured;
    Mat_t draws;
    mcmc::nuts(vec1(0.4), std_normal_kernel, draws, nullptr, settings);

    mcmc::rand_engine_t engine(13);
    mcmc::algo_settings_t plain;
    hamiltonian_target_t target(std_normal_kernel, plain, Mat_t(), 1);
    const ColVec_t p_search = vec1(stats::rnorm(0.0, 1.0, engine));
    const double searched = mcmc::internal::nuts_find_initial_step_size(
        vec1(0.4), p_search, target.mass.inv_precond_matrix, target.box_log_kernel(),
        target.leap_frog_fn(), nullptr, configured);
    // Without an adaptation window the searched step size is kept (as the
    // exp of its logarithm) for the whole run.
    double step_size = searched;

    double x = 0.4;
    std::size_t n_accept = 0;
    for (int it = 0; it < 8; ++it) {
        const double p0 = stats::rnorm(0.0, 1.0, engine);
        const double log_rand_val = (std::log(stats::runif(engine)) - 0.5 * x * x) - p0 * p0 / 2;
        const double eps = (stats::runif(engine) <= 0.5 ? -1.0 : 1.0) * step_size;
        double p = p0 + eps * (-x) / 2;
        double x_new = x + eps * p;
        p = p + eps * (-x_new) / 2;
        const double H = 0.5 * x_new * x_new + p * p / 2;
        const bool in_slice = -H >= log_rand_val;
        const bool diverged = !((1000.0 - 0.5 * x_new * x_new) - p * p / 2 > log_rand_val);
        bool moved = false;
        if (!diverged) {
            moved = stats::runif(engine) < (in_slice ? 1.0 : 0.0);
        }
        if (moved) {
            x = x_new;
        }
        step_size = std::exp(std::log(searched));
        if (it >= 2) {
            EXPECT_NEAR(draws(it - 2, 0), x, 1e-14) << "iteration " << it;
            n_accept += moved;
        }
    }
    EXPECT_TRUE(settings.rand_engine == engine);
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, n_accept);
    EXPECT_EQ(settings.nuts_settings.step_size, std::exp(std::log(searched)));
}

TEST(Nuts, StreamContinuesAcrossRuns)
{
    auto settings = nuts_settings(0, 20, 10, 3);
    const mcmc::rand_engine_t before = settings.rand_engine;
    Mat_t a, b;
    mcmc::nuts(ColVec_t::Zero(2), std_normal_kernel, a, nullptr, settings);
    EXPECT_FALSE(settings.rand_engine == before);
    const mcmc::rand_engine_t after_first = settings.rand_engine;
    mcmc::nuts(ColVec_t::Zero(2), std_normal_kernel, b, nullptr, settings);
    EXPECT_FALSE(settings.rand_engine == after_first);
    EXPECT_NE(a, b);
    EXPECT_LE(settings.nuts_settings.n_accept_draws, 20u);
}

TEST(Nuts, AdaptationWindowAndGuard)
{
    // No adaptation step: the run keeps and leaves the searched step size,
    // whatever the configured one was.
    auto settings = nuts_settings(5, 10, 0, 2);
    Mat_t draws;
    for (double configured : {1e-4, 0.3, 50.0}) {
        settings = nuts_settings(5, 10, 0, 2);
        settings.nuts_settings.step_size = configured;
        mcmc::nuts(ColVec_t::Zero(2), std_normal_kernel, draws, nullptr, settings);
        EXPECT_GT(settings.nuts_settings.step_size, 0.3) << configured;
        EXPECT_LT(settings.nuts_settings.step_size, 4.0) << configured;
    }

    // An absurd target rate drives the step size past 1e10 at every update;
    // the guard brings it back to 1, inside and after the window.
    for (std::size_t n_adapt : {15, 8}) {
        settings = nuts_settings(5, 10, n_adapt, 2);
        settings.nuts_settings.target_accept_rate = -1e9;
        mcmc::nuts(ColVec_t::Zero(2), std_normal_kernel, draws, nullptr, settings);
        EXPECT_EQ(settings.nuts_settings.step_size, 1.0);
    }
}

TEST(Nuts, ZeroMaxTreeDepthKeepsChainAndSearchedStepSize)
{
    auto settings = nuts_settings(3, 7, 100, 4);
    settings.nuts_settings.max_tree_depth = 0;
    settings.nuts_settings.step_size = 0.05;
    const ColVec_t x0 = (ColVec_t(2) << 0.5, -0.5).finished();
    Mat_t draws;
    mcmc::nuts(x0, std_normal_kernel, draws, nullptr, settings);

    mcmc::rand_engine_t engine(4);
    ColVec_t p(2);
    stats::internal::rnorm_vec_inplace(2, engine, p);
    mcmc::algo_settings_t plain;
    hamiltonian_target_t target(std_normal_kernel, plain, Mat_t(), 2);
    const double searched = mcmc::internal::nuts_find_initial_step_size(
        x0, p, target.mass.inv_precond_matrix, target.box_log_kernel(), target.leap_frog_fn(),
        nullptr, 0.05);

    EXPECT_EQ(settings.nuts_settings.step_size, searched);
    EXPECT_GT(searched, 0.05);
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, 0u);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_EQ(ColVec_t(draws.row(r).transpose()), x0);
    }
}

TEST(DualAveraging, EndsOnTheWeightedAverageOfItsIterates)
{
    // Hoffman and Gelman (2014), equation (6): the iterates x_m and their
    // average xbar_m = m^-kappa x_m + (1 - m^-kappa) xbar_{m-1}, which the
    // window ends on.
    const double delta = 0.8, gamma = 0.05, t0 = 10.0, kappa = 0.75;
    mcmc::internal::dual_averaging_t adaptation(delta, gamma, t0, kappa);
    adaptation.restart(0.5);
    const double mu = std::log(5.0);
    double h_bar = 0.0, x_bar = 0.0, x = 0.0;
    const double stats[] = {0.2, 0.95, 0.7, 1.0, 0.85, 0.6};
    for (int m = 1; m <= 6; ++m) {
        h_bar = (1.0 - 1.0 / (m + t0)) * h_bar + (delta - stats[m - 1]) / (m + t0);
        x = mu - std::sqrt(m) / gamma * h_bar;
        x_bar = std::pow(m, -kappa) * x + (1.0 - std::pow(m, -kappa)) * x_bar;
        EXPECT_NEAR(adaptation.update(m, stats[m - 1]), std::exp(x), 1e-12 * std::exp(x));
    }
    const double final_step_size = adaptation.finish();
    EXPECT_NEAR(final_step_size, std::exp(x_bar), 1e-12 * std::exp(x_bar));
    EXPECT_EQ(adaptation.step_size(), final_step_size);
}

TEST(Nuts, AdaptedStepSizeMeetsTheTargetRate)
{
    // On a 10-D standard normal the step size that gives an acceptance
    // statistic delta is known well (about 1 at 0.65, 0.8 at 0.8, 0.6 at 0.9);
    // every seed of the table must land near it.
    struct rate_case {
        double target_accept, low, high;
    };
    const rate_case cases[] = {{0.65, 0.85, 1.3}, {0.8, 0.5, 1.2}, {0.9, 0.45, 0.8}};
    for (const rate_case& c : cases) {
        for (std::uint64_t seed = 1; seed <= 10; ++seed) {
            auto settings = nuts_settings(150, 10, 150, seed);
            settings.nuts_settings.target_accept_rate = c.target_accept;
            Mat_t draws;
            ColVec_t x0(10);
            mcmc::rand_engine_t start_engine(seed + 100);
            stats::internal::rnorm_vec_inplace(10, start_engine, x0);
            mcmc::nuts(x0, std_normal_kernel, draws, nullptr, settings);
            EXPECT_GE(settings.nuts_settings.step_size, c.low)
                << "target " << c.target_accept << ", seed " << seed;
            EXPECT_LE(settings.nuts_settings.step_size, c.high)
                << "target " << c.target_accept << ", seed " << seed;
        }
    }
}

TEST(Nuts, BoundedRunStaysInsideAndRecoversMoments)
{
    // The bounded path's force leaves out the log-Jacobian's gradient, so on
    // the uniform coordinate the energy error grows with the distance a
    // trajectory travels, not with its step size: dual averaging would drive
    // the step size towards zero and the chain would crawl. The searched
    // step size is kept instead.
    auto settings = nuts_settings(500, 10000, 0, 6);
    settings.vals_bound = true;
    settings.lower_bounds = (ColVec_t(2) << 0.0, 2.0).finished();
    settings.upper_bounds = (ColVec_t(2) << inf, 6.0).finished();
    settings.nuts_settings.step_size = 0.3;

    // Trajectories this long reach points where the inverse transform
    // saturates, which it maps to within a rounding error (eps) of a bound.
    bool left_box = false;
    const test_helpers::half_normal_in_box target{&left_box, 4 * mcmc::eps_dbl};
    Mat_t draws;
    mcmc::nuts((ColVec_t(2) << 1.0, 3.0).finished(), target, draws, nullptr, settings);

    EXPECT_FALSE(left_box);
    test_helpers::expect_half_normal_in_box(draws);
}

// A start NUTS cannot leave is refused from the evaluations it makes there
// anyway: the search's value and first gradient, or, with a tuned step size
// and no window, the set-up's value and the first leapfrog's gradient.
TEST(Nuts, StartItCannotLeaveIsRefusedWithoutExtraCalls)
{
    const double inf = std::numeric_limits<double>::infinity();
    using quantity_t = mcmc::non_finite_start_error::quantity_t;
    for (const bool tuned : {false, true}) {
        int n_calls = 0;
        auto zero_density = [&n_calls, inf](const ColVec_t& x, ColVec_t* grad, void*) {
            ++n_calls;
            if (grad) {
                *grad = -x;
            }
            return -inf;
        };
        auto settings = nuts_settings(0, 5, 0, 3);
        settings.nuts_settings.step_size_tuned = tuned;
        Mat_t draws;
        try {
            mcmc::nuts(ColVec_t::Ones(2), zero_density, draws, nullptr, settings);
            ADD_FAILURE() << "not refused";
        } catch (const mcmc::non_finite_start_error& e) {
            EXPECT_EQ(e.quantity, quantity_t::log_density);
            EXPECT_EQ(e.value, -inf);
        }
        EXPECT_EQ(n_calls, 1);

        auto nan_gradient = [](const ColVec_t& x, ColVec_t* grad, void*) {
            if (grad) {
                *grad = -x;
                (*grad)(1) = std::nan("");
            }
            return -0.5 * x.squaredNorm();
        };
        try {
            mcmc::nuts(ColVec_t::Ones(2), nan_gradient, draws, nullptr, settings);
            ADD_FAILURE() << "not refused";
        } catch (const mcmc::non_finite_start_error& e) {
            EXPECT_EQ(e.quantity, quantity_t::gradient);
            EXPECT_EQ(e.index, 1);
            EXPECT_EQ(e.size, 2);
        }
    }
}

// Every sampler with the unconfigured identity preconditioner (held in O(n)
// form) against the same run with the identity configured as a dense matrix,
// bit for bit: several sizes and seeds, step sizes of either sign and of
// extreme sizes, targets whose gradients vanish or turn non-finite, and the
// bounded path.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/automala.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts.hpp"
#include "mcmc/rwmh.hpp"
#include "test_helpers.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;
using test_helpers::same_bits;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// A Gaussian whose gradient is exactly zero in its odd entries, +inf in its
// first entry beyond x0 = 0.8 and NaN in its last below x0 = -1.2; its
// density is NaN beyond |x0| = 2.
double rough_target(const ColVec_t& x, ColVec_t* grad, void*)
{
    if (grad) {
        grad->resize(x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            (*grad)[i] = i % 2 ? 0.0 : -x[i];
        }
        if (x[0] > 0.8) {
            (*grad)[0] = inf;
        }
        if (x[0] < -1.2) {
            (*grad)[x.size() - 1] = qnan;
        }
    }
    return std::abs(x[0]) > 2.0 ? qnan : -0.5 * x.squaredNorm();
}

double smooth_target(const ColVec_t& x, ColVec_t* grad, void*)
{
    if (grad) {
        *grad = -x;
    }
    return -0.5 * x.squaredNorm();
}

enum class sampler_kind { rwmh, mala, hmc, nuts, automala };

struct run_case {
    sampler_kind kind;
    Eigen::Index n;
    std::uint64_t seed;
    double step_size;
    mcmc::grad_log_kernel_t target;
    bool bounded;
};

struct run_result {
    Mat_t draws;
    std::size_t n_accept = 0;
    double step_size = 0.0;
};

template <typename SubT>
void configure(SubT& sub, Mat_t& precond_field, const Mat_t& precond)
{
    sub.n_burnin_draws = 4;
    sub.n_keep_draws = 12;
    precond_field = precond;
}

// A run with the preconditioner `precond` (empty: the unconfigured identity).
run_result run(const run_case& c, const Mat_t& precond)
{
    mcmc::algo_settings_t settings;
    settings.rand_engine = mcmc::rand_engine_t(c.seed);
    if (c.bounded) {
        settings.vals_bound = true;
        settings.lower_bounds = ColVec_t::Constant(c.n, -2.0);
        settings.upper_bounds = ColVec_t::Constant(c.n, 3.0);
    }
    ColVec_t x0(c.n);
    for (Eigen::Index i = 0; i < c.n; ++i) {
        x0[i] = i % 3 ? 0.3 * static_cast<double>(i % 5) - 0.6 : -0.0;
    }
    run_result r;
    switch (c.kind) {
        case sampler_kind::rwmh: {
            auto& s = settings.rwmh_settings;
            configure(s, s.cov_mat, precond);
            s.par_scale = c.step_size;
            auto value = [&](const ColVec_t& x, void* d) { return c.target(x, nullptr, d); };
            mcmc::rwmh(x0, value, r.draws, nullptr, settings);
            r.n_accept = s.n_accept_draws;
            break;
        }
        case sampler_kind::mala: {
            auto& s = settings.mala_settings;
            configure(s, s.precond_mat, precond);
            s.step_size = c.step_size;
            mcmc::mala(x0, c.target, r.draws, nullptr, settings);
            r.n_accept = s.n_accept_draws;
            break;
        }
        case sampler_kind::hmc: {
            auto& s = settings.hmc_settings;
            configure(s, s.precond_mat, precond);
            s.step_size = c.step_size;
            s.n_leap_steps = 3;
            mcmc::hmc(x0, c.target, r.draws, nullptr, settings);
            r.n_accept = s.n_accept_draws;
            break;
        }
        case sampler_kind::nuts: {
            auto& s = settings.nuts_settings;
            configure(s, s.precond_mat, precond);
            s.step_size = c.step_size;
            s.n_adapt_draws = 6;
            s.max_tree_depth = 4;
            mcmc::nuts(x0, c.target, r.draws, nullptr, settings);
            r.n_accept = s.n_accept_draws;
            r.step_size = s.step_size;
            break;
        }
        case sampler_kind::automala: {
            auto& s = settings.automala_settings;
            configure(s, s.precond_mat, precond);
            s.step_size = c.step_size;
            s.n_adapt_draws = 3;
            mcmc::automala(x0, c.target, r.draws, nullptr, settings);
            r.n_accept = s.n_accept_draws;
            break;
        }
    }
    return r;
}

::testing::AssertionResult same_run(const run_result& a, const run_result& b)
{
    const ColVec_t flat_a = a.draws.reshaped();
    const ColVec_t flat_b = b.draws.reshaped();
    if (auto same = same_bits(flat_a, flat_b); !same) {
        return same << " (draws)";
    }
    if (a.n_accept != b.n_accept) {
        return ::testing::AssertionFailure() << "accepts " << a.n_accept << " and " << b.n_accept;
    }
    return same_bits(a.step_size, b.step_size) << " (step size)";
}

}  // namespace

TEST(ScaledIdentity, EverySamplerGivesTheDenseIdentitysDraws)
{
    const sampler_kind kinds[] = {sampler_kind::rwmh, sampler_kind::mala, sampler_kind::hmc,
                                  sampler_kind::nuts, sampler_kind::automala};
    const mcmc::grad_log_kernel_t targets[] = {smooth_target, rough_target};
    // 1e-170 squared underflows: the density's covariance is then formed.
    const double step_sizes[] = {0.3, -0.45, 1.7, 1e-170, inf};
    int n_cases = 0;
    for (const sampler_kind kind : kinds) {
        for (const Eigen::Index n : {1, 2, 9, 20}) {
            for (const std::uint64_t seed : {1u, 2u, 3u}) {
                for (const double step_size : step_sizes) {
                    for (int t = 0; t < 2; ++t) {
                        for (const bool bounded : {false, true}) {
                            if (bounded && (kind == sampler_kind::automala || t == 1)) {
                                continue;  // autoMALA has no bounded path
                            }
                            const run_case c{kind, n, seed, step_size, targets[t], bounded};
                            ASSERT_TRUE(same_run(run(c, Mat_t()),
                                                 run(c, Mat_t::Identity(n, n))))
                                << "sampler " << static_cast<int>(kind) << ", n = " << n
                                << ", seed " << seed << ", step size " << step_size
                                << ", target " << t << (bounded ? ", bounded" : "");
                            ++n_cases;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(n_cases, 4 * 4 * 3 * 5 * 3 + 4 * 3 * 5 * 2);
}

// A diagonal preconditioner given as the column of its entries (held in O(n)
// form) against the same diagonal as a dense matrix: the learnt diagonal
// metric of NUTS and AutoMALA was held densely before, and keeps its draws.
// The samplers whose covariance enters a normal density (MALA) agree where
// that density's pivoting QR keeps the order: a non-increasing diagonal.
TEST(DiagonalForm, EverySamplerGivesTheDenseDiagonalsDraws)
{
    const sampler_kind kinds[] = {sampler_kind::rwmh, sampler_kind::mala, sampler_kind::hmc,
                                  sampler_kind::nuts, sampler_kind::automala};
    const mcmc::grad_log_kernel_t targets[] = {smooth_target, rough_target};
    const double step_sizes[] = {0.3, -0.45, 1.7, 1e-170, inf};
    int n_cases = 0;
    for (const sampler_kind kind : kinds) {
        for (const Eigen::Index n : {2, 3, 5, 9, 20}) {
            ColVec_t d(n);
            for (Eigen::Index i = 0; i < n; ++i) {
                d[i] = std::ldexp(1.0 + 0.37 * static_cast<double>(n - i), -static_cast<int>(i % 4));
            }
            std::sort(d.begin(), d.end(), std::greater<>());
            for (const std::uint64_t seed : {1u, 2u}) {
                for (const double step_size : step_sizes) {
                    for (int t = 0; t < 2; ++t) {
                        for (const bool bounded : {false, true}) {
                            if (bounded && (kind == sampler_kind::automala || t == 1)) {
                                continue;
                            }
                            const run_case c{kind, n, seed, step_size, targets[t], bounded};
                            ASSERT_TRUE(same_run(run(c, Mat_t(d)), run(c, Mat_t(d.asDiagonal()))))
                                << "sampler " << static_cast<int>(kind) << ", n = " << n
                                << ", seed " << seed << ", step size " << step_size
                                << ", target " << t << (bounded ? ", bounded" : "");
                            ++n_cases;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(n_cases, 4 * 5 * 2 * 5 * 3 + 5 * 2 * 5 * 2);
}

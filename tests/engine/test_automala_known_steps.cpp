// autoMALA's known-steps search (adapt_step_size): it decides as the plain
// search, taking the same steps bit for bit, with one kernel call per step it
// evaluates, and none for the step back to the start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include "mcmc/automala.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;
using mcmc::internal::automala_known_steps_search_t;
using mcmc::internal::automala_leap_frog_t;
using mcmc::internal::automala_momentum_t;
using mcmc::internal::automala_select_step_size_t;
using mcmc::internal::known_point_t;
using mcmc::internal::known_step_t;
using mcmc::internal::step_size_choice_t;

namespace {

// A correlated 2-D Gaussian, counting its calls.
struct counted_gaussian {
    std::size_t* n_calls;

    double operator()(const ColVec_t& x, ColVec_t* grad_out, void*) const
    {
        ++*n_calls;
        const Mat_t prec = (Mat_t(2, 2) << 2.0, -1.2, -1.2, 1.5).finished();
        if (grad_out) {
            *grad_out = -(prec * x);
        }
        return -0.5 * x.dot(prec * x);
    }
};

struct search_case {
    double eps_init;
    double a;
    double b;
};

// Growing, shrinking far, staying put, and thresholds that are almost the
// whole interval.
const search_case cases[] = {
    {0.01, 1e-9, 0.999999}, {0.01, 0.2, 0.3}, {8.0, 0.4, 0.9}, {0.7, 0.05, 0.95}, {0.3, 0.5, 0.51}};

const ColVec_t x_start = (ColVec_t(2) << 0.8, -0.3).finished();
const ColVec_t p_start = (ColVec_t(2) << -0.5, 1.1).finished();
const automala_momentum_t M(Mat_t::Identity(2, 2));

}  // namespace

TEST(AutomalaKnownSteps, ChoosesAsThePlainSearchWithOneCallPerNewStep)
{
    for (const search_case& c : cases) {
        std::size_t n_plain = 0;
        std::size_t n_known = 0;
        automala_select_step_size_t plain(automala_leap_frog_t(counted_gaussian{&n_plain}, false));
        const double logp = counted_gaussian{&n_plain}(x_start, nullptr, nullptr);
        n_plain = 0;
        const step_size_choice_t want = plain(x_start, p_start, c.a, c.b, c.eps_init, logp, nullptr, M);

        ColVec_t grad(2);
        counted_gaussian{&n_known}(x_start, &grad, nullptr);
        n_known = 0;
        automala_known_steps_search_t known(counted_gaussian{&n_known}, false);
        step_size_choice_t got;
        known({&x_start, &grad, logp}, p_start, c.a, c.b, c.eps_init, nullptr, M, nullptr, got);

        EXPECT_EQ(got.j, want.j) << c.eps_init;
        EXPECT_EQ(got.eps, want.eps);
        EXPECT_EQ(got.x_prime, want.x_prime);
        EXPECT_EQ(got.p_prime, want.p_prime);
        EXPECT_EQ(got.logp_prime, want.logp_prime);
        // The plain search takes two calls per step and its step before the
        // last again after growing; this one a call per step size tried.
        const std::size_t tried = static_cast<std::size_t>(std::abs(want.j)) + 1
                                  + (want.j >= 0 && n_plain > 2 ? 1 : 0);
        EXPECT_EQ(n_known, tried) << c.eps_init;
        EXPECT_LT(n_known, n_plain);
    }
}

TEST(AutomalaKnownSteps, TheStepBackToTheStartCostsNoCall)
{
    const search_case c = cases[3];
    std::size_t n_calls = 0;
    const counted_gaussian f{&n_calls};
    ColVec_t grad(2);
    const double logp = f(x_start, &grad, nullptr);
    automala_known_steps_search_t search(f, false);
    step_size_choice_t forward;
    search({&x_start, &grad, logp}, p_start, c.a, c.b, c.eps_init, nullptr, M, nullptr, forward);

    // The reverse search from the forward step's end, with and without the
    // step back given as known: the same choice, one call fewer.
    const known_step_t back{forward.eps, {&x_start, &grad, logp}, &p_start, M.log_density(p_start)};
    step_size_choice_t with_known;
    step_size_choice_t without;
    n_calls = 0;
    search({&forward.x_prime, &forward.grad_prime, forward.logp_prime}, forward.p_prime, c.a, c.b,
           c.eps_init, nullptr, M, &back, with_known);
    const std::size_t n_with = n_calls;
    n_calls = 0;
    search({&forward.x_prime, &forward.grad_prime, forward.logp_prime}, forward.p_prime, c.a, c.b,
           c.eps_init, nullptr, M, nullptr, without);
    EXPECT_EQ(with_known.j, forward.j);
    EXPECT_EQ(without.j, forward.j);
    EXPECT_EQ(n_with + 1, n_calls);
    EXPECT_TRUE(without.x_prime.isApprox(x_start, 1e-14));
}

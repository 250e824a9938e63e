// The step-size search of autoMALA (automala.hpp): doubling or halving a
// single leapfrog step until its acceptance ratio falls between the
// thresholds.
#include "automala.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

namespace mcmc {

namespace {

bool finite_nonzero(const fp_t eps) { return std::isfinite(eps) && eps != 0.0; }

// The step-size search of autoMALA (Biron-Lattes, Surjanovic, Syed, Campbell
// and Bouchard-Cote 2024) decides here on -|l| rather than on the log
// acceptance ratio l itself: a step and its reverse have ratios l and about
// -l, so both searches see the same value and usually select the same step
// size, which the acceptance test requires. The chain stays exact, as the
// test j = j_rev and the ratio are unchanged. A NaN ratio is a failed step:
// -inf, which shrinks.
fp_t symmetric_log_ratio(const fp_t ell)
{
    return std::isnan(ell) ? neginf : -std::abs(ell);
}

}  // namespace

internal::automala_select_step_size_t::automala_select_step_size_t(automala_leap_frog_t leap_frog)
    : leap_frog_(std::move(leap_frog))
{
}

internal::step_size_choice_t internal::automala_select_step_size_t::operator()(
    const ColVec_t& x, const ColVec_t& p, const fp_t a, const fp_t b, const fp_t eps_init,
    const fp_t logp, void* target_data, const automala_momentum_t& M)
{
    step_size_choice_t out;
    (*this)(x, p, a, b, eps_init, logp, target_data, M, out);
    return out;
}

void internal::automala_select_step_size_t::operator()(const ColVec_t& x, const ColVec_t& p,
                                                       const fp_t a, const fp_t b,
                                                       const fp_t eps_init, const fp_t logp,
                                                       void* target_data,
                                                       const automala_momentum_t& M,
                                                       step_size_choice_t& out)
{
    const fp_t log_a = std::log(a);
    const fp_t log_b = std::log(b);
    // The start's momentum term is the same for every step of the search.
    out.p_log_density = M.log_density(p);
    const fp_t p_log_density = out.p_log_density;
    // Each step replaces the previous one in out; the search ends with the
    // step of the step size it chooses in place.
    auto step_log_ratio = [&](const fp_t eps) {
        out.logp_prime =
            leap_frog_.step_into(x, target_data, p, M, eps, out.x_prime, out.p_prime);
        return (out.logp_prime - logp) + M.log_density(out.p_prime) - p_log_density;
    };
    auto choose = [&out](const fp_t eps, const fp_t j) {
        out.eps = eps;
        out.j = j;
    };

    fp_t eps = eps_init;
    fp_t ell = symmetric_log_ratio(step_log_ratio(eps));

    const int delta = static_cast<int>(ell >= log_b) - static_cast<int>(log_a >= ell);
    fp_t j = 0.0;
    if (delta == 0) {
        return choose(eps_init, 0.0);
    }

    for (std::uint64_t n_pass = 0; n_pass < max_passes;) {
        ++n_pass;
        const fp_t eps_prev = eps;
        eps = delta > 0 ? 2.0 * eps : 0.5 * eps;
        j += delta;

        // Once doubling has overflowed (or the step is zero or NaN and
        // cannot grow), no further pass can change the outcome. The search
        // ends as an overshoot: the last step size reached, whose step is
        // the one already taken. Both searches of an iteration follow the
        // same rule, so the choice stays reversible.
        if (delta > 0 && !finite_nonzero(eps)) {
            return choose(eps_prev, j - 1.0);
        }

        ell = symmetric_log_ratio(step_log_ratio(eps));

        if (delta > 0 && ell < log_b) {
            eps = 0.5 * eps;
            step_log_ratio(eps);
            return choose(eps, j - 1.0);
        }
        if (delta < 0 && ell > log_a) {
            return choose(eps, j);
        }
        // Halving has reached zero (or the step is infinite or NaN): further
        // passes would repeat this one.
        if (delta < 0 && !finite_nonzero(eps)) {
            return choose(eps, j);
        }
    }
    choose(eps, j);
}

}  // namespace mcmc

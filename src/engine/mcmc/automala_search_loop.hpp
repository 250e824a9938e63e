// The decisions of autoMALA's step-size search, apart from how its steps are
// taken: the plain search (automala_step_size.cpp) and the one that reuses
// known steps (automala_known_steps.cpp) decide alike.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "../misc/mcmc_options.hpp"

namespace mcmc::internal {

// A bound no search reaches in practice: a step size halves to zero, or
// doubles past the largest double, in about 1100 passes.
inline constexpr std::uint64_t search_max_passes = 10000000000ULL;

inline bool finite_nonzero(const fp_t eps) { return std::isfinite(eps) && eps != 0.0; }

// The step-size search of autoMALA (Biron-Lattes, Surjanovic, Syed, Campbell
// and Bouchard-Cote 2024) decides here on -|l| rather than on the log
// acceptance ratio l itself: a step and its reverse have ratios l and about
// -l, so both searches see the same value and usually select the same step
// size, which the acceptance test requires. The chain stays exact, as the
// test j = j_rev and the ratio are unchanged. A NaN ratio is a failed step:
// -inf, which shrinks.
inline fp_t symmetric_log_ratio(const fp_t ell)
{
    return std::isnan(ell) ? neginf : -std::abs(ell);
}

// Grows the step while -|l| stays at or above ln b, shrinks it until -|l|
// rises above ln a; returns the chosen (eps, j), eps = eps_init 2^j. `trial(eps)`
// takes the step of size eps, leaves it as the current one and returns its
// l; `back(eps)` makes the step of size eps, the one before the last trial,
// current again.
template <typename TrialF, typename BackF>
std::pair<fp_t, fp_t> search_step_size(TrialF&& trial, BackF&& back, const fp_t a, const fp_t b,
                                       const fp_t eps_init)
{
    const fp_t log_a = std::log(a);
    const fp_t log_b = std::log(b);

    fp_t eps = eps_init;
    fp_t ell = symmetric_log_ratio(trial(eps));

    const int delta = static_cast<int>(ell >= log_b) - static_cast<int>(log_a >= ell);
    fp_t j = 0.0;
    if (delta == 0) {
        return {eps_init, 0.0};
    }

    for (std::uint64_t n_pass = 0; n_pass < search_max_passes;) {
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
            return {eps_prev, j - 1.0};
        }

        ell = symmetric_log_ratio(trial(eps));

        if (delta > 0 && ell < log_b) {
            eps = 0.5 * eps;
            back(eps);
            return {eps, j - 1.0};
        }
        if (delta < 0 && ell > log_a) {
            return {eps, j};
        }
        // Halving has reached zero (or the step is infinite or NaN): further
        // passes would repeat this one.
        if (delta < 0 && !finite_nonzero(eps)) {
            return {eps, j};
        }
    }
    return {eps, j};
}

}  // namespace mcmc::internal

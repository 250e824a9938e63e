// The step-size search of autoMALA (automala.hpp): doubling or halving a
// single leapfrog step until its acceptance ratio falls between the
// thresholds.
#include "automala.hpp"

#include <utility>

#include "automala_search_loop.hpp"

namespace mcmc {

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
    // The start's momentum term is the same for every step of the search.
    out.p_log_density = M.log_density(p);
    const fp_t p_log_density = out.p_log_density;
    // Each step replaces the previous one in out; the search ends with the
    // step of the step size it chooses in place (the step before the last
    // is taken again).
    auto step_log_ratio = [&](const fp_t eps) {
        out.logp_prime =
            leap_frog_.step_into(x, target_data, p, M, eps, out.x_prime, out.p_prime);
        return (out.logp_prime - logp) + M.log_density(out.p_prime) - p_log_density;
    };
    auto step_again = [&](const fp_t eps) { step_log_ratio(eps); };
    const auto [eps, j] = search_step_size(step_log_ratio, step_again, a, b, eps_init);
    out.eps = eps;
    out.j = j;
}

}  // namespace mcmc

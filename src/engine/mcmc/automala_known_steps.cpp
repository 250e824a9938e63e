// autoMALA's step-size search without evaluations whose outcome is known
// (automala.hpp): the start's gradient comes with the start, the step before
// the last is kept, and the reverse search's step back to the iteration's
// start is not taken again.
#include <utility>

#include "automala.hpp"
#include "automala_search_loop.hpp"

namespace mcmc {

namespace {

// Exchanges only what a single leapfrog step produces. The fields eps, j, p_log_density and
// first_log_ratio belong to the whole search and stay in place.
void swap_steps(internal::step_size_choice_t& u, internal::step_size_choice_t& v)
{
    std::swap(u.x_prime, v.x_prime);
    std::swap(u.p_prime, v.p_prime);
    std::swap(u.grad_prime, v.grad_prime);
    std::swap(u.logp_prime, v.logp_prime);
}

// Copies rather than moves, because the known step is const and stays with its owner.
void take_known(const internal::known_step_t& known, internal::step_size_choice_t& out)
{
    out.x_prime = *known.end.x;
    out.p_prime = *known.p_prime;
    out.grad_prime = *known.end.grad;
    out.logp_prime = known.end.logp;
}

}  // namespace

internal::automala_known_steps_search_t::automala_known_steps_search_t(
    grad_log_kernel_t target_log_kernel, const bool vals_bound)
    : leap_frog_(std::move(target_log_kernel), vals_bound)
{
}

void internal::automala_known_steps_search_t::operator()(
    const known_point_t& start, const ColVec_t& p, const fp_t a, const fp_t b, const fp_t eps_init,
    void* target_data, const automala_momentum_t& M, const known_step_t* known,
    step_size_choice_t& out)
{
    out.p_log_density = M.log_density(p);
    const fp_t p_log_density = out.p_log_density;
    auto ratio = [&](const fp_t eps) {
        // Saves the current step before the next one overwrites it. With trials at 1, 2 and 4
        // where 4 overshoots, out holds 4 and previous_ holds 2, so one swap in back restores 2.
        // The first swap parks whatever out held on entry; back cannot bring that up, since it
        // runs only after a second trial.
        swap_steps(out, previous_);
        // The comparison is exact: a step size that differs in the last bit, or a NaN, takes the
        // evaluated path below.
        if (known != nullptr && eps == known->eps) {
            take_known(*known, out);
            return (out.logp_prime - start.logp) + known->p_log_density - p_log_density;
        }
        out.logp_prime = leap_frog_.step_from_gradient(*start.x, *start.grad, target_data, p, M,
                                                       eps, out.x_prime, out.p_prime,
                                                       out.grad_prime);
        return (out.logp_prime - start.logp) + M.log_density(out.p_prime) - p_log_density;
    };
    bool first = true;
    auto trial = [&](const fp_t eps) {
        const fp_t ell = ratio(eps);
        if (first) {
            // The signed ratio at eps_init, before the search folds it to -|l|, whichever step
            // size is chosen later.
            out.first_log_ratio = ell;
            first = false;
        }
        return ell;
    };
    auto back = [&](fp_t) { swap_steps(out, previous_); };
    const auto [eps, j] = search_step_size(trial, back, a, b, eps_init);
    out.eps = eps;
    out.j = j;
}

fp_t internal::start_step_learner_t::observe(const fp_t eps_init, const fp_t first_log_ratio,
                                             const bool last)
{
    // Only the first call uses eps_init, to start the averaging. On the last call the update still
    // runs before finish().
    if (n_updates_ == 0) {
        averaging_.restart(eps_init);
    }
    ++n_updates_;
    const fp_t next = averaging_.update(n_updates_, accept_probability(first_log_ratio));
    return last ? averaging_.finish() : next;
}

}  // namespace mcmc

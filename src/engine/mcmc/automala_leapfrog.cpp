// autoMALA's momentum (the metric's factor S: P = S S^T) and its single
// leapfrog step, shared by the transition and the step-size searches.
#include "automala.hpp"

#include <utility>

namespace mcmc {

internal::automala_momentum_t::automala_momentum_t(square_matrix_t S) : log_density_(std::move(S))
{
}

ColVec_t internal::automala_momentum_t::velocity(const ColVec_t& p_half) const
{
    ColVec_t v;
    velocity_into(p_half, v);
    return v;
}

// v = P^-1 p = S^-T (S^-1 p): forward substitution with S, then back
// substitution with S^T.
void internal::automala_momentum_t::velocity_into(const ColVec_t& p_half, ColVec_t& v) const
{
    // In one dimension with S = 2 and p_half = 8, the forward solve gives 4 and the transpose
    // solve 2, which is 8 / S^2. For a general triangular S the two solves cannot change places.
    v = p_half;
    const square_matrix_t& S = log_density_.factor();
    S.lower_solve_in_place(v);
    S.lower_transpose_solve_in_place(v);
}

internal::automala_leap_frog_t::automala_leap_frog_t(grad_log_kernel_t target_log_kernel,
                                                     const bool vals_bound)
    : target_log_kernel_(std::move(target_log_kernel)), vals_bound_(vals_bound)
{
}

internal::leap_frog_result_t internal::automala_leap_frog_t::operator()(
    const ColVec_t& x, void* target_data, const ColVec_t& p, const automala_momentum_t& M,
    const fp_t eps)
{
    leap_frog_result_t out;
    out.logp = step_into(x, target_data, p, M, eps, out.x_prime, out.p_prime);
    return out;
}

fp_t internal::automala_leap_frog_t::step_into(const ColVec_t& x, void* target_data,
                                               const ColVec_t& p, const automala_momentum_t& M,
                                               const fp_t eps, ColVec_t& x_prime,
                                               ColVec_t& p_prime)
{
    if (vals_bound_) {
        throw std::runtime_error("Bounds not yet supported for autoMALA.");
    }
    grad_.resize(x.size());
    target_log_kernel_(x, &grad_, target_data);
    // grad_ is both input and output here. This works because step_from_gradient reads grad_x for
    // the last time in p_half_, before the target writes grad_prime. Afterwards grad_ holds the
    // gradient at x_prime.
    return step_from_gradient(x, grad_, target_data, p, M, eps, x_prime, p_prime, grad_);
}

fp_t internal::automala_leap_frog_t::step_from_gradient(
    const ColVec_t& x, const ColVec_t& grad_x, void* target_data, const ColVec_t& p,
    const automala_momentum_t& M, const fp_t eps, ColVec_t& x_prime, ColVec_t& p_prime,
    ColVec_t& grad_prime)
{
    if (vals_bound_) {
        throw std::runtime_error("Bounds not yet supported for autoMALA.");
    }
    const fp_t half_eps = 0.5 * eps;
    // Kept until the second half step below. As p_half_ and velocity_ are members, one object
    // cannot take two steps at the same time.
    p_half_ = p + half_eps * grad_x;
    M.velocity_into(p_half_, velocity_);

    x_prime = x + eps * velocity_;
    grad_prime.resize(x.size());
    const fp_t logp = target_log_kernel_(x_prime, &grad_prime, target_data);
    // The sign flip makes the step its own inverse up to rounding: the same eps from (x_prime,
    // p_prime) leads back to (x, p). With x = 0, p = 1, gradient -x, unit metric and eps = 1,
    // p_half_ is 1, x_prime is 1, grad_prime is -1 and p_prime is -0.5.
    p_prime = -(p_half_ + half_eps * grad_prime);
    return logp;
}

}  // namespace mcmc

#include "state_leapfrog.hpp"

#include <cmath>

#include "leapfrog_kernels.hpp"

namespace mcmc {

namespace internal {

void state_leapfrog_t::prepare(const leap_frog_t& leap_frog_fn, void* target_data)
{
    leap_frog_fn_ = &leap_frog_fn;
    target_data_ = target_data;
    const square_matrix_t& m = *leap_frog_fn.inv_precond_matrix;
    // A 1 x 1 product and NaN off the diagonal follow other rules
    // (scaled_identity.hpp); they take the shared routines.
    fused_ = !leap_frog_fn.mntm_update_fn.bounds->vals_bound && m.rows() >= 2
             && !m.off_diagonal_nan() && (m.is_scaled_identity() || m.is_diagonal_form());
    if (!fused_) {
        return;
    }
    if (m.is_diagonal_form()) {
        inv_diag_ = m.diagonal_entries().data();
        return;
    }
    if (constant_.size() != m.rows() || constant_[0] != m.scale()) {
        constant_.setConstant(m.rows(), m.scale());
    }
    inv_diag_ = constant_.data();
}

// The target's log density at s.x in the working space, its gradient
// written into s.g.
fp_t state_leapfrog_t::gradient_into(nuts_state_t& s)
{
    const mntm_update_t& update = leap_frog_fn_->mntm_update_fn;
    const box_bounds_t& bounds = *update.bounds;
    s.grad_known = true;
    if (!bounds.vals_bound) {
        return (*update.target_log_kernel)(s.x, &s.g, target_data_);
    }
    const fp_t value = (*update.target_log_kernel)(bounds.to_target(s.x), &s.g, target_data_);
    return value + bounds.log_jacobian_at(s.x);
}

void state_leapfrog_t::ensure_gradient(nuts_state_t& s)
{
    if (!s.grad_known) {
        gradient_into(s);
    }
}

fp_t state_leapfrog_t::operator()(const fp_t step, nuts_state_t& from, nuts_state_t& to)
{
    ensure_gradient(from);
    if (!fused_) {
        return shared_step(step, from, to);
    }
    const Eigen::Index n = from.x.size();
    const square_matrix_t& m = *leap_frog_fn_->inv_precond_matrix;
    // Eigen's blocked matrix-vector kernel adds step * 0 to every row from
    // n = 128 on (scaled_identity.hpp); -0 adds nothing.
    const fp_t zero = scaled_identity::gemv_block_cols(n) < n ? step * 0.0 : -0.0;
    if (!leapfrog_kernels::kick_drift(n, from.x.data(), from.p.data(), from.g.data(),
                                      inv_diag_, step, zero, to.x.data(), to.p.data())) {
        to.x = from.x;
        m.add_scaled_mat_vec(to.x, step, to.p, scratch_);
    }
    fp_t value = gradient_into(to);
    to.U = std::isfinite(value) ? -value : posinf;
    fp_t pv = 0.0;
    if (!leapfrog_kernels::kick_velocity(n, to.p.data(), to.g.data(), inv_diag_, step,
                                         to.v.data(), pv)) {
        return kinetic_energy(to.p, m, to.v);
    }
    return pv / 2.0;
}

// The in-place routines on a copy of the state stepped from.
fp_t state_leapfrog_t::shared_step(const fp_t step, nuts_state_t& from, nuts_state_t& to)
{
    const mntm_update_t& update = leap_frog_fn_->mntm_update_fn;
    const square_matrix_t& m = *leap_frog_fn_->inv_precond_matrix;
    to.x = from.x;
    to.p = from.p;
    update.with_gradient(to.x, to.p, from.g, step);
    m.add_scaled_mat_vec(to.x, step, to.p, scratch_);
    const fp_t value = gradient_into(to);
    to.U = std::isfinite(value) ? -value : posinf;
    update.with_gradient(to.x, to.p, to.g, step);
    return kinetic_energy(to.p, m, to.v);
}

}  // namespace internal

}  // namespace mcmc

// What HMC and NUTS share: the mass matrix and its derived factors, the
// target wrapped for the working space, the momentum half step, the
// leapfrog step and the kinetic energy.
//
// The function objects hold pointers to run-local state (the caller's
// kernel, the bounds, a gradient buffer), so they are cheap to pass by value
// and every half step reuses one gradient buffer instead of allocating.
#pragma once

#include <cstddef>
#include <utility>

#include "sampler_common.hpp"

namespace mcmc {

namespace internal {

// An energy error (in log units) above this, or not finite, makes a
// trajectory divergent.
static constexpr fp_t max_energy_error = 1000.0;

// M (the covariance of the momentum), its LU-based inverse and its lower
// Cholesky factor, computed once per run; the identity and both its factors
// are held in O(n) form. With a low-rank correction, the preconditioner's
// column is the diagonal part and all three are low rank (O(n k); the
// factor is a square root, not triangular).
struct mass_matrix_t {
    square_matrix_t precond_matrix;
    square_matrix_t inv_precond_matrix;
    square_matrix_t sqrt_precond_matrix;

    mass_matrix_t(const Mat_t& precond_mat, const std::size_t n_vals,
                  const low_rank_metric_t& low_rank = {})
        : precond_matrix(low_rank.empty()
                             ? precond_or_identity(precond_mat, n_vals)
                             : square_matrix_t::low_rank(low_rank_matrix_t::symmetric(
                                 precond_mat.col(0), low_rank.vecs, low_rank.vals))),
          inv_precond_matrix(precond_matrix.inverse()),
          sqrt_precond_matrix(precond_matrix.cholesky_lower())
    {
    }
};

// mntm . (M^-1 mntm) / 2; `scratch` receives M^-1 mntm.
inline fp_t kinetic_energy(const ColVec_t& mntm, const square_matrix_t& inv_precond_matrix,
                           ColVec_t& scratch)
{
    inv_precond_matrix.mat_vec(scratch, mntm);
    return mntm.dot(scratch) / 2.0;
}

// One momentum half step, in place: mntm += step_size * grad / 2, with the
// gradient mapped through the inverse-Jacobian matrix on the bounded path.
// The log-Jacobian's own gradient does not enter, and the value the target
// returns alongside its gradient is not used.
struct mntm_update_t {
    const grad_log_kernel_t* target_log_kernel;
    const box_bounds_t* bounds;
    ColVec_t* grad_obj;  // run-local, sized to the dimension

    void operator()(const ColVec_t& pos_inp, ColVec_t& mntm, void* target_data,
                    const fp_t step_size, Mat_t* jacob_matrix_out) const
    {
        if (!bounds->vals_bound) {
            (*target_log_kernel)(pos_inp, grad_obj, target_data);
            mntm += step_size * (*grad_obj) / 2.0;
            return;
        }
        const ColVec_t pos_inv_trans = bounds->to_target(pos_inp);
        (*target_log_kernel)(pos_inv_trans, grad_obj, target_data);
        const Mat_t jacob_matrix = bounds->inv_jacobian_at(pos_inp);
        if (jacob_matrix_out) {
            *jacob_matrix_out = jacob_matrix;
        }
        mntm += (step_size * jacob_matrix) * (*grad_obj) / 2.0;
    }

    // The same half step with the gradient at pos_inp already known (the
    // target's gradient, in the target space): no evaluation, the same bits.
    void with_gradient(const ColVec_t& pos_inp, ColVec_t& mntm, const ColVec_t& grad,
                       const fp_t step_size) const
    {
        if (!bounds->vals_bound) {
            mntm += step_size * grad / 2.0;
            return;
        }
        mntm += (step_size * bounds->inv_jacobian_at(pos_inp)) * grad / 2.0;
    }
};

// n_leap_steps leapfrog steps of the signed step size, in place. The half
// steps of consecutive steps are deliberately not merged: each step asks the
// target for two gradients, and the final momentum is not negated.
struct leap_frog_t {
    mntm_update_t mntm_update_fn;
    const square_matrix_t* inv_precond_matrix;
    ColVec_t* scratch;  // run-local, for the position step

    void operator()(const fp_t step_size, const std::size_t n_leap_steps, ColVec_t& new_draw,
                    ColVec_t& new_mntm, void* target_data) const
    {
        for (std::size_t i = 0; i < n_leap_steps; ++i) {
            mntm_update_fn(new_draw, new_mntm, target_data, step_size, nullptr);
            inv_precond_matrix->add_scaled_mat_vec(new_draw, step_size, new_mntm, *scratch);
            mntm_update_fn(new_draw, new_mntm, target_data, step_size, nullptr);
        }
    }
};

// The run-local pieces behind the function objects above. Not copyable: the
// function objects point into it.
struct hamiltonian_target_t {
    grad_log_kernel_t target_log_kernel;
    box_bounds_t bounds;
    mass_matrix_t mass;
    ColVec_t grad_obj;
    ColVec_t position_scratch;

    hamiltonian_target_t(grad_log_kernel_t kernel, const algo_settings_t& settings,
                         const Mat_t& precond_mat, const std::size_t n_vals)
        : target_log_kernel(std::move(kernel)),
          bounds(settings, n_vals),
          mass(precond_mat, n_vals),
          grad_obj(static_cast<Eigen::Index>(n_vals))
    {
    }

    hamiltonian_target_t(grad_log_kernel_t kernel, const box_bounds_t& run_bounds,
                         const Mat_t& precond_mat, const std::size_t n_vals,
                         const low_rank_metric_t& low_rank = {})
        : target_log_kernel(std::move(kernel)),
          bounds(run_bounds),
          mass(precond_mat, n_vals, low_rank),
          grad_obj(static_cast<Eigen::Index>(n_vals))
    {
    }

    hamiltonian_target_t(const hamiltonian_target_t&) = delete;
    hamiltonian_target_t& operator=(const hamiltonian_target_t&) = delete;

    box_log_kernel_t box_log_kernel() const { return {&target_log_kernel, &bounds}; }

    mntm_update_t mntm_update_fn() { return {&target_log_kernel, &bounds, &grad_obj}; }

    leap_frog_t leap_frog_fn()
    {
        return {mntm_update_fn(), &mass.inv_precond_matrix, &position_scratch};
    }
};

}  // namespace internal

}  // namespace mcmc

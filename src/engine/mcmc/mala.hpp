// Metropolis-adjusted Langevin algorithm, and the zero-mean Gaussian log
// density that the Langevin samplers use for momenta.
#pragma once

#include "../stats/dmvnorm.hpp"
#include "sampler_common.hpp"

namespace mcmc {

namespace internal {

// ln N(x; 0, L L^T) for a lower-triangular factor L (only its lower triangle
// is read).
fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov);

// The same density for one factor evaluated many times: the log-determinant
// is summed once, c I and diagonal factors solve in O(n), and the solve works
// in a buffer of its own, so one object serves one run on one thread. The
// values are those of gaussian_log_density.
class gaussian_log_density_t {
  public:
    explicit gaussian_log_density_t(square_matrix_t chol_cov);

    fp_t operator()(const ColVec_t& x) const;

    const square_matrix_t& factor() const { return chol_cov_; }

  private:
    square_matrix_t chol_cov_;
    fp_t log_det_;
    mutable ColVec_t Lz_;
};

// The Langevin mean x + ((h^2 P) g) / 2 with g the target's gradient at x.
// With box bounds the gradient is taken at the target-space point and the
// diagonal inverse Jacobian J of the map enters as ((h^2 J) P); J is handed
// out on request because the bounded proposal noise is scaled by it too.
class mala_mean_t {
  public:
    mala_mean_t(grad_log_kernel_t target_log_kernel, const box_bounds_t& bounds,
                square_matrix_t precond_matrix);

    ColVec_t operator()(const ColVec_t& vals_inp, void* target_data, fp_t step_size,
                        Mat_t* jacob_matrix_out);

    // The same mean written into mean_out, which must not be vals_inp.
    void mean_into(const ColVec_t& vals_inp, void* target_data, fp_t step_size,
                   Mat_t* jacob_matrix_out, ColVec_t& mean_out);

    const square_matrix_t& precond_matrix() const { return precond_matrix_; }
    void use_kernel(grad_log_kernel_t kernel) { target_log_kernel_ = std::move(kernel); }

  private:
    grad_log_kernel_t target_log_kernel_;
    const box_bounds_t* bounds_;
    square_matrix_t precond_matrix_;

    // h^2 P for the most recent h: a run uses one step size throughout.
    fp_t scaled_step_size_;
    square_matrix_t scaled_precond_;

    ColVec_t grad_;
};

// Buffers for the two means of a proposal density ratio.
struct mala_means_t {
    ColVec_t prop_mean;
    ColVec_t prev_mean;
};

// h chol(J) S, the factor of the bounded proposal's noise at a point with
// inverse-transform Jacobian J; S is the preconditioner's Cholesky factor.
Mat_t bounded_noise_factor(const Mat_t& jacob_matrix, fp_t step_size,
                           const Mat_t& sqrt_precond_matrix);

// ln q(prev | prop) - ln q(prop | prev) for the Langevin proposal q. Without
// bounds both densities share the covariance h^2 P; a caller making many
// calls can pass it factorised once as prop_cov, and buffers for the means.
// With bounds the covariance at a point x is F F^T, F the bounded noise
// factor at x.
fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size,
                          bool vals_bound, const square_matrix_t& precond_mat,
                          mala_mean_t& mala_mean_fn,
                          void* target_data,
                          const stats_mcmc::mvnorm_cov_t* prop_cov = nullptr,
                          mala_means_t* means = nullptr);

bool mala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
               Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
               const run_options_t& options = {});

}  // namespace internal

bool mala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings,
          const run_options_t& options = {});

}  // namespace mcmc

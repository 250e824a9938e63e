#include "hmc.hpp"

#include <cmath>

#include "../stats/rnorm.hpp"
#include "hamiltonian_common.hpp"

namespace mcmc {

bool internal::hmc_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                        Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp)
{
    const std::size_t n_vals = static_cast<std::size_t>(initial_vals.size());
    algo_settings_t settings = private_settings_copy(settings_inp);

    const std::size_t n_burnin_draws = settings.hmc_settings.n_burnin_draws;
    const std::size_t n_keep_draws = settings.hmc_settings.n_keep_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    // The count is a 32-bit quantity: only its value modulo 2^32 counts.
    const uint_t n_leap_steps = static_cast<uint_t>(settings.hmc_settings.n_leap_steps);
    const fp_t step_size = settings.hmc_settings.step_size;

    hamiltonian_target_t target(std::move(target_log_kernel), settings,
                                settings.hmc_settings.precond_mat, n_vals);
    const Mat_t& inv_precond_matrix = target.mass.inv_precond_matrix;
    const Mat_t& sqrt_precond_matrix = target.mass.sqrt_precond_matrix;
    const box_log_kernel_t box_log_kernel = target.box_log_kernel();
    const leap_frog_t leap_frog_fn = target.leap_frog_fn();

    rand_engine_t& rand_engine = settings.rand_engine;

    const ColVec_t first_draw = target.bounds.to_working(initial_vals);

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), static_cast<Eigen::Index>(n_vals));

    fp_t prev_U = -box_log_kernel(first_draw, nullptr, target_data);
    fp_t prop_U = prev_U;
    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t new_mntm(static_cast<Eigen::Index>(n_vals));
    ColVec_t rand_vec(static_cast<Eigen::Index>(n_vals));
    ColVec_t kinetic_scratch(static_cast<Eigen::Index>(n_vals));
    std::size_t n_accept = 0;

    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        stats::internal::rnorm_vec_inplace(n_vals, rand_engine, rand_vec);
        mat_vec(new_mntm, sqrt_precond_matrix, target.mass.sqrt_diagonal, rand_vec);

        const fp_t prev_K =
            kinetic_energy(new_mntm, inv_precond_matrix, target.mass.inv_diagonal, kinetic_scratch);

        new_draw = prev_draw;
        leap_frog_fn(step_size, n_leap_steps, new_draw, new_mntm, target_data);

        prop_U = -box_log_kernel(new_draw, nullptr, target_data);
        if (!std::isfinite(prop_U)) {
            prop_U = posinf;
        }
        const fp_t prop_K =
            kinetic_energy(new_mntm, inv_precond_matrix, target.mass.inv_diagonal, kinetic_scratch);

        const fp_t comp_val = (prev_U + prev_K) - (prop_U + prop_K);
        const fp_t z = stats::runif(rand_engine);

        if (std::log(z) < comp_val) {
            prev_draw = new_draw;
            prev_U = prop_U;
            if (draw_ind >= n_burnin_draws) {
                ++n_accept;
            }
        }

        keep_draw(draws_out, draw_ind, n_burnin_draws, prev_draw);
    }

    finish_run(target.bounds, draws_out, n_accept, &algo_settings_t::hmc_settings, settings_inp);
    return true;
}

bool hmc(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
         void* target_data, algo_settings_t& settings)
{
    return internal::hmc_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                              &settings);
}

}  // namespace mcmc

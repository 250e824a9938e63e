#include "nuts.hpp"

#include <algorithm>
#include <cmath>

#include "../stats/rnorm.hpp"
#include "hamiltonian_common.hpp"
#include "nuts_build_tree.hpp"
#include "step_size_adaptation.hpp"

namespace mcmc {

bool internal::nuts_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                         Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp)
{
    // Without a record of the caller's the run has nowhere to leave its state
    // and works on defaults.
    algo_settings_t default_settings;
    algo_settings_t& settings = settings_inp ? *settings_inp : default_settings;
    nuts_settings_t& nuts_settings = settings.nuts_settings;

    const std::size_t n_vals = static_cast<std::size_t>(initial_vals.size());
    const Eigen::Index n = static_cast<Eigen::Index>(n_vals);
    const std::size_t n_burnin_draws = nuts_settings.n_burnin_draws;
    const std::size_t n_keep_draws = nuts_settings.n_keep_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const std::size_t n_adapt_draws = std::min(n_total_draws, nuts_settings.n_adapt_draws);
    const std::size_t max_tree_depth = nuts_settings.max_tree_depth;
    fp_t& step_size = nuts_settings.step_size;
    dual_averaging_t adaptation(nuts_settings.target_accept_rate, nuts_settings.gamma_val,
                                nuts_settings.t0_val, nuts_settings.kappa_val);

    hamiltonian_target_t target(std::move(target_log_kernel), settings,
                                nuts_settings.precond_mat, n_vals);
    const Mat_t& inv_precond_matrix = target.mass.inv_precond_matrix;
    const Mat_t& sqrt_precond_matrix = target.mass.sqrt_precond_matrix;
    const box_log_kernel_t box_log_kernel_fn = target.box_log_kernel();
    const leap_frog_t leap_frog_fn = target.leap_frog_fn();

    rand_engine_t& rand_engine = settings.rand_engine;

    const ColVec_t first_draw = target.bounds.to_working(initial_vals);

    ColVec_t rand_vec(n);
    ColVec_t mntm_vec(n);
    stats::internal::rnorm_vec_inplace(n_vals, rand_engine, rand_vec);
    mat_vec(mntm_vec, sqrt_precond_matrix, target.mass.sqrt_diagonal, rand_vec);

    step_size = nuts_find_initial_step_size(first_draw, mntm_vec, inv_precond_matrix,
                                            box_log_kernel_fn, leap_frog_fn, target_data,
                                            step_size);

    adaptation.restart(step_size);

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n);

    fp_t prev_U = -box_log_kernel_fn(first_draw, nullptr, target_data);

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t draw_pos = first_draw;
    ColVec_t draw_neg = first_draw;
    ColVec_t mntm_pos = mntm_vec;
    ColVec_t mntm_neg = mntm_vec;
    // Receive the edge a doubling leaves behind, which the trajectory drops.
    ColVec_t dummy_draw(n);
    ColVec_t dummy_mntm(n);
    ColVec_t kinetic_scratch(n);
    nuts_tree_workspace_t workspace;
    workspace.inv_diagonal = target.mass.inv_diagonal;
    std::size_t n_accept = 0;

    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        stats::internal::rnorm_vec_inplace(n_vals, rand_engine, rand_vec);
        mat_vec(mntm_vec, sqrt_precond_matrix, target.mass.sqrt_diagonal, rand_vec);

        const fp_t prev_K =
            kinetic_energy(mntm_vec, inv_precond_matrix, target.mass.inv_diagonal, kinetic_scratch);
        // log of the slice variable z * exp(-H0). Every subtree compares its
        // leaves with this starting energy, also after a doubling has moved
        // the chain.
        const fp_t start_U = prev_U;
        const fp_t log_rand_val = (std::log(stats::runif(rand_engine)) - start_U) - prev_K;

        new_draw = prev_draw;
        draw_pos = prev_draw;
        draw_neg = prev_draw;
        mntm_pos = mntm_vec;
        mntm_neg = mntm_vec;

        std::size_t tree_depth = 0;
        std::size_t n_val = 1;
        std::size_t s_val = 1;
        fp_t alpha_val = 0.0;
        std::size_t n_alpha_val = 0;
        int good_round = 0;

        while (s_val == 1 && tree_depth < max_tree_depth) {
            const int direction_val = stats::runif(rand_engine) <= 0.5 ? -1 : 1;
            std::size_t n_p_val = 0;
            std::size_t s_p_val = 0;

            // Only the edge in the direction of travel moves.
            if (direction_val == -1) {
                nuts_build_tree(direction_val, step_size, log_rand_val, start_U, prev_K, draw_neg,
                                mntm_neg, inv_precond_matrix, box_log_kernel_fn, leap_frog_fn,
                                tree_depth, new_draw, dummy_draw, draw_neg, dummy_mntm, mntm_neg,
                                n_p_val, s_p_val, alpha_val, n_alpha_val, rand_engine,
                                target_data, &workspace);
            } else {
                nuts_build_tree(direction_val, step_size, log_rand_val, start_U, prev_K, draw_pos,
                                mntm_pos, inv_precond_matrix, box_log_kernel_fn, leap_frog_fn,
                                tree_depth, new_draw, draw_pos, dummy_draw, mntm_pos, dummy_mntm,
                                n_p_val, s_p_val, alpha_val, n_alpha_val, rand_engine,
                                target_data, &workspace);
            }

            if (s_p_val == 1) {
                const fp_t z = stats::runif(rand_engine);
                if (z < static_cast<fp_t>(n_p_val) / static_cast<fp_t>(n_val)) {
                    fp_t prop_U = -box_log_kernel_fn(new_draw, nullptr, target_data);
                    if (!std::isfinite(prop_U)) {
                        prop_U = posinf;
                    }
                    prev_draw = new_draw;
                    prev_U = prop_U;
                    good_round = 1;
                }
            }

            n_val += n_p_val;
            ++tree_depth;

            const std::size_t check_val_1 = (draw_pos - draw_neg).dot(mntm_neg) >= 0.0 ? 1 : 0;
            const std::size_t check_val_2 = (draw_pos - draw_neg).dot(mntm_pos) >= 0.0 ? 1 : 0;
            s_val = s_p_val * check_val_1 * check_val_2;
        }

        // Dual averaging inside the window; its last step leaves the averaged
        // step size for the rest of the run. Without a single leaf (a maximum
        // depth of 0) the statistic would be 0/0: the step size then stays
        // where it is.
        if (n_alpha_val > 0) {
            if (draw_ind < n_adapt_draws) {
                step_size = adaptation.update(draw_ind + 1,
                                              alpha_val / static_cast<fp_t>(n_alpha_val));
                if (draw_ind + 1 == n_adapt_draws) {
                    step_size = adaptation.finish();
                }
            } else {
                step_size = adaptation.step_size();
            }
        }

        if (step_size > 1e10) {
            step_size = 1.0;
            adaptation.reset();
        }

        keep_draw(draws_out, draw_ind, n_burnin_draws, prev_draw);
        if (draw_ind >= n_burnin_draws) {
            n_accept += static_cast<std::size_t>(good_round);
        }
    }

    target.bounds.rows_to_target(draws_out);

    nuts_settings.n_accept_draws = n_accept;
    return true;
}

bool nuts(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings)
{
    return internal::nuts_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                               &settings);
}

}  // namespace mcmc

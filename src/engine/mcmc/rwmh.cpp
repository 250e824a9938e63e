#include "rwmh.hpp"

#include <cmath>
#include <utility>

#include "../stats/rnorm.hpp"

namespace mcmc {

bool internal::rwmh_impl(const ColVec_t& initial_vals, log_kernel_t target_log_kernel,
                         Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp)
{
    const std::size_t n_vals = static_cast<std::size_t>(initial_vals.size());
    algo_settings_t settings = private_settings_copy(settings_inp);

    const std::size_t n_keep_draws = settings.rwmh_settings.n_keep_draws;
    const std::size_t n_burnin_draws = settings.rwmh_settings.n_burnin_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t par_scale = settings.rwmh_settings.par_scale;

    const Mat_t cov_mcmc = matrix_or_identity(settings.rwmh_settings.cov_mat, n_vals);

    const box_bounds_t bounds(settings, n_vals);
    rand_engine_t& rand_engine = settings.rand_engine;

    const box_log_kernel_value_t<log_kernel_t> box_log_kernel{std::move(target_log_kernel),
                                                              &bounds};

    ColVec_t rand_vec(static_cast<Eigen::Index>(n_vals));
    const ColVec_t first_draw = bounds.to_working(initial_vals);

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), static_cast<Eigen::Index>(n_vals));

    fp_t prev_LP = box_log_kernel(first_draw, target_data);
    fp_t prop_LP = prev_LP;
    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;

    const Mat_t cov_mcmc_chol = par_scale * chol_lower(cov_mcmc);
    // With an identity covariance the factor is par_scale * I, and the
    // product reduces exactly to a scaling: O(n) instead of O(n^2) per step.
    const bool scaled_identity = std::isfinite(par_scale) && cov_mcmc.isIdentity(0.0);

    std::size_t n_accept_draws = 0;

    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        stats::internal::rnorm_vec_inplace(n_vals, rand_engine, rand_vec);
        if (scaled_identity) {
            new_draw = prev_draw + par_scale * rand_vec;
        } else {
            new_draw.noalias() = cov_mcmc_chol * rand_vec;
            new_draw += prev_draw;
        }

        prop_LP = box_log_kernel(new_draw, target_data);
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }

        // min(0, diff), with a NaN difference (-inf minus -inf) giving 0.
        const fp_t diff = prop_LP - prev_LP;
        const fp_t comp_val = diff < 0.0 ? diff : 0.0;
        const fp_t z = stats::runif(rand_engine);

        if (std::exp(comp_val) > z) {
            std::swap(prev_draw, new_draw);  // new_draw is rewritten whole next time
            prev_LP = prop_LP;
            if (draw_ind >= n_burnin_draws) {
                ++n_accept_draws;
            }
        }

        keep_draw(draws_out, draw_ind, n_burnin_draws, prev_draw);
    }

    finish_run(bounds, draws_out, n_accept_draws, &algo_settings_t::rwmh_settings, settings_inp);
    return true;
}

bool rwmh(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings)
{
    return internal::rwmh_impl(initial_vals, target_log_kernel, draws_out, target_data,
                               &settings);
}

}  // namespace mcmc

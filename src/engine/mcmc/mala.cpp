#include "mala.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "../misc/diagonal_shortcuts.hpp"
#include "../stats/rnorm.hpp"

namespace mcmc {

namespace {

fp_t log_det_of_factor(const Mat_t& chol_cov)
{
    fp_t log_det = 0.0;
    for (Eigen::Index i = 0; i < chol_cov.rows(); ++i) {
        log_det += std::log(chol_cov(i, i));
    }
    return 2.0 * log_det;
}

fp_t gaussian_log_density_of_solved(const ColVec_t& Lz, const fp_t log_det)
{
    return -0.5 * (Lz.dot(Lz) + static_cast<fp_t>(Lz.size()) * stats_mcmc::log_2pi + log_det);
}

}  // namespace

// h chol(J) S: the proposal noise's factor at a point whose inverse-transform
// Jacobian is J, S being the lower Cholesky factor of the preconditioner.
Mat_t internal::bounded_noise_factor(const Mat_t& jacob_matrix, const fp_t step_size,
                                     const Mat_t& sqrt_precond_matrix)
{
    const Mat_t scaled_jacob_chol = step_size * chol_lower(jacob_matrix);
    return scaled_jacob_chol * sqrt_precond_matrix;
}

fp_t internal::gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov)
{
    const ColVec_t Lz = chol_cov.triangularView<Eigen::Lower>().solve(x);
    return gaussian_log_density_of_solved(Lz, log_det_of_factor(chol_cov));
}

internal::gaussian_log_density_t::gaussian_log_density_t(const Mat_t& chol_cov)
    : chol_cov_(chol_cov),
      diagonal_(strictly_lower_is_zero(chol_cov)),
      log_det_(log_det_of_factor(chol_cov)),
      Lz_(chol_cov.rows())
{
}

fp_t internal::gaussian_log_density_t::operator()(const ColVec_t& x) const
{
    Lz_ = x;
    lower_solve_in_place(chol_cov_, diagonal_, Lz_);
    return gaussian_log_density_of_solved(Lz_, log_det_);
}

internal::mala_mean_t::mala_mean_t(grad_log_kernel_t target_log_kernel, const box_bounds_t& bounds,
                                   Mat_t precond_matrix)
    : target_log_kernel_(std::move(target_log_kernel)),
      bounds_(&bounds),
      precond_matrix_(std::move(precond_matrix)),
      scaled_step_size_(std::numeric_limits<fp_t>::quiet_NaN()),
      grad_(precond_matrix_.rows())
{
}

ColVec_t internal::mala_mean_t::operator()(const ColVec_t& vals_inp, void* target_data,
                                           const fp_t step_size, Mat_t* jacob_matrix_out)
{
    ColVec_t mean_vec;
    mean_into(vals_inp, target_data, step_size, jacob_matrix_out, mean_vec);
    return mean_vec;
}

void internal::mala_mean_t::mean_into(const ColVec_t& vals_inp, void* target_data,
                                      const fp_t step_size, Mat_t* jacob_matrix_out,
                                      ColVec_t& mean_vec)
{
    const fp_t step_size_sq = step_size * step_size;
    grad_.resize(vals_inp.size());
    mean_vec.resize(vals_inp.size());

    if (!bounds_->vals_bound) {
        target_log_kernel_(vals_inp, &grad_, target_data);
        // A NaN step size never matches, so its product is formed every time.
        if (!(step_size == scaled_step_size_)) {
            scaled_precond_ = step_size_sq * precond_matrix_;
            scaled_precond_diagonal_ = is_diagonal(scaled_precond_);
            scaled_step_size_ = step_size;
        }
        mat_vec(mean_vec, scaled_precond_, scaled_precond_diagonal_, grad_);
    } else {
        target_log_kernel_(bounds_->to_target(vals_inp), &grad_, target_data);
        Mat_t jacob_matrix = bounds_->inv_jacobian_at(vals_inp);
        const Mat_t scaled_jacob = step_size_sq * jacob_matrix;
        const Mat_t scaled_precond = scaled_jacob * precond_matrix_;
        mean_vec.noalias() = scaled_precond * grad_;
        if (jacob_matrix_out) {
            *jacob_matrix_out = std::move(jacob_matrix);
        }
    }

    mean_vec /= 2.0;
    mean_vec += vals_inp;
}

fp_t internal::mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals,
                                    const fp_t step_size, const bool vals_bound,
                                    const Mat_t& precond_mat, mala_mean_t& mala_mean_fn,
                                    void* target_data, const stats_mcmc::mvnorm_cov_t* prop_cov,
                                    mala_means_t* means)
{
    const fp_t step_size_sq = step_size * step_size;

    if (!vals_bound) {
        mala_means_t own_means;
        if (!means) {
            means = &own_means;
        }
        const ColVec_t& prop_mean = means->prop_mean;
        const ColVec_t& prev_mean = means->prev_mean;
        mala_mean_fn.mean_into(prop_vals, target_data, step_size, nullptr, means->prop_mean);
        mala_mean_fn.mean_into(prev_vals, target_data, step_size, nullptr, means->prev_mean);

        std::optional<stats_mcmc::mvnorm_cov_t> own_cov;
        if (!prop_cov) {
            own_cov.emplace(Mat_t(step_size_sq * precond_mat));
            prop_cov = &*own_cov;
        }
        return stats_mcmc::dmvnorm(prev_vals, prop_mean, *prop_cov, true)
               - stats_mcmc::dmvnorm(prop_vals, prev_mean, *prop_cov, true);
    }

    Mat_t prop_inv_jacob;
    Mat_t prev_inv_jacob;
    const ColVec_t prop_mean = mala_mean_fn(prop_vals, target_data, step_size, &prop_inv_jacob);
    const ColVec_t prev_mean = mala_mean_fn(prev_vals, target_data, step_size, &prev_inv_jacob);

    // The covariances of the noise the proposal actually adds (F F^T at
    // each point), so the correction matches the proposal.
    const Mat_t sqrt_precond_matrix = chol_lower(precond_mat);
    const Mat_t prop_factor = bounded_noise_factor(prop_inv_jacob, step_size, sqrt_precond_matrix);
    const Mat_t prev_factor = bounded_noise_factor(prev_inv_jacob, step_size, sqrt_precond_matrix);
    const Mat_t prop_cov_mat = prop_factor * prop_factor.transpose();
    const Mat_t prev_cov_mat = prev_factor * prev_factor.transpose();

    return stats_mcmc::dmvnorm(prev_vals, prop_mean, prop_cov_mat, true)
           - stats_mcmc::dmvnorm(prop_vals, prev_mean, prev_cov_mat, true);
}

bool internal::mala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                         Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp)
{
    const std::size_t n_vals = static_cast<std::size_t>(initial_vals.size());
    algo_settings_t settings = private_settings_copy(settings_inp);

    const std::size_t n_burnin_draws = settings.mala_settings.n_burnin_draws;
    const std::size_t n_keep_draws = settings.mala_settings.n_keep_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t step_size = settings.mala_settings.step_size;

    const Mat_t precond_matrix = matrix_or_identity(settings.mala_settings.precond_mat, n_vals);
    const Mat_t sqrt_precond_matrix = chol_lower(precond_matrix);

    const box_bounds_t bounds(settings, n_vals);
    rand_engine_t& rand_engine = settings.rand_engine;

    const box_log_kernel_value_t<grad_log_kernel_t> box_log_kernel{target_log_kernel, &bounds};
    mala_mean_t mala_mean_fn(std::move(target_log_kernel), bounds, precond_matrix);

    const ColVec_t first_draw = bounds.to_working(initial_vals);

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), static_cast<Eigen::Index>(n_vals));

    fp_t prev_LP = box_log_kernel(first_draw, target_data);
    fp_t prop_LP = prev_LP;
    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;

    ColVec_t rand_vec(static_cast<Eigen::Index>(n_vals));
    ColVec_t noise_vec(static_cast<Eigen::Index>(n_vals));

    // Without bounds the noise factor h S and the proposal covariance h^2 P
    // are the same in every iteration.
    const Mat_t noise_factor = step_size * sqrt_precond_matrix;
    const bool noise_factor_diagonal = is_diagonal(noise_factor);
    mala_means_t means;
    std::optional<stats_mcmc::mvnorm_cov_t> prop_cov;
    if (!bounds.vals_bound) {
        prop_cov.emplace(Mat_t((step_size * step_size) * precond_matrix));
    }
    Mat_t jacob_matrix;

    std::size_t n_accept = 0;

    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        stats::internal::rnorm_vec_inplace(n_vals, rand_engine, rand_vec);

        if (!bounds.vals_bound) {
            mala_mean_fn.mean_into(prev_draw, target_data, step_size, nullptr, new_draw);
            mat_vec(noise_vec, noise_factor, noise_factor_diagonal, rand_vec);
        } else {
            mala_mean_fn.mean_into(prev_draw, target_data, step_size, &jacob_matrix, new_draw);
            noise_vec.noalias() =
                bounded_noise_factor(jacob_matrix, step_size, sqrt_precond_matrix) * rand_vec;
        }
        new_draw += noise_vec;

        prop_LP = box_log_kernel(new_draw, target_data);
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }

        const fp_t comp_val =
            (prop_LP - prev_LP)
            + mala_prop_adjustment(new_draw, prev_draw, step_size, bounds.vals_bound,
                                   precond_matrix, mala_mean_fn, target_data,
                                   prop_cov ? &*prop_cov : nullptr, &means);

        const fp_t z = stats::runif(rand_engine);

        if (std::log(z) < comp_val) {
            std::swap(prev_draw, new_draw);
            prev_LP = prop_LP;
            if (draw_ind >= n_burnin_draws) {
                ++n_accept;
            }
        }

        keep_draw(draws_out, draw_ind, n_burnin_draws, prev_draw);
    }

    finish_run(bounds, draws_out, n_accept, &algo_settings_t::mala_settings, settings_inp);
    return true;
}

bool mala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings)
{
    return internal::mala_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                               &settings);
}

}  // namespace mcmc

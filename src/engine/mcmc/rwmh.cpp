#include "rwmh.hpp"

#include <cmath>
#include <utility>

#include "../stats/rnorm.hpp"

namespace mcmc {

namespace {

// Random-walk Metropolis (Metropolis, Rosenbluth, Rosenbluth, Teller and
// Teller 1953; Hastings 1970): a Gaussian step with covariance
// par_scale^2 * cov_mat from the current point, accepted with probability
// min(1, pi(proposal) / pi(current)).
class rwmh_sampler_t {
  public:
    // The first finite proposal from a start at -inf is accepted.
    static constexpr bool leaves_zero_density = true;

    rwmh_sampler_t(const rwmh_settings_t& s, const internal::box_bounds_t& bounds,
                   log_kernel_t target_log_kernel, void* target_data, rand_engine_t& rand_engine,
                   ColVec_t first_draw)
        : target_log_kernel_(std::move(target_log_kernel)),
          box_log_kernel_{&target_log_kernel_, &bounds},
          target_data_(target_data),
          rand_engine_(rand_engine),
          par_scale_(s.par_scale),
          rand_vec_(first_draw.size()),
          prev_LP_(box_log_kernel_(first_draw, target_data)),
          prev_draw_(first_draw),
          new_draw_(std::move(first_draw))
    {
        const internal::square_matrix_t cov_mcmc = internal::precond_or_identity(
            s.cov_mat, static_cast<std::size_t>(prev_draw_.size()));
        cov_mcmc_chol_ = cov_mcmc.cholesky_lower().scaled(par_scale_);
        // With an identity covariance the factor is par_scale * I, and the
        // step is the scaled noise added to the current point.
        scaled_identity_ = std::isfinite(par_scale_) && cov_mcmc.is_identity();
    }

    const ColVec_t& position() const { return prev_draw_; }
    fp_t log_density() const { return prev_LP_; }
    // The kernel called from now on (run_sampler's, once the start is checked).
    void use_kernel(log_kernel_t kernel) { target_log_kernel_ = std::move(kernel); }

    transition_info_t transition(std::size_t /*draw_ind*/)
    {
        stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(rand_vec_.size()),
                                           rand_engine_, rand_vec_);
        if (scaled_identity_) {
            new_draw_ = prev_draw_ + par_scale_ * rand_vec_;
        } else {
            cov_mcmc_chol_.mat_vec(new_draw_, rand_vec_);
            new_draw_ += prev_draw_;
        }

        fp_t prop_LP = box_log_kernel_(new_draw_, target_data_);
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }

        // min(0, diff), with a NaN difference (-inf minus -inf) giving 0.
        const fp_t diff = prop_LP - prev_LP_;
        const fp_t log_ratio = diff < 0.0 ? diff : 0.0;
        const fp_t z = stats::runif(rand_engine_);

        transition_info_t info;
        info.accept_prob = std::exp(log_ratio);
        if (!(info.accept_prob > z)) {
            return info;
        }
        std::swap(prev_draw_, new_draw_);  // new_draw_ is rewritten whole next time
        prev_LP_ = prop_LP;
        info.accepted = true;
        return info;
    }

  private:
    log_kernel_t target_log_kernel_;
    internal::box_log_kernel_value_t<log_kernel_t> box_log_kernel_;
    void* target_data_;
    rand_engine_t& rand_engine_;
    fp_t par_scale_;
    ColVec_t rand_vec_;
    fp_t prev_LP_;
    ColVec_t prev_draw_;
    ColVec_t new_draw_;
    internal::square_matrix_t cov_mcmc_chol_;
    bool scaled_identity_ = false;
};

}  // namespace

bool internal::rwmh_impl(const ColVec_t& initial_vals, log_kernel_t target_log_kernel,
                         Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
                         const run_options_t& options)
{
    return run_sampler<rwmh_sampler_t>(initial_vals, std::move(target_log_kernel), draws_out,
                                       target_data, settings_inp,
                                       &algo_settings_t::rwmh_settings,
                                       record_access::private_copy, options);
}

bool rwmh(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings,
          const run_options_t& options)
{
    return internal::rwmh_impl(initial_vals, target_log_kernel, draws_out, target_data,
                               &settings, options);
}

}  // namespace mcmc

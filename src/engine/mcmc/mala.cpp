/*
 * Runs a Langevin Metropolis sampler and supplies the Gaussian densities, drift and proposal
 * correction it is built from. Each transition writes the Langevin mean into the candidate buffer,
 * adds correlated normal noise, evaluates the target there, and accepts or rejects with the
 * density ratio plus the proposal correction. With box bounds the drift and the noise depend on
 * the Jacobian at the point, so factors are rebuilt per call; without bounds they are computed
 * once and reused. The mean object keeps a gradient buffer and a scaled matrix between calls, so
 * it belongs to one run.
 */
#include "mala.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "../stats/rnorm.hpp"

namespace mcmc {

namespace {

// For a covariance L L^T the determinant is the squared product of L's diagonal, hence twice the
// sum of logs; the diagonal must be positive.
fp_t log_det_of_factor(const internal::square_matrix_t& chol_cov)
{
    return 2.0 * chol_cov.log_diagonal_sum();
}

// Lz is L^-1 x, so Lz . Lz equals x^T (L L^T)^-1 x without forming an inverse. For x = 2 and L = 2
// in one dimension, Lz = 1 and log_det = 1.386, giving -0.5 (1 + 1.838 + 1.386) = -2.112.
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
    // With J = 4, h = 0.5 and S = 3 in one dimension the factor is 0.5 * 2 * 3 = 3, so the noise
    // variance is 9 = h^2 J S^2.
    const Mat_t scaled_jacob_chol = step_size * chol_lower(jacob_matrix);
    return scaled_jacob_chol * sqrt_precond_matrix;
}

fp_t internal::gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov)
{
    const ColVec_t Lz = chol_cov.triangularView<Eigen::Lower>().solve(x);
    return gaussian_log_density_of_solved(Lz, log_det_of_factor(square_matrix_t(chol_cov)));
}

// Members initialise in declaration order: chol_cov_ comes first, and the log-determinant and
// buffer size must be read from it, since the parameter has been moved from.
internal::gaussian_log_density_t::gaussian_log_density_t(square_matrix_t chol_cov)
    : chol_cov_(std::move(chol_cov)), log_det_(log_det_of_factor(chol_cov_)), Lz_(chol_cov_.rows())
{
}

fp_t internal::gaussian_log_density_t::operator()(const ColVec_t& x) const
{
    // The solve overwrites its argument, so x is copied into the buffer first and the caller's
    // vector stays intact.
    Lz_ = x;
    chol_cov_.lower_solve_in_place(Lz_);
    return gaussian_log_density_of_solved(Lz_, log_det_);
}

// The bounds are held by address and must outlive this object. The NaN step size matches nothing,
// which forces the first unbounded call to form the scaled preconditioner.
internal::mala_mean_t::mala_mean_t(grad_log_kernel_t target_log_kernel, const box_bounds_t& bounds,
                                   square_matrix_t precond_matrix)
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
        // Only the gradient written to grad_ is wanted here; the returned log density is dropped.
        target_log_kernel_(vals_inp, &grad_, target_data);
        // A NaN step size never matches, so its product is formed every time.
        if (!(step_size == scaled_step_size_)) {
            // The cache is keyed on the step size alone, which suffices because precond_matrix_ is
            // not changed after construction.
            scaled_precond_ = precond_matrix_.scaled(step_size_sq);
            scaled_step_size_ = step_size;
        }
        scaled_precond_.mat_vec(mean_vec, grad_);
    } else {
        target_log_kernel_(bounds_->to_target(vals_inp), &grad_, target_data);
        Mat_t jacob_matrix = bounds_->inv_jacobian_at(vals_inp);
        const Mat_t scaled_jacob = step_size_sq * jacob_matrix;
        // The product is evaluated into a Mat_t inside the lambda: a lazy Eigen expression would
        // still refer to P after the lambda returned.
        const Mat_t scaled_precond =
            precond_matrix_.with_dense([&](const Mat_t& P) { return Mat_t(scaled_jacob * P); });
        mean_vec.noalias() = scaled_precond * grad_;
        // The Jacobian can be moved out because scaled_jacob already holds its own product. The
        // unbounded branch leaves this output untouched.
        if (jacob_matrix_out) {
            *jacob_matrix_out = std::move(jacob_matrix);
        }
    }

    // mean_vec holds the scaled gradient until here, and vals_inp is still read below, so the two
    // must not be the same vector. With x = 1, h = 0.5, P = 1 and g = 4 the steps give 1, then
    // 0.5, then 1.5.
    mean_vec /= 2.0;
    mean_vec += vals_inp;
}

fp_t internal::mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals,
                                    const fp_t step_size, const bool vals_bound,
                                    const square_matrix_t& precond_mat, mala_mean_t& mala_mean_fn,
                                    void* target_data, const stats_mcmc::mvnorm_cov_t* prop_cov,
                                    mala_means_t* means)
{
    const fp_t step_size_sq = step_size * step_size;

    if (!vals_bound) {
        // Declared outside the inner test so that the fallback buffers live until the densities
        // have been evaluated.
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
            own_cov.emplace(precond_mat.scaled(step_size_sq));
            prop_cov = &*own_cov;
        }
        // For a standard normal target with h = 1 and P = 1, moving from 0 to 1 gives prop_mean =
        // 0.5 and prev_mean = 0, so the result is -0.125 + 0.5 = 0.375; the normalising terms
        // cancel.
        return stats_mcmc::dmvnorm(prev_vals, prop_mean, *prop_cov, true)
               - stats_mcmc::dmvnorm(prop_vals, prev_mean, *prop_cov, true);
    }

    Mat_t prop_inv_jacob;
    Mat_t prev_inv_jacob;
    // Both Jacobians are collected because the covariance differs between the two points, so the
    // normalising terms no longer cancel.
    const ColVec_t prop_mean = mala_mean_fn(prop_vals, target_data, step_size, &prop_inv_jacob);
    const ColVec_t prev_mean = mala_mean_fn(prev_vals, target_data, step_size, &prev_inv_jacob);

    // The covariances of the noise the proposal actually adds (F F^T at
    // each point), so the correction matches the proposal.
    const Mat_t sqrt_precond_matrix = precond_mat.with_dense(chol_lower);
    const Mat_t prop_factor = bounded_noise_factor(prop_inv_jacob, step_size, sqrt_precond_matrix);
    const Mat_t prev_factor = bounded_noise_factor(prev_inv_jacob, step_size, sqrt_precond_matrix);
    const Mat_t prop_cov_mat = prop_factor * prop_factor.transpose();
    const Mat_t prev_cov_mat = prev_factor * prev_factor.transpose();

    return stats_mcmc::dmvnorm(prev_vals, prop_mean, prop_cov_mat, true)
           - stats_mcmc::dmvnorm(prop_vals, prev_mean, prev_cov_mat, true);
}

namespace {

// The Metropolis-adjusted Langevin algorithm (Roberts and Tweedie 1996): a
// proposal N(x + h^2 P grad log pi(x) / 2, h^2 P), corrected by the ratio of
// the proposal densities. On the bounded path the drift and the noise are
// mapped through the inverse transform's Jacobian at the current point.
class mala_sampler_t {
  public:
    // The first finite proposal from a start at -inf is accepted.
    static constexpr bool leaves_zero_density = true;

    // Initialisation follows member order: the kernel is copied before being moved into the mean
    // object, and first_draw is evaluated and copied before its move. box_log_kernel_ stores the
    // address of target_log_kernel_, so the sampler must stay where it was built.
    mala_sampler_t(const mala_settings_t& s, const internal::box_bounds_t& bounds,
                   grad_log_kernel_t target_log_kernel, void* target_data,
                   rand_engine_t& rand_engine, ColVec_t first_draw)
        : n_vals_(static_cast<std::size_t>(first_draw.size())),
          step_size_(s.step_size),
          precond_matrix_(internal::precond_or_identity(s.precond_mat, n_vals_)),
          sqrt_precond_matrix_(precond_matrix_.cholesky_lower()),
          bounds_(bounds),
          target_log_kernel_(target_log_kernel),
          box_log_kernel_{&target_log_kernel_, &bounds},
          mala_mean_fn_(std::move(target_log_kernel), bounds, precond_matrix_),
          target_data_(target_data),
          rand_engine_(rand_engine),
          prev_LP_(box_log_kernel_(first_draw, target_data)),
          prev_draw_(first_draw),
          new_draw_(std::move(first_draw)),
          rand_vec_(static_cast<Eigen::Index>(n_vals_)),
          noise_vec_(static_cast<Eigen::Index>(n_vals_)),
          // Without bounds the noise factor h S and the proposal covariance
          // h^2 P are the same in every iteration.
          noise_factor_(sqrt_precond_matrix_.scaled(step_size_))
    {
        if (!bounds.vals_bound) {
            // Left empty with bounds, where the covariance changes with the position.
            prop_cov_.emplace(precond_matrix_.scaled(step_size_ * step_size_));
        }
    }

    const ColVec_t& position() const { return prev_draw_; }
    fp_t log_density() const { return prev_LP_; }
    // The kernel called from now on (run_sampler's, once the start is checked).
    void use_kernel(const grad_log_kernel_t& kernel)
    {
        // The density wrapper sees this assignment through its pointer, but the mean object owns a
        // separate copy that must be replaced too.
        target_log_kernel_ = kernel;
        mala_mean_fn_.use_kernel(kernel);
    }

    transition_info_t transition(std::size_t /*draw_ind*/)
    {
        // Normals are drawn before the uniform of the accept test; changing this order changes the
        // chain a given seed produces.
        stats::internal::rnorm_vec_inplace(n_vals_, rand_engine_, rand_vec_);

        if (!bounds_.vals_bound) {
            // new_draw_ first holds the proposal mean and becomes the proposal once the noise is
            // added.
            mala_mean_fn_.mean_into(prev_draw_, target_data_, step_size_, nullptr, new_draw_);
            noise_factor_.mat_vec(noise_vec_, rand_vec_);
        } else {
            mala_mean_fn_.mean_into(prev_draw_, target_data_, step_size_, &jacob_matrix_,
                                    new_draw_);
            noise_vec_.noalias() = sqrt_precond_matrix_.with_dense([&](const Mat_t& S) {
                return internal::bounded_noise_factor(jacob_matrix_, step_size_, S);
            }) * rand_vec_;
        }
        new_draw_ += noise_vec_;

        fp_t prop_LP = box_log_kernel_(new_draw_, target_data_);
        // NaN and +inf count as zero density too, so a proposal with no usable density cannot be
        // accepted.
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }

        // Continuing the standard normal example, the densities contribute -0.5 and the correction
        // 0.375, so the log ratio is -0.125 and the acceptance probability about 0.88.
        const fp_t log_ratio =
            (prop_LP - prev_LP_)
            + internal::mala_prop_adjustment(new_draw_, prev_draw_, step_size_,
                                             bounds_.vals_bound, precond_matrix_, mala_mean_fn_,
                                             target_data_, prop_cov_ ? &*prop_cov_ : nullptr,
                                             &means_);

        transition_info_t info;
        info.accept_prob = internal::accept_probability(log_ratio);
        info.step_size = step_size_;
        const fp_t z = stats::runif(rand_engine_);
        // The negated comparison also rejects a NaN ratio, as when both densities are -inf. A
        // rejected move leaves prev_draw_ and prev_LP_ as they were.
        if (!(std::log(z) < log_ratio)) {
            return info;
        }
        // The buffers trade places without copying; the old position left in new_draw_ is
        // overwritten by the next mean.
        std::swap(prev_draw_, new_draw_);
        prev_LP_ = prop_LP;
        info.accepted = true;
        return info;
    }

  private:
    std::size_t n_vals_;
    fp_t step_size_;
    internal::square_matrix_t precond_matrix_;
    internal::square_matrix_t sqrt_precond_matrix_;
    const internal::box_bounds_t& bounds_;
    grad_log_kernel_t target_log_kernel_;
    internal::box_log_kernel_t box_log_kernel_;
    internal::mala_mean_t mala_mean_fn_;
    void* target_data_;
    rand_engine_t& rand_engine_;
    fp_t prev_LP_;
    ColVec_t prev_draw_;
    ColVec_t new_draw_;
    ColVec_t rand_vec_;
    ColVec_t noise_vec_;
    internal::square_matrix_t noise_factor_;
    std::optional<stats_mcmc::mvnorm_cov_t> prop_cov_;
    internal::mala_means_t means_;
    Mat_t jacob_matrix_;
};

}  // namespace

// The pointer to member selects the settings block the sampler's constructor receives.
bool internal::mala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                         Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
                         const run_options_t& options)
{
    return run_sampler<mala_sampler_t>(initial_vals, std::move(target_log_kernel), draws_out,
                                       target_data, settings_inp,
                                       &algo_settings_t::mala_settings,
                                       record_access::private_copy, options);
}

bool mala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings,
          const run_options_t& options)
{
    return internal::mala_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                               &settings, options);
}

}  // namespace mcmc

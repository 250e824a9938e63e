#include "hmc.hpp"

#include <cmath>

#include "../stats/rnorm.hpp"
#include "hamiltonian_common.hpp"

namespace mcmc {

namespace {

// Hamiltonian Monte Carlo (Duane, Kennedy, Pendleton and Roweth 1987; Neal
// 2011): a fresh momentum p ~ N(0, M), n_leap_steps leapfrog steps, and a
// Metropolis test on the change of the Hamiltonian.
class hmc_sampler_t {
  public:
    // From a start at -inf with a finite gradient there, the first trajectory
    // that ends at a finite log density is accepted.
    static constexpr bool leaves_zero_density = true;

    hmc_sampler_t(const hmc_settings_t& s, const internal::box_bounds_t& bounds,
                  grad_log_kernel_t target_log_kernel, void* target_data,
                  rand_engine_t& rand_engine, ColVec_t first_draw)
        : n_vals_(static_cast<std::size_t>(first_draw.size())),
          // The count is a 32-bit quantity: only its value modulo 2^32 counts.
          n_leap_steps_(static_cast<uint_t>(s.n_leap_steps)),
          step_size_(s.step_size),
          target_(std::move(target_log_kernel), bounds, s.precond_mat, n_vals_),
          box_log_kernel_(target_.box_log_kernel()),
          leap_frog_fn_(target_.leap_frog_fn()),
          target_data_(target_data),
          rand_engine_(rand_engine),
          prev_U_(-box_log_kernel_(first_draw, nullptr, target_data)),
          prev_draw_(first_draw),
          new_draw_(std::move(first_draw)),
          new_mntm_(static_cast<Eigen::Index>(n_vals_)),
          rand_vec_(static_cast<Eigen::Index>(n_vals_)),
          kinetic_scratch_(static_cast<Eigen::Index>(n_vals_))
    {
    }

    const ColVec_t& position() const { return prev_draw_; }
    fp_t log_density() const { return -prev_U_; }
    // The kernel called from now on (run_sampler's, once the start is checked).
    void use_kernel(grad_log_kernel_t kernel) { target_.target_log_kernel = std::move(kernel); }

    transition_info_t transition(std::size_t /*draw_ind*/)
    {
        const internal::mass_matrix_t& mass = target_.mass;
        stats::internal::rnorm_vec_inplace(n_vals_, rand_engine_, rand_vec_);
        mass.sqrt_precond_matrix.mat_vec(new_mntm_, rand_vec_);
        const fp_t prev_K = kinetic_energy(new_mntm_);

        new_draw_ = prev_draw_;
        leap_frog_fn_(step_size_, n_leap_steps_, new_draw_, new_mntm_, target_data_);

        fp_t prop_U = -box_log_kernel_(new_draw_, nullptr, target_data_);
        if (!std::isfinite(prop_U)) {
            prop_U = posinf;
        }
        const fp_t prop_K = kinetic_energy(new_mntm_);

        const fp_t log_ratio = (prev_U_ + prev_K) - (prop_U + prop_K);
        transition_info_t info;
        info.accept_prob = internal::accept_probability(log_ratio);
        info.step_size = step_size_;
        info.n_steps = n_leap_steps_;
        // Only the end point's energy is known without further kernel calls.
        info.diverging = !(-log_ratio <= internal::max_energy_error);
        info.energy = prev_U_ + prev_K;
        const fp_t z = stats::runif(rand_engine_);
        if (!(std::log(z) < log_ratio)) {
            return info;
        }
        prev_draw_ = new_draw_;
        prev_U_ = prop_U;
        info.accepted = true;
        info.energy = prop_U + prop_K;
        return info;
    }

  private:
    fp_t kinetic_energy(const ColVec_t& mntm)
    {
        return internal::kinetic_energy(mntm, target_.mass.inv_precond_matrix, kinetic_scratch_);
    }

    std::size_t n_vals_;
    uint_t n_leap_steps_;
    fp_t step_size_;
    internal::hamiltonian_target_t target_;
    internal::box_log_kernel_t box_log_kernel_;
    internal::leap_frog_t leap_frog_fn_;
    void* target_data_;
    rand_engine_t& rand_engine_;
    fp_t prev_U_;
    ColVec_t prev_draw_;
    ColVec_t new_draw_;
    ColVec_t new_mntm_;
    ColVec_t rand_vec_;
    ColVec_t kinetic_scratch_;
};

}  // namespace

bool internal::hmc_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                        Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
                         const run_options_t& options)
{
    return run_sampler<hmc_sampler_t>(initial_vals, std::move(target_log_kernel), draws_out,
                                      target_data, settings_inp, &algo_settings_t::hmc_settings,
                                      record_access::private_copy, options);
}

bool hmc(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
         void* target_data, algo_settings_t& settings,
          const run_options_t& options)
{
    return internal::hmc_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                              &settings, options);
}

}  // namespace mcmc

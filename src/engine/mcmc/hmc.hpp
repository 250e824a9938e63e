// Hamiltonian Monte Carlo with a fixed number of leapfrog steps.
#pragma once

#include "sampler_common.hpp"

namespace mcmc {

namespace internal {

bool hmc_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t* settings_inp,
               const run_options_t& options = {});

}  // namespace internal

bool hmc(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
         void* target_data, algo_settings_t& settings,
          const run_options_t& options = {});

}  // namespace mcmc

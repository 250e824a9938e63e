// Random-walk Metropolis-Hastings.
#pragma once

#include "sampler_common.hpp"

namespace mcmc {

namespace internal {

// A null settings_inp runs on default settings, and the acceptance count is then reported nowhere.
bool rwmh_impl(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp,
               const run_options_t& options = {});

}  // namespace internal

// Leaves the engine in settings unadvanced, so a second call with the same record reuses the same
// random stream.
bool rwmh(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings,
          const run_options_t& options = {});

}  // namespace mcmc

// The No-U-Turn sampler with an initial step-size search and dual-averaging
// step-size adaptation. Unlike the other samplers it works on the caller's
// settings record itself: a run advances the caller's random engine and
// leaves the tuned step size in nuts_settings.step_size.
#pragma once

#include "sampler_common.hpp"

namespace mcmc {

namespace internal {

bool nuts_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
               Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
               const run_options_t& options = {});

}  // namespace internal

bool nuts(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings,
          const run_options_t& options = {});

}  // namespace mcmc

// NUTS's sampler, one class whose set-up and transitions are in nuts.cpp and
// whose step-size and metric adaptation are in nuts_adaptation.cpp. Only
// those two files include it.
#pragma once

#include <cstddef>
#include <optional>

#include "hamiltonian_common.hpp"
#include "metric_adaptation.hpp"
#include "nuts_build_tree.hpp"
#include "nuts_multinomial.hpp"
#include "sampler_common.hpp"
#include "step_size_adaptation.hpp"

namespace mcmc {

namespace internal {

// The No-U-Turn sampler with slice variable, the efficient transition and
// dual-averaging step-size adaptation (Hoffman and Gelman 2014, Algorithms
// 3 to 6). The run writes the step size into the settings record it is
// given (nuts_settings.step_size), so the record holds the tuned value, and
// marks it tuned when its adaptation window completes. A run without a
// window from a tuned record continues with that step size as it is: no
// search, so a chain run in blocks draws exactly what one run would.
// Opt-in: the multinomial transition (nuts_multinomial.hpp) and a mass
// matrix learnt in the window (metric_adaptation.hpp), left in the record.
class nuts_sampler_t {
  public:
    nuts_sampler_t(nuts_settings_t& s, const box_bounds_t& bounds,
                   grad_log_kernel_t target_log_kernel, void* target_data,
                   rand_engine_t& rand_engine, ColVec_t first_draw);

    const ColVec_t& position() const { return prev_draw_; }
    fp_t log_density() const { return -prev_U_; }
    // The kernel called from now on (run_sampler's, once the start is checked).
    void use_kernel(grad_log_kernel_t kernel) { target_.target_log_kernel = std::move(kernel); }

    transition_info_t transition(std::size_t draw_ind);

  private:
    void set_up(const ColVec_t& first_draw);
    transition_info_t slice_transition(std::size_t draw_ind);
    transition_info_t multinomial_transition(std::size_t draw_ind);
    void draw_momentum();
    fp_t kinetic_energy(const ColVec_t& mntm);
    void accept_candidate();
    template <typename F>
    decltype(auto) tuning_kept_on_exception(F&& f);

    // nuts_adaptation.cpp
    void search_step_size(const ColVec_t& draw);
    void learn_metric(std::size_t d);
    void adapt_step_size(std::size_t draw_ind, std::size_t n_leaves, fp_t accept_prob_sum);

    nuts_settings_t& record_;
    bool use_multinomial_;
    // The opt-in paths draw their momenta by the ziggurat method (a fifth
    // of the polar method's time per variate); the default keeps the polar
    // method's draws.
    bool ziggurat_momenta_;
    std::size_t n_vals_;
    std::size_t n_adapt_draws_;
    std::size_t adapt_origin_ = 0;  // the iteration the dual averaging last restarted at
    std::size_t max_tree_depth_;
    fp_t& step_size_;        // the record's own field
    bool& step_size_tuned_;  // the record's own field
    bool fixed_step_size_ = false;
    // The step size and tuned mark as the last completed iteration left
    // them (before the first, as the run found them).
    struct {
        fp_t step_size = 0.0;
        bool tuned = false;
    } completed_;
    internal::dual_averaging_t adaptation_;
    internal::hamiltonian_target_t target_;
    internal::box_log_kernel_t box_log_kernel_fn_;
    internal::leap_frog_t leap_frog_fn_;
    void* target_data_;
    rand_engine_t& rand_engine_;
    ColVec_t rand_vec_;
    ColVec_t mntm_vec_;
    ColVec_t kinetic_scratch_;
    internal::nuts_tree_workspace_t workspace_;
    internal::nuts_trajectory_t trajectory_;
    fp_t prev_U_ = 0.0;
    ColVec_t prev_draw_;
    ColVec_t new_draw_;
    internal::nuts_multinomial_t multinomial_;
    internal::nuts_point_t current_;  // the multinomial transition's state; the gradient at prev_draw_
    bool grad_known_ = false;         // whether current_.grad holds it yet
    std::optional<internal::metric_adapter_t> metric_;
    Mat_t learnt_mass_;
    low_rank_metric_t learnt_low_rank_;
};

}  // namespace internal

}  // namespace mcmc

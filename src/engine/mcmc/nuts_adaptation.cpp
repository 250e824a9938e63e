// The adaptation hooks of NUTS's sampler (nuts_sampler.hpp): the step-size
// search, dual averaging and the metric learnt in the window.
#include "nuts_sampler.hpp"

namespace mcmc {

// Hoffman and Gelman (2014), Algorithm 4, from a fresh momentum; the
// dual averaging restarts from the result.
void internal::nuts_sampler_t::search_step_size(const ColVec_t& draw)
{
    draw_momentum();
    step_size_ = internal::nuts_find_initial_step_size(
        draw, mntm_vec_, target_.mass.inv_precond_matrix, box_log_kernel_fn_, leap_frog_fn_,
        target_data_, step_size_);
    adaptation_.restart(step_size_);
}

// The window's iteration d has ended at prev_draw_ (with its gradient in
// current_.grad where the estimate uses it). A new metric is taken at
// once; the last one goes to the record when the window closes.
void internal::nuts_sampler_t::learn_metric(const std::size_t d)
{
    const internal::metric_step_t step = metric_->observe(d, prev_draw_, current_.grad);
    if (step != internal::metric_step_t::none) {
        learnt_mass_ = metric_->mass_matrix();
        learnt_low_rank_ = metric_->low_rank();
        target_.mass = internal::mass_matrix_t(learnt_mass_, n_vals_, learnt_low_rank_);
    }
    if (step == internal::metric_step_t::update_and_search && d + 1 < n_adapt_draws_) {
        search_step_size(prev_draw_);
        adapt_origin_ = d + 1;
    }
    if (d + 1 == n_adapt_draws_ && learnt_mass_.size() > 0) {
        record_.precond_mat = learnt_mass_;
        record_.low_rank_metric = learnt_low_rank_;
    }
}

// Dual averaging inside the window on the last subtree's statistic (the
// multinomial transition's: over every leapfrog step, the symmetric one in
// the switching windows' step-size phase, metric_windows.hpp); its
// last step leaves the averaged step size for the rest of the run, marked
// tuned. Without a single leaf (a maximum depth of 0) the statistic would
// be 0/0: the step size then stays where it is. A step size that ran away
// is reset to 1. A tuned step size carried over is left untouched (the
// averaged one is constant after a window, and exp(log(x)) need not be x).
void internal::nuts_sampler_t::adapt_step_size(const std::size_t draw_ind,
                                                const std::size_t n_leaves,
                                                const fp_t accept_prob_sum)
{
    if (fixed_step_size_) {
        return;
    }
    if (draw_ind + 1 == n_adapt_draws_) {
        step_size_tuned_ = true;
    }
    if (n_leaves > 0) {
        if (draw_ind < n_adapt_draws_) {
            step_size_ = adaptation_.update(
                draw_ind + 1 - adapt_origin_, accept_prob_sum / static_cast<fp_t>(n_leaves));
            if (draw_ind + 1 == n_adapt_draws_) {
                step_size_ = adaptation_.finish();
            }
        } else {
            step_size_ = adaptation_.step_size();
        }
    }
    if (step_size_ > 1e10) {
        step_size_ = 1.0;
        adaptation_.reset();
    }
}

}  // namespace mcmc

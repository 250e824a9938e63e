/*
 * Carries a No-U-Turn chain from its set-up through one iteration at a time. The constructor
 * builds the target and, if asked, a metric learner, then has a step size searched; a transition
 * draws a momentum, grows a trajectory by the slice or the multinomial scheme, and then adapts.
 * prev_draw_ and prev_U_ hold the chain's position and its potential between iterations and have
 * to change together. Step-size adaptation comes before metric learning within an iteration, since
 * a new metric may restart the averaging. The step size and its tuned mark are saved once an
 * iteration completes, as the state an exception falls back to.
 */
#include "nuts.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "../stats/rnorm.hpp"
#include "../stats/rnorm_ziggurat.hpp"
#include "nuts_sampler.hpp"

namespace mcmc {

// f(), a set-up or an iteration. An exception it throws (an interrupt in a
// callable) leaves the record's step size and tuned mark as the last
// completed iteration left them, as it leaves the stream: before the first,
// as the run found them, whatever the set-up's search found.
template <typename F>
decltype(auto) internal::nuts_sampler_t::tuning_kept_on_exception(F&& f)
{
    try {
        // Returning the call directly also serves set_up, whose lambda returns void.
        return std::forward<F>(f)();
    } catch (...) {
        step_size_ = completed_.step_size;
        step_size_tuned_ = completed_.tuned;
        throw;
    }
}

// Members are initialised in declaration order, so the class has to declare target_ before the two
// functions obtained from it, and n_vals_ before target_ and the vectors sized by it.
internal::nuts_sampler_t::nuts_sampler_t(nuts_settings_t& s, const box_bounds_t& bounds,
                                         grad_log_kernel_t target_log_kernel, void* target_data,
                                         rand_engine_t& rand_engine, ColVec_t first_draw)
    : record_(s),
      use_multinomial_(s.multinomial),
      ziggurat_momenta_(s.multinomial || s.adapt_metric != metric_adaptation_t::none),
      n_vals_(static_cast<std::size_t>(first_draw.size())),
      n_adapt_draws_(s.n_adapt_draws),
      max_tree_depth_(s.max_tree_depth),
      step_size_(s.step_size),
      step_size_tuned_(s.step_size_tuned),
      adaptation_(s.target_accept_rate, s.gamma_val, s.t0_val, s.kappa_val),
      target_(std::move(target_log_kernel), bounds, s.precond_mat, n_vals_, s.low_rank_metric),
      box_log_kernel_fn_(target_.box_log_kernel()),
      leap_frog_fn_(target_.leap_frog_fn()),
      target_data_(target_data),
      rand_engine_(rand_engine),
      rand_vec_(static_cast<Eigen::Index>(n_vals_)),
      mntm_vec_(static_cast<Eigen::Index>(n_vals_)),
      kinetic_scratch_(static_cast<Eigen::Index>(n_vals_))
{
    // The window never reaches past the run.
    n_adapt_draws_ = std::min(n_adapt_draws_, s.n_burnin_draws + s.n_keep_draws);
    // The clamp comes first because the window closes at exactly d + 1 == n_adapt_draws_, where
    // the learnt metric is written to the record. With 500 adaptation draws asked for and 100 +
    // 200 to run, the window is 300 and closes at index 299; unclamped it would never close.
    if (s.adapt_metric != metric_adaptation_t::none && n_adapt_draws_ > 0) {
        // The estimates from gradients (diagonal or low rank) need them
        // in the working space, which the bounded path's kernel does not
        // give: it learns the Welford diagonal.
        const bool bounded_low_rank =
            bounds.vals_bound && s.adapt_metric == metric_adaptation_t::low_rank;
        metric_.emplace(bounded_low_rank ? metric_adaptation_t::diag : s.adapt_metric,
                        bounds.vals_bound ? diag_metric_estimator_t::welford : s.diag_estimator,
                        n_adapt_draws_, first_draw.size());
    }

    // Computed before set_up, which reads it and otherwise clears the tuned mark it is derived
    // from. A tuned step size with an empty window is neither searched nor adapted.
    fixed_step_size_ = step_size_tuned_ && n_adapt_draws_ == 0;
    completed_ = {step_size_, step_size_tuned_};
    tuning_kept_on_exception([&] { set_up(first_draw); });
    prev_draw_ = first_draw;
    new_draw_ = std::move(first_draw);
}

// draw_ind counts from 0 and has to rise by one per call: the averaged step size and the learnt
// metric are taken on an exact match with the window's last index, which a skipped index would
// miss.
transition_info_t internal::nuts_sampler_t::transition(const std::size_t draw_ind)
{
    const transition_info_t info = tuning_kept_on_exception([&] {
        return use_multinomial_ ? multinomial_transition(draw_ind) : slice_transition(draw_ind);
    });
    completed_ = {step_size_, step_size_tuned_};
    return info;
}

// The first evaluations, after a step-size search unless the step size
// is kept as it is.
void internal::nuts_sampler_t::set_up(const ColVec_t& first_draw)
{
    if (!fixed_step_size_) {
        // A new window discards the earlier tuning until it completes.
        step_size_tuned_ = false;
        search_step_size(first_draw);
    }
    prev_U_ = -box_log_kernel_fn_(first_draw, nullptr, target_data_);
    current_.grad.resize(first_draw.size());
    // The metric's first observation may come without a move, so the start point needs its
    // gradient here. While grad_known_ is false, the multinomial transition is passed a null
    // gradient.
    if (metric_ && metric_->uses_gradients()) {
        target_.target_log_kernel(first_draw, &current_.grad, target_data_);
        grad_known_ = true;
    }
}

transition_info_t internal::nuts_sampler_t::slice_transition(const std::size_t draw_ind)
{
    draw_momentum();
    const fp_t prev_K = kinetic_energy(mntm_vec_);
    // log of the slice variable z * exp(-H0). Every subtree compares its
    // leaves with this starting energy, also after a doubling has moved
    // the chain.
    const fp_t start_U = prev_U_;
    // A leaf is in the slice when -U - K is at least this value. With a uniform of 0.5, U = 3 and
    // K = 1 it is about -4.69, so a leaf of energy 4.5 counts and one of energy 5 does not.
    const fp_t log_rand_val = (std::log(stats::runif(rand_engine_)) - start_U) - prev_K;

    new_draw_ = prev_draw_;
    trajectory_.start_at(prev_draw_, mntm_vec_);

    std::size_t tree_depth = 0;
    // The starting point itself counts as one state in the slice.
    std::size_t n_val = 1;
    bool may_grow = true;
    internal::nuts_subtree_t subtree;
    transition_info_t info;
    info.step_size = step_size_;
    info.energy = start_U + prev_K;

    while (may_grow && tree_depth < max_tree_depth_) {
        const int direction_val = stats::runif(rand_engine_) <= 0.5 ? -1 : 1;
        const internal::nuts_tree_context_t context{direction_val,
                                                    step_size_,
                                                    log_rand_val,
                                                    start_U,
                                                    prev_K,
                                                    target_.mass.inv_precond_matrix,
                                                    box_log_kernel_fn_,
                                                    leap_frog_fn_,
                                                    rand_engine_,
                                                    target_data_,
                                                    workspace_};
        subtree = internal::nuts_extend_trajectory(context, tree_depth, trajectory_, new_draw_);

        // The efficient transition: move to the new subtree's candidate
        // with probability min(1, n' / n).
        if (subtree.may_continue == 1) {
            const fp_t z = stats::runif(rand_engine_);
            // n_val must still exclude the new subtree here. With n_val = 3, a subtree with 4
            // leaves in the slice is always taken (4/3), one with 1 leaf a third of the time, and
            // one with none never.
            if (z < static_cast<fp_t>(subtree.n_in_slice) / static_cast<fp_t>(n_val)) {
                accept_candidate();
                info.accepted = true;
                info.energy = subtree.candidate_energy;
            }
        }

        n_val += subtree.n_in_slice;
        ++tree_depth;
        info.n_steps += subtree.n_leaves;
        info.diverging = info.diverging || subtree.diverging;
        // The subtree has checked for U-turns within itself; this checks the ends of the whole
        // trajectory.
        may_grow = subtree.may_continue == 1 && trajectory_.no_u_turn(workspace_.span);
    }

    info.tree_depth = tree_depth;
    // The statistic covers the last doubling alone, while n_steps covers them all: after doublings
    // of 1, 2 and 4 leaves, n_steps is 7 and the mean is over 4.
    if (subtree.n_leaves > 0) {
        info.accept_prob = subtree.accept_prob_sum / static_cast<fp_t>(subtree.n_leaves);
    }
    // Has to precede learn_metric, which may search a new step size and set adapt_origin_ to
    // draw_ind + 1. In the reverse order the restarted averaging would get this iteration's old
    // statistic with a count of 0; as it stands, the next iteration gives count 1.
    adapt_step_size(draw_ind, subtree.n_leaves, subtree.accept_prob_sum);
    if (metric_ && draw_ind < n_adapt_draws_) {
        // Without a move, current_.grad still belongs to prev_draw_ and needs no new evaluation.
        if (info.accepted && metric_->uses_gradients()) {
            target_.target_log_kernel(prev_draw_, &current_.grad, target_data_);
        }
        learn_metric(draw_ind);
    }
    return info;
}

// The acceptance statistic is the mean over every leapfrog step.
transition_info_t internal::nuts_sampler_t::multinomial_transition(const std::size_t draw_ind)
{
    draw_momentum();
    const bool symmetric = metric_ && metric_->step_size_phase();
    const internal::nuts_multinomial_context_t context{
        step_size_,    max_tree_depth_, target_.mass.inv_precond_matrix,
        leap_frog_fn_, grad_known_ ? &current_.grad : nullptr, rand_engine_, target_data_,
        symmetric};
    // Lends the chain's draw to current_ without copying it; the second swap brings back the
    // resulting draw, moved or not.
    current_.draw.swap(prev_draw_);
    current_.U = prev_U_;
    const internal::nuts_multinomial_result_t r =
        multinomial_.transition(context, current_, mntm_vec_);
    current_.draw.swap(prev_draw_);
    prev_U_ = current_.U;
    // A selected candidate carries its gradient.
    grad_known_ = grad_known_ || r.moved;

    transition_info_t info;
    info.step_size = step_size_;
    info.accepted = r.moved;
    info.energy = current_.H;
    info.tree_depth = r.tree_depth;
    info.n_steps = r.n_steps;
    info.diverging = r.diverging;
    if (r.n_steps > 0) {
        info.accept_prob = r.accept_prob_sum / static_cast<fp_t>(r.n_steps);
    }
    // info.accept_prob keeps the usual statistic even when the symmetric one drives the
    // adaptation, so the two can differ.
    adapt_step_size(draw_ind, r.n_steps,
                    symmetric ? r.symmetric_accept_sum : r.accept_prob_sum);
    if (metric_ && draw_ind < n_adapt_draws_) {
        learn_metric(draw_ind);
    }
    return info;
}

void internal::nuts_sampler_t::draw_momentum()
{
    if (ziggurat_momenta_) {
        stats::internal::rnorm_vec_ziggurat(n_vals_, rand_engine_, rand_vec_);
    } else {
        stats::internal::rnorm_vec_inplace(n_vals_, rand_engine_, rand_vec_);
    }
    // The square root used here and the inverse in the kinetic energy come from the same
    // target_.mass, so a learnt metric changes both together.
    target_.mass.sqrt_precond_matrix.mat_vec(mntm_vec_, rand_vec_);
}

fp_t internal::nuts_sampler_t::kinetic_energy(const ColVec_t& mntm)
{
    return internal::kinetic_energy(mntm, target_.mass.inv_precond_matrix, kinetic_scratch_);
}

void internal::nuts_sampler_t::accept_candidate()
{
    // The subtree reports the candidate's U + K in one sum, so U alone is evaluated again. A
    // non-finite value becomes infinity, as it does for the leaves.
    fp_t prop_U = -box_log_kernel_fn_(new_draw_, nullptr, target_data_);
    if (!std::isfinite(prop_U)) {
        prop_U = posinf;
    }
    prev_draw_ = new_draw_;
    prev_U_ = prop_U;
}

bool internal::nuts_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                         Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
                         const run_options_t& options)
{
    // With in-place access the tuned step size, its mark and the learnt metric stay in the
    // caller's nuts_settings, so a later run with no adaptation draws can go on with them
    // unchanged.
    return run_sampler<nuts_sampler_t>(initial_vals, std::move(target_log_kernel), draws_out,
                                       target_data, settings_inp,
                                       &algo_settings_t::nuts_settings, record_access::in_place, options);
}

bool nuts(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
          void* target_data, algo_settings_t& settings,
          const run_options_t& options)
{
    return internal::nuts_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data,
                               &settings, options);
}

}  // namespace mcmc

#include "nuts.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "../stats/rnorm.hpp"
#include "hamiltonian_common.hpp"
#include "metric_adaptation.hpp"
#include "nuts_build_tree.hpp"
#include "nuts_multinomial.hpp"
#include "step_size_adaptation.hpp"

namespace mcmc {

namespace {

// f(), after which the record's step size and tuned mark are as they were
// before it if it throws: a set-up or an iteration that an exception ends
// (an interrupt in a callable) leaves them as the last completed iteration
// did, as it leaves the stream.
template <typename F>
decltype(auto) tuning_kept_on_exception(nuts_settings_t& s, F&& f)
{
    const fp_t step_size = s.step_size;
    const bool tuned = s.step_size_tuned;
    try {
        return std::forward<F>(f)();
    } catch (...) {
        s.step_size = step_size;
        s.step_size_tuned = tuned;
        throw;
    }
}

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
    nuts_sampler_t(nuts_settings_t& s, const internal::box_bounds_t& bounds,
                   grad_log_kernel_t target_log_kernel, void* target_data,
                   rand_engine_t& rand_engine, ColVec_t first_draw)
        : record_(s),
          use_multinomial_(s.multinomial),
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

        fixed_step_size_ = step_size_tuned_ && n_adapt_draws_ == 0;
        tuning_kept_on_exception(record_, [&] { set_up(first_draw); });
        prev_draw_ = first_draw;
        new_draw_ = std::move(first_draw);
    }

    const ColVec_t& position() const { return prev_draw_; }
    fp_t log_density() const { return -prev_U_; }

    transition_info_t transition(const std::size_t draw_ind)
    {
        return tuning_kept_on_exception(record_, [&] {
            return use_multinomial_ ? multinomial_transition(draw_ind) : slice_transition(draw_ind);
        });
    }

  private:
    // The first evaluations, after a step-size search unless the step size
    // is kept as it is.
    void set_up(const ColVec_t& first_draw)
    {
        if (!fixed_step_size_) {
            // A new window discards the earlier tuning until it completes.
            step_size_tuned_ = false;
            search_step_size(first_draw);
        }
        prev_U_ = -box_log_kernel_fn_(first_draw, nullptr, target_data_);
        current_.grad.resize(first_draw.size());
        if (metric_ && metric_->uses_gradients()) {
            target_.target_log_kernel(first_draw, &current_.grad, target_data_);
        }
    }

    transition_info_t slice_transition(const std::size_t draw_ind)
    {
        draw_momentum();
        const fp_t prev_K = kinetic_energy(mntm_vec_);
        // log of the slice variable z * exp(-H0). Every subtree compares its
        // leaves with this starting energy, also after a doubling has moved
        // the chain.
        const fp_t start_U = prev_U_;
        const fp_t log_rand_val = (std::log(stats::runif(rand_engine_)) - start_U) - prev_K;

        new_draw_ = prev_draw_;
        trajectory_.start_at(prev_draw_, mntm_vec_);

        std::size_t tree_depth = 0;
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
            may_grow = subtree.may_continue == 1 && trajectory_.no_u_turn(workspace_.span);
        }

        info.tree_depth = tree_depth;
        if (subtree.n_leaves > 0) {
            info.accept_prob = subtree.accept_prob_sum / static_cast<fp_t>(subtree.n_leaves);
        }
        adapt_step_size(draw_ind, subtree.n_leaves, subtree.accept_prob_sum);
        if (metric_ && draw_ind < n_adapt_draws_) {
            if (info.accepted && metric_->uses_gradients()) {
                target_.target_log_kernel(prev_draw_, &current_.grad, target_data_);
            }
            learn_metric(draw_ind);
        }
        return info;
    }

    // The acceptance statistic is the mean over every leapfrog step.
    transition_info_t multinomial_transition(const std::size_t draw_ind)
    {
        draw_momentum();
        const bool keep_grad = metric_ && metric_->uses_gradients() && draw_ind < n_adapt_draws_;
        const internal::nuts_multinomial_context_t context{
            step_size_,    max_tree_depth_, target_.mass.inv_precond_matrix,
            box_log_kernel_fn_, leap_frog_fn_,  keep_grad ? &target_.grad_obj : nullptr,
            rand_engine_,  target_data_};
        current_.draw.swap(prev_draw_);
        current_.U = prev_U_;
        const internal::nuts_multinomial_result_t r =
            multinomial_.transition(context, current_, mntm_vec_);
        current_.draw.swap(prev_draw_);
        prev_U_ = current_.U;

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
        adapt_step_size(draw_ind, r.n_steps, r.accept_prob_sum);
        if (metric_ && draw_ind < n_adapt_draws_) {
            learn_metric(draw_ind);
        }
        return info;
    }

    // Hoffman and Gelman (2014), Algorithm 4, from a fresh momentum; the
    // dual averaging restarts from the result.
    void search_step_size(const ColVec_t& draw)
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
    void learn_metric(const std::size_t d)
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

    void draw_momentum()
    {
        stats::internal::rnorm_vec_inplace(n_vals_, rand_engine_, rand_vec_);
        target_.mass.sqrt_precond_matrix.mat_vec(mntm_vec_, rand_vec_);
    }

    fp_t kinetic_energy(const ColVec_t& mntm)
    {
        return internal::kinetic_energy(mntm, target_.mass.inv_precond_matrix, kinetic_scratch_);
    }

    void accept_candidate()
    {
        fp_t prop_U = -box_log_kernel_fn_(new_draw_, nullptr, target_data_);
        if (!std::isfinite(prop_U)) {
            prop_U = posinf;
        }
        prev_draw_ = new_draw_;
        prev_U_ = prop_U;
    }

    // Dual averaging inside the window on the last subtree's statistic; its
    // last step leaves the averaged step size for the rest of the run, marked
    // tuned. Without a single leaf (a maximum depth of 0) the statistic would
    // be 0/0: the step size then stays where it is. A step size that ran away
    // is reset to 1. A tuned step size carried over is left untouched (the
    // averaged one is constant after a window, and exp(log(x)) need not be x).
    void adapt_step_size(const std::size_t draw_ind, const std::size_t n_leaves,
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

    nuts_settings_t& record_;
    bool use_multinomial_;
    std::size_t n_vals_;
    std::size_t n_adapt_draws_;
    std::size_t adapt_origin_ = 0;  // the iteration the dual averaging last restarted at
    std::size_t max_tree_depth_;
    fp_t& step_size_;        // the record's own field
    bool& step_size_tuned_;  // the record's own field
    bool fixed_step_size_ = false;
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
    std::optional<internal::metric_adapter_t> metric_;
    Mat_t learnt_mass_;
    low_rank_metric_t learnt_low_rank_;
};

}  // namespace

bool internal::nuts_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                         Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
                         const run_options_t& options)
{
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

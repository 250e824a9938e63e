#include "automala.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "../stats/rnorm.hpp"
#include "metric_adaptation.hpp"

namespace mcmc {

namespace {

// autoMALA (Biron-Lattes, Surjanovic, Syed, Campbell and Bouchard-Cote
// 2024): a fresh momentum and a pair of thresholds a < b each iteration; a
// step-size search picks one leapfrog step, and the proposal is accepted
// only when the search from the proposal (with the momentum reversed)
// picks the same step size. An opening window of n_adapt_draws iterations
// runs the forward search only and keeps the chain where it is. Opt-in: the
// rest of the burn-in learns the mass matrix (metric_adaptation.hpp), handed
// back to the caller's record. Opt-in too (adapt_step_size): the burn-in
// learns the searches' starting step size, also handed back, the thresholds
// favour wide intervals, and the searches take no step whose outcome is
// known (automala_known_steps.cpp).
class automala_sampler_t {
  public:
    automala_sampler_t(const automala_settings_t& s, const internal::box_bounds_t& bounds,
                       grad_log_kernel_t target_log_kernel, void* target_data,
                       rand_engine_t& rand_engine, ColVec_t first_draw)
        : n_vals_(static_cast<std::size_t>(first_draw.size())),
          n_adapt_draws_(s.n_adapt_draws),
          n_burnin_draws_(s.n_burnin_draws),
          known_steps_(s.adapt_step_size),
          eps_init_(s.step_size),
          target_log_kernel_(target_log_kernel),
          box_log_kernel_{&target_log_kernel_, &bounds},
          select_step_size_(
              internal::automala_leap_frog_t(target_log_kernel, bounds.vals_bound)),
          known_search_(std::move(target_log_kernel), bounds.vals_bound),
          target_data_(target_data),
          rand_engine_(rand_engine),
          prev_LP_(box_log_kernel_(first_draw, target_data)),
          prev_draw_(std::move(first_draw)),
          // The momentum factor is the same in every iteration, so it is
          // formed once.
          momentum_(internal::precond_or_identity(s.precond_mat, n_vals_).cholesky_lower()),
          rand_vec_(static_cast<Eigen::Index>(n_vals_)),
          prev_momentum_(static_cast<Eigen::Index>(n_vals_))
    {
        if (s.adapt_metric != metric_adaptation_t::none && s.n_burnin_draws > n_adapt_draws_) {
            metric_.emplace(s.adapt_metric,
                            bounds.vals_bound ? diag_metric_estimator_t::welford : s.diag_estimator,
                            s.n_burnin_draws - n_adapt_draws_, static_cast<Eigen::Index>(n_vals_));
        }
    }

    const ColVec_t& position() const { return prev_draw_; }
    fp_t log_density() const { return prev_LP_; }
    // The kernel called from now on (run_sampler's, once the start is checked).
    void use_kernel(const grad_log_kernel_t& kernel)
    {
        target_log_kernel_ = kernel;
        select_step_size_.use_kernel(kernel);
        known_search_.use_kernel(kernel);
    }

    transition_info_t transition(const std::size_t draw_ind)
    {
        const transition_info_t info =
            known_steps_ ? propose_and_test_known(draw_ind) : propose_and_test(draw_ind);
        if (known_steps_ && draw_ind < n_burnin_draws_) {
            eps_init_ = start_step_.observe(eps_init_, forward_.first_log_ratio,
                                            draw_ind + 1 == n_burnin_draws_);
            step_size_learnt_ = true;
        }
        if (metric_ && draw_ind >= n_adapt_draws_) {
            learn_metric(draw_ind - n_adapt_draws_, info.accepted);
        }
        return info;
    }

    // The mass matrix learnt in this run, if any, goes to the caller.
    void hand_back(automala_settings_t& caller) const
    {
        if (learnt_mass_.size() > 0) {
            caller.precond_mat = learnt_mass_;
            caller.metric_learnt = true;
        }
        if (step_size_learnt_) {
            caller.step_size = eps_init_;
        }
    }

  private:
    // Iteration d of the learning window has ended; the momentum's factor
    // follows every new metric at once. The metric is taken from the draw
    // and, for the estimate that uses it, its gradient (one evaluation per
    // move).
    void learn_metric(const std::size_t d, const bool moved)
    {
        if (known_steps_) {
            grad_ = grad_x_;  // known: no evaluation
        } else if (moved || grad_.size() == 0) {
            grad_.resize(prev_draw_.size());
            if (metric_->uses_gradients()) {
                target_log_kernel_(prev_draw_, &grad_, target_data_);
            }
        }
        if (metric_->observe(d, prev_draw_, grad_) == internal::metric_step_t::none) {
            return;
        }
        learnt_mass_ = metric_->mass_matrix();
        momentum_ = internal::automala_momentum_t(
            internal::precond_or_identity(learnt_mass_, n_vals_).cholesky_lower());
    }

    // A fresh momentum, and the thresholds a < b.
    std::pair<fp_t, fp_t> draw_momentum_and_thresholds()
    {
        stats::internal::rnorm_vec_inplace(n_vals_, rand_engine_, rand_vec_);
        momentum_.momentum_into(rand_vec_, prev_momentum_);

        const fp_t u_1 = stats::runif(rand_engine_);
        const fp_t u_2 = stats::runif(rand_engine_);
        return {std::min(u_1, u_2), std::max(u_1, u_2)};
    }

    transition_info_t propose_and_test(const std::size_t draw_ind)
    {
        const auto [a, b] = draw_momentum_and_thresholds();
        select_step_size_(prev_draw_, prev_momentum_, a, b, eps_init_, prev_LP_, target_data_,
                          momentum_, forward_);
        transition_info_t info;
        info.step_size = forward_.eps;
        if (draw_ind < n_adapt_draws_) {
            return info;
        }

        select_step_size_(forward_.x_prime, forward_.p_prime, a, b, eps_init_,
                          forward_.logp_prime, target_data_, momentum_, reverse_);
        return test_reversal(info);
    }

    // The same transition with the known-steps search: the gradient at the
    // chain's point is carried from iteration to iteration, and the reverse
    // search's step back to the start is known.
    transition_info_t propose_and_test_known(const std::size_t draw_ind)
    {
        const auto [a, b] = internal::wide_thresholds(draw_momentum_and_thresholds());
        if (grad_x_.size() == 0) {
            grad_x_.resize(static_cast<Eigen::Index>(n_vals_));
            target_log_kernel_(prev_draw_, &grad_x_, target_data_);
        }
        const internal::known_point_t start{&prev_draw_, &grad_x_, prev_LP_};
        known_search_(start, prev_momentum_, a, b, eps_init_, target_data_, momentum_, nullptr,
                      forward_);
        transition_info_t info;
        info.step_size = forward_.eps;
        if (draw_ind < n_adapt_draws_) {
            return info;
        }
        const internal::known_step_t back{forward_.eps, start, &prev_momentum_,
                                          forward_.p_log_density};
        known_search_({&forward_.x_prime, &forward_.grad_prime, forward_.logp_prime},
                      forward_.p_prime, a, b, eps_init_, target_data_, momentum_, &back, reverse_);
        info = test_reversal(info);
        if (info.accepted) {
            std::swap(grad_x_, forward_.grad_prime);
        }
        return info;
    }

    // Accepts the forward step only when the reverse search chose the same
    // step size, with the Metropolis test.
    transition_info_t test_reversal(transition_info_t info)
    {
        // The reverse search started from the proposal's momentum, the
        // forward one from the chain's: both densities are already known.
        const fp_t log_ratio = (forward_.logp_prime - prev_LP_) + reverse_.p_log_density
                               - forward_.p_log_density;
        const fp_t z = stats::runif(rand_engine_);
        info.accept_prob =
            forward_.j == reverse_.j ? internal::accept_probability(log_ratio) : 0.0;

        if (!(forward_.j == reverse_.j && std::log(z) < log_ratio)) {
            return info;
        }
        std::swap(prev_draw_, forward_.x_prime);
        prev_LP_ = forward_.logp_prime;
        info.accepted = true;
        return info;
    }

    std::size_t n_vals_;
    std::size_t n_adapt_draws_;
    std::size_t n_burnin_draws_;
    bool known_steps_;
    fp_t eps_init_;
    grad_log_kernel_t target_log_kernel_;
    internal::box_log_kernel_t box_log_kernel_;
    internal::automala_select_step_size_t select_step_size_;
    internal::automala_known_steps_search_t known_search_;
    void* target_data_;
    rand_engine_t& rand_engine_;
    fp_t prev_LP_;
    ColVec_t prev_draw_;
    internal::automala_momentum_t momentum_;
    ColVec_t rand_vec_;
    ColVec_t prev_momentum_;
    // The two searches' steps, reused from iteration to iteration.
    internal::step_size_choice_t forward_;
    internal::step_size_choice_t reverse_;
    std::optional<internal::metric_adapter_t> metric_;
    ColVec_t grad_;  // at prev_draw_, while the metric is learnt
    Mat_t learnt_mass_;
    ColVec_t grad_x_;  // at prev_draw_, with the known-steps search
    internal::start_step_learner_t start_step_;
    bool step_size_learnt_ = false;
};

}  // namespace

bool internal::automala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                             Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
                         const run_options_t& options)
{
    return run_sampler<automala_sampler_t>(initial_vals, std::move(target_log_kernel), draws_out,
                                           target_data, settings_inp,
                                           &algo_settings_t::automala_settings,
                                           record_access::private_copy, options);
}

bool automala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
              Mat_t& draws_out, void* target_data, algo_settings_t& settings,
          const run_options_t& options)
{
    return internal::automala_impl(initial_vals, std::move(target_log_kernel), draws_out,
                                   target_data, &settings, options);
}

}  // namespace mcmc

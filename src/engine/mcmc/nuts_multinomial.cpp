#include "nuts_multinomial.hpp"

#include <algorithm>
#include <cmath>

#include "../stats/runif.hpp"

namespace mcmc {

namespace internal {

namespace {

// log(exp(a) + exp(b)), with weights of zero (-inf) allowed.
fp_t log_sum_exp(const fp_t a, const fp_t b)
{
    const fp_t hi = std::max(a, b);
    if (hi == neginf) {
        return neginf;
    }
    return hi + std::log1p(std::exp(std::min(a, b) - hi));
}

void swap_points(nuts_point_t& a, nuts_point_t& b)
{
    a.draw.swap(b.draw);
    a.grad.swap(b.grad);
    std::swap(a.U, b.U);
    std::swap(a.H, b.H);
}

// A subtree whose summed weight is w_new replaces the candidate of weight
// w_old: uniformly within a subtree (w_old the whole subtree's) or, across
// doublings, biased towards the new half (w_old the old trajectory's).
bool take_new(const fp_t log_w_new, const fp_t log_w_old, rand_engine_t& rand_engine)
{
    if (log_w_new > log_w_old) {
        return true;
    }
    return stats::runif(rand_engine) < std::exp(log_w_new - log_w_old);
}

}  // namespace

bool nuts_multinomial_t::leaf(fp_t& log_sum_weight, nuts_point_t& candidate, nuts_edge_t& beg,
                              nuts_edge_t& end, ColVec_t& rho)
{
    const nuts_multinomial_context_t& c = *c_;
    const bool forward = direction_ > 0;
    bool& known = forward ? fwd_grad_known_ : bwd_grad_known_;
    ColVec_t& lead_grad_kept = forward ? grad_fwd_ : grad_bwd_;
    if (known) {
        c.leap_frog_fn.from_known_gradient(direction_ * c.step_size, *lead_draw_, *lead_mntm_,
                                           lead_grad_kept, c.target_data);
    } else {
        c.leap_frog_fn(direction_ * c.step_size, 1, *lead_draw_, *lead_mntm_, c.target_data);
    }
    lead_grad_kept = *c.lead_grad;
    known = true;
    ++tally_.n_steps;

    fp_t U = -c.box_log_kernel_fn(*lead_draw_, nullptr, c.target_data);
    if (!std::isfinite(U)) {
        U = posinf;
    }
    fp_t H = U + kinetic_energy(*lead_mntm_, c.inv_precond_matrix, end.v);
    if (std::isnan(H)) {
        H = posinf;
    }
    const bool diverging = !(H - start_H_ <= max_energy_error);
    tally_.diverging = tally_.diverging || diverging;
    tally_.accept_prob_sum += H < start_H_ ? 1.0 : std::exp(start_H_ - H);
    if (c.symmetric_statistic && !diverging) {
        tally_.symmetric_accept_sum += 2.0 / (1.0 + std::exp(std::fabs(H - start_H_)));
    }
    log_sum_weight = log_sum_exp(log_sum_weight, start_H_ - H);

    candidate.draw = *lead_draw_;
    candidate.grad = *c.lead_grad;
    candidate.U = U;
    candidate.H = H;
    end.p = *lead_mntm_;
    beg = end;
    rho = end.p;
    return !diverging;
}

bool nuts_multinomial_t::build(const std::size_t depth, fp_t& log_sum_weight,
                               nuts_point_t& candidate, nuts_edge_t& beg, nuts_edge_t& end,
                               ColVec_t& rho)
{
    if (depth == 0) {
        return leaf(log_sum_weight, candidate, beg, end, rho);
    }
    nuts_multinomial_level_t& level = levels_[depth];
    fp_t log_w_init = neginf;
    if (!build(depth - 1, log_w_init, candidate, beg, level.init_end, level.rho_init)) {
        return false;
    }
    fp_t log_w_final = neginf;
    if (!build(depth - 1, log_w_final, level.candidate_final, level.final_beg, end,
               level.rho_final)) {
        return false;
    }

    const fp_t log_w_subtree = log_sum_exp(log_w_init, log_w_final);
    log_sum_weight = log_sum_exp(log_sum_weight, log_w_subtree);
    if (take_new(log_w_final, log_w_subtree, c_->rand_engine)) {
        swap_points(candidate, level.candidate_final);
    }

    // Around the merged subtree, and across its halves: each half extended
    // by the other's nearest state. The extended sums go into one buffer: no
    // allocation per merge.
    rho = level.rho_init + level.rho_final;
    if (!no_u_turn_on_velocities(beg.v, end.v, rho)) {
        return false;
    }
    rho_extended_ = level.rho_init + level.final_beg.p;
    if (!no_u_turn_on_velocities(beg.v, level.final_beg.v, rho_extended_)) {
        return false;
    }
    rho_extended_ = level.rho_final + level.init_end.p;
    return no_u_turn_on_velocities(level.init_end.v, end.v, rho_extended_);
}

bool nuts_multinomial_t::trajectory_continues(const nuts_edge_t& new_beg,
                                              const nuts_edge_t& new_end,
                                              const ColVec_t& rho_new, const bool forward)
{
    // The old trajectory's edge next to the new subtree, and the far one.
    const nuts_edge_t& near = forward ? edge_fwd_ : edge_bwd_;
    const nuts_edge_t& far = forward ? edge_bwd_ : edge_fwd_;
    rho_extended_ = rho_ + rho_new;
    if (!no_u_turn_on_velocities(far.v, new_end.v, rho_extended_)) {
        return false;
    }
    rho_extended_ = rho_ + new_beg.p;
    if (!no_u_turn_on_velocities(far.v, new_beg.v, rho_extended_)) {
        return false;
    }
    rho_extended_ = rho_new + near.p;
    return no_u_turn_on_velocities(near.v, new_end.v, rho_extended_);
}

nuts_multinomial_result_t nuts_multinomial_t::transition(const nuts_multinomial_context_t& c,
                                                         nuts_point_t& current,
                                                         const ColVec_t& mntm)
{
    c_ = &c;
    tally_ = nuts_multinomial_result_t{};
    edge_fwd_.p = mntm;
    start_H_ = current.U + kinetic_energy(mntm, c.inv_precond_matrix, edge_fwd_.v);
    current.H = start_H_;
    edge_bwd_ = edge_fwd_;
    draw_fwd_ = current.draw;
    draw_bwd_ = current.draw;
    mntm_fwd_ = mntm;
    mntm_bwd_ = mntm;
    rho_ = mntm;
    fwd_grad_known_ = bwd_grad_known_ = c.start_grad != nullptr;
    if (c.start_grad) {
        grad_fwd_ = *c.start_grad;
        grad_bwd_ = *c.start_grad;
    }
    fp_t log_sum_weight = 0.0;  // the start's weight, exp(H0 - H0)

    while (tally_.tree_depth < c.max_tree_depth) {
        const std::size_t depth = tally_.tree_depth;
        if (levels_.size() <= depth) {
            levels_.resize(depth + 1);
        }
        direction_ = stats::runif(c.rand_engine) <= 0.5 ? -1 : 1;
        const bool forward = direction_ > 0;
        lead_draw_ = forward ? &draw_fwd_ : &draw_bwd_;
        lead_mntm_ = forward ? &mntm_fwd_ : &mntm_bwd_;
        fp_t log_w_new = neginf;
        // A doubling counts in the depth whether or not its subtree is kept,
        // as in the slice transition.
        const bool kept = build(depth, log_w_new, candidate_, new_beg_, new_end_, rho_new_);
        ++tally_.tree_depth;
        if (!kept) {
            break;
        }
        if (take_new(log_w_new, log_sum_weight, c.rand_engine)) {
            swap_points(current, candidate_);
            tally_.moved = true;
        }
        log_sum_weight = log_sum_exp(log_sum_weight, log_w_new);
        const bool go_on = trajectory_continues(new_beg_, new_end_, rho_new_, forward);
        rho_ += rho_new_;
        std::swap(forward ? edge_fwd_ : edge_bwd_, new_end_);
        if (!go_on) {
            break;
        }
    }
    return tally_;
}

}  // namespace internal

}  // namespace mcmc

#include "nuts_multinomial.hpp"

#include <algorithm>
#include <cmath>

#include "../stats/runif.hpp"
#include "leapfrog_kernels.hpp"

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

bool nuts_multinomial_t::leaf(fp_t& log_sum_weight, subtree_t& out)
{
    const nuts_multinomial_context_t& c = *c_;
    ref_t& lead = direction_ > 0 ? fwd_ : bwd_;
    ref_t next = pool_.take(lead->x.size());
    nuts_state_t& s = *next;
    const fp_t K = leapfrog_(direction_ * c.step_size, *lead, s);
    ++tally_.n_steps;

    fp_t H = s.U + K;
    if (std::isnan(H)) {
        H = posinf;
    }
    s.H = H;
    const bool diverging = !(H - start_H_ <= max_energy_error);
    tally_.diverging = tally_.diverging || diverging;
    tally_.accept_prob_sum += H < start_H_ ? 1.0 : std::exp(start_H_ - H);
    if (c.symmetric_statistic && !diverging) {
        tally_.symmetric_accept_sum += 2.0 / (1.0 + std::exp(std::fabs(H - start_H_)));
    }
    log_sum_weight = log_sum_exp(log_sum_weight, start_H_ - H);

    out.rho = &s.p;
    out.beg = next;
    out.end = next;
    out.candidate = next;
    lead = std::move(next);
    return !diverging;
}

bool nuts_multinomial_t::build(const std::size_t depth, fp_t& log_sum_weight, subtree_t& out,
                               ColVec_t& rho_buf)
{
    if (depth == 0) {
        return leaf(log_sum_weight, out);
    }
    level_t& level = levels_[depth];
    fp_t log_w_init = neginf;
    if (!build(depth - 1, log_w_init, level.init, level.rho_init)) {
        return false;
    }
    fp_t log_w_final = neginf;
    if (!build(depth - 1, log_w_final, level.final, level.rho_final)) {
        return false;
    }

    const fp_t log_w_subtree = log_sum_exp(log_w_init, log_w_final);
    log_sum_weight = log_sum_exp(log_sum_weight, log_w_subtree);
    const bool take_final = take_new(log_w_final, log_w_subtree, c_->rand_engine);
    out.candidate = std::move(take_final ? level.final.candidate : level.init.candidate);
    out.beg = std::move(level.init.beg);
    out.end = std::move(level.final.end);
    const bool go_on = no_u_turns(*level.init.rho, *level.final.rho, *level.init.end,
                                  *level.final.beg, *out.beg, *out.end, rho_buf);
    out.rho = &rho_buf;
    level.init = subtree_t{};
    level.final = subtree_t{};
    return go_on;
}

bool nuts_multinomial_t::no_u_turns(const ColVec_t& rho_a, const ColVec_t& rho_b,
                                    const nuts_state_t& a_end, const nuts_state_t& b_beg,
                                    const nuts_state_t& a_far, const nuts_state_t& b_far,
                                    ColVec_t& rho_buf)
{
    // Betancourt (2017): both ends' velocities point along the summed
    // momenta, around the whole and across the halves.
    rho_buf.resize(rho_a.size());
    fp_t dots[6];
    leapfrog_kernels::merge_sums(rho_a.size(), rho_a.data(), rho_b.data(), b_beg.p.data(),
                                 a_end.p.data(), a_far.v.data(), b_far.v.data(), b_beg.v.data(),
                                 a_end.v.data(), rho_buf.data(), dots);
    return std::all_of(dots, dots + 6, [](const fp_t d) { return d > 0.0; });
}

nuts_multinomial_result_t nuts_multinomial_t::transition(const nuts_multinomial_context_t& c,
                                                         nuts_point_t& current, ColVec_t& mntm)
{
    c_ = &c;
    tally_ = nuts_multinomial_result_t{};
    leapfrog_.prepare(c.leap_frog_fn, c.target_data);
    // The start's vectors are the caller's, swapped in rather than copied;
    // at the end they, or the selected state's, are swapped back.
    ref_t start = pool_.take(current.draw.size());
    start->x.swap(current.draw);
    start->p.swap(mntm);
    const bool own_grad = c.start_grad == &current.grad;
    if (own_grad) {
        start->g.swap(current.grad);
    } else if (c.start_grad) {
        start->g = *c.start_grad;
    }
    start->grad_known = c.start_grad != nullptr;
    start->U = current.U;
    start_H_ = current.U + kinetic_energy(start->p, c.inv_precond_matrix, start->v);
    start->H = start_H_;
    fwd_ = start;
    bwd_ = start;
    selected_ = std::move(start);
    rho_ = &selected_->p;
    fp_t log_sum_weight = 0.0;  // the start's weight, exp(H0 - H0)

    while (tally_.tree_depth < c.max_tree_depth) {
        const std::size_t depth = tally_.tree_depth;
        if (levels_.size() <= depth) {
            levels_.resize(depth + 1);
        }
        direction_ = stats::runif(c.rand_engine) <= 0.5 ? -1 : 1;
        const bool forward = direction_ > 0;
        // The old trajectory's edge next to the new subtree, and the far one.
        const ref_t near = forward ? fwd_ : bwd_;
        fp_t log_w_new = neginf;
        // A doubling counts in the depth whether or not its subtree is kept,
        // as in the slice transition.
        const bool kept = build(depth, log_w_new, new_, rho_new_buf_);
        ++tally_.tree_depth;
        if (!kept) {
            break;
        }
        if (take_new(log_w_new, log_sum_weight, c.rand_engine)) {
            selected_ = new_.candidate;
            tally_.moved = true;
        }
        log_sum_weight = log_sum_exp(log_sum_weight, log_w_new);
        const nuts_state_t& far = forward ? *bwd_ : *fwd_;
        const bool go_on = no_u_turns(*rho_, *new_.rho, *near, *new_.beg, far, *new_.end, rho_buf_);
        rho_ = &rho_buf_;
        if (!go_on) {
            break;
        }
    }
    nuts_state_t& s = *selected_;
    current.draw.swap(s.x);
    if (tally_.moved || own_grad) {
        current.grad.swap(s.g);
    }
    current.U = s.U;
    current.H = s.H;
    release();
    return tally_;
}

// Every state back to the pool.
void nuts_multinomial_t::release()
{
    fwd_.reset();
    bwd_.reset();
    selected_.reset();
    new_ = subtree_t{};
    for (level_t& level : levels_) {
        level.init = subtree_t{};
        level.final = subtree_t{};
    }
}

}  // namespace internal

}  // namespace mcmc

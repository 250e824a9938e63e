#include "nuts_build_tree.hpp"

#include <cmath>

#include "../stats/runif.hpp"

namespace mcmc {

namespace internal {

void nuts_tree_workspace_t::reserve(const std::size_t tree_depth, const Eigen::Index n_vals)
{
    if (draw_cand.size() <= tree_depth) {
        draw_cand.resize(tree_depth + 1, ColVec_t(n_vals));
        trail_draw.resize(tree_depth + 1, ColVec_t(n_vals));
        trail_mntm.resize(tree_depth + 1, ColVec_t(n_vals));
    }
    if (kinetic_scratch.size() != n_vals) {
        kinetic_scratch.resize(n_vals);
    }
}

namespace {

// Leaves come one after another in the direction of travel, so the leading
// edge is advanced in place: on entry it holds the state to step from, on
// return the subtree's last leaf. The trailing edge receives the first leaf.
// A node's second half continues from the first half's leading edge, which
// is what a copy of that edge would give, and its trailing edge is only
// needed inside it, so it goes to this depth's scratch.
void build_subtree(const nuts_tree_context_t& c, const std::size_t tree_depth, ColVec_t& lead_draw,
                   ColVec_t& lead_mntm, ColVec_t& trail_draw, ColVec_t& trail_mntm,
                   ColVec_t& new_draw, nuts_subtree_t& out)
{
    if (tree_depth == 0) {
        c.leap_frog_fn(c.direction_val * c.step_size, 1, lead_draw, lead_mntm, c.target_data);

        fp_t prop_U = -c.box_log_kernel_fn(lead_draw, nullptr, c.target_data);
        if (!std::isfinite(prop_U)) {
            prop_U = posinf;
        }
        const fp_t prop_K =
            kinetic_energy(lead_mntm, c.inv_precond_matrix, c.ws.kinetic_scratch);

        out.n_in_slice = (-prop_U) - prop_K >= c.log_rand_val ? 1 : 0;
        out.may_continue = (max_tuning_par - prop_U) - prop_K > c.log_rand_val ? 1 : 0;

        new_draw = lead_draw;
        trail_draw = lead_draw;
        trail_mntm = lead_mntm;

        // A NaN energy (a NaN gradient's momentum) adds 0 and diverges, as
        // in Stan's base_nuts: counted as 1 it would drive the step size up.
        const fp_t diff = (c.prev_U + c.prev_K) - (prop_U + prop_K);
        out.accept_prob_sum = accept_probability(diff);
        out.n_leaves = 1;
        out.candidate_energy = prop_U + prop_K;
        out.diverging = !(-diff <= max_energy_error);
        return;
    }

    build_subtree(c, tree_depth - 1, lead_draw, lead_mntm, trail_draw, trail_mntm, new_draw, out);
    if (out.may_continue != 1) {
        return;
    }

    ColVec_t& new_draw_pp = c.ws.draw_cand[tree_depth];
    nuts_subtree_t second;
    build_subtree(c, tree_depth - 1, lead_draw, lead_mntm, c.ws.trail_draw[tree_depth],
                  c.ws.trail_mntm[tree_depth], new_draw_pp, second);

    const fp_t prob_val =
        static_cast<fp_t>(second.n_in_slice) / static_cast<fp_t>(out.n_in_slice + second.n_in_slice);
    const fp_t z = stats::runif(c.rand_engine);
    if (z < prob_val) {
        new_draw.swap(new_draw_pp);
        out.candidate_energy = second.candidate_energy;
    }
    out.diverging = out.diverging || second.diverging;

    out.n_in_slice += second.n_in_slice;
    out.accept_prob_sum = second.accept_prob_sum + out.accept_prob_sum;
    out.n_leaves += second.n_leaves;

    const bool forward = c.direction_val > 0;
    const ColVec_t& draw_pos = forward ? lead_draw : trail_draw;
    const ColVec_t& draw_neg = forward ? trail_draw : lead_draw;
    const ColVec_t& mntm_pos = forward ? lead_mntm : trail_mntm;
    const ColVec_t& mntm_neg = forward ? trail_mntm : lead_mntm;
    out.may_continue =
        second.may_continue == 1 && no_u_turn(draw_neg, mntm_neg, draw_pos, mntm_pos, c.ws.span) ? 1 : 0;
}

}  // namespace

void nuts_build_tree(const int direction_val, const fp_t step_size, const fp_t log_rand_val,
                     const fp_t prev_U, const fp_t prev_K, const ColVec_t& draw_vec,
                     const ColVec_t& mntm_vec, const square_matrix_t& inv_precond_matrix,
                     box_log_kernel_t box_log_kernel_fn, leap_frog_t leap_frog_fn,
                     const std::size_t tree_depth, ColVec_t& new_draw, ColVec_t& new_draw_pos,
                     ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg,
                     std::size_t& n_val, std::size_t& s_val, fp_t& alpha_val,
                     std::size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data,
                     nuts_tree_workspace_t* workspace)
{
    nuts_tree_workspace_t local_ws;
    nuts_tree_workspace_t& ws = workspace ? *workspace : local_ws;
    ws.reserve(tree_depth, draw_vec.size());

    const bool forward = direction_val > 0;
    ColVec_t& lead_draw = forward ? new_draw_pos : new_draw_neg;
    ColVec_t& lead_mntm = forward ? new_mntm_pos : new_mntm_neg;
    ColVec_t& trail_draw = forward ? new_draw_neg : new_draw_pos;
    ColVec_t& trail_mntm = forward ? new_mntm_neg : new_mntm_pos;
    if (&lead_draw != &draw_vec) {
        lead_draw = draw_vec;
    }
    if (&lead_mntm != &mntm_vec) {
        lead_mntm = mntm_vec;
    }

    const nuts_tree_context_t context{direction_val,
                                      step_size,
                                      log_rand_val,
                                      prev_U,
                                      prev_K,
                                      inv_precond_matrix,
                                      box_log_kernel_fn,
                                      leap_frog_fn,
                                      rand_engine,
                                      target_data,
                                      ws};
    nuts_subtree_t out{};
    build_subtree(context, tree_depth, lead_draw, lead_mntm, trail_draw, trail_mntm, new_draw, out);

    n_val = out.n_in_slice;
    s_val = out.may_continue;
    alpha_val = out.accept_prob_sum;
    n_alpha_val = out.n_leaves;
}

nuts_subtree_t nuts_extend_trajectory(const nuts_tree_context_t& c, const std::size_t tree_depth,
                                      nuts_trajectory_t& trajectory, ColVec_t& new_draw)
{
    c.ws.reserve(tree_depth, trajectory.draw_pos.size());
    // Only the edge in the direction of travel moves; the subtree's own
    // trailing edge lies inside the trajectory and is dropped.
    const bool forward = c.direction_val > 0;
    ColVec_t& lead_draw = forward ? trajectory.draw_pos : trajectory.draw_neg;
    ColVec_t& lead_mntm = forward ? trajectory.mntm_pos : trajectory.mntm_neg;
    nuts_subtree_t out{};
    build_subtree(c, tree_depth, lead_draw, lead_mntm, c.ws.dropped_draw, c.ws.dropped_mntm,
                  new_draw, out);
    return out;
}

fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                                 const square_matrix_t& inv_precond_matrix,
                                 box_log_kernel_t box_log_kernel_fn, leap_frog_t leap_frog_fn,
                                 void* target_data, const fp_t step_size)
{
    // Hoffman and Gelman (2014), Algorithm 4: move the step size by factors
    // of two until the one-step acceptance ratio crosses one half. On a flat
    // target (or one with no finite scale) the ratio never crosses, so the
    // moves are capped: 2^200 (about 1.6e60) is far beyond any sensible
    // step size and still finite; the run's guard resets anything above
    // 1e10 later.
    constexpr std::size_t max_moves = 200;
    const fp_t log_2 = std::log(2.0);

    ColVec_t kinetic_scratch(mntm_vec.size());
    fp_t log_step_size = std::log(step_size);

    fp_t prev_U = -box_log_kernel_fn(draw_vec, nullptr, target_data);
    if (!std::isfinite(prev_U)) {
        prev_U = posinf;
    }
    const fp_t prev_K = kinetic_energy(mntm_vec, inv_precond_matrix, kinetic_scratch);

    ColVec_t new_draw(draw_vec.size());
    ColVec_t new_mntm(mntm_vec.size());

    // Every trial is one step from the start point and the start momentum.
    auto energy_change = [&]() {
        new_draw = draw_vec;
        new_mntm = mntm_vec;
        leap_frog_fn(std::exp(log_step_size), 1, new_draw, new_mntm, target_data);
        fp_t prop_U = -box_log_kernel_fn(new_draw, nullptr, target_data);
        if (!std::isfinite(prop_U)) {
            prop_U = posinf;
        }
        const fp_t prop_K = kinetic_energy(new_mntm, inv_precond_matrix, kinetic_scratch);
        return (prev_U + prev_K) - (prop_U + prop_K);
    };
    // exp(d) > 1/2; a NaN energy change counts as a failed step.
    auto ratio_above_half = [log_2](const fp_t d) { return d > -log_2; };

    // The first trial fixes the direction: double while the ratio stays
    // above one half, otherwise halve until it rises above it.
    fp_t energy_diff = energy_change();
    const bool grow = ratio_above_half(energy_diff);
    const fp_t log_factor = grow ? log_2 : -log_2;
    for (std::size_t n_moves = 0; n_moves < max_moves && ratio_above_half(energy_diff) == grow;
         ++n_moves) {
        log_step_size += log_factor;
        energy_diff = energy_change();
    }
    return std::exp(log_step_size);
}

}  // namespace internal

}  // namespace mcmc

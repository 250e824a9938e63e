// One subtree of a No-U-Turn trajectory, and the search for the first step
// size of a NUTS run.
#pragma once

#include <cstddef>
#include <vector>

#include "hamiltonian_common.hpp"

namespace mcmc {

namespace internal {

// Largest energy error, in log units, before a leaf counts as divergent.
static constexpr fp_t max_tuning_par = 1000.0;

// Scratch vectors of the tree recursion, one set per depth, so that growing a
// tree copies no more than O(n) per leaf and allocates only when a depth is
// reached for the first time. A NUTS run keeps one for all its trees.
struct nuts_tree_workspace_t {
    std::vector<ColVec_t> draw_cand;   // candidate of a second half
    std::vector<ColVec_t> trail_draw;  // backward edge of a second half (seen from its direction)
    std::vector<ColVec_t> trail_mntm;
    ColVec_t kinetic_scratch;
    ColVec_t span;  // the no-U-turn check's difference of the ends
    ColVec_t dropped_draw;  // the trailing edge of a doubling, inside the trajectory
    ColVec_t dropped_mntm;

    void reserve(std::size_t tree_depth, Eigen::Index n_vals);
};

// What one subtree reports (Hoffman and Gelman 2014, Algorithm 6).
struct nuts_subtree_t {
    std::size_t n_in_slice = 0;    // leaves inside the slice (n' in Algorithm 6)
    std::size_t may_continue = 0;  // 1 while neither a U-turn nor a divergence was met (s')
    fp_t accept_prob_sum = 0.0;    // sum of the leaves' acceptance probabilities (alpha')
    std::size_t n_leaves = 0;      // number of leaves (n_alpha')
    fp_t candidate_energy = 0.0;  // the Hamiltonian at the candidate's leaf
    bool diverging = false;       // some leaf's energy error above 1000 or not finite
};

// The no-U-turn criterion between two ends of a trajectory (Hoffman and
// Gelman 2014, equation 9): neither end's momentum points back towards the
// other end. Raw momenta; the mass matrix does not enter.
// `span` is scratch for draw_pos - draw_neg, kept by the caller so that the
// check allocates nothing.
inline bool no_u_turn(const ColVec_t& draw_neg, const ColVec_t& mntm_neg,
                      const ColVec_t& draw_pos, const ColVec_t& mntm_pos, ColVec_t& span)
{
    span.noalias() = draw_pos - draw_neg;
    return span.dot(mntm_neg) >= 0.0 && span.dot(mntm_pos) >= 0.0;
}

// The edges of one iteration's trajectory: position and momentum at its
// backward (neg) and forward (pos) ends.
struct nuts_trajectory_t {
    ColVec_t draw_neg;
    ColVec_t mntm_neg;
    ColVec_t draw_pos;
    ColVec_t mntm_pos;

    void start_at(const ColVec_t& draw, const ColVec_t& mntm)
    {
        draw_neg = draw;
        draw_pos = draw;
        mntm_neg = mntm;
        mntm_pos = mntm;
    }

    bool no_u_turn(ColVec_t& span) const
    {
        return internal::no_u_turn(draw_neg, mntm_neg, draw_pos, mntm_pos, span);
    }
};

// What stays fixed while one subtree grows: the direction and step size,
// the slice and the energy of the iteration's start (prev_U + prev_K), the
// mass matrix, the target and the scratch space.
struct nuts_tree_context_t {
    int direction_val;
    fp_t step_size;
    fp_t log_rand_val;
    fp_t prev_U;
    fp_t prev_K;
    const square_matrix_t& inv_precond_matrix;
    box_log_kernel_t box_log_kernel_fn;
    leap_frog_t leap_frog_fn;
    rand_engine_t& rand_engine;
    void* target_data;
    nuts_tree_workspace_t& ws;
};

// One doubling: grows a subtree of 2^tree_depth leapfrog steps from the
// trajectory's edge in the context's direction, which it moves to the
// subtree's far end. The subtree's candidate goes to new_draw.
nuts_subtree_t nuts_extend_trajectory(const nuts_tree_context_t& context, std::size_t tree_depth,
                                      nuts_trajectory_t& trajectory, ColVec_t& new_draw);

// The same growth with every input and output spelled out. Grows a subtree of 2^tree_depth leapfrog steps from (draw_vec, mntm_vec)
// in direction_val (-1 or +1). draw_vec and mntm_vec may be the very
// vectors that receive the edge in the direction of travel (new_draw_neg and
// new_mntm_neg going backwards, new_draw_pos and new_mntm_pos going
// forwards). Without a workspace a temporary one is used.
void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U,
                     fp_t prev_K, const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                     const square_matrix_t& inv_precond_matrix, box_log_kernel_t box_log_kernel_fn,
                     leap_frog_t leap_frog_fn, std::size_t tree_depth, ColVec_t& new_draw,
                     ColVec_t& new_draw_pos, ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos,
                     ColVec_t& new_mntm_neg, std::size_t& n_val, std::size_t& s_val,
                     fp_t& alpha_val, std::size_t& n_alpha_val, rand_engine_t& rand_engine,
                     void* target_data, nuts_tree_workspace_t* workspace = nullptr);

// The first step size of a run: doubles step_size while one leapfrog step
// from (draw_vec, mntm_vec) keeps the acceptance ratio above one half, or, if
// the first step does not, halves it until it does; at most 200 moves. Draws
// no random numbers.
fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec,
                                 const square_matrix_t& inv_precond_matrix,
                                 box_log_kernel_t box_log_kernel_fn, leap_frog_t leap_frog_fn,
                                 void* target_data, fp_t step_size);

}  // namespace internal

}  // namespace mcmc

// The multinomial No-U-Turn transition (Betancourt 2017, "A Conceptual
// Introduction to Hamiltonian Monte Carlo", appendix A): every state of the
// trajectory weighted by exp(-H), the candidate drawn uniformly within a
// subtree and by biased progressive sampling across doublings; the no-U-turn
// criterion on velocities M^-1 p and summed momenta, also across the halves
// of every merged tree (as Stan checks them); and the acceptance statistic
// averaged over every leapfrog step of the trajectory. Its states live in a
// pool (nuts_states.hpp): a leapfrog step writes a new state, and the ends,
// candidates and momentum sums of subtrees refer to it.
#pragma once

#include <cstddef>
#include <vector>

#include "hamiltonian_common.hpp"
#include "nuts_states.hpp"
#include "state_leapfrog.hpp"

namespace mcmc {

namespace internal {

// A state of the chain with what is known of it, so that moving to a
// candidate costs no evaluation: the log density's negative U, the gradient
// and the Hamiltonian at the candidate's leaf.
struct nuts_point_t {
    ColVec_t draw;
    ColVec_t grad;
    fp_t U = 0.0;
    fp_t H = 0.0;
};

// What one transition reports.
struct nuts_multinomial_result_t {
    bool moved = false;
    fp_t accept_prob_sum = 0.0;  // over every leapfrog step
    // The same sum of the symmetric statistic 2 / (1 + exp|H - H0|), which
    // an energy error of either sign lowers (nutpie's late step-size
    // tuning); summed only when the context asks for it.
    fp_t symmetric_accept_sum = 0.0;
    std::size_t n_steps = 0;
    std::size_t tree_depth = 0;
    bool diverging = false;
};

// What stays fixed while a trajectory grows. `start_grad`, when not null,
// is the gradient at the start point (most often a candidate from inside
// the last trajectory, evaluated some calls before): no leapfrog step then
// evaluates a gradient twice.
struct nuts_multinomial_context_t {
    fp_t step_size;
    std::size_t max_tree_depth;
    const square_matrix_t& inv_precond_matrix;
    leap_frog_t leap_frog_fn;
    const ColVec_t* start_grad;
    rand_engine_t& rand_engine;
    void* target_data;
    bool symmetric_statistic;  // whether to sum the symmetric acceptance statistic
};

class nuts_multinomial_t {
  public:
    // One transition from `current` with the momentum mntm (drawn by the
    // caller, taken: its buffer is swapped away); `current` becomes the
    // selected state. Not reentrant. Random numbers: one uniform per
    // doubling for its direction, then one per merge where the newer half's
    // weight is below the older one's.
    nuts_multinomial_result_t transition(const nuts_multinomial_context_t& c,
                                         nuts_point_t& current, ColVec_t& mntm);

  private:
    using ref_t = nuts_state_pool_t::ref_t;

    // A subtree's ends and candidate, and its summed momenta: a leaf's own
    // momentum, or a merged subtree's sum in a buffer of the level above.
    struct subtree_t {
        ref_t beg, end, candidate;
        const ColVec_t* rho = nullptr;
    };
    // Scratch of the recursion, one per depth: the halves of a subtree and
    // the buffers their merged sums go to.
    struct level_t {
        subtree_t init, final;
        ColVec_t rho_init, rho_final;
    };

    // Grows a subtree of 2^depth steps from the leading state in the
    // direction of travel, which it moves; a merged subtree's summed momenta
    // go into rho_buf. Adds its weights to log_sum_weight. False on a
    // divergence or a U-turn inside it (its sum is then not formed).
    bool build(std::size_t depth, fp_t& log_sum_weight, subtree_t& out, ColVec_t& rho_buf);
    bool leaf(fp_t& log_sum_weight, subtree_t& out);
    // Whether the merged trajectory or subtree goes on: the sums of its
    // halves' momenta into rho_buf, and the no-U-turn criterion around it and
    // across its halves, each extended by the other's nearest state.
    static bool no_u_turns(const ColVec_t& rho_a, const ColVec_t& rho_b, const nuts_state_t& a_end,
                           const nuts_state_t& b_beg, const nuts_state_t& a_far,
                           const nuts_state_t& b_far, ColVec_t& rho_buf);
    void release();

    // First, so that it outlives every reference below.
    nuts_state_pool_t pool_;
    state_leapfrog_t leapfrog_;

    // Set for one transition.
    const nuts_multinomial_context_t* c_ = nullptr;
    int direction_ = 1;
    fp_t start_H_ = 0.0;
    nuts_multinomial_result_t tally_;
    // The trajectory's leading state in each direction (its edges), the
    // selected state, its summed momenta and the newest subtree.
    ref_t fwd_, bwd_, selected_;
    const ColVec_t* rho_ = nullptr;
    ColVec_t rho_buf_;
    subtree_t new_;
    ColVec_t rho_new_buf_;
    std::vector<level_t> levels_;
};

}  // namespace internal

}  // namespace mcmc

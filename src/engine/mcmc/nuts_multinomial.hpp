// The multinomial No-U-Turn transition (Betancourt 2017, "A Conceptual
// Introduction to Hamiltonian Monte Carlo", appendix A): every state of the
// trajectory weighted by exp(-H), the candidate drawn uniformly within a
// subtree and by biased progressive sampling across doublings; the no-U-turn
// criterion on velocities M^-1 p and summed momenta, also across the halves
// of every merged tree (as Stan checks them); and the acceptance statistic
// averaged over every leapfrog step of the trajectory. It shares the leapfrog
// step and the kinetic energy with the slice transition.
#pragma once

#include <cstddef>
#include <vector>

#include "hamiltonian_common.hpp"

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

// The momentum and velocity M^-1 p at one end of a (sub)trajectory.
struct nuts_edge_t {
    ColVec_t p;
    ColVec_t v;
};

// Scratch of the recursion, one set per depth: where the first half of a
// subtree ends and the second begins, their summed momenta and the second
// half's candidate.
struct nuts_multinomial_level_t {
    nuts_edge_t init_end;
    nuts_edge_t final_beg;
    ColVec_t rho_init;
    ColVec_t rho_final;
    nuts_point_t candidate_final;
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

// What stays fixed while a trajectory grows. `lead_grad` is the target's
// gradient buffer, holding the gradient at the end of the last leapfrog
// step. `start_grad`, when not null, is the gradient at the start point
// (most often a candidate from inside the last trajectory, evaluated some
// calls before): no leapfrog step then evaluates a gradient twice.
struct nuts_multinomial_context_t {
    fp_t step_size;
    std::size_t max_tree_depth;
    const square_matrix_t& inv_precond_matrix;
    box_log_kernel_t box_log_kernel_fn;
    leap_frog_t leap_frog_fn;
    const ColVec_t* lead_grad;
    const ColVec_t* start_grad;
    rand_engine_t& rand_engine;
    void* target_data;
    bool symmetric_statistic;  // whether to sum the symmetric acceptance statistic
};

class nuts_multinomial_t {
  public:
    // One transition from `current` with the momentum mntm (drawn by the
    // caller); `current` becomes the selected state. Not reentrant. Random numbers: one
    // uniform per doubling for its direction, then one per merge where the
    // newer half's weight is below the older one's.
    nuts_multinomial_result_t transition(const nuts_multinomial_context_t& c,
                                         nuts_point_t& current, const ColVec_t& mntm);

  private:
    // Grows a subtree of 2^depth steps from the leading state (lead_draw,
    // lead_mntm), advanced in place; sets rho to the sum of its momenta and
    // adds its weights to log_sum_weight. False on a divergence or a U-turn
    // inside it (rho then holds no sum).
    bool build(std::size_t depth, fp_t& log_sum_weight, nuts_point_t& candidate,
               nuts_edge_t& beg, nuts_edge_t& end, ColVec_t& rho);
    bool leaf(fp_t& log_sum_weight, nuts_point_t& candidate, nuts_edge_t& beg, nuts_edge_t& end,
              ColVec_t& rho);
    // The criteria after a doubling, with the new subtree's ends and momenta.
    bool trajectory_continues(const nuts_edge_t& new_beg, const nuts_edge_t& new_end,
                              const ColVec_t& rho_new, bool forward);

    // Set for one transition.
    const nuts_multinomial_context_t* c_ = nullptr;
    int direction_ = 1;
    fp_t start_H_ = 0.0;
    nuts_multinomial_result_t tally_;
    ColVec_t* lead_draw_ = nullptr;
    ColVec_t* lead_mntm_ = nullptr;
    // The gradient at each direction's leading state, once known: a leaf's
    // first half step then asks the target nothing.
    bool fwd_grad_known_ = false, bwd_grad_known_ = false;
    ColVec_t grad_fwd_, grad_bwd_;

    std::vector<nuts_multinomial_level_t> levels_;
    // The trajectory: the leading state and the edge in each direction, the
    // summed momenta, the newest subtree's candidate, ends and momenta.
    ColVec_t draw_fwd_, mntm_fwd_, draw_bwd_, mntm_bwd_;
    nuts_edge_t edge_fwd_, edge_bwd_;
    ColVec_t rho_;
    nuts_point_t candidate_;
    nuts_edge_t new_beg_, new_end_;
    ColVec_t rho_new_;
    ColVec_t rho_extended_;
};

// The criterion of Betancourt (2017): both ends' velocities still point
// along the summed momentum rho.
inline bool no_u_turn_on_velocities(const ColVec_t& v_minus, const ColVec_t& v_plus,
                                    const ColVec_t& rho)
{
    return v_plus.dot(rho) > 0.0 && v_minus.dot(rho) > 0.0;
}

}  // namespace internal

}  // namespace mcmc

// One leapfrog step of a multinomial NUTS trajectory, from one state into
// another (nuts_states.hpp), out of place: nothing is copied from the state
// stepped from, the target writes its gradient straight into the new state,
// and the log density is the one the gradient call returns. With a metric
// held as c I or a diagonal on the unbounded path, the step is two fused
// passes (leapfrog_kernels.hpp); any other metric or the bounded path takes
// the shared routines of hamiltonian_common.hpp. Both give the bits of the
// in-place leapfrog step followed by the kinetic energy.
#pragma once

#include "hamiltonian_common.hpp"
#include "nuts_states.hpp"

namespace mcmc {

namespace internal {

class state_leapfrog_t {
  public:
    // For the metric M^-1 of the current transition.
    void prepare(const leap_frog_t& leap_frog_fn, void* target_data);

    // The step of the signed step size from `from` into `to`: position,
    // momentum, gradient, velocity and U; returns the kinetic energy.
    // Evaluates the gradient at `from` first if it is not known yet.
    fp_t operator()(fp_t step, nuts_state_t& from, nuts_state_t& to);

  private:
    void ensure_gradient(nuts_state_t& s);
    fp_t gradient_into(nuts_state_t& s);
    fp_t shared_step(fp_t step, nuts_state_t& from, nuts_state_t& to);

    const leap_frog_t* leap_frog_fn_ = nullptr;
    void* target_data_ = nullptr;
    bool fused_ = false;
    const fp_t* inv_diag_ = nullptr;  // M^-1's diagonal, on the fused path
    ColVec_t constant_;               // c I's, written out
    ColVec_t scratch_;
};

}  // namespace internal

}  // namespace mcmc

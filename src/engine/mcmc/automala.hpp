// autoMALA: a Langevin sampler that chooses its step size afresh in every
// iteration by a reversible doubling-and-halving search over single
// leapfrog steps.
#pragma once

#include <cstdint>
#include <utility>

#include "automala_search_loop.hpp"
#include "mala.hpp"
#include "step_size_adaptation.hpp"

namespace mcmc {

namespace internal {

// The momentum of a run: p = S z for standard normal z, where S is the
// lower Cholesky factor of the preconditioner P = S S^T, so p ~ N(0, P) and P
// is the mass matrix; the velocity of a momentum is P^-1 p.
class automala_momentum_t {
  public:
    explicit automala_momentum_t(square_matrix_t S);

    // S as a dense matrix (formed when S is held in O(n) form).
    Mat_t factor() const { return log_density_.factor().to_dense(); }

    // p = S z into p.
    void momentum_into(const ColVec_t& z, ColVec_t& p) const { log_density_.factor().mat_vec(p, z); }

    ColVec_t velocity(const ColVec_t& p_half) const;
    // The same solve into v, which must not be p_half.
    void velocity_into(const ColVec_t& p_half, ColVec_t& v) const;

    // ln N(p; 0, S S^T), the value of gaussian_log_density(p, factor()).
    fp_t log_density(const ColVec_t& p) const { return log_density_(p); }

  private:
    gaussian_log_density_t log_density_;  // holds S
};

struct leap_frog_result_t {
    ColVec_t x_prime;
    ColVec_t p_prime;  // already negated, so a second step with it returns to the start
    fp_t logp;
};

// One leapfrog step; two kernel calls, both with a gradient.
class automala_leap_frog_t {
  public:
    automala_leap_frog_t(grad_log_kernel_t target_log_kernel, bool vals_bound);

    leap_frog_result_t operator()(const ColVec_t& x, void* target_data, const ColVec_t& p,
                                  const automala_momentum_t& M, fp_t eps);

    // The same step written into x_prime and p_prime (neither may be x or p);
    // returns the log density at x_prime.
    fp_t step_into(const ColVec_t& x, void* target_data, const ColVec_t& p,
                   const automala_momentum_t& M, fp_t eps, ColVec_t& x_prime,
                   ColVec_t& p_prime);

    // The same step from x whose gradient grad_x is known; the gradient at
    // x_prime goes into grad_prime (which may be grad_x itself).
    fp_t step_from_gradient(const ColVec_t& x, const ColVec_t& grad_x, void* target_data,
                            const ColVec_t& p, const automala_momentum_t& M, fp_t eps,
                            ColVec_t& x_prime, ColVec_t& p_prime, ColVec_t& grad_prime);

    void use_kernel(grad_log_kernel_t kernel) { target_log_kernel_ = std::move(kernel); }

  private:
    grad_log_kernel_t target_log_kernel_;
    bool vals_bound_;
    ColVec_t grad_;
    ColVec_t p_half_;
    ColVec_t velocity_;
};

// Outcome of a step-size search: the step size eps_init * 2^j (j a whole
// number carried as fp_t) and the leapfrog step taken with it.
struct step_size_choice_t {
    fp_t eps;
    fp_t j;
    ColVec_t x_prime;
    ColVec_t p_prime;
    fp_t logp_prime;
    fp_t p_log_density;  // ln N(p; 0, M M^T) of the momentum the search started from
    ColVec_t grad_prime;  // the gradient at x_prime (the known-steps search only)
    fp_t first_log_ratio = 0.0;  // l of the step at eps_init (the known-steps search only)
};

// The search: with l the step's log acceptance ratio and ls = -|l|, grow the
// step while ls stays at or above ln b, shrink it until ls rises above ln a.
class automala_select_step_size_t {
  public:
    static constexpr std::uint64_t max_passes = search_max_passes;

    explicit automala_select_step_size_t(automala_leap_frog_t leap_frog);

    step_size_choice_t operator()(const ColVec_t& x, const ColVec_t& p, fp_t a, fp_t b,
                                  fp_t eps_init, fp_t logp, void* target_data,
                                  const automala_momentum_t& M);

    // The same search with its steps taken in out's vectors, which must not
    // be x or p; a run keeps one choice per search and reuses it.
    void operator()(const ColVec_t& x, const ColVec_t& p, fp_t a, fp_t b, fp_t eps_init,
                    fp_t logp, void* target_data, const automala_momentum_t& M,
                    step_size_choice_t& out);

    void use_kernel(grad_log_kernel_t kernel) { leap_frog_.use_kernel(std::move(kernel)); }

  private:
    automala_leap_frog_t leap_frog_;
};

// A point whose log density and gradient are already known.
struct known_point_t {
    const ColVec_t* x;
    const ColVec_t* grad;
    fp_t logp;
};

// A leapfrog step whose outcome is known: from the forward step's end, with
// the momentum it left and the step size the forward search chose, a step
// returns to the iteration's start with its momentum (exactly, in exact
// arithmetic), so the reverse search need not take it.
struct known_step_t {
    fp_t eps;
    known_point_t end;
    const ColVec_t* p_prime;
    fp_t p_log_density;  // of *p_prime
};

// The search of automala_select_step_size_t, deciding alike, for a start
// whose gradient is known: each step then costs one kernel call (the new
// point's), a grown search goes back to the step before its last from a
// copy, and a step equal to `known` costs none.
class automala_known_steps_search_t {
  public:
    automala_known_steps_search_t(grad_log_kernel_t target_log_kernel, bool vals_bound);

    // The steps are taken in out's vectors, which must not be the start's.
    void operator()(const known_point_t& start, const ColVec_t& p, fp_t a, fp_t b, fp_t eps_init,
                    void* target_data, const automala_momentum_t& M, const known_step_t* known,
                    step_size_choice_t& out);

    void use_kernel(grad_log_kernel_t kernel) { leap_frog_.use_kernel(std::move(kernel)); }

  private:
    automala_leap_frog_t leap_frog_;
    step_size_choice_t previous_;  // the step before the last
};

// The thresholds of the known-steps transition: (a^4, 1 - (1 - b)^4) for the
// uniform pair a < b. Wide intervals make the first step of a search, at the
// learnt starting step size, usually lie between them, so that most searches
// end after it and the reverse search's one step is the known one; a step
// far off still moves the search. The chain stays exact for any distribution
// of the pair drawn apart from the state, as both searches use the same pair.
inline std::pair<fp_t, fp_t> wide_thresholds(const std::pair<fp_t, fp_t>& ab)
{
    const fp_t a2 = ab.first * ab.first;
    const fp_t c = 1.0 - ab.second;
    const fp_t c2 = c * c;
    return {a2 * a2, 1.0 - c2 * c2};
}

// The search's starting step size learnt over a burn-in by dual averaging
// (Hoffman and Gelman 2014, as NUTS's window) towards a mean acceptance
// probability of 0.6 of the step at the starting size (the chosen step's
// would not do: a search that corrects a starting step far off is accepted
// as often). With the wide thresholds the step chosen is mostly the starting
// one, so this is the step size of the kept draws, near a tuned MALA's
// (whose best acceptance lies between 0.57 in high dimensions and about 0.7
// in a few).
class start_step_learner_t {
  public:
    // The log acceptance ratio of one burn-in iteration's step at the
    // starting size eps_init; `last` ends the burn-in with the averaged
    // iterate. Returns the next starting step size.
    fp_t observe(fp_t eps_init, fp_t first_log_ratio, bool last);

  private:
    dual_averaging_t averaging_{0.6, 0.05, 10.0, 0.75};
    std::size_t n_updates_ = 0;
};

bool automala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
                   Mat_t& draws_out, void* target_data, algo_settings_t* settings_inp,
               const run_options_t& options = {});

}  // namespace internal

bool automala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel,
              Mat_t& draws_out, void* target_data, algo_settings_t& settings,
          const run_options_t& options = {});

}  // namespace mcmc

// Settings records shared by all samplers. Plain values: copies are deep and
// include the full random-engine state.
#pragma once

#include "mcmc_options.hpp"

namespace mcmc {

// The mass matrix a warm-up learns, if any (metric_adaptation.hpp).
enum class metric_adaptation_t { none, diag, dense, low_rank };
// How a diagonal one is estimated: from draws and gradients, or from the
// draws' regularised variance.
enum class diag_metric_estimator_t { draws_and_gradients, welford };

// The rank-k part of a low-rank mass matrix D^(1/2) (I + U diag(mu - 1) U^T)
// D^(1/2), whose diagonal part D is held as the preconditioner's column:
// U (n x k, orthonormal columns) and mu. No columns: no low-rank part.
struct low_rank_metric_t {
    // The eigenvalues a correction may have, [1 / max_eigval, max_eigval]:
    // the range the diagonal estimates are clamped to. An estimate outside
    // it is dropped as a non-finite one is.
    static constexpr fp_t max_eigval = 1e20;

    Mat_t vecs;
    ColVec_t vals;

    bool empty() const { return vecs.cols() == 0; }
};

// Settings of three samplers that this engine does not contain. They are
// kept so the record has its full layout; nothing reads them.
struct aees_settings_t {
    std::size_t n_initial_draws = 1000;
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    std::size_t n_rounds = 20;
    fp_t par_scale = 1.0;
    ColVec_t temper_vec;
    Mat_t cov_mat;
};

struct de_settings_t {
    std::size_t n_pop = 100;
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    bool jumps = false;
    fp_t par_b = 1e-04;
    fp_t par_gamma = 1.0;
    fp_t par_gamma_jump = 2.0;
    ColVec_t initial_lb;
    ColVec_t initial_ub;
    fp_t n_accept_draws = 0;
};

struct rmhmc_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    std::size_t n_leap_steps = 1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    std::size_t n_fp_steps = 5;
    std::size_t n_accept_draws = 0;
};

struct hmc_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    std::size_t n_leap_steps = 1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    std::size_t n_accept_draws = 0;
};

struct nuts_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    std::size_t n_adapt_draws = 1000;
    fp_t target_accept_rate = 0.55;
    std::size_t max_tree_depth = 10;
    fp_t step_size = 1.0;
    fp_t gamma_val = 0.05;
    fp_t t0_val = 10.0;
    fp_t kappa_val = 0.75;
    Mat_t precond_mat;
    std::size_t n_accept_draws = 0;
    // step_size is the result of a completed adaptation window: a run
    // without a window of its own then uses it as it is.
    bool step_size_tuned = false;
    // Opt-in: the window also learns the mass matrix (left in precond_mat),
    // and the multinomial transition replaces the slice one.
    metric_adaptation_t adapt_metric = metric_adaptation_t::none;
    diag_metric_estimator_t diag_estimator = diag_metric_estimator_t::draws_and_gradients;
    bool multinomial = false;
    // A learnt low-rank metric's correction, beside its diagonal part in
    // precond_mat.
    low_rank_metric_t low_rank_metric;
};

struct automala_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    std::size_t n_adapt_draws = 100;
    int omp_n_threads = -1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    std::size_t n_accept_draws = 0;
    // Opt-in: the burn-in after the opening window learns the mass matrix,
    // left in precond_mat and marked learnt.
    metric_adaptation_t adapt_metric = metric_adaptation_t::none;
    diag_metric_estimator_t diag_estimator = diag_metric_estimator_t::draws_and_gradients;
    bool metric_learnt = false;
    // Opt-in: the burn-in learns the search's starting step size (left in
    // step_size), the thresholds favour wide intervals, and no step whose
    // outcome is already known is taken again.
    bool adapt_step_size = false;
};

struct mala_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    std::size_t n_accept_draws = 0;
};

struct rwmh_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    fp_t par_scale = 1.0;
    Mat_t cov_mat;
    std::size_t n_accept_draws = 0;
};

// One 32-bit value from the platform's non-deterministic source, widened.
inline std::size_t nondeterministic_seed()
{
    std::random_device rd;
    return static_cast<std::size_t>(rd());
}

struct algo_settings_t {
    rand_engine_t rand_engine;  // seed 5489; rng_seed_value does not seed it
    std::size_t rng_seed_value = nondeterministic_seed();

    bool vals_bound = false;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;

    aees_settings_t aees_settings;
    de_settings_t de_settings;
    hmc_settings_t hmc_settings;
    nuts_settings_t nuts_settings;
    rmhmc_settings_t rmhmc_settings;
    automala_settings_t automala_settings;
    mala_settings_t mala_settings;
    rwmh_settings_t rwmh_settings;
};

}  // namespace mcmc

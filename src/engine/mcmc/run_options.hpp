// What a caller may learn from a run and attach to it: the per-iteration
// report of a transition, the statistics of the kept iterations, and an
// observer called after every iteration.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "../misc/mcmc_options.hpp"

namespace mcmc {

// What one iteration of a sampler produced. Everything here is a by-product
// of the iteration: reporting it costs no kernel call and no random number.
struct transition_info_t {
    bool accepted = false;    // the chain moved to a new point
    // min(1, exp(log ratio)); NUTS: mean over the last subtree (multinomial:
    // over every leapfrog step)
    fp_t accept_prob = 0.0;
    fp_t step_size = std::numeric_limits<fp_t>::quiet_NaN();  // the one used (or selected)
    bool diverging = false;   // an energy error above 1000 or not finite (HMC, NUTS)
    fp_t energy = std::numeric_limits<fp_t>::quiet_NaN();  // Hamiltonian at the new state
    std::size_t tree_depth = 0;  // NUTS: doublings
    std::size_t n_steps = 0;     // leapfrog steps (HMC, NUTS)
};

// The statistics of the kept iterations of a run, one entry per kept draw.
// The log density and acceptance probability are always kept; the others
// only when asked for, as not every sampler has them.
struct chain_stats_t {
    bool keep_step_size = true;
    bool keep_hamiltonian = true;  // diverging and energy
    bool keep_tree = true;         // tree_depth and n_steps

    std::vector<fp_t> log_density;
    std::vector<fp_t> accept_prob;
    std::vector<fp_t> step_size;
    std::vector<std::uint8_t> diverging;
    std::vector<fp_t> energy;
    std::vector<std::uint64_t> tree_depth;
    std::vector<std::uint64_t> n_steps;

    void clear_and_reserve(std::size_t n_keep);
    void record(const transition_info_t& info, fp_t log_density_now);
};

// Room for the first kept draws is made at once; a run too long for its
// statistics fails when they no longer fit, not before it starts.
inline void chain_stats_t::clear_and_reserve(const std::size_t n_keep)
{
    const std::size_t n_reserve = std::min<std::size_t>(n_keep, std::size_t{1} << 16);
    auto reset = [n_reserve](auto& v, const bool kept) {
        v.clear();
        if (kept) {
            v.reserve(n_reserve);
        }
    };
    reset(log_density, true);
    reset(accept_prob, true);
    reset(step_size, keep_step_size);
    reset(diverging, keep_hamiltonian);
    reset(energy, keep_hamiltonian);
    reset(tree_depth, keep_tree);
    reset(n_steps, keep_tree);
}

inline void chain_stats_t::record(const transition_info_t& info, const fp_t log_density_now)
{
    log_density.push_back(log_density_now);
    accept_prob.push_back(info.accept_prob);
    if (keep_step_size) {
        step_size.push_back(info.step_size);
    }
    if (keep_hamiltonian) {
        diverging.push_back(info.diverging ? 1 : 0);
        energy.push_back(info.energy);
    }
    if (keep_tree) {
        tree_depth.push_back(info.tree_depth);
        n_steps.push_back(info.n_steps);
    }
}

// Where a run stood when it ended, normally or by an exception (an observer
// that threw, a kernel that threw): enough to carry on from there as if a
// shorter run had ended normally.
struct run_end_t {
    std::size_t n_done = 0;    // iterations completed, burn-in included
    std::size_t n_kept = 0;    // rows of draws_out written (already in the target space)
    std::size_t n_accept = 0;  // moves among them
    // The state after the last completed iteration, in the target space (the
    // start when none completed).
    ColVec_t position;
    // The random stream where the run left it, whether the run drew on the
    // caller's engine or on a private copy; after an exception, where it
    // stood after the last completed iteration (an in-place record's own
    // engine is left where the exception found it: the caller decides).
    rand_engine_t rand_engine;
};

// The burn-in (warm-up) iterations, kept on request as Stan's and PyMC's
// save_warmup keep them: one row per burn-in iteration completed, mapped back
// to the target space as kept rows are, and their statistics (the caller sets
// which are kept, as for the kept iterations').
struct burn_in_record_t {
    Mat_t draws;
    chain_stats_t stats;
};

// What a caller may attach to a run, beyond its settings: a record for the
// kept iterations' statistics, one for the burn-in iterations, an observer called after every iteration
// (with the iteration's index, the total and whether it was kept), which may
// throw to end the run (a pending interrupt, for example), and a record of
// where the run ended. All optional.
struct run_options_t {
    chain_stats_t* stats = nullptr;
    burn_in_record_t* burn_in = nullptr;
    std::function<void(std::size_t draw_ind, std::size_t n_total_draws, const transition_info_t&)>
        observer;
    run_end_t* end = nullptr;
};

}  // namespace mcmc

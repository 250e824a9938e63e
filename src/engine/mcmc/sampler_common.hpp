// Pieces every sampler run shares: the log-kernel forms, the choice between a
// configured matrix and the identity (O(n)), the shared run loop and the run
// from start to end; the box bounds (box_bounds.hpp) and the run record
// (run_record.hpp) have headers of their own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>
#include <optional>
#include <type_traits>

#include "../misc/mcmc_structs.hpp"
#include "../misc/square_matrix.hpp"
#include "box_bounds.hpp"
#include "run_options.hpp"
#include "run_record.hpp"
#include "start_check.hpp"

namespace mcmc {

// Log density up to a constant at a point; target_data is passed through.
using log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, void* target_data)>;

// Same, and when grad_out is not null also the gradient, written into a
// vector the caller has sized to the dimension.
using grad_log_kernel_t =
    std::function<fp_t(const ColVec_t& vals_inp, ColVec_t* grad_out, void* target_data)>;

namespace internal {

// A configured matrix: a single column of n entries is a diagonal, held in
// O(n) form (for n = 1 both readings are the same 1 x 1 matrix, kept dense);
// otherwise it counts only when its element count is n^2. Without one the
// identity is held in O(n) form.
inline square_matrix_t precond_or_identity(const Mat_t& mat, const std::size_t n_vals)
{
    const Eigen::Index n = static_cast<Eigen::Index>(n_vals);
    if (n > 1 && mat.rows() == n && mat.cols() == 1) {
        return square_matrix_t::diagonal(mat.col(0));
    }
    if (mat.size() == n * n) {
        return square_matrix_t(mat);
    }
    return square_matrix_t::scaled_identity(1.0, n);
}

// The working-space target of a gradient kernel (box_bounds.hpp).
using box_log_kernel_t = box_log_kernel_value_t<grad_log_kernel_t>;

// min(1, exp(log_ratio)), the probability of a Metropolis test that accepts
// when log(z) < log_ratio; a NaN ratio never accepts.
inline fp_t accept_probability(const fp_t log_ratio)
{
    if (std::isnan(log_ratio)) {
        return 0.0;
    }
    return log_ratio < 0.0 ? std::exp(log_ratio) : 1.0;
}

// The random stream of the iterations a run completed: the engine as the run
// found it, and the run engine's output count after its last completed
// iteration (at first, before the set-up). On the exception path only, a
// copy of the start replayed to that count gives the stream as it stood
// then, without the variates of a set-up or iteration left half-done; the
// loop itself only reads a count per iteration.
class completed_stream_t {
  public:
    explicit completed_stream_t(const rand_engine_t& engine)
        : engine_(engine), at_start_(engine), outputs_(engine.outputs())
    {
    }

    void mark() { outputs_ = engine_.outputs(); }

    rand_engine_t completed() const
    {
        rand_engine_t out = at_start_;
        out.discard(outputs_ - at_start_.outputs());
        return out;
    }

  private:
    const rand_engine_t& engine_;
    rand_engine_t at_start_;
    std::uint64_t outputs_;
};

// The burn-in rows a run completed, mapped back to the target space; after an
// exception, only they are left.
inline void burn_in_to_target(burn_in_record_t* burn_in, const box_bounds_t& bounds,
                              const std::size_t n_rows)
{
    if (burn_in) {
        burn_in->draws.conservativeResize(static_cast<Eigen::Index>(n_rows),
                                          burn_in->draws.cols());
        bounds.rows_to_target(burn_in->draws, n_rows);
    }
}

// The loop every sampler shares: burn-in iterations whose states are
// dropped, then kept iterations whose states become the rows of draws_out,
// with the moves counted among them. Rows are stored in the working space
// and mapped back once at the end; so are the burn-in iterations' states
// when options.burn_in asks for them. A sampler provides
// transition(draw_ind) -> transition_info_t, one iteration from its current
// state, position(), that state, and log_density(), its log density.
// Returns the number of kept moves. With options.end, where the run stood
// is recorded there also when an exception ends it: the rows kept so far are
// then mapped back too, and the iteration under way is not counted. A
// `stream` is marked after every completed iteration.
template <typename SamplerT>
std::size_t run_chain(SamplerT& sampler, const std::size_t n_burnin_draws,
                      const std::size_t n_keep_draws, const box_bounds_t& bounds,
                      Mat_t& draws_out, const run_options_t& options = {},
                      completed_stream_t* stream = nullptr)
{
    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), sampler.position().size());
    if (options.stats) {
        options.stats->clear_and_reserve(n_keep_draws);
    }
    if (options.burn_in) {
        options.burn_in->draws.resize(static_cast<Eigen::Index>(n_burnin_draws),
                                      sampler.position().size());
        options.burn_in->stats.clear_and_reserve(n_burnin_draws);
    }
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    std::size_t n_accept = 0;
    std::size_t n_done = 0;
    // Without a kept row yet, the last completed state is kept aside, so an
    // exception can still report it.
    ColVec_t last_burnin_state;
    if (options.end) {
        last_burnin_state = sampler.position();
    }
    auto record_end = [&] {
        if (!options.end) {
            return;
        }
        run_end_t& end = *options.end;
        end.n_done = n_done;
        end.n_kept = n_done > n_burnin_draws ? n_done - n_burnin_draws : 0;
        end.n_accept = n_accept;
        const ColVec_t working_state =
            end.n_kept > 0 ? ColVec_t(draws_out.row(static_cast<Eigen::Index>(end.n_kept - 1)).transpose())
                           : last_burnin_state;
        end.position = bounds.vals_bound ? bounds.to_target(working_state) : working_state;
    };
    try {
        for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
            const transition_info_t info = sampler.transition(draw_ind);
            if (draw_ind >= n_burnin_draws) {
                n_accept += info.accepted ? 1 : 0;
                draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) =
                    sampler.position().transpose();
                if (options.stats) {
                    options.stats->record(info, sampler.log_density());
                }
            } else {
                if (options.end) {
                    last_burnin_state = sampler.position();
                }
                if (options.burn_in) {
                    options.burn_in->draws.row(static_cast<Eigen::Index>(draw_ind)) =
                        sampler.position().transpose();
                    options.burn_in->stats.record(info, sampler.log_density());
                }
            }
            n_done = draw_ind + 1;
            if (stream) {
                stream->mark();
            }
            if (options.observer) {
                options.observer(draw_ind, n_total_draws, info);
            }
        }
    } catch (...) {
        burn_in_to_target(options.burn_in, bounds, std::min(n_done, n_burnin_draws));
        if (options.end) {
            record_end();
            bounds.rows_to_target(draws_out, options.end->n_kept);
        }
        throw;
    }
    burn_in_to_target(options.burn_in, bounds, n_burnin_draws);
    record_end();
    bounds.rows_to_target(draws_out, n_keep_draws);
    return n_accept;
}

// A sampler that learns settings on a private copy hands them back to the
// caller's record with hand_back(sub-record).
template <typename SamplerT, typename SubT, typename = void>
struct hands_back : std::false_type {};
template <typename SamplerT, typename SubT>
struct hands_back<SamplerT, SubT,
                  std::void_t<decltype(std::declval<const SamplerT&>().hand_back(
                      std::declval<SubT&>()))>> : std::true_type {};

// One run of SamplerT from start to end: the record as `access` says, the
// bounds, the sampler built on its settings and the working-space start,
// the shared loop, and the acceptance count reported. SamplerT's constructor
// takes (sub-record, bounds, kernel, target_data, random engine, start); the
// kernel it gets checks the start, and once the check is done
// `use_kernel(kernel)` hands it the run's kernel itself (start_check.hpp).
template <typename SamplerT, typename KernelT, typename SubT>
bool run_sampler(const ColVec_t& initial_vals, KernelT target_log_kernel, Mat_t& draws_out,
                 void* target_data, algo_settings_t* settings_inp,
                 SubT algo_settings_t::*sub_record, const record_access access,
                 const run_options_t& options)
{
    run_record_t record(settings_inp, access);
    algo_settings_t& settings = record.settings();
    SubT& sub = settings.*sub_record;
    // Read before any callable runs: a record worked on in place may be
    // changed by the callables meanwhile.
    const std::size_t n_burnin_draws = sub.n_burnin_draws;
    const std::size_t n_keep_draws = sub.n_keep_draws;
    const box_bounds_t bounds(settings, static_cast<std::size_t>(initial_vals.size()));
    // The stream's end is reported however the run ends: where the engine
    // stands after a run that ended normally, else the stream of the
    // iterations completed (a set-up that throws completed none and leaves
    // the start as the state).
    std::optional<completed_stream_t> stream;
    struct report_engine_t {
        const run_options_t& options;
        const rand_engine_t& engine;
        const std::optional<completed_stream_t>& stream;
        bool finished = false;
        ~report_engine_t()
        {
            if (options.end) {
                options.end->rand_engine = finished ? engine : stream->completed();
            }
        }
    } report_engine{options, settings.rand_engine, stream};
    if (options.end) {
        *options.end = run_end_t{};
        options.end->position = initial_vals;
        stream.emplace(settings.rand_engine);
    }
    // A start the chain cannot leave throws non_finite_start_error before
    // any iteration is kept.
    start_check_t start_check{leaves_zero_density<SamplerT>::value,
                              std::is_invocable_v<KernelT, const ColVec_t&, ColVec_t*, void*>};
    SamplerT sampler(sub, bounds, KernelT(start_checked_kernel_t<KernelT>{target_log_kernel, &start_check}),
                     target_data, settings.rand_engine, bounds.to_working(initial_vals));
    start_checked_sampler_t<SamplerT, KernelT> checked(sampler, start_check,
                                                       std::move(target_log_kernel));
    // What the run learnt goes back however it ends: an interrupted run
    // leaves what its completed iterations learnt, as NUTS's record does, so
    // that a chain continued after it is the chain of one run.
    auto hand_back = [&] {
        if constexpr (hands_back<SamplerT, SubT>::value) {
            if (SubT* caller = record.caller_sub(sub_record)) {
                sampler.hand_back(*caller);
            }
        }
    };
    std::size_t n_accept = 0;
    try {
        n_accept = run_chain(checked, n_burnin_draws, n_keep_draws, bounds, draws_out, options,
                             stream ? &*stream : nullptr);
    } catch (...) {
        hand_back();
        throw;
    }
    report_engine.finished = true;
    record.report_accepts(sub_record, n_accept);
    hand_back();
    return true;
}

}  // namespace internal

}  // namespace mcmc

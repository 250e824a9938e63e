// What a run may change in its sub-record, kept so that a refused start or
// a failure (an error of the callables) leaves the object as it was: the run
// lengths stored from the overrides (put back for a refused start only; a
// failed run's stay stored), and what the run learns: NUTS's step size,
// tuned mark and metric, which its run rewrites in the record itself, and
// AutoMALA's metric and starting step size, which it hands back however it
// ends, for an interrupted run to keep them.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "misc/mcmc_structs.hpp"

namespace zorvi {

template <typename Sub>
struct settings_kept {
    template <typename S, typename = void>
    struct adapt_field : std::false_type {};
    template <typename S>
    struct adapt_field<S, std::void_t<decltype(std::declval<S&>().n_adapt_draws)>>
        : std::true_type {};
    template <typename S, typename = void>
    struct tuned_mark : std::false_type {};
    template <typename S>
    struct tuned_mark<S, std::void_t<decltype(std::declval<S&>().step_size_tuned)>>
        : std::true_type {};
    template <typename S, typename = void>
    struct learnt_mark : std::false_type {};
    template <typename S>
    struct learnt_mark<S, std::void_t<decltype(std::declval<S&>().metric_learnt)>>
        : std::true_type {};
    template <typename S, typename = void>
    struct low_rank_field : std::false_type {};
    template <typename S>
    struct low_rank_field<S, std::void_t<decltype(std::declval<S&>().low_rank_metric)>>
        : std::true_type {};
    static constexpr bool has_n_adapt = adapt_field<Sub>::value;
    static constexpr bool has_tuned_mark = tuned_mark<Sub>::value;
    static constexpr bool hands_back = learnt_mark<Sub>::value;
    static constexpr bool has_low_rank = low_rank_field<Sub>::value;
    static constexpr bool learns = has_tuned_mark || hands_back;

    std::size_t n_keep, n_burnin, n_adapt = 0;
    mcmc::fp_t step_size = 0.0;
    bool tuned = false;
    mcmc::Mat_t precond;
    bool metric_learnt = false;
    mcmc::low_rank_metric_t low_rank;

    explicit settings_kept(const Sub& s) : n_keep(s.n_keep_draws), n_burnin(s.n_burnin_draws)
    {
        if constexpr (has_n_adapt) {
            n_adapt = s.n_adapt_draws;
        }
        if constexpr (learns) {
            step_size = s.step_size;
            precond = s.precond_mat;
        }
        if constexpr (has_tuned_mark) {
            tuned = s.step_size_tuned;
        }
        if constexpr (hands_back) {
            metric_learnt = s.metric_learnt;
        }
        if constexpr (has_low_rank) {
            low_rank = s.low_rank_metric;
        }
    }

    void restore(Sub& s) const
    {
        s.n_keep_draws = n_keep;
        s.n_burnin_draws = n_burnin;
        if constexpr (has_n_adapt) {
            s.n_adapt_draws = n_adapt;
        }
        restore_learnt(s);
    }

    // What the run learnt, in the record or handed back, as it was before it.
    void restore_learnt(Sub& s) const
    {
        if constexpr (learns) {
            s.step_size = step_size;
            s.precond_mat = precond;
        }
        if constexpr (has_tuned_mark) {
            s.step_size_tuned = tuned;
        }
        if constexpr (hands_back) {
            s.metric_learnt = metric_learnt;
        }
        if constexpr (has_low_rank) {
            s.low_rank_metric = low_rank;
        }
    }
};

}  // namespace zorvi

// What a run may change in its sub-record before its start is refused: the
// run lengths stored from the overrides and, for a run on the record itself
// (NUTS), the step size and its mark. Kept so that a refused start leaves the
// object as it was. A run that hands back what it learnt (AutoMALA's metric
// and starting step size) does so however it ends, for an interrupted run to
// keep it; after a failure they are put back too.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "misc/mcmc_options.hpp"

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
    static constexpr bool has_n_adapt = adapt_field<Sub>::value;
    static constexpr bool has_tuned_mark = tuned_mark<Sub>::value;
    static constexpr bool hands_back = learnt_mark<Sub>::value;

    std::size_t n_keep, n_burnin, n_adapt = 0;
    mcmc::fp_t step_size = 0.0;
    bool tuned = false;
    mcmc::Mat_t precond;
    bool metric_learnt = false;

    explicit settings_kept(const Sub& s) : n_keep(s.n_keep_draws), n_burnin(s.n_burnin_draws)
    {
        if constexpr (has_n_adapt) {
            n_adapt = s.n_adapt_draws;
        }
        if constexpr (has_tuned_mark || hands_back) {
            step_size = s.step_size;
        }
        if constexpr (has_tuned_mark) {
            tuned = s.step_size_tuned;
        }
        if constexpr (hands_back) {
            precond = s.precond_mat;
            metric_learnt = s.metric_learnt;
        }
    }

    void restore(Sub& s) const
    {
        s.n_keep_draws = n_keep;
        s.n_burnin_draws = n_burnin;
        if constexpr (has_n_adapt) {
            s.n_adapt_draws = n_adapt;
        }
        if constexpr (has_tuned_mark) {
            s.step_size = step_size;
            s.step_size_tuned = tuned;
        }
        restore_learnt(s);
    }

    // What a run handed back, as it was before the run.
    void restore_learnt(Sub& s) const
    {
        if constexpr (hands_back) {
            s.step_size = step_size;
            s.precond_mat = precond;
            s.metric_learnt = metric_learnt;
        }
    }
};

}  // namespace zorvi

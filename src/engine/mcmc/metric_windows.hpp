// When a warm-up changes the metric: Stan's doubling windows and nutpie's
// switching windows, each feeding the estimators of metric_estimators.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "metric_estimators.hpp"

namespace mcmc {

namespace internal {

// What the warm-up does after an iteration.
enum class metric_step_t {
    none,
    update,             // a new metric; the step-size adaptation goes on
    update_and_search,  // a new metric; the step size is searched afresh and its adaptation restarted
};

// Stan's windowed schedule (Stan manual; windowed_adaptation in Stan): an
// initial buffer of 75 iterations, windows of 25 doubling in size, a
// terminal buffer of 50, the last window stretched to the buffer; 15%, 75%
// and 10% of a warm-up too short for these, the terminal buffer then at
// least min_term_buffer; a warm-up without room for a window of min_window
// learns no metric. The estimate is restarted at each window's end.
class stan_windows_t {
  public:
    explicit stan_windows_t(const std::size_t n_warmup)
    {
        std::size_t init_buffer = 75, base_window = 25, term_buffer = 50;
        if (init_buffer + base_window + term_buffer > n_warmup) {
            init_buffer = static_cast<std::size_t>(0.15 * static_cast<fp_t>(n_warmup));
            term_buffer = std::max(static_cast<std::size_t>(0.1 * static_cast<fp_t>(n_warmup)),
                                   min_term_buffer);
            if (init_buffer + min_window + term_buffer > n_warmup) {
                return;
            }
            base_window = n_warmup - (init_buffer + term_buffer);
        }
        collect_begin_ = init_buffer;
        const std::size_t last_end = n_warmup - term_buffer - 1;
        collect_end_ = last_end + 1;
        std::size_t size = base_window;
        std::size_t end = stretched_end(init_buffer + base_window - 1, size, last_end);
        window_ends_.push_back(end);
        while (end != last_end) {
            size *= 2;
            end = stretched_end(std::min(end + size, last_end), size, last_end);
            window_ends_.push_back(end);
        }
    }

    // Iteration d of the warm-up has been made with the draw x.
    metric_step_t observe(const std::size_t d, metric_estimator_t& est, const ColVec_t& x,
                          const ColVec_t& grad)
    {
        window_ended_ = false;
        if (d < collect_begin_ || d >= collect_end_) {
            return metric_step_t::none;
        }
        est.add(x, grad);
        window_ended_ = next_ < window_ends_.size() && d == window_ends_[next_];
        if (window_ended_) {
            ++next_;
            return metric_step_t::update_and_search;
        }
        return metric_step_t::none;
    }

    // Whether the last observed iteration ended a window.
    bool window_ended() const { return window_ended_; }

  private:
    // A short warm-up keeps this many iterations after its last window, for
    // the step size's dual averaging restarted there: from mu = log(10 eps)
    // it needs some iterations to settle, and fewer leave a step size far too
    // large (a frozen chain). A window needs some draws for an estimate.
    static constexpr std::size_t min_term_buffer = 20;
    static constexpr std::size_t min_window = 10;

    // A window ending at `end`, of `size` iterations, is stretched to the
    // last one when the next (twice as long) would not fit before it, so no
    // window is followed by a shorter remnant (the first included: a lone
    // remnant of one draw has no variance at all).
    static std::size_t stretched_end(const std::size_t end, const std::size_t size,
                                     const std::size_t last_end)
    {
        return end + 2 * size > last_end ? last_end : end;
    }

    std::size_t collect_begin_ = 0;
    std::size_t collect_end_ = 0;
    std::vector<std::size_t> window_ends_;
    std::size_t next_ = 0;
    bool window_ended_ = false;
};

// nutpie's schedule (Seyboldt, Carlson and Carpenter 2026): two estimates
// running side by side, the metric taken from the older one (foreground)
// while the newer one (background) collects; the background replaces the
// foreground every 10 iterations in an early phase (30% of the warm-up),
// then after windows of 80 growing by half each time, as long as the next
// window ends before the final 15%, which tunes the step size alone. The
// metric is recomputed every `update_every` iterations (1 for the O(n)
// diagonal, 20 for the low-rank estimate, as nutpie's defaults) and
// at every switch; the step size is searched afresh only at the first
// change.
class switching_windows_t {
  public:
    switching_windows_t(const std::size_t n_warmup, const std::size_t update_every)
        : update_every_(update_every),
          early_end_(static_cast<std::size_t>(0.3 * static_cast<fp_t>(n_warmup))),
          final_begin_(n_warmup - static_cast<std::size_t>(0.15 * static_cast<fp_t>(n_warmup)))
    {
    }

    // Whether, as of the last observed iteration, no switch will come before
    // the final window: nutpie then tunes the step size on the symmetric
    // acceptance statistic, which the energy errors of either sign lower, in
    // place of min(1, exp(-error)). Its kept-phase acceptance then settles at
    // the target where the usual statistic leaves it above with short
    // warm-ups (0.82 to 0.84 for a target of 0.8 after 300 iterations).
    bool step_size_phase() const { return step_size_phase_; }

    metric_step_t observe(const std::size_t d, metric_estimator_t& foreground,
                          metric_estimator_t& background, const ColVec_t& x, const ColVec_t& grad)
    {
        if (d >= final_begin_) {
            step_size_phase_ = true;
            return metric_step_t::none;
        }
        foreground.add(x, grad);
        background.add(x, grad);
        const bool early = d < early_end_;
        if (!early && d == early_end_) {
            window_ = std::max(window_, background.count());
        }
        const std::size_t switch_after = early ? early_switch : window_;
        const std::size_t next_window =
            early ? early_switch
                  : std::max(window_ + 1, static_cast<std::size_t>(std::round(
                                              static_cast<fp_t>(window_) * growth)));
        const bool late = d + next_window > final_begin_;
        step_size_phase_ = late;
        // The first estimate comes as soon as there are three draws, for
        // every estimator: the metric the run starts with can be far off.
        bool update = (first_change_ || d + 1 - last_update_ >= update_every_)
                      && foreground.count() >= 3;
        if (background.count() >= switch_after && !late) {
            std::swap(foreground, background);
            background.restart();
            window_ = early ? window_ : next_window;
            update = foreground.count() >= 3;
        }
        if (!update) {
            return metric_step_t::none;
        }
        last_update_ = d + 1;
        if (first_change_) {
            first_change_ = false;
            return metric_step_t::update_and_search;
        }
        return metric_step_t::update;
    }

  private:
    static constexpr std::size_t early_switch = 10;
    static constexpr fp_t growth = 1.5;
    bool step_size_phase_ = false;
    std::size_t update_every_;
    std::size_t early_end_;
    std::size_t final_begin_;
    std::size_t window_ = 80;
    std::size_t last_update_ = 0;
    bool first_change_ = true;
};

}  // namespace internal

}  // namespace mcmc

/*
 * Drives a run's watches from the observer the engine calls after each iteration. The watches are
 * first asked whether they want the interpreter lock; if one does, all of them act under it in
 * turn. An exception from act leaves through the observer, and interrupted_by then tells an
 * interruption from a failure.
 */
#include "watches.hpp"

#include "../gil/exit_guard.hpp"
#include "../gil/signals.hpp"

namespace zorvi {

void signal_watch::act()
{
    try {
        if (stopped()) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        check_signals();
    } catch (py::error_already_set&) {
        // Recorded because a signal handler may raise any type, which interrupted_by could not
        // recognise by matching KeyboardInterrupt alone.
        raised_ = true;
        throw;
    }
}

run_watches::run_watches(const char* name, const bool show_progress, const std::size_t n_burnin,
                         const std::size_t n_total, const bool count_divergences,
                         released_run* released, const std::atomic<bool>* stop,
                         const std::optional<std::size_t> chain)
    : signals_(released, stop),
      progress_(show_progress, name, n_burnin, n_total, count_divergences, chain),
      released_(released)
{
}

mcmc::run_options_t run_watches::options(mcmc::chain_stats_t* stats)
{
    mcmc::run_options_t out;
    out.stats = stats;
    // The observer captures this, so the run_watches must outlive the options and stay in place.
    out.observer = [this](const std::size_t draw_ind, std::size_t /*n_total*/,
                          const mcmc::transition_info_t& info) { after_iteration(draw_ind, info); };
    return out;
}

void run_watches::after_iteration(const std::size_t draw_ind, const mcmc::transition_info_t& info)
{
    bool due = false;
    // wants_lock stands left of || so that it runs, and counts, even when due is already true.
    each(*this, [&](auto& w) { due = w.wants_lock(draw_ind, info) || due; });
    if (!due) {
        return;
    }
    auto act_all = [this] { each(*this, [](auto& w) { w.act(); }); };
    if (released_) {
        released_->with_lock(act_all);
    } else {
        stopping_at_exit(act_all);
    }
}

void run_watches::finish()
{
    each(*this, [](auto& w) { w.finish(); });
}

bool run_watches::interrupted_by(const py::error_already_set& e) const
{
    bool by_watch = false;
    each(*this, [&by_watch](const auto& w) { by_watch = by_watch || w.interrupted_run(); });
    return by_watch || e.matches(PyExc_KeyboardInterrupt);
}

}  // namespace zorvi

#include "watches.hpp"

#include "../gil/exit_guard.hpp"
#include "../gil/signals.hpp"
#include "progress.hpp"

namespace zorvi {

void signal_watch::act()
{
    try {
        check_signals();
    } catch (py::error_already_set&) {
        raised_ = true;
        throw;
    }
}

run_watches::run_watches(const char* name, const bool show_progress, const std::size_t n_burnin,
                         const std::size_t n_total, const bool count_divergences,
                         released_run* released)
    : released_(released)
{
    watches_.push_back(std::make_unique<signal_watch>(released));
    if (show_progress) {
        watches_.push_back(
            std::make_unique<progress_watch>(name, n_burnin, n_total, count_divergences));
    }
}

mcmc::run_options_t run_watches::options(mcmc::chain_stats_t* stats)
{
    mcmc::run_options_t out;
    out.stats = stats;
    out.observer = [this](const std::size_t draw_ind, std::size_t /*n_total*/,
                          const mcmc::transition_info_t& info) { after_iteration(draw_ind, info); };
    return out;
}

void run_watches::after_iteration(const std::size_t draw_ind, const mcmc::transition_info_t& info)
{
    bool due = false;
    for (const auto& w : watches_) {
        w->count(draw_ind, info);
        due = w->due() || due;
    }
    if (!due) {
        return;
    }
    if (released_) {
        released_->with_lock([this] { act_all(); });
    } else {
        stopping_at_exit([this] { act_all(); });
    }
}

void run_watches::act_all()
{
    for (const auto& w : watches_) {
        w->act();
    }
}

void run_watches::finish()
{
    for (const auto& w : watches_) {
        w->finish();
    }
}

bool run_watches::interrupted_by(const py::error_already_set& e) const
{
    if (e.matches(PyExc_KeyboardInterrupt)) {
        return true;
    }
    for (const auto& w : watches_) {
        if (w->interrupted_run()) {
            return true;
        }
    }
    return false;
}

}  // namespace zorvi

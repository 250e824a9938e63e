// What watches a run between its iterations, composed as nuts-rs's
// CombinedCollector composes its collectors: each watch is a small class,
// and the run calls them all after every iteration, statically (no call
// through a pointer on this path). A watch
//
//   bool wants_lock(draw_ind, info);  // counts, touching nothing of Python
//                                     // (the lock may be released), and says
//                                     // whether it wants the lock now
//   void act();                       // with the lock held, whenever any watch
//                                     // wanted it; may end the run by throwing
//   void finish();                    // after a run that ended normally
//   bool interrupted_run() const;     // whether its exception interrupts the
//                                     // run (which keeps what it did)
//
// Adding a run-time feature (a time limit, a per-draw callback) is one more
// watch class, a member of `run_watches` and its name in `each`.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include <pybind11/pybind11.h>

#include "../gil/released_run.hpp"
#include "../gil/signals.hpp"
#include "mcmc/run_options.hpp"
#include "progress.hpp"

namespace zorvi {

namespace py = pybind11;

// Pending signals (Ctrl-C) after every iteration: compiled callables never
// return to the interpreter's own check, and an iteration may call none at
// all (a proposal outside the bounds). An iteration that called a Python
// function needs no check of its own: the function's entry made it. A
// signal handler's exception interrupts the run. A chain run in another
// thread (chain_run.hpp) is stopped through `stop`, which the thread that
// got the signal sets: it raises KeyboardInterrupt.
class signal_watch {
  public:
    signal_watch(released_run* released, const std::atomic<bool>* stop)
        : released_(released), stop_(stop), calls_seen_(calls_that_check_signals) {}
    bool wants_lock(std::size_t, const mcmc::transition_info_t&)
    {
        if (released_) {
            return released_->signal_due() || stopped();
        }
        return stopped() || !checked_by_a_call();
    }
    void act();
    void finish() {}
    bool interrupted_run() const { return raised_; }

  private:
    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
    // Whether a call since the last look checked for signals.
    bool checked_by_a_call()
    {
        const std::uint64_t calls = calls_that_check_signals;
        const bool checked = calls != calls_seen_;
        calls_seen_ = calls;
        return checked;
    }

    released_run* released_;
    const std::atomic<bool>* stop_;
    std::uint64_t calls_seen_;
    bool raised_ = false;
};

// The watches of one run, and the observer the engine calls.
class run_watches {
  public:
    // chain: the index of a k-chain object's chain, shown with its progress.
    run_watches(const char* name, bool show_progress, std::size_t n_burnin, std::size_t n_total,
                bool count_divergences, released_run* released, const std::atomic<bool>* stop,
                std::optional<std::size_t> chain);

    mcmc::run_options_t options(mcmc::chain_stats_t* stats);
    void finish();

    // Whether e interrupts the run rather than fails it: a KeyboardInterrupt
    // from anywhere, or an exception a watch raised.
    bool interrupted_by(const py::error_already_set& e) const;

  private:
    void after_iteration(std::size_t draw_ind, const mcmc::transition_info_t& info);

    // f(watch) for every watch, in order.
    template <typename Self, typename F>
    static void each(Self& self, F&& f)
    {
        f(self.signals_);
        f(self.progress_);
    }

    signal_watch signals_;
    progress_watch progress_;
    released_run* released_;
};

}  // namespace zorvi

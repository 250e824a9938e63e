// What watches a run between its iterations, composed as nuts-rs composes
// its collectors: each watch is a small class, and the run calls them all
// after every iteration. A watch counts without touching Python (the run may
// hold the interpreter lock released), says when it wants the lock, and then
// acts with the lock held. Adding a run-time feature (a time limit, a
// per-draw callback) is one more watch.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include "../gil/released_run.hpp"
#include "mcmc/run_options.hpp"

namespace zorvi {

namespace py = pybind11;

class watch {
  public:
    virtual ~watch() = default;
    // After iteration draw_ind; touches nothing of Python.
    virtual void count(std::size_t /*draw_ind*/, const mcmc::transition_info_t& /*info*/) {}
    // Whether it wants the lock now.
    virtual bool due() = 0;
    // With the lock held, whenever any watch wanted it; may end the run by
    // throwing.
    virtual void act() = 0;
    // After a run that ended normally.
    virtual void finish() {}
    // Whether the exception that ended the run came from this watch and
    // interrupts it (the run keeps what it did) rather than fails it.
    virtual bool interrupted_run() const { return false; }
};

// Pending signals (Ctrl-C) after every iteration: compiled callables never
// return to the interpreter's own check, and an iteration may call none at
// all (NUTS at depth 0). A signal handler's exception interrupts the run.
class signal_watch : public watch {
  public:
    explicit signal_watch(released_run* released) : released_(released) {}
    bool due() override { return !released_ || released_->signal_due(); }
    void act() override;
    bool interrupted_run() const override { return raised_; }

  private:
    released_run* released_;
    bool raised_ = false;
};

// The watches of one run, and the observer the engine calls.
class run_watches {
  public:
    // The run's watches: signals always, progress when asked for.
    run_watches(const char* name, bool show_progress, std::size_t n_burnin, std::size_t n_total,
                bool count_divergences, released_run* released);

    mcmc::run_options_t options(mcmc::chain_stats_t* stats);
    void finish();

    // Whether e interrupts the run rather than fails it: a KeyboardInterrupt
    // from anywhere, or an exception a watch raised. An interrupted run keeps
    // what it did.
    bool interrupted_by(const py::error_already_set& e) const;

  private:
    void after_iteration(std::size_t draw_ind, const mcmc::transition_info_t& info);
    void act_all();

    std::vector<std::unique_ptr<watch>> watches_;
    released_run* released_;
};

}  // namespace zorvi

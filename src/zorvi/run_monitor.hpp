// What watches a run while it goes and reports on it after: pending signals
// (Ctrl-C) checked after every iteration, the optional progress bar, the
// kept iterations' statistics as Python sees them, and the warnings about a
// run that went wrong. A run that calls only compiled functions releases the
// interpreter lock and takes it back only when there is something to do
// (lock_pulse).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "interpreter_lock.hpp"
#include "mcmc/run_options.hpp"

namespace zorvi {

namespace py = pybind11;

// Which statistics a class reports beyond `lp` and `acceptance_rate`.
enum stat_fields : unsigned {
    stat_step_size = 1U,    // step_size
    stat_hamiltonian = 2U,  // diverging, energy
    stat_tree = 4U,         // tree_depth, n_steps
};

// The kept iterations' statistics as a dict of 1-D arrays, named as ArviZ
// names them.
py::dict stats_to_dict(const mcmc::chain_stats_t& stats, unsigned fields);

// The draws of a run on an exception that ends it, with a note saying so
// (as subprocess.TimeoutExpired carries its partial output).
void attach_draws(py::error_already_set& e, py::handle draws, const std::string& note);

// A RuntimeWarning about a run whose state is complete, attributed to the
// line that called `sample`. Turned into an error by a warnings filter, it
// carries the run's draws.
void warn_with_draws(const std::string& message, py::handle draws);

// RuntimeWarnings about the kept iterations of a finished run: divergences,
// trees at their maximum depth, a chain that never moved (no move counted, or
// every kept draw equal: stood_still). A run with a symptom of a wrong
// gradient (never moved, most iterations at the maximum depth or divergent,
// a mean acceptance rate near 0) ends its warnings about them with
// gradient_verdict(), when there is a gradient to check.
void warn_about_run(const mcmc::chain_stats_t& stats, unsigned fields, std::size_t n_accept,
                    std::size_t max_tree_depth, bool stood_still,
                    const std::function<std::string()>& gradient_verdict, py::handle draws);

// Progress on standard error: tqdm's auto bar when tqdm can be imported,
// otherwise a text line rewritten in place; updated at most ten times a
// second, its final state shown once. Closed cleanly when the run ends by an
// exception (Ctrl-C included). The display never ends a run: when showing it
// fails in any way (standard error missing, closed or failing, tqdm failing)
// it turns itself off for the rest of the run; only a KeyboardInterrupt
// raised meanwhile goes on.
class progress_display {
  public:
    progress_display(const char* name, std::size_t n_burnin, std::size_t n_total,
                     bool count_divergences);
    ~progress_display();
    progress_display(const progress_display&) = delete;
    progress_display& operator=(const progress_display&) = delete;

    // count() then show_if_due(); count() alone touches nothing of Python.
    void update(std::size_t draw_ind, const mcmc::transition_info_t& info);
    void count(std::size_t draw_ind, const mcmc::transition_info_t& info);
    void show_if_due();
    void finish();

  private:
    void show(bool final);
    void draw(bool final);
    std::string postfix() const;

    std::string name_;
    std::size_t n_burnin_;
    std::size_t n_total_;
    bool count_divergences_;
    std::size_t n_done_ = 0;
    std::size_t n_shown_ = 0;
    std::size_t n_divergent_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_shown_;
    py::object bar_;  // tqdm's, or None for the text line
    bool finished_ = false;
    bool off_ = false;
};

// The observer a run is given: signals after every iteration, then the
// progress display if there is one. With a lock_pulse (a run that has
// released the interpreter lock) both wait until the pulse wants the lock.
class run_monitor {
  public:
    run_monitor(const char* name, bool show_progress, std::size_t n_burnin, std::size_t n_total,
                bool count_divergences, lock_pulse* pulse = nullptr);

    mcmc::run_options_t options(mcmc::chain_stats_t* stats);
    void finish();

    // Whether e interrupts the run rather than fails it: a KeyboardInterrupt
    // from anywhere, or whatever a signal handler raised between iterations.
    // An interrupted run keeps what it did.
    bool interrupted_by(const py::error_already_set& e) const;

  private:
    std::optional<progress_display> progress_;
    lock_pulse* pulse_;
    bool signal_raised_ = false;
};

}  // namespace zorvi

// A run that calls no Python code holds the interpreter lock released for
// its whole length and takes it back only when there is something to do
// with it: a signal arrived and the run is on the main thread (the only one
// that runs Python's signal handlers), or a watch of the run wants it (a
// progress update). The main thread learns of signals from a pipe given to
// Python as its signal wake-up file descriptor, polled every `period_ns`
// (the bytes go on to a descriptor set before, if any; restoring it sets its
// warn_on_full_buffer, which cannot be read, to True). A run in any other
// thread keeps the lock released except for its watches.
#pragma once

#include <cstdint>
#include <utility>

#include <pybind11/pybind11.h>

#include "exit_guard.hpp"
#include "signals.hpp"

namespace zorvi {

class released_run {
  public:
    static constexpr std::int64_t period_ns = 5'000'000;

    released_run() = default;
    ~released_run();
    released_run(const released_run&) = delete;
    released_run& operator=(const released_run&) = delete;

    // Releases the lock, which the calling thread holds, until the scope ends.
    class scope {
      public:
        explicit scope(released_run& run);
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

      private:
        released_run& run_;
    };

    // Whether a signal may have arrived since the last look.
    bool signal_due();

    // f() with the lock held; the lock is released again whether f returns or
    // throws (an exception it throws is complete before the lock is let go).
    template <typename F>
    void with_lock(F&& f)
    {
        take_lock(tstate_);
        struct release_again {
            released_run* run;
            ~release_again() { run->tstate_ = PyEval_SaveThread(); }
        } guard{this};
        stopping_at_exit(std::forward<F>(f));
    }

    // Pending signals, when one may have arrived: a handler's exception ends
    // the run. Called after every call of a compiled function.
    void tick()
    {
        if (signal_due()) {
            with_lock(check_signals);
        }
    }

  private:
    void watch_signals();
    bool drain_wakeup_pipe() noexcept;
    void stop_watching() noexcept;
    void close_pipe() noexcept;

    PyThreadState* tstate_ = nullptr;
    bool main_thread_ = false;
    bool check_first_ = false;  // signals that arrived before the watch began
    int pipe_[2] = {-1, -1};    // read and write ends of the wake-up pipe
    int previous_wakeup_fd_ = -1;
    std::int64_t next_poll_ns_ = 0;
};

}  // namespace zorvi

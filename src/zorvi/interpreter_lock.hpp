// The interpreter lock as code that releases it, or calls foreign code that
// never returns to the interpreter's loop, must treat it.
//
// - Finalisation: CPython 3.12 ends a thread that asks for the lock while the
//   interpreter finalises (pthread_exit, from inside the lock's
//   acquisition). That unwinds C++ frames, running destructors without the
//   lock and aborting in noexcept ones; such a thread stops where it stands
//   instead, as later CPython releases do with their own threads.
// - Fairness: the interpreter hands the lock to a waiting thread once per
//   switch interval, but only while it runs Python code; a run whose
//   callables are C functions gives the turn itself.
// - Compiled runs (lock_pulse): the lock is released for the whole run and
//   taken back only when there is something to do with it.
#pragma once

#include <cstdint>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <pybind11/pybind11.h>

namespace zorvi {

namespace py = pybind11;

bool interpreter_finalising() noexcept;

// Blocks the calling thread for good (the process is about to exit).
[[noreturn]] void stop_this_thread() noexcept;

// f(), which may run Python code and so lose and re-take the lock: if the
// thread is ended there because the interpreter finalises, it stops instead
// of unwinding through the frames between here and there.
template <typename F>
decltype(auto) stopping_at_exit(F&& f)
{
#if defined(__GLIBCXX__)
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        if (interpreter_finalising()) {
            stop_this_thread();
        }
        throw;
    }
#else
    return std::forward<F>(f)();
#endif
}

// PyEval_RestoreThread for a thread that released the lock itself.
void take_lock(PyThreadState* tstate);

// The Python calls a run makes besides its callables' (the progress display,
// warnings, the draws attached to an exception), guarded as those are. Each
// makes its one C-API call from a frame that owns nothing, so that a thread
// ended there stops before anything is destroyed without the lock (a
// guard further out would let the unwind free Python temporaries first).
// Each returns a new reference, or throws error_already_set.
py::object guarded_import(const char* module);
py::object guarded_attr(py::handle obj, const char* name);
void guarded_setattr(py::handle obj, const char* name, py::handle value);
py::object guarded_call(py::handle fn, py::handle args, py::handle kwargs = py::handle());

// obj.name(args...), its arguments converted before the guarded call.
template <typename... Args>
py::object guarded_method(py::handle obj, const char* name, Args&&... args)
{
    const py::object fn = guarded_attr(obj, name);
    const py::tuple call_args = py::make_tuple(std::forward<Args>(args)...);
    return guarded_call(fn, call_args);
}

// A clock read in a few nanoseconds (its resolution is a few milliseconds),
// cheap enough to read after every call of a compiled function.
std::int64_t coarse_now_ns() noexcept;

// Whether fn runs the interpreter's loop when called (a Python function or a
// method of one), which then gives other threads their turns.
bool runs_interpreter_loop(PyObject* fn) noexcept;

// Releases and re-takes the lock when a switch interval has passed since
// this thread last did, so that a thread waiting for the lock gets its turn.
// Called with the lock held.
void give_turn_if_due();

// Reads the switch interval (sys.getswitchinterval()) for this thread's
// turns; called as a run starts.
void schedule_turns();

// The lock of a run that calls no Python code: released for the run and
// taken back only when there is something to do with it: a signal arrived
// and the run is on the main thread (the only one that runs Python's signal
// handlers), or a progress update is due. The main thread learns of signals
// from a pipe given to Python as its signal wake-up file descriptor, polled
// every `period_ns` (the bytes go on to a descriptor set before, if any;
// restoring it sets its warn_on_full_buffer, which cannot be read, to True).
// A run in any other thread keeps the lock released except for progress
// updates.
class lock_pulse {
  public:
    static constexpr std::int64_t period_ns = 5'000'000;
    static constexpr std::int64_t progress_period_ns = 100'000'000;

    lock_pulse() = default;
    ~lock_pulse();
    lock_pulse(const lock_pulse&) = delete;
    lock_pulse& operator=(const lock_pulse&) = delete;

    // Whether the run shows progress, so that the lock is taken for it.
    void show_progress(bool on) noexcept { progress_ = on; }

    // Releases the lock, which the calling thread holds, until the scope ends.
    class released_scope {
      public:
        explicit released_scope(lock_pulse& pulse);
        ~released_scope();
        released_scope(const released_scope&) = delete;
        released_scope& operator=(const released_scope&) = delete;

      private:
        lock_pulse& pulse_;
    };

    // Whether the lock is wanted: a signal to handle, or progress to show.
    bool due();

    // f() with the lock held; the lock is released again whether f returns or
    // throws (an exception it throws is complete before the lock is let go).
    template <typename F>
    void with_lock(F&& f)
    {
        take_lock(tstate_);
        struct release_again {
            lock_pulse* pulse;
            ~release_again() { pulse->tstate_ = PyEval_SaveThread(); }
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

    static void check_signals()
    {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }

  private:
    bool signal_due();
    void watch_signals();
    bool drain_wakeup_pipe() noexcept;
    void stop_watching() noexcept;
    void close_pipe() noexcept;

    PyThreadState* tstate_ = nullptr;
    bool progress_ = false;
    bool main_thread_ = false;
    bool check_first_ = false;  // signals that arrived before the watch began
    int pipe_[2] = {-1, -1};    // read and write ends of the wake-up pipe
    int previous_wakeup_fd_ = -1;
    std::int64_t next_poll_ns_ = 0;
    std::int64_t next_progress_ns_ = 0;
};

}  // namespace zorvi

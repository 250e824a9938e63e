/*
 * Gives up the interpreter lock and takes it back, stopping the thread for good if the interpreter
 * is finalising by then. A run that holds the lock calls schedule_turns at its start and
 * give_turn_if_due as it goes, which keep their state per thread. A run that releases it uses
 * lock_pulse: released_scope sets up the signal watch before letting go, the run polls through due
 * or tick, and the scope's end takes the lock before undoing the watch.
 */
#include "interpreter_lock.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace zorvi {

bool interpreter_finalising() noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void stop_this_thread() noexcept
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void take_lock(PyThreadState* tstate)
{
    // Saves asking for the lock when finalisation is already under way. It can still begin between
    // this test and the restore, so the guard below is needed too.
    if (interpreter_finalising()) {
        stop_this_thread();
    }
    stopping_at_exit([tstate] { PyEval_RestoreThread(tstate); });
}

namespace {

py::object steal_or_throw(PyObject* result)
{
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object guarded_import(const char* module)
{
    return steal_or_throw(stopping_at_exit([module] { return PyImport_ImportModule(module); }));
}

py::object guarded_attr(const py::handle obj, const char* name)
{
    PyObject* o = obj.ptr();
    return steal_or_throw(stopping_at_exit([o, name] { return PyObject_GetAttrString(o, name); }));
}

void guarded_setattr(const py::handle obj, const char* name, const py::handle value)
{
    PyObject* o = obj.ptr();
    PyObject* v = value.ptr();
    // Failure is a nonzero result here, not a null pointer, so steal_or_throw does not fit.
    if (stopping_at_exit([o, name, v] { return PyObject_SetAttrString(o, name, v); }) != 0) {
        throw py::error_already_set();
    }
}

py::object guarded_call(const py::handle fn, const py::handle args, const py::handle kwargs)
{
    PyObject* f = fn.ptr();
    PyObject* a = args.ptr();
    PyObject* k = kwargs.ptr();
    // A null k means no keyword arguments; a must be a tuple.
    return steal_or_throw(stopping_at_exit([f, a, k] { return PyObject_Call(f, a, k); }));
}

std::int64_t coarse_now_ns() noexcept
{
#ifdef CLOCK_MONOTONIC_COARSE
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // Widened before multiplying, so the product is 64-bit: 12 s and 5000000 ns give 12005000000.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

bool runs_interpreter_loop(PyObject* fn) noexcept
{
    return PyFunction_Check(fn) || (PyMethod_Check(fn) && PyFunction_Check(PyMethod_GET_FUNCTION(fn)));
}

namespace {

// When this thread next gives a turn, and the switch interval it last read.
thread_local std::int64_t next_turn_ns = 0;
thread_local std::int64_t turn_interval_ns = 5'000'000;

std::int64_t switch_interval_ns()
{
    constexpr double fallback = 0.005;
    PyObject* get = PySys_GetObject("getswitchinterval");  // borrowed
    PyObject* value = get ? PyObject_CallNoArgs(get) : nullptr;
    double seconds = value ? PyFloat_AsDouble(value) : fallback;
    Py_XDECREF(value);
    // Covers both a call that raised (value is null) and a result that is no number. A missing
    // function sets no error and has already taken the fallback.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        seconds = fallback;
    }
    return static_cast<std::int64_t>(seconds * 1e9);
}

// signal.set_wakeup_fd(fd): the descriptor it replaces.
int set_wakeup_fd(const int fd)
{
    return guarded_method(guarded_import("signal"), "set_wakeup_fd", fd).cast<int>();
}

}  // namespace

void schedule_turns()
{
    turn_interval_ns = switch_interval_ns();
    // A turn may move closer but not further away: one due in 100 ms under an older interval
    // becomes due in 5 ms if that is the new one.
    next_turn_ns = std::min(next_turn_ns, coarse_now_ns() + turn_interval_ns);
}

void give_turn_if_due()
{
    const std::int64_t now = coarse_now_ns();
    if (now < next_turn_ns) {
        return;
    }
    // Counted from before the wait for the lock, so time spent waiting shortens the gap to the
    // next turn.
    next_turn_ns = now + turn_interval_ns;
    // A thread that has waited a switch interval has asked for the lock, and
    // releasing it then hands it over (CPython's forced switching).
    take_lock(PyEval_SaveThread());
}

lock_pulse::~lock_pulse()
{
    close_pipe();
}

lock_pulse::released_scope::released_scope(lock_pulse& pulse) : pulse_(pulse)
{
    pulse_.watch_signals();
    const std::int64_t now = coarse_now_ns();
    // The first signal poll is due at once, while the first progress update waits a full period.
    pulse_.next_poll_ns_ = now;
    pulse_.next_progress_ns_ = now + progress_period_ns;
    pulse_.tstate_ = PyEval_SaveThread();
}

lock_pulse::released_scope::~released_scope()
{
    take_lock(pulse_.tstate_);
    pulse_.tstate_ = nullptr;
    pulse_.stop_watching();
}

bool lock_pulse::due()
{
    // Signals come first; a progress update due at the same moment keeps its deadline and is
    // reported by a later call.
    if (signal_due()) {
        return true;
    }
    if (!progress_) {
        return false;
    }
    const std::int64_t now = coarse_now_ns();
    if (now < next_progress_ns_) {
        return false;
    }
    next_progress_ns_ = now + progress_period_ns;
    return true;
}

bool lock_pulse::signal_due()
{
    if (!main_thread_) {
        return false;
    }
    const std::int64_t now = coarse_now_ns();
    if (now < next_poll_ns_) {
        return false;
    }
    next_poll_ns_ = now + period_ns;
    // Without a pipe there is nothing to read, so the answer is yes once per period and the caller
    // asks Python itself.
    if (check_first_ || pipe_[0] < 0) {
        check_first_ = false;
        return true;
    }
    return drain_wakeup_pipe();
}

void lock_pulse::watch_signals()
{
    const py::object main_thread = guarded_method(guarded_import("threading"), "main_thread");
    const unsigned long main_ident = guarded_attr(main_thread, "ident").cast<unsigned long>();
    main_thread_ = PyThread_get_thread_ident() == main_ident
                   && PyInterpreterState_Get() == PyInterpreterState_Main();
    if (!main_thread_) {
        return;
    }
    // A signal may have arrived since the interpreter last looked.
    check_first_ = true;
    // Non-blocking because Python refuses a blocking wake-up descriptor, and because the drain
    // loop ends only when a read finds the pipe empty.
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    try {
        previous_wakeup_fd_ = set_wakeup_fd(pipe_[1]);
    } catch (const py::error_already_set&) {
        close_pipe();
    }
}

// Bytes in the pipe mean signals arrived; they go on to the descriptor set
// before the run, if any, as its owner (an event loop) expects them.
bool lock_pulse::drain_wakeup_pipe() noexcept
{
    unsigned char bytes[64];
    bool any = false;
    ssize_t n;
    while ((n = read(pipe_[0], bytes, sizeof bytes)) > 0) {
        any = true;
        if (previous_wakeup_fd_ >= 0) {
            (void)!write(previous_wakeup_fd_, bytes, static_cast<std::size_t>(n));
        }
    }
    return any;
}

void lock_pulse::stop_watching() noexcept
{
    if (pipe_[0] < 0) {
        return;
    }
    drain_wakeup_pipe();
    try {
        // The scope may be ending because of an exception, so a Python error already set is put
        // aside during the call and restored after it.
        py::error_scope keep_error;
        // Comes before close_pipe, so that Python never holds a closed descriptor; -1 leaves it
        // with none.
        set_wakeup_fd(previous_wakeup_fd_);
    } catch (...) {
        // Python's own call refuses nothing it accepted a moment before.
    }
    previous_wakeup_fd_ = -1;
    close_pipe();
}

void lock_pulse::close_pipe() noexcept
{
    for (int& fd : pipe_) {
        if (fd >= 0) {
            close(fd);
            // Makes a second close do nothing, where the old number might by then belong to
            // another file.
            fd = -1;
        }
    }
}

}  // namespace zorvi

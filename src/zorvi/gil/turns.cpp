#include "turns.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "exit_guard.hpp"

namespace zorvi {


std::int64_t coarse_now_ns() noexcept
{
#ifdef CLOCK_MONOTONIC_COARSE
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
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
    if (PyErr_Occurred()) {
        PyErr_Clear();
        seconds = fallback;
    }
    return static_cast<std::int64_t>(seconds * 1e9);
}

}  // namespace

void schedule_turns()
{
    turn_interval_ns = switch_interval_ns();
    next_turn_ns = std::min(next_turn_ns, coarse_now_ns() + turn_interval_ns);
}

void give_turn_if_due()
{
    const std::int64_t now = coarse_now_ns();
    if (now < next_turn_ns) {
        return;
    }
    next_turn_ns = now + turn_interval_ns;
    // A thread that has waited a switch interval has asked for the lock, and
    // releasing it then hands it over (CPython's forced switching).
    take_lock(PyEval_SaveThread());
}
}  // namespace zorvi

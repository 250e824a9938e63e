// Turns for other threads. The interpreter hands the lock to a waiting
// thread once per switch interval, but only while it runs Python code; a run
// whose callables are C functions gives the turn itself.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace zorvi {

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

}  // namespace zorvi

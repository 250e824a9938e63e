// The one check for pending signals. Signal handlers run when the
// interpreter's loop checks for them, which a callable written in C never
// does, nor a run between its iterations: without this check Ctrl-C would
// wait for the whole run.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace zorvi {

// Calls made of callables that run the interpreter's loop, which runs the
// handlers of pending signals as it enters: after one, this check would
// find nothing new. Counted and read with the lock held.
inline std::uint64_t calls_that_check_signals = 0;

// Runs the handlers of pending signals; a handler's exception is thrown.
inline void check_signals()
{
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace zorvi

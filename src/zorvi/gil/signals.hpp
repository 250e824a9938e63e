// The one check for pending signals. Signal handlers run when the
// interpreter's loop checks for them, which a callable written in C never
// does, nor a run between its iterations: without this check Ctrl-C would
// wait for the whole run.
#pragma once

#include <pybind11/pybind11.h>

namespace zorvi {

// Runs the handlers of pending signals; a handler's exception is thrown.
inline void check_signals()
{
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace zorvi

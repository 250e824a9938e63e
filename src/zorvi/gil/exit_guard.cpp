/*
 * Guards the calls that take the interpreter lock or enter Python against an interpreter that is
 * shutting down. Taking the lock first tests for finalisation and parks the thread if it has
 * begun; the lock calls and the guarded_ helpers then go through stopping_at_exit. The helpers
 * turn a failed C API call into error_already_set.
 */
#include "exit_guard.hpp"

#include <chrono>
#include <thread>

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
    // Sleeps again after each hour, so the function never returns to its caller.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void take_lock(PyThreadState* tstate)
{
    if (interpreter_finalising()) {
        stop_this_thread();
    }
    stopping_at_exit([tstate] { PyEval_RestoreThread(tstate); });
}

lock_taken::lock_taken()
{
    if (interpreter_finalising()) {
        stop_this_thread();
    }
    stopping_at_exit([this] { lock_.emplace(); });
}

namespace {

// Takes over a new reference; null means the C call failed with a Python error set.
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
    // Returns a status, 0 on success, so there is no reference to take over.
    if (stopping_at_exit([o, name, v] { return PyObject_SetAttrString(o, name, v); }) != 0) {
        throw py::error_already_set();
    }
}

py::object guarded_call(const py::handle fn, const py::handle args, const py::handle kwargs)
{
    PyObject* f = fn.ptr();
    PyObject* a = args.ptr();
    PyObject* k = kwargs.ptr();
    return steal_or_throw(stopping_at_exit([f, a, k] { return PyObject_Call(f, a, k); }));
}

}  // namespace zorvi

// The exit guard. CPython 3.12 ends a thread that asks for the interpreter
// lock while the interpreter finalises (pthread_exit, from inside the lock's
// acquisition). That unwinds C++ frames, running destructors without the lock
// and aborting in noexcept ones; such a thread stops where it stands instead,
// as later CPython releases do with their own threads.
#pragma once

#include <optional>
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
//
// A forced unwind carries no exception object, so the catch below binds its
// reference to null; UBSan would report that binding, which is how
// libstdc++ documents catching it, not a fault (its null check alone cannot
// be turned off here: GCC 12 still reports it).
template <typename F>
#if defined(__GNUC__)
__attribute__((no_sanitize_undefined))
#endif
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

// The calling thread's lock released for the scope (py::gil_scoped_release),
// taken back as take_lock takes it, in between for `with_lock` too.
class lock_released {
  public:
    lock_released() : tstate_(PyEval_SaveThread()) {}
    ~lock_released() { take_lock(tstate_); }
    lock_released(const lock_released&) = delete;
    lock_released& operator=(const lock_released&) = delete;

    // f() with the lock held; f must not throw.
    template <typename F>
    void with_lock(F&& f)
    {
        take_lock(tstate_);
        std::forward<F>(f)();
        tstate_ = PyEval_SaveThread();
    }

  private:
    PyThreadState* tstate_;
};

// py::gil_scoped_acquire for a thread Python did not start (a chain's
// worker, which gets a thread state of its own), taken as take_lock takes
// the lock.
class lock_taken {
  public:
    lock_taken();

  private:
    std::optional<py::gil_scoped_acquire> lock_;
};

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

}  // namespace zorvi

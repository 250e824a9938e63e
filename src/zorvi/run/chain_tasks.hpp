// Where the chains of a k-chain object run besides one after another in the
// calling thread: on threads (each run holds the interpreter lock released,
// and takes it for each call of a Python callable; chain_run.hpp decides).
// The tasks of a concurrent.futures.Executor are sent and collected in Python
// (_zorvi/chain_tasks.py).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

#include <pybind11/pybind11.h>

namespace zorvi {

namespace py = pybind11;

// Threads for k chains: `cores` if given (at least 1), else the machine's
// cores, never more than k.
std::size_t thread_count(const std::optional<std::size_t>& cores, std::size_t k);

// `cores` above 1 where no threads of this process run chains (an executor's
// workers run them, or the object has one chain) is refused (ValueError),
// not ignored.
void refuse_unused_cores(const std::optional<std::size_t>& cores, bool executor);

// run_chain(j) for j = 0 to k-1 on n_threads threads, each call with the
// lock held (the run releases it itself), in a copy of the calling thread's
// context (contextvars), and returning normally: it keeps its
// own exception. The calling thread waits without the lock and looks at
// pending signals every 5 ms; on one (Ctrl-C) it sets `stop`, which ends every
// run under way and starts no other, and its exception is returned once
// every thread has ended.
std::optional<py::error_already_set> run_on_threads(std::size_t k, std::size_t n_threads,
                                                    std::atomic<bool>& stop,
                                                    const std::function<void(std::size_t)>& run_chain);

}  // namespace zorvi

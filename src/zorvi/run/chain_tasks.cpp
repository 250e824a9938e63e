#include "chain_tasks.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "../gil/exit_guard.hpp"

namespace zorvi {

std::size_t thread_count(const std::optional<std::size_t>& cores, const std::size_t k)
{
    if (cores && *cores == 0) {
        throw std::invalid_argument("cores must be at least 1 (or None: the machine's cores).");
    }
    const std::size_t machine = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::min(cores ? *cores : machine, k);
}

namespace {

// The calling thread's context variables (numpy's errstate, decimal's
// context), one copy per chain: its thread's callables see them as they
// would in the calling thread.
std::vector<py::object> copies_of_context(const std::size_t k)
{
    std::vector<py::object> out;
    for (std::size_t j = 0; j < k; ++j) {
        PyObject* context = PyContext_CopyCurrent();
        if (!context) {
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(context));
    }
    return out;
}

// A context entered for the scope, with the lock held. Entering a context
// that no thread has entered, and leaving it, do not fail.
class context_entered {
  public:
    explicit context_entered(PyObject* context) : context_(context)
    {
        if (PyContext_Enter(context_) != 0) {
            PyErr_Clear();
            context_ = nullptr;
        }
    }
    ~context_entered()
    {
        if (context_ && PyContext_Exit(context_) != 0) {
            PyErr_Clear();
        }
    }
    context_entered(const context_entered&) = delete;
    context_entered& operator=(const context_entered&) = delete;

  private:
    PyObject* context_;
};

}  // namespace

void refuse_unused_cores(const std::optional<std::size_t>& cores, const bool executor)
{
    if (!cores || *cores <= 1) {
        return;
    }
    const std::string given = "cores=" + std::to_string(*cores);
    if (executor) {
        throw std::invalid_argument(given + " sets the threads of this process that run the "
                                            "chains; with executor= the executor's workers run "
                                            "them. Pass one or the other.");
    }
    throw std::invalid_argument(given + " runs the chains of an object made with chains=k on "
                                        "threads; this one has one chain.");
}

std::optional<py::error_already_set> run_on_threads(const std::size_t k, const std::size_t n_threads,
                                                    std::atomic<bool>& stop,
                                                    const std::function<void(std::size_t)>& run_chain)
{
    std::atomic<std::size_t> next{0}, n_done{0};
    std::optional<py::error_already_set> signal;
    std::vector<std::thread> threads;
    const std::vector<py::object> contexts = copies_of_context(k);
    // Every take of the lock, here and in the threads, is guarded: when the
    // interpreter finalises (this call in a daemon thread) they stop there.
    lock_released release;
    for (std::size_t t = 0; t < n_threads; ++t) {
        threads.emplace_back([&] {
            for (std::size_t j = next++; j < k && !stop.load(); j = next++) {
                const lock_taken lock;
                const context_entered in_context(contexts[j].ptr());
                run_chain(j);
            }
            ++n_done;
        });
    }
    while (n_done.load() < n_threads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (signal) {
            continue;
        }
        release.with_lock([&] {
            if (PyErr_CheckSignals() != 0) {
                signal.emplace();
                stop = true;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return signal;
}

}  // namespace zorvi

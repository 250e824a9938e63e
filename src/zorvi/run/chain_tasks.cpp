#include "chain_tasks.hpp"

#include <chrono>
#include <string>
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

namespace {

// Whether the executor runs its tasks on threads of this process
// (concurrent.futures.ThreadPoolExecutor and its subclasses): it sends nothing.
bool runs_in_this_process(py::handle executor)
{
    const py::object pool = guarded_attr(guarded_import("concurrent.futures"), "ThreadPoolExecutor");
    const int is_pool = PyObject_IsInstance(executor.ptr(), pool.ptr());
    if (is_pool < 0) {
        throw py::error_already_set();
    }
    return is_pool == 1;
}

}  // namespace

void check_picklable(py::handle executor, const char* what, py::handle callable)
{
    if (runs_in_this_process(executor)) {
        return;
    }
    const std::string module = guarded_attr(py::type::handle_of(executor), "__module__").cast<std::string>();
    const bool dask = module.rfind("distributed", 0) == 0;
    const char* pickler = dask ? "cloudpickle" : "pickle";
    try {
        guarded_method(guarded_import(pickler), "dumps", callable);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            throw;
        }
        std::string reason = py::str(e.value()).cast<std::string>();
        const std::size_t line_end = reason.find('\n');
        throw py::type_error(std::string(what) + " cannot be pickled (" + pickler + ", as "
                             + Py_TYPE(executor.ptr())->tp_name + " sends it), so no task was sent: "
                             + reason.substr(0, line_end));
    }
}

py::list run_tasks(py::handle executor, const py::list& calls)
{
    py::list futures;
    try {
        for (py::handle call : calls) {
            const py::tuple c = call.cast<py::tuple>();
            py::list args;
            args.append(c[0]);
            for (py::handle a : c[1].cast<py::tuple>()) {
                args.append(a);
            }
            futures.append(guarded_call(guarded_attr(executor, "submit"), py::tuple(args)));
        }
        py::list results;
        for (py::handle f : futures) {
            results.append(guarded_method(f, "result"));
        }
        return results;
    } catch (py::error_already_set&) {
        for (py::handle f : futures) {
            try {
                guarded_method(f, "cancel");
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
}

}  // namespace zorvi

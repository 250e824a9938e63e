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

std::optional<py::error_already_set> run_on_threads(const std::size_t k, const std::size_t n_threads,
                                                    std::atomic<bool>& stop,
                                                    const std::function<void(std::size_t)>& run_chain)
{
    std::atomic<std::size_t> next{0}, n_done{0};
    std::optional<py::error_already_set> signal;
    std::vector<std::thread> threads;
    // Every take of the lock, here and in the threads, is guarded: when the
    // interpreter finalises (this call in a daemon thread) they stop there.
    lock_released release;
    for (std::size_t t = 0; t < n_threads; ++t) {
        threads.emplace_back([&] {
            for (std::size_t j = next++; j < k && !stop.load(); j = next++) {
                const lock_taken lock;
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

// Progress on standard error, as a watch of the run (watches.hpp), when
// shown. The watch counts iterations and divergences (of the warm-up and of
// the kept iterations apart) without the lock and asks for it at most ten
// times a second; `_zorvi.progress` draws (tqdm's auto bar, or a text
// line), its final state once. Closed cleanly when the run ends by an
// exception (Ctrl-C included). The display never ends a run: when showing
// fails in any way it turns itself off for the rest of the run; only a
// KeyboardInterrupt raised meanwhile goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <pybind11/pybind11.h>

#include "mcmc/run_options.hpp"

namespace zorvi {

namespace py = pybind11;

class progress_watch {
  public:
    // The one interval between updates, for tqdm and the text line alike.
    static constexpr std::int64_t interval_ns = 100'000'000;

    // A chain of a k-chain object is named, and has a line of its own (tqdm's
    // position).
    progress_watch(bool shown, const char* name, std::size_t n_burnin, std::size_t n_total,
                   bool count_divergences, std::optional<std::size_t> chain = std::nullopt);
    ~progress_watch();
    progress_watch(const progress_watch&) = delete;
    progress_watch& operator=(const progress_watch&) = delete;

    bool wants_lock(std::size_t draw_ind, const mcmc::transition_info_t& info);
    void act();
    void finish();
    bool interrupted_run() const { return false; }

  private:
    void show(bool final);

    bool shown_;
    std::size_t n_burnin_;
    bool count_divergences_;
    std::size_t n_done_ = 0;
    std::size_t n_divergent_warm_up_ = 0;
    std::size_t n_divergent_sampling_ = 0;
    std::int64_t next_show_ns_;
    bool show_pending_ = false;
    py::object display_;  // a _zorvi.progress.Progress
    bool finished_ = false;
    bool off_ = false;
};

}  // namespace zorvi

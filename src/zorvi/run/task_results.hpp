// What the task of one chain hands back to a k-chain object whose chains ran
// as an executor's tasks (chain_run.hpp), checked against what the task was
// sent before any chain takes it. An executor may hand back anything (a
// future mixed up with another, a cut tuple, another object's state); a chain
// that took it would switch dimension, or draw another chain's numbers, from
// then on. A refusal is a ValueError naming the chain, and every chain stays
// as it was, so that the call run again draws what a sequential run draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "record.hpp"

namespace zorvi {

namespace py = pybind11;

// What chain `chain`'s task was sent: its run's kept rows and dimension, the
// chain's seed and stream, and the length of the one-chain state it carried.
struct task_sent {
    std::size_t chain = 0;
    std::size_t n_rows = 0;
    Eigen::Index dim = 0;
    std::uint64_t seed = 0;
    mcmc::rand_engine_t stream;
    std::size_t state_entries = 0;
};

// A task's result as the chain's task builds it: (draws, sample_stats, state,
// the number of outputs its run drew from the stream), then the warnings of
// its run.
py::tuple task_result_entries(py::handle result, const task_sent& sent);

// Those warnings: a list of (category, message) pairs, each category a
// Warning subclass and each message a str (none when the tuple ends before).
py::list checked_task_warnings(const py::tuple& result, const task_sent& sent);

// The draws: a float64 array of (n_rows, dim).
py::array checked_task_draws(py::handle draws, const task_sent& sent);

// The state loaded into `object` (the task's one-chain object, a fresh record
// swapped in); a state that does not load is refused.
void load_task_state(py::handle object, py::handle state, const task_sent& sent);

// The loaded state `done` (of `n_entries` entries) against what was sent: one
// chain, the dimension, the chain's seed, a stream that is the sent one
// `outputs` outputs on, statistics of n_rows iterations and a position that
// is the last row of `draws`.
void check_task_state(const sampler_record& done, std::size_t n_entries, py::handle outputs,
                      const py::array& draws, const task_sent& sent);

}  // namespace zorvi

// `sample`'s result as ArviZ's own object, as PyMC's return_inferencedata
// gives it: the draws as named variables (`posterior`), the statistics
// (`sample_stats`) and, on request, the burn-in iterations
// (`warmup_posterior`, `warmup_sample_stats`), built by `arviz.from_dict` from
// a list of chains (chain axis first). Everything that can refuse does so
// before the run; the work is Python's (`_zorvi.inference_data`), which
// alone imports ArviZ.
#pragma once

#include <optional>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "mcmc/run_options.hpp"
#include "../samplers/arguments.hpp"

namespace zorvi {

namespace py = pybind11;

struct return_inferencedata_name {
    static const char* text() { return "return_inferencedata"; }
};
using return_inferencedata_flag = flag_arg<return_inferencedata_name>;
struct save_warmup_name {
    static const char* text() { return "save_warmup"; }
};
using save_warmup_flag = flag_arg<save_warmup_name>;

// `sample`'s keywords beyond the run itself.
struct inference_request {
    bool wanted = false;  // return_inferencedata
    py::object names = py::none();
    bool save_warmup = false;
};

// What one chain of a run gives: its kept draws (n, d) and statistics (1-D
// arrays of n), and, when the burn-in was kept, its rows and statistics.
struct chain_output {
    py::array draws;
    py::dict stats;
    std::optional<py::array> warmup_draws;
    py::dict warmup_stats;
};

// One chain's output from what a run left: the draws `sample` returns, the
// kept statistics and the burn-in record (moved from; null when not kept).
chain_output one_chain(py::array draws, const mcmc::chain_stats_t& stats,
                       mcmc::burn_in_record_t* burn_in, unsigned fields);

// ArviZ's object, built by `_zorvi.inference_data`.
class inference_data {
  public:
    // Nothing when not asked for. Refuses with a one-line error before
    // anything runs: names or save_warmup without return_inferencedata, a
    // form of names not taken, sizes not summing to n_vals (unknown when
    // negative: the run then refuses the missing start), and a missing or
    // too old ArviZ (ImportError).
    static std::optional<inference_data> prepare(const inference_request& request,
                                                 Eigen::Index n_vals);

    bool save_warmup() const { return save_warmup_; }

    // ArviZ's object for the chains, in this order.
    py::object build(const std::vector<chain_output>& chains) const;

  private:
    py::object builder_;
    bool save_warmup_ = false;
};

}  // namespace zorvi

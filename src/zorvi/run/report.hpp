// What a run reports after it ends: the kept iterations' statistics as
// Python sees them, the warnings about a run that went wrong, and the draws
// attached to the exception that ended one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "mcmc/run_options.hpp"

namespace zorvi {

namespace py = pybind11;

// Which statistics a class reports beyond `lp` and `acceptance_rate`, and
// whether its runs check how well the chain mixed.
enum stat_fields : unsigned {
    stat_step_size = 1U,    // step_size
    stat_hamiltonian = 2U,  // diverging, energy
    stat_tree = 4U,         // tree_depth, n_steps
    check_mixing = 8U,      // a warning when the lp trace hardly mixed
};

// Sets which statistics a record keeps: those of `fields`.
void keep_fields(mcmc::chain_stats_t& stats, unsigned fields);

// The kept iterations' statistics as a dict of 1-D arrays, named as ArviZ
// names them.
py::dict stats_to_dict(const mcmc::chain_stats_t& stats, unsigned fields);

// The last run's statistics as a pickled state holds them: the dict of
// stats_to_dict with each array's bytes (states compare with ==), and back.
py::dict stats_to_state(const mcmc::chain_stats_t& stats, unsigned fields);
mcmc::chain_stats_t stats_from_state(py::handle dict, unsigned fields);

// While it lives, the warnings of this thread's runs begin "chain j: " (the
// runs of a k-chain object's chains); nothing for an empty label.
class warning_prefix {
  public:
    explicit warning_prefix(std::optional<std::size_t> chain);
    ~warning_prefix();
    warning_prefix(const warning_prefix&) = delete;
    warning_prefix& operator=(const warning_prefix&) = delete;

  private:
    std::string before_;
};

// While it lives, this thread's run warnings (warn_with_draws) are appended
// to `log` as (category, message) instead of being issued: an executor's
// task sends them back with its result, and the calling process issues them
// (chain_run.hpp).
class warnings_collected {
  public:
    explicit warnings_collected(py::list log);
    ~warnings_collected();
    warnings_collected(const warnings_collected&) = delete;
    warnings_collected& operator=(const warnings_collected&) = delete;

  private:
    py::list log_;
    PyObject* before_;
};

// The draws of a run on an exception that ends it, with a note saying so
// (as subprocess.TimeoutExpired carries its partial output).
void attach_draws(py::error_already_set& e, py::handle draws, const std::string& note);

// A RuntimeWarning about a run whose state is complete, attributed to the
// line that called `sample`. Turned into an error by a warnings filter, it
// carries the run's draws.
void warn_with_draws(const std::string& message, py::handle draws);
// The same with another category (a Warning subclass).
void warn_with_draws(py::handle category, const std::string& message, py::handle draws);

// RuntimeWarnings about the kept iterations of a finished run: divergences,
// trees at their maximum depth, a chain that never moved (no move counted, or
// every kept draw equal: stood_still), one that hardly mixed (the effective
// sample size of its lp trace; classes with check_mixing in their fields). A run with a symptom of a wrong
// gradient (never moved, most iterations at the maximum depth or divergent,
// a mean acceptance rate near 0) ends its warnings about them with
// gradient_verdict(), when there is a gradient to check.
void warn_about_run(const mcmc::chain_stats_t& stats, unsigned fields, std::size_t n_accept,
                    std::size_t max_tree_depth, bool stood_still,
                    const std::function<std::string()>& gradient_verdict, py::handle draws);

// A RuntimeWarning when the chains of one k-chain call disagree: the split
// R-hat of their kept lp traces above 1.1, each of at least 200 draws. Such
// chains have not forgotten their starts or explore different regions;
// healthy chains of that length stay below (at most 1 run in 100 of 4 MALA
// chains on a 10-D Gaussian reached 1.10, none of NUTS or AutoMALA). It costs
// O(k n), once per call, so every class checks.
void warn_about_chains(const std::vector<const mcmc::chain_stats_t*>& chains, py::handle draws);

}  // namespace zorvi

#include "report.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "../gil/exit_guard.hpp"
#include "stats/ess.hpp"
#include "stats/rhat.hpp"

namespace zorvi {

namespace {

std::size_t count_nonzero(const std::vector<std::uint8_t>& values)
{
    std::size_t n = 0;
    for (const auto v : values) {
        n += v != 0 ? 1 : 0;
    }
    return n;
}
// "chain j: " while a chain of a k-chain object reports.
thread_local std::string current_prefix;
// The list of the innermost warnings_collected of this thread, if any.
thread_local PyObject* current_log = nullptr;

}  // namespace

warning_prefix::warning_prefix(const std::optional<std::size_t> chain) : before_(current_prefix)
{
    current_prefix = chain ? "chain " + std::to_string(*chain) + ": " : std::string();
}

warning_prefix::~warning_prefix() { current_prefix = before_; }

warnings_collected::warnings_collected(py::list log) : log_(std::move(log)), before_(current_log)
{
    current_log = log_.ptr();
}

warnings_collected::~warnings_collected() { current_log = before_; }

void attach_draws(py::error_already_set& e, py::handle draws, const std::string& note)
{
    try {
        const py::handle value = e.value();
        guarded_setattr(value, "draws", draws);
        guarded_method(value, "add_note", note);
    } catch (py::error_already_set&) {
        // An exception type that takes no attributes keeps its own message.
    }
}

void warn_with_draws(const std::string& message, py::handle draws)
{
    warn_with_draws(PyExc_RuntimeWarning, message, draws);
}

void warn_with_draws(py::handle category, const std::string& message, py::handle draws)
{
    const std::string full = current_prefix + message;
    if (current_log != nullptr) {
        if (PyList_Append(current_log, py::make_tuple(category, full).ptr()) != 0) {
            throw py::error_already_set();
        }
        return;
    }
    // Level 1 is the frame that called `sample`: a C function has no frame.
    const char* text = full.c_str();
    PyObject* cat = category.ptr();
    // The warnings machinery is Python code: guarded as the callables are.
    if (stopping_at_exit([cat, text] { return PyErr_WarnEx(cat, text, 1); }) != 0) {
        py::error_already_set e;
        attach_draws(e, draws,
                     "The run completed and the sampler's state is up to date; its "
                         + std::to_string(py::len(draws))
                         + " draws are in this exception's `draws` attribute.");
        throw e;
    }
}

namespace {

std::size_t count_at_least(const std::vector<std::uint64_t>& values, const std::size_t bound)
{
    std::size_t n = 0;
    for (const auto v : values) {
        n += v >= bound ? 1 : 0;
    }
    return n;
}

double mean(const std::vector<double>& values)
{
    double sum = 0.0;
    for (const double v : values) {
        sum += v;
    }
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// What a finished run's kept iterations show, computed once.
struct run_symptoms {
    std::size_t n_kept, n_divergent, n_at_max, n_accept, max_tree_depth;
    bool never_moved, most_divergent, most_at_max, rarely_accepted;

    bool any() const { return never_moved || most_divergent || most_at_max || rarely_accepted; }
};

run_symptoms symptoms_of(const mcmc::chain_stats_t& stats, const unsigned fields,
                         const std::size_t n_accept, const std::size_t max_tree_depth,
                         const bool stood_still, const bool has_gradient)
{
    run_symptoms s{};
    s.n_kept = stats.log_density.size();
    s.n_accept = n_accept;
    s.max_tree_depth = max_tree_depth;
    s.n_divergent = (fields & stat_hamiltonian) ? count_nonzero(stats.diverging) : 0;
    s.n_at_max = (fields & stat_tree) ? count_at_least(stats.tree_depth, max_tree_depth) : 0;
    s.never_moved = s.n_kept >= 10 && (n_accept == 0 || stood_still);
    s.most_divergent = 2 * s.n_divergent > s.n_kept;
    s.most_at_max = 2 * s.n_at_max > s.n_kept;
    // Acceptance near 0 is a symptom of its own only where a gradient is.
    s.rarely_accepted = has_gradient && s.n_kept >= 10 && mean(stats.accept_prob) < 0.01;
    return s;
}

// A gradient with a flipped sign or a wrong factor stops every iteration.
const char* const check_gradient =
    " Every kept iteration was affected: if a gradient is given, compare it with finite "
    "differences (scipy.optimize.check_grad).";

// Divergences and trajectories cut at the maximum depth.
void warn_about_trees(const run_symptoms& s, const std::string& verdict, py::handle draws)
{
    const std::string of_kept = " of " + std::to_string(s.n_kept) + " kept iterations ";
    if (s.n_divergent > 0) {
        warn_with_draws(std::to_string(s.n_divergent) + of_kept
                            + "diverged; the draws may be biased. Try a smaller step size (NUTS: "
                              "a target_accept closer to 1), a precond closer to the inverse "
                              "posterior covariance, or a reparametrisation (for example a "
                              "non-centred form)."
                            + (s.most_divergent ? verdict : std::string()),
                        draws);
    }
    if (s.n_kept > 0 && 10 * s.n_at_max > s.n_kept) {
        warn_with_draws(std::to_string(s.n_at_max) + of_kept + "reached max_tree_depth ("
                            + std::to_string(s.max_tree_depth)
                            + "), so their trajectories were cut short. Try a precond closer to "
                              "the inverse posterior covariance, a larger max_tree_depth, or a "
                              "smaller target_accept."
                            + (s.n_at_max == s.n_kept ? check_gradient : "")
                            + (s.most_at_max ? verdict : std::string()),
                        draws);
    }
}

// A chain that never or barely moved.
void warn_about_moves(const run_symptoms& s, const double mean_accept, const std::string& verdict,
                      py::handle draws)
{
    const std::string never_moved_advice =
        " Check that the log density is finite at x0 and that the gradient is right, or try a "
        "smaller scale."
        + std::string(check_gradient) + verdict;
    const std::string kept = std::to_string(s.n_kept);
    if (s.never_moved && s.n_accept == 0) {
        warn_with_draws("No proposal was accepted in " + kept
                            + " kept iterations: the chain never moved." + never_moved_advice,
                        draws);
    } else if (s.never_moved) {
        // autoMALA's step size may shrink until its proposal is the point itself.
        warn_with_draws("The chain never moved: all " + kept + " kept draws are equal, although "
                            + std::to_string(s.n_accept)
                            + " proposals counted as accepted (each at the point itself)."
                            + never_moved_advice,
                        draws);
    } else if (s.rarely_accepted && !s.most_divergent && !s.most_at_max) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.2g", mean_accept);
        warn_with_draws(std::string("The mean acceptance rate of the ") + kept
                            + " kept iterations was " + rate
                            + ": the chain barely moved. Try a smaller step size." + verdict,
                        draws);
    }
}

// A chain that moved but hardly mixed: the effective sample size of its kept
// lp trace (Geyer's initial monotone sequence, as ArviZ and Stan estimate it)
// below 10, in a run of at least 100 kept iterations. Under 10 effective draws
// every estimate from the run carries an error of a third of a posterior
// standard deviation or more; an absolute floor spares long runs that are
// slow but usable (a random walk in 50 dimensions keeps about 1 in 100). Only
// AutoMALA checks: the estimate costs some 900 instructions per kept draw
// where the lp trace is slow (an FFT), as much as a quarter of what a
// random-walk iteration adds to its callable's call.
void warn_about_mixing(const mcmc::chain_stats_t& stats, const unsigned fields,
                       const run_symptoms& s, py::handle draws)
{
    constexpr std::size_t min_kept = 100;
    constexpr double min_ess = 10.0;
    if (!(fields & check_mixing) || s.n_kept < min_kept || s.never_moved) {
        return;
    }
    const double ess = stats::effective_sample_size(stats.log_density);
    if (!(ess < min_ess)) {
        return;
    }
    char about[32];
    std::snprintf(about, sizeof about, "%.2g", ess);
    warn_with_draws(std::string("In the kept iterations the chain hardly mixed (effective sample "
                                "size of lp about ")
                        + about + " of " + std::to_string(s.n_kept)
                        + " draws); estimates from these draws are unreliable. Run it longer, "
                          "or try a precond closer to the inverse posterior covariance or a "
                          "reparametrisation.",
                    draws);
}

}  // namespace

void warn_about_run(const mcmc::chain_stats_t& stats, const unsigned fields,
                    const std::size_t n_accept, const std::size_t max_tree_depth,
                    const bool stood_still, const std::function<std::string()>& gradient_verdict,
                    py::handle draws)
{
    const run_symptoms s = symptoms_of(stats, fields, n_accept, max_tree_depth, stood_still,
                                       static_cast<bool>(gradient_verdict));
    // Computed once, and only for a run with a symptom: it calls the callables.
    const std::string verdict = gradient_verdict && s.any() ? gradient_verdict() : std::string();
    warn_about_trees(s, verdict, draws);
    warn_about_moves(s, mean(stats.accept_prob), verdict, draws);
    warn_about_mixing(stats, fields, s, draws);
}

void warn_about_chains(const std::vector<const mcmc::chain_stats_t*>& chains, py::handle draws)
{
    constexpr std::size_t min_kept = 200;
    constexpr double max_rhat = 1.1;
    std::vector<const std::vector<double>*> traces;
    for (const mcmc::chain_stats_t* c : chains) {
        if (c->log_density.size() < min_kept) {
            return;
        }
        traces.push_back(&c->log_density);
    }
    const double rhat = stats::split_rhat(traces);
    if (!(rhat > max_rhat)) {
        return;
    }
    char about[32];
    std::snprintf(about, sizeof about, "%.3g", rhat);
    warn_with_draws("The " + std::to_string(chains.size())
                        + " chains disagree: the split R-hat of their lp traces is " + about
                        + " (above 1.1, over " + std::to_string(traces.front()->size())
                        + " kept draws each), so they are not yet sampling one distribution and "
                          "estimates from their draws are unreliable. Run them longer, or try a "
                          "precond closer to the inverse posterior covariance or a "
                          "reparametrisation.",
                    draws);
}

}  // namespace zorvi

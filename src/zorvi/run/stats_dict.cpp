// The statistics of a run as numpy arrays (`sample_stats`) and as the
// pickled state's entry (each array's bytes, so that states compare with ==).
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "../gil/exit_guard.hpp"
#include "report.hpp"

namespace zorvi {

namespace {

template <typename T>
py::array_t<T> to_array(const std::vector<T>& values)
{
    // The array gets its own copy of the values, so it stays valid when the record is later
    // changed or destroyed. An empty vector gives an array of length 0.
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Any nonzero byte becomes True, so the array's own bytes are 0 or 1, one per entry;
// stats_from_state reads them back as std::uint8_t.
py::array_t<bool> to_bool_array(const std::vector<std::uint8_t>& values)
{
    py::array_t<bool> out(static_cast<py::ssize_t>(values.size()));
    bool* data = out.mutable_data();
    for (std::size_t i = 0; i < values.size(); ++i) {
        data[i] = values[i] != 0;
    }
    return out;
}

// Reinterprets the raw bytes under `key` as values of T. The bytes carry no type, so T must have
// the width stats_to_dict wrote: for double, 24 bytes give 3 values, while 20 leave a remainder of
// 4 and are refused.
template <typename T>
std::vector<T> column_of(py::handle dict, const char* key)
{
    const std::string bytes = py::object(dict[key]).cast<py::bytes>();
    if (bytes.size() % sizeof(T) != 0) {
        throw std::invalid_argument(std::string("state: sample_stats[\"") + key
                                    + "\"] has a wrong length.");
    }
    std::vector<T> out(bytes.size() / sizeof(T));
    // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
    // bytes.
    if (!out.empty()) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
    }
    return out;
}

// One entry per kept iteration in every statistic kept.
void check_one_length(const mcmc::chain_stats_t& stats)
{
    const std::size_t n = stats.log_density.size();
    // A statistic that is not kept passes whatever its length; the others must match the lp
    // column.
    const auto fits = [n](const auto& column, const bool kept) { return !kept || column.size() == n; };
    if (!(fits(stats.accept_prob, true) && fits(stats.step_size, stats.keep_step_size)
          && fits(stats.diverging, stats.keep_hamiltonian) && fits(stats.energy, stats.keep_hamiltonian)
          && fits(stats.tree_depth, stats.keep_tree) && fits(stats.n_steps, stats.keep_tree))) {
        throw std::invalid_argument("state: the sample_stats arrays differ in length.");
    }
}

}  // namespace

// Built from stats_to_dict, so both share their keys and element types.
py::dict stats_to_state(const mcmc::chain_stats_t& stats, const unsigned fields)
{
    py::dict out;
    for (auto item : stats_to_dict(stats, fields)) {
        out[item.first] = guarded_method(item.second, "tobytes");
    }
    return out;
}

mcmc::chain_stats_t stats_from_state(py::handle dict, const unsigned fields)
{
    mcmc::chain_stats_t out;
    // Set before the columns are read: these flags decide which keys are required below and which
    // lengths check_one_length compares.
    out.keep_step_size = (fields & stat_step_size) != 0;
    out.keep_hamiltonian = (fields & stat_hamiltonian) != 0;
    out.keep_tree = (fields & stat_tree) != 0;
    out.log_density = column_of<double>(dict, "lp");
    out.accept_prob = column_of<double>(dict, "acceptance_rate");
    if (out.keep_step_size) {
        out.step_size = column_of<double>(dict, "step_size");
    }
    if (out.keep_hamiltonian) {
        out.diverging = column_of<std::uint8_t>(dict, "diverging");
        out.energy = column_of<double>(dict, "energy");
    }
    if (out.keep_tree) {
        // Written as signed 64-bit integers by stats_to_dict; the width is the same and the bit
        // patterns carry over unchanged.
        out.tree_depth = column_of<std::uint64_t>(dict, "tree_depth");
        out.n_steps = column_of<std::uint64_t>(dict, "n_steps");
    }
    check_one_length(out);
    return out;
}

// Clears a flag as well as setting it, and leaves the columns alone: fields of 5 keeps step_size
// and the tree statistics and turns the Hamiltonian ones off.
void keep_fields(mcmc::chain_stats_t& stats, const unsigned fields)
{
    stats.keep_step_size = (fields & stat_step_size) != 0;
    stats.keep_hamiltonian = (fields & stat_hamiltonian) != 0;
    stats.keep_tree = (fields & stat_tree) != 0;
}

py::dict stats_to_dict(const mcmc::chain_stats_t& stats, const unsigned fields)
{
    py::dict out;
    out["lp"] = to_array(stats.log_density);
    out["acceptance_rate"] = to_array(stats.accept_prob);
    // The bits of `fields` choose the entries here, not the record's keep flags, so both must come
    // from the same value.
    if (fields & stat_step_size) {
        out["step_size"] = to_array(stats.step_size);
    }
    if (fields & stat_hamiltonian) {
        out["diverging"] = to_bool_array(stats.diverging);
        out["energy"] = to_array(stats.energy);
    }
    if (fields & stat_tree) {
        std::vector<std::int64_t> depth(stats.tree_depth.begin(), stats.tree_depth.end());
        std::vector<std::int64_t> steps(stats.n_steps.begin(), stats.n_steps.end());
        out["tree_depth"] = to_array(depth);
        out["n_steps"] = to_array(steps);
    }
    return out;
}

}  // namespace zorvi

/*
 * Turns the `x0` and seed of a k-chain object into one start per chain, and tests and combines
 * per-chain values for the templates in the header. A single start goes from chain_starts to
 * jittered_starts, whose rows are then counted and split just like those of a 2-D x0. No state is
 * kept between calls, so the same x0, k and seed give the same starts again.
 */
#include "chain_set.hpp"

#include <sys/sysinfo.h>

#include "../gil/exit_guard.hpp"
#include "misc/mcmc_structs.hpp"
#include "stats/runif.hpp"

namespace zorvi {

namespace {

// Each step can be undone modulo 2^64, so two different seeds never hash to the same value.
std::uint64_t splitmix64(std::uint64_t z)
{
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

}  // namespace

Mat_t jittered_starts(const ColVec_t& x0, const std::size_t k, const std::uint64_t seed)
{
    std::uint64_t jitter_seed = splitmix64(seed);
    // Unsigned subtraction also covers seeds that wrap: with seed 2^64-1 and k = 3 the chains use
    // 2^64-1, 0 and 1, and a jitter_seed of 1 gives 2, below 3, so it is hashed again.
    while (jitter_seed - seed < k) {  // one of the chains' seeds: mod 2^64
        jitter_seed = splitmix64(jitter_seed);
    }
    mcmc::rand_engine_t engine(jitter_seed);
    Mat_t out(static_cast<Eigen::Index>(k), x0.size());
    for (Eigen::Index j = 0; j < out.rows(); ++j) {
        for (Eigen::Index i = 0; i < out.cols(); ++i) {
            out(j, i) = x0(i) + stats::runif(-1.0, 1.0, engine);
        }
    }
    return out;
}

void check_chains_fit(const std::size_t k, const std::size_t bytes_per_chain)
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return;
    }
    const unsigned long long memory =
        (static_cast<unsigned long long>(info.totalram) + info.totalswap) * info.mem_unit;
    // Dividing avoids the product k * bytes_per_chain, which could overflow for a huge k. The
    // divisor must not be zero; build's figure includes sizeof(record_t).
    if (k <= memory / bytes_per_chain) {
        return;
    }
    const std::string message = std::to_string(k) + " chains of about " + std::to_string(bytes_per_chain)
                                + " bytes each do not fit in this machine's memory ("
                                + std::to_string(memory) + " bytes).";
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

std::vector<std::optional<ColVec_t>> chain_starts(const start_arg& x0, const std::size_t k,
                                                  const std::uint64_t seed)
{
    std::vector<std::optional<ColVec_t>> starts(k);
    std::optional<Mat_t> rows = x0.each;
    // Rows given per chain take precedence over a single start. With neither, the k entries stay
    // empty.
    if (!rows && x0.one) {
        rows = jittered_starts(*x0.one, k, seed);
    }
    if (!rows) {
        return starts;
    }
    if (static_cast<std::size_t>(rows->rows()) != k) {
        throw std::invalid_argument("x0 has " + std::to_string(rows->rows())
                                    + " rows: one start per chain, " + std::to_string(k)
                                    + ", or a single start of d entries.");
    }
    for (std::size_t j = 0; j < k; ++j) {
        starts[j] = ColVec_t(rows->row(static_cast<Eigen::Index>(j)).transpose());
    }
    return starts;
}

void refuse_value(const std::string& what, const std::string& expected, py::handle given)
{
    throw py::type_error(what + " must be " + expected + ", not " + Py_TYPE(given.ptr())->tp_name);
}

std::optional<ColVec_t> one_start(const start_arg& x0, const std::string& shown)
{
    if (!x0.one && x0.given && !x0.given.is_none()) {
        refuse_value(shown + " argument 'x0'", "a 1-D array of floats or None", x0.given);
    }
    return x0.one;
}

py::object stack_chains(const py::list& values)
{
    const py::object numpy = guarded_import("numpy");
    try {
        return guarded_method(numpy, "stack", values);
    } catch (py::error_already_set& e) {
        // numpy.stack raises ValueError when shapes differ; other errors are passed on.
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        return values;
    }
}

bool is_per_chain(py::handle v, const int ndim, const std::size_t k, const char* name)
{
    const py::array a = py::array::ensure(v);
    if (!a || ndim < 0) {
        return false;
    }
    const bool square = a.ndim() == 2 && a.shape(0) == a.shape(1);
    // For ndim 2 and k = 4, a (4, 3) array holds one diagonal per chain, but a (4, 4) array is one
    // matrix for all. For ndim 0, a 1-D array of 4 is per chain.
    const bool per_chain = a.ndim() == ndim + 1 || (ndim == 2 && a.ndim() == 2 && !square);
    if (per_chain && static_cast<std::size_t>(a.shape(0)) != k) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(a.shape(0))
                                    + " rows: one per chain, " + std::to_string(k)
                                    + ", or one value for every chain.");
    }
    return per_chain;
}

}  // namespace zorvi

/*
 * Implements the parts of the sampler classes that do not depend on the traits type: claiming a
 * record for a run, refusing bad input, allocating the draws and passing them to numpy, and
 * converting a few Python arguments. The header's `sample` template claims the record first, then
 * runs the checks and the allocation before it stores any override, so that a throw from here
 * leaves the settings untouched. Refusals are C++ exceptions that pybind11 turns into Python ones.
 */
#include "sampler_class.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include <pthread.h>

namespace zorvi {

namespace {

constexpr auto max_count = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

[[noreturn]] void no_memory_for_draws(const std::size_t n_samples, const std::size_t n_cols,
                                      const std::string& bytes)
{
    const std::string message = std::to_string(n_samples) + " draws of dimension "
                                + std::to_string(n_cols) + " need " + bytes
                                + " bytes, which cannot be allocated.";
    // error_already_set takes over the Python error that is pending when it is constructed, so the
    // error must be set first.
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

}  // namespace

void refuse_uninitialised(PyObject* self)
{
    throw py::type_error(std::string(Py_TYPE(self)->tp_name)
                         + " object is not initialised: its constructor or __setstate__ has not"
                           " completed.");
}

void refuse_running(PyObject* self)
{
    throw std::runtime_error(std::string(Py_TYPE(self)->tp_name)
                             + " object is busy: a sample call of it is running with the"
                               " interpreter lock released. Wait until it returns.");
}

namespace {

// Raised only in the child of a fork; the parent's count stays. A record copied into the child
// therefore holds a count one lower than forks_seen() if it was claimed just before the fork.
std::uint64_t n_forks = 0;

// Registered when the module is loaded, before any run can be under way.
[[maybe_unused]] const int forks_counted = pthread_atfork(nullptr, nullptr, [] { ++n_forks; });

}  // namespace

std::uint64_t forks_seen() noexcept
{
    return n_forks;
}

run_claim::run_claim(sampler_record& rec) : rec_(rec)
{
    // Also true for a new record first used in a forked child, where 0 is compared with 1 or more;
    // clearing its unused marks changes nothing.
    if (!rec.runs_here()) {
        // The marks of a run that was under way when this process forked.
        rec.running = false;
        rec.run_depth = 0;
        rec.run_forks_seen = forks_seen();
    }
    const unsigned long me = PyThread_get_thread_ident();
    // A nested call from the same thread passes and takes the depth from 1 to 2. The throw comes
    // before the increment, which matters because the destructor does not run for a claim whose
    // constructor threw.
    if (rec.run_depth > 0 && rec.run_thread != me) {
        throw std::runtime_error("This sampler object is already sampling in another thread; "
                                 "one object runs one chain at a time (make one object per "
                                 "thread).");
    }
    rec.run_thread = me;
    ++rec.run_depth;
}

void check_run_lengths(const std::size_t n_burnin, const std::size_t n_samples)
{
    // Each is at most 2^63 - 1, so the sum cannot wrap here.
    if (n_burnin + n_samples > max_count) {
        throw std::invalid_argument("n_burnin + n_samples must not exceed 2^63 - 1 iterations.");
    }
}

void check_finite_start(const ColVec_t& initial_val)
{
    if (!initial_val.allFinite()) {
        throw std::invalid_argument("The starting point x0 must be finite.");
    }
}

void refuse_start(const mcmc::non_finite_start_error& e, const char* sampler,
                  const char* gradient_callable)
{
    char value[32];
    // Seventeen significant digits identify a double exactly, and the longest such text, 24
    // characters, fits the buffer.
    std::snprintf(value, sizeof value, "%.17g", e.value);
    if (e.quantity == mcmc::non_finite_start_error::quantity_t::gradient) {
        throw py::value_error(std::string(gradient_callable) + " returned a gradient with " + value
                              + " (element " + std::to_string(e.index) + " of "
                              + std::to_string(e.size)
                              + ") at x0: the chain cannot start there. Choose an x0 where the "
                                "gradient is finite.");
    }
    // What remains for the second text is minus infinity, a density of zero; NaN and plus infinity
    // take the first.
    const std::string why =
        std::isnan(e.value) || e.value > 0.0
            ? "the chain cannot start there"
            : std::string(sampler) + " cannot leave a point of zero density (RWMH, MALA and HMC can)";
    throw py::value_error(std::string("log_density returned ") + value + " at x0: " + why
                          + ". Choose an x0 where the log density is finite.");
}

// Stops at the first entry that differs from row 0. A single row counts as equal, since there is
// nothing to compare, while a NaN in a compared column gives false because it never equals itself.
bool all_rows_equal(const Mat_t& draws)
{
    if (draws.cols() == 0) {
        return false;  // nowhere to move
    }
    for (Eigen::Index r = 1; r < draws.rows(); ++r) {
        for (Eigen::Index c = 0; c < draws.cols(); ++c) {
            if (!(draws(r, c) == draws(0, c))) {
                return false;
            }
        }
    }
    return true;
}

void check_scale(const mcmc::fp_t scale)
{
    if (!std::isfinite(scale) || scale == 0.0) {
        throw std::invalid_argument("scale must be finite and non-zero.");
    }
}

Mat_t allocate_draws(const std::size_t n_samples, const Eigen::Index n_vals)
{
    const auto n_cols = static_cast<std::size_t>(n_vals);
    const auto max_bytes = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    // Dividing the limit avoids a product that could wrap. With 2 columns, (2^63 - 1) / 8 / 2
    // rounds down to 2^59 - 1 draws; one more would need 2^63 bytes.
    if (n_cols > 0 && n_samples > max_bytes / sizeof(double) / n_cols) {
        no_memory_for_draws(n_samples, n_cols, "more than 2^63 - 1");
    }
    try {
        return Mat_t(static_cast<Eigen::Index>(n_samples), n_vals);
    } catch (const std::bad_alloc&) {
        // The product cannot wrap here, as the test above has bounded it.
        no_memory_for_draws(n_samples, n_cols, std::to_string(n_samples * n_cols * sizeof(double)));
    }
}

namespace {

std::string shape_text(const Mat_t& m)
{
    // A single column is how a 1-D array is held, so it is shown in numpy's 1-D form: 3 x 1 prints
    // as (3,).
    if (m.cols() == 1) {
        return "(" + std::to_string(m.rows()) + ",)";
    }
    return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
}

}  // namespace

void check_precond_size(const Mat_t& precond, const Eigen::Index n_vals)
{
    // For n_vals = 3, sizes 3 x 1 and 3 x 3 pass and 3 x 2 is refused; an empty matrix passes for
    // every n_vals.
    const bool diagonal = precond.cols() == 1 && precond.rows() == n_vals;
    if (precond.size() > 0 && !diagonal && (precond.rows() != n_vals || precond.cols() != n_vals)) {
        const std::string n = std::to_string(n_vals);
        throw std::invalid_argument("precond has shape " + shape_text(precond)
                                    + ", but a starting point of length " + n + " needs an (" + n
                                    + ", " + n + ") matrix. A 1-D array of " + n
                                    + " entries is its diagonal.");
    }
}

void check_precond(const Mat_t& precond, const Eigen::Index n_vals)
{
    check_precond_size(precond, n_vals);
    if (precond.size() == 0) {
        return;
    }
    // A 1 x 1 matrix goes on to the full checks, which ask the same of its one entry.
    if (precond.cols() == 1 && precond.rows() > 1) {
        // Both tests are needed: NaN fails the first, but plus infinity passes it.
        if (!(precond.array() > 0.0).all() || !precond.allFinite()) {
            throw std::invalid_argument(
                "precond as a 1-D array is a diagonal: its entries must be finite and positive.");
        }
        return;
    }
    const char* not_spd = "precond must be a symmetric positive definite matrix.";
    // Must precede the symmetry test, where a NaN difference would compare false and not be
    // refused.
    if (!precond.allFinite()) {
        throw std::invalid_argument(not_spd);
    }
    // Symmetric up to rounding, relative to the matrix's largest entry.
    const double scale = precond.cwiseAbs().maxCoeff();
    // Being relative, the tolerance does not depend on the units: with a largest entry of 4,
    // mirrored entries may differ by up to 4e-10.
    if ((precond - precond.transpose()).cwiseAbs().maxCoeff() > 1e-10 * scale) {
        throw std::invalid_argument(not_spd);
    }
    // The factorisation reads only the lower triangle, so it would not notice an asymmetric
    // matrix; symmetry has to be settled first.
    const Eigen::LLT<Mat_t> llt(precond);
    if (llt.info() != Eigen::Success) {
        throw std::invalid_argument(not_spd);
    }
    // The factor is inspected as well as the status, so a zero pivot or an overflowed entry is
    // refused even when success is reported.
    const Mat_t chol = llt.matrixL();
    if (!(chol.diagonal().array() > 0.0).all() || !chol.allFinite()) {
        throw std::invalid_argument(not_spd);
    }
}

py::array hand_over(Mat_t&& draws_out)
{
    // The matrix moves to the heap so that it can outlive this call; sizes and data are read from
    // there, as the source has been moved from.
    auto* owned = new Mat_t(std::move(draws_out));
    py::capsule owner(owned, [](void* p) { delete static_cast<Mat_t*>(p); });
    const auto rows = static_cast<py::ssize_t>(owned->rows());
    const auto cols = static_cast<py::ssize_t>(owned->cols());
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    // Passing the capsule as base makes the array keep it alive and not copy; the matrix is freed
    // when the last reference goes. Strides are in bytes: 1000 x 3 draws step 8 down a column and
    // 8000 across.
    return py::array_t<double, py::array::f_style>({rows, cols}, {item, item * rows},
                                                   owned->data(), owner);
}

mcmc::metric_adaptation_t metric_from_name(const std::optional<std::string>& name)
{
    if (!name) {
        return mcmc::metric_adaptation_t::none;
    }
    if (*name == "diag") {
        return mcmc::metric_adaptation_t::diag;
    }
    if (*name == "dense") {
        return mcmc::metric_adaptation_t::dense;
    }
    if (*name == "low_rank") {
        return mcmc::metric_adaptation_t::low_rank;
    }
    // The message is matched whole by callers; NUTS's 'low_rank' is in its docs.
    throw std::invalid_argument("adapt_metric must be None, 'diag' or 'dense'.");
}

// The inverse of metric_from_name, so a name read from a property or a pickled state can be given
// back; `none` becomes None.
std::optional<std::string> metric_name(const mcmc::metric_adaptation_t kind)
{
    switch (kind) {
        case mcmc::metric_adaptation_t::diag:
            return "diag";
        case mcmc::metric_adaptation_t::dense:
            return "dense";
        case mcmc::metric_adaptation_t::low_rank:
            return "low_rank";
        default:
            return std::nullopt;
    }
}

bool load_flag(PyObject* src, const char* name)
{
    // numpy's bool scalar counts as a bool; of the other ints, 0 and 1.
    const char* type_name = Py_TYPE(src)->tp_name;
    // Comparing type names needs no numpy import, and both spellings of its bool scalar are
    // accepted.
    if (PyBool_Check(src) || std::strcmp(type_name, "numpy.bool") == 0
        || std::strcmp(type_name, "numpy.bool_") == 0) {
        return PyObject_IsTrue(src) == 1;
    }
    // The exact check leaves out subclasses of int, which are refused by their type name.
    if (PyLong_CheckExact(src)) {
        const long v = PyLong_AsLong(src);
        if (v == 0 || v == 1) {
            return v == 1;
        }
        // An int too large for a long yields -1 with an OverflowError pending; it is cleared so
        // that only the TypeError below is raised.
        PyErr_Clear();
    }
    throw py::type_error(std::string(name) + " must be a bool (True or False), not "
                         + (PyLong_CheckExact(src) ? "the int " + std::string(py::str(src))
                                                   : std::string(type_name))
                         + ".");
}

}  // namespace zorvi

namespace pybind11 {
namespace detail {

// Throws on a wrong type, where returning false would make pybind11 report a failed overload
// match.
bool type_caster<zorvi::metric_name_arg>::load(handle src, bool)
{
    if (src.is_none()) {
        value.value.reset();
        return true;
    }
    if (PyUnicode_Check(src.ptr())) {
        value.value = src.cast<std::string>();
        return true;
    }
    throw type_error(std::string("adapt_metric must be None or a str, not ")
                     + Py_TYPE(src.ptr())->tp_name + ".");
}

}  // namespace detail
}  // namespace pybind11

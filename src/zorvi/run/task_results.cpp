/*
 * Takes apart and checks the tuple that one chain's task returned, throwing through refuse at the
 * first mismatch, so callers have no error value to test. task_result_entries comes first, since
 * the other checks work on that tuple's entries. checked_task_draws settles the dtype and shape,
 * load_task_state fills the one-chain object, and check_task_state then compares the loaded record
 * with the draws and with task_sent. That last step indexes the draws directly, so it relies on an
 * array that has already passed checked_task_draws.
 */
#include "task_results.hpp"

#include <algorithm>
#include <cstring>

#include "../gil/exit_guard.hpp"
#include "../gil/signals.hpp"

namespace zorvi {

namespace {

[[noreturn]] void refuse(const task_sent& sent, const std::string& why)
{
    throw py::value_error("chain " + std::to_string(sent.chain)
                          + ": the executor's result is not this chain's run: " + why
                          + "; every chain is left as it was.");
}

std::string rows_by_cols(const std::size_t rows, const Eigen::Index cols)
{
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

std::string python_type(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Entry (row, col) of a float64 array, read bytewise: an array that crossed a
// process (pickle protocol 5's buffers) may lie at an address not aligned for
// a double.
double entry_at(const py::array& a, const py::ssize_t row, const py::ssize_t col)
{
    double value = 0.0;
    // Strides are in bytes and may be those of a Fortran-ordered array or a view, since
    // checked_task_draws tests no memory order; hence the char pointer and no assumption of packed
    // rows.
    std::memcpy(&value, static_cast<const char*>(a.data()) + row * a.strides(0) + col * a.strides(1),
                sizeof value);
    return value;
}

// An exception's one-line text (a KeyboardInterrupt passes).
std::string first_line(py::error_already_set& e)
{
    // The bare throw rethrows the exception being handled, so this must be called from inside a
    // catch block, as load_task_state does. Without it a Ctrl-C during loading would be reported
    // as a bad state.
    if (e.matches(PyExc_KeyboardInterrupt)) {
        throw;
    }
    const std::string text = py::str(e.value()).cast<std::string>();
    // Without a newline find gives npos, and substr then keeps the whole text.
    return text.substr(0, text.find('\n'));
}

// The sent stream `n` outputs on, brought there in chunks between which a
// Ctrl-C is seen (a result claiming an absurd count is not waited for).
mcmc::rand_engine_t stream_after(mcmc::rand_engine_t stream, std::uint64_t n)
{
    // The chunk is 16777216 outputs: for n = 40000000 the steps are 16777216, 16777216 and
    // 6445568, with a signal check after each. The engine came by value, so the sent stream itself
    // does not move, and n = 0 returns it unchanged.
    constexpr std::uint64_t chunk = std::uint64_t{1} << 24;
    while (n > 0) {
        const std::uint64_t step = std::min(n, chunk);
        stream.discard(step);
        n -= step;
        check_signals();
    }
    return stream;
}

std::uint64_t outputs_drawn(py::handle outputs, const task_sent& sent)
{
    // The exact check also turns away bool, a subclass of int, so True does not pass as 1.
    if (!PyLong_CheckExact(outputs.ptr())) {
        refuse(sent, "its count of the stream's outputs is " + python_type(outputs) + ", not int");
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(outputs.ptr());
    // 2**64 - 1 converts to the same value that signals failure, so only a pending Python error
    // tells the two apart. A negative or larger int sets one, which is cleared because the
    // ValueError thrown next takes its place.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        refuse(sent, "its count of the stream's outputs is not an int from 0 to 2**64 - 1");
    }
    return n;
}

}  // namespace

py::tuple task_result_entries(py::handle result, const task_sent& sent)
{
    // The type test must come first: PyTuple_GET_SIZE does no checking of its own.
    if (!PyTuple_CheckExact(result.ptr())
        || (PyTuple_GET_SIZE(result.ptr()) != 4 && PyTuple_GET_SIZE(result.ptr()) != 5)) {
        const std::string what = PyTuple_Check(result.ptr())
                                     ? "a tuple of " + std::to_string(PyTuple_GET_SIZE(result.ptr()))
                                     : python_type(result);
        refuse(sent, "it is " + what + ", not the task's tuple of 4 (draws, sample_stats, state, "
                         "the stream's outputs drawn)");
    }
    return py::reinterpret_borrow<py::tuple>(result);
}

namespace {

bool is_warning_pair(py::handle pair)
{
    if (!PyTuple_CheckExact(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
        return false;
    }
    PyObject* category = PyTuple_GET_ITEM(pair.ptr(), 0);
    // PyType_IsSubtype needs a real type object, so PyType_Check guards the cast.
    return PyType_Check(category) != 0
           && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(category),
                               reinterpret_cast<PyTypeObject*>(PyExc_Warning)) != 0
           && PyUnicode_CheckExact(PyTuple_GET_ITEM(pair.ptr(), 1)) != 0;
}

}  // namespace

py::list checked_task_warnings(const py::tuple& result, const task_sent& sent)
{
    if (result.size() < 5) {
        return py::list();
    }
    const py::handle log = result[4];
    bool fits = PyList_CheckExact(log.ptr()) != 0;
    // Having fits in the loop condition ends the scan at the first bad pair and keeps
    // PyList_GET_SIZE away from an object that is not a list.
    for (Py_ssize_t i = 0; fits && i < PyList_GET_SIZE(log.ptr()); ++i) {
        fits = is_warning_pair(PyList_GET_ITEM(log.ptr(), i));
    }
    if (!fits) {
        refuse(sent, "its warnings are not a list of (Warning subclass, str) pairs");
    }
    return py::reinterpret_borrow<py::list>(log);
}

py::array checked_task_draws(py::handle draws, const task_sent& sent)
{
    const std::string expected = "float64 of shape " + rows_by_cols(sent.n_rows, sent.dim);
    if (!py::isinstance<py::array>(draws)) {
        refuse(sent, "its draws are " + python_type(draws) + ", not an array " + expected);
    }
    const auto a = py::reinterpret_borrow<py::array>(draws);
    std::string shape = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        shape += (i ? ", " : "") + std::to_string(a.shape(i));
    }
    // Written as Python writes a shape: (5,) for one axis, (5, 3) for two.
    shape += a.ndim() == 1 ? ",)" : ")";
    // ndim is tested before the axes are read, since asking a 1-D array for shape(1) would throw.
    const bool fits = a.dtype().equal(py::dtype::of<double>()) && a.ndim() == 2
                      && static_cast<std::size_t>(a.shape(0)) == sent.n_rows && a.shape(1) == sent.dim;
    if (!fits) {
        refuse(sent, "its draws are " + py::str(a.dtype()).cast<std::string>() + " of shape " + shape
                         + ", not " + expected);
    }
    return a;
}

void load_task_state(py::handle object, py::handle state, const task_sent& sent)
{
    try {
        guarded_method(object, "__setstate__", state);
    } catch (py::error_already_set& e) {
        refuse(sent, "its state does not load (" + first_line(e) + ")");
    }
}

void check_task_state(const sampler_record& done, const std::size_t n_entries,
                      py::handle outputs, const py::array& draws, const task_sent& sent)
{
    if (n_entries != sent.state_entries) {
        refuse(sent, "its state has " + std::to_string(n_entries) + " entries, not "
                         + std::to_string(sent.state_entries) + " as the chain's");
    }
    if (done.n_chains) {
        refuse(sent, "its state holds " + std::to_string(done.n_chains) + " chains, not one");
    }
    if (!done.current_val || done.current_val->size() != sent.dim) {
        refuse(sent, "its state is of dimension "
                         + (done.current_val ? std::to_string(done.current_val->size()) : "none")
                         + ", not " + std::to_string(sent.dim));
    }
    if (done.settings.rng_seed_value != sent.seed) {
        refuse(sent, "its state has seed " + std::to_string(done.settings.rng_seed_value)
                         + ", not the chain's " + std::to_string(sent.seed));
    }
    // The sent engine is advanced by the count the task reported and must then equal the engine in
    // the returned state. With a count of 500 the state has to stand exactly 500 outputs past the
    // sent one, so a right seed at a wrong position is still refused.
    if (stream_after(sent.stream, outputs_drawn(outputs, sent)) != done.settings.rand_engine) {
        refuse(sent, "its random stream does not continue the chain's");
    }
    if (!done.last_stats || done.last_stats->log_density.size() != sent.n_rows) {
        refuse(sent, "its state holds the statistics of "
                         + std::to_string(done.last_stats ? done.last_stats->log_density.size() : 0)
                         + " iterations, not " + std::to_string(sent.n_rows));
    }
    for (Eigen::Index i = 0; i < sent.dim; ++i) {
        // Compared exactly, with no tolerance: the last row and the position must hold equal
        // doubles. current_val can be indexed up to sent.dim because its size was checked above.
        if (entry_at(draws, draws.shape(0) - 1, i) != (*done.current_val)(i)) {
            refuse(sent, "its draws do not end where its state stands");
        }
    }
}

}  // namespace zorvi

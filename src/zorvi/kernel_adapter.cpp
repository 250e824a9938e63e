#include "kernel_adapter.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "interpreter_lock.hpp"

// numpy's C API is confined to this unit; its function table is static here.
#include <numpy/arrayobject.h>

namespace zorvi {

namespace {

// The float64 descriptor, looked up once: creating an array from it directly
// skips the type-number lookup of every call. Kept for the process lifetime.
PyArray_Descr* float64_descr = nullptr;

}  // namespace

void init_numpy()
{
    if (_import_array() < 0) {
        throw py::error_already_set();
    }
    float64_descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (!float64_descr) {
        throw py::error_already_set();
    }
}

namespace {

constexpr const char* log_density_name = "log_density";
constexpr const char* gradient_name = "grad_log_density";

// A new float64 array that owns a copy of the position.
PyObject* new_position_array(const mcmc::ColVec_t& vals)
{
    npy_intp n = static_cast<npy_intp>(vals.size());
    Py_INCREF(float64_descr);  // the constructor steals a reference
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, float64_descr, 1, &n, nullptr, nullptr,
                                         0, nullptr);
    if (!arr) {
        throw py::error_already_set();
    }
    if (n > 0) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), vals.data(),
                    static_cast<std::size_t>(n) * sizeof(double));
    }
    return arr;
}

// fn(copy of position), as a new reference.
py::object call_with_position(PyObject* fn, const char* name, const mcmc::ColVec_t& vals)
{
    if (fn == Py_None) {
        throw std::runtime_error(std::string(name) + " is None, but the sampler needs to call it.");
    }
    PyObject* arr = new_position_array(vals);
    PyObject* result = stopping_at_exit([&] { return PyObject_CallOneArg(fn, arr); });
    Py_DECREF(arr);
    if (!result) {
        throw py::error_already_set();
    }
    py::object owned = py::reinterpret_steal<py::object>(result);
    // Signal handlers and other threads' turns come when the interpreter's
    // loop checks for them, which a callable written in C never does:
    // without these Ctrl-C would wait for the whole run, and so would every
    // other thread.
    stopping_at_exit([fn] {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (!runs_interpreter_loop(fn)) {
            give_turn_if_due();
        }
    });
    return owned;
}

// The standard beginning of a conversion error, then who returned the value
// and what was expected.
[[noreturn]] void cannot_cast(PyObject* obj, const char* name, const char* expected)
{
    const std::string type_name = py::str(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    throw py::cast_error("Unable to cast Python instance of type " + type_name + " returned by "
                         + name + ": expected " + expected + ".");
}

// An exception raised by the result's own conversion (its __float__ or
// __array__) passes through as itself, with a note naming the callable.
[[noreturn]] void conversion_failed(const char* name)
{
    PyObject* exc = PyErr_GetRaisedException();
    const std::string note = std::string("while converting the result of ") + name;
    PyObject* added = PyObject_CallMethod(exc, "add_note", "s", note.c_str());
    if (added) {
        Py_DECREF(added);
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    throw py::error_already_set();
}

// A number as a double, as float() would convert it.
double number_to_double(PyObject* obj, const char* name, const char* expected)
{
    if (PyFloat_Check(obj)) {
        return PyFloat_AS_DOUBLE(obj);
    }
    const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || (!nb->nb_float && !nb->nb_index)) {
        cannot_cast(obj, name, expected);
    }
    const double val = PyFloat_AsDouble(obj);
    if (val == -1.0 && PyErr_Occurred()) {
        conversion_failed(name);
    }
    return val;
}

bool is_plain_float64_vector(PyObject* obj)
{
    if (!PyArray_CheckExact(obj)) {
        return false;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_NDIM(arr) == 1 && PyArray_TYPE(arr) == NPY_DOUBLE
           && PyArray_ISCARRAY_RO(arr) && PyArray_ISNOTSWAPPED(arr);
}

void copy_plain_vector(PyObject* obj, mcmc::ColVec_t& out)
{
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    const npy_intp n = PyArray_DIM(arr, 0);
    out.resize(static_cast<Eigen::Index>(n));
    if (n > 0) {
        std::memcpy(out.data(), PyArray_DATA(arr), static_cast<std::size_t>(n) * sizeof(double));
    }
}

// numpy's dtype kinds of booleans, integers, floats, complex numbers and
// objects (whose elements are converted one by one).
bool is_number_kind(const char kind)
{
    switch (kind) {
    case 'b': case 'i': case 'u': case 'f': case 'c': case 'O':
        return true;
    default:
        return false;
    }
}

// Any other array-like of numbers: 1-D, or n x 1. Elements of an object array
// convert as a log density does; numeric arrays are cast to float64.
void copy_array_like(PyObject* obj, mcmc::ColVec_t& out)
{
    constexpr const char* expected = "a vector of floats (a 1-D array or an n x 1 array)";
    PyObject* raw = PyArray_FromAny(obj, nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr);
    if (!raw) {
        conversion_failed(gradient_name);
    }
    const py::object owned = py::reinterpret_steal<py::object>(raw);
    auto* arr = reinterpret_cast<PyArrayObject*>(raw);
    const int ndim = PyArray_NDIM(arr);
    const char kind = PyArray_DESCR(arr)->kind;
    if (!(ndim == 1 || (ndim == 2 && PyArray_DIM(arr, 1) == 1)) || !is_number_kind(kind)) {
        cannot_cast(obj, gradient_name, expected);
    }
    const npy_intp n = PyArray_DIM(arr, 0);
    out.resize(static_cast<Eigen::Index>(n));
    if (kind == 'O') {
        for (npy_intp i = 0; i < n; ++i) {
            auto* item = *static_cast<PyObject**>(ndim == 1 ? PyArray_GETPTR1(arr, i)
                                                             : PyArray_GETPTR2(arr, i, 0));
            out[static_cast<Eigen::Index>(i)] = number_to_double(item, gradient_name, expected);
        }
        return;
    }
    if (n == 0) {
        return;
    }
    // out's memory seen as a float64 array of the source's shape; numpy casts into it.
    Py_INCREF(float64_descr);
    PyObject* view = PyArray_NewFromDescr(&PyArray_Type, float64_descr, ndim, PyArray_DIMS(arr),
                                          nullptr, out.data(), NPY_ARRAY_CARRAY, nullptr);
    if (!view) {
        throw py::error_already_set();
    }
    const int copied = PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(view), arr);
    Py_DECREF(view);
    if (copied < 0) {
        conversion_failed(gradient_name);
    }
}

// A gradient result into out, whose contents and length it replaces; one
// whose length is not n is refused.
void convert_gradient(PyObject* result, const Eigen::Index n, mcmc::ColVec_t& out)
{
    if (is_plain_float64_vector(result)) {
        copy_plain_vector(result, out);
    } else {
        copy_array_like(result, out);
    }
    if (out.size() != n) {
        throw py::value_error("grad_log_density returned a gradient of length "
                              + std::to_string(out.size()) + " for a position of length "
                              + std::to_string(n) + ".");
    }
}

bool has_array_protocol(PyObject* obj)
{
    return PyObject_HasAttrString(obj, "__array__") != 0
           || PyObject_HasAttrString(obj, "__array_interface__") != 0
           || PyObject_HasAttrString(obj, "__array_struct__") != 0;
}

// What numpy would read as an array of at least one dimension. Numbers,
// strings, numpy scalars and 0-d arrays are not; the common cases are
// decided without an attribute lookup.
bool is_array_like(PyObject* obj)
{
    if (PyArray_Check(obj)) {
        return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) > 0;
    }
    if (PyArray_IsAnyScalar(obj)) {
        return false;
    }
    return PySequence_Check(obj) || PyObject_CheckBuffer(obj) || has_array_protocol(obj);
}

// (log density, gradient): a tuple of two whose first element is not
// array-like and whose second is. A tuple of two numbers stays a 2-D
// gradient, and so does one of two length-1 arrays (a 2 x 1 gradient), as
// before this form existed; a first element that is not a number is then
// refused by the value's conversion, naming the callable.
bool is_value_gradient_pair(PyObject* result)
{
    return PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 2
           && !is_array_like(PyTuple_GET_ITEM(result, 0))
           && is_array_like(PyTuple_GET_ITEM(result, 1));
}

gradient_form form_of(PyObject* result)
{
    return is_value_gradient_pair(result) ? gradient_form::value_and_gradient
                                          : gradient_form::gradient;
}

}  // namespace

mcmc::fp_t call_log_density(PyObject* log_density, const mcmc::ColVec_t& vals)
{
    const py::object result = call_with_position(log_density, log_density_name, vals);
    return number_to_double(result.ptr(), log_density_name, "a float");
}

bool recent_points::holds(const entry& e, const mcmc::ColVec_t& vals)
{
    // Bits, not values: -0.0 and 0.0 are different points to a callable.
    // Most misses differ in the first coordinate, settled without memcmp.
    const Eigen::Index n = vals.size();
    if (!e.valid || e.point.size() != n) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    std::uint64_t a, b;
    std::memcpy(&a, e.point.data(), sizeof a);
    std::memcpy(&b, vals.data(), sizeof b);
    return a == b
           && std::memcmp(e.point.data(), vals.data(), static_cast<std::size_t>(n) * sizeof(double))
                  == 0;
}

std::optional<mcmc::fp_t> recent_points::recall(const mcmc::ColVec_t& vals,
                                                mcmc::ColVec_t* grad_out)
{
    const entry* e = find(vals, grad_out != nullptr);
    if (!e) {
        return std::nullopt;
    }
    if (grad_out) {
        *grad_out = e->grad;
    }
    return e->value;
}

recent_points::entry* recent_points::find(const mcmc::ColVec_t& vals, const bool wants_gradient)
{
    // Most requests are at the last point evaluated (a leapfrog step starts
    // where the previous one ended).
    entry* hit = last_evaluated_ && holds(*last_evaluated_, vals) ? last_evaluated_ : nullptr;
    for (int i = 0; !hit && i < n_entries; ++i) {
        if (holds(entries_[i], vals)) {
            hit = &entries_[i];
        }
    }
    // A jump: the last run of evaluations ended at the last point evaluated,
    // and a gradient asked for at a known point starts the next run. (A new
    // point may continue the last run or start one: nothing is pinned.)
    if (hit != last_evaluated_ && last_evaluated_ && last_evaluated_->valid
        && (hit || !wants_gradient)) {
        pin(*last_evaluated_);
        if (hit && wants_gradient) {
            pin(*hit);
        }
    }
    if (hit) {
        hit->used = ++clock_;
    }
    return hit;
}

recent_points::entry& recent_points::replace_oldest()
{
    entry* oldest = nullptr;
    for (entry& e : entries_) {
        if (!e.valid) {
            oldest = &e;
            break;
        }
        if (!e.pinned && (!oldest || e.used < oldest->used)) {
            oldest = &e;
        }
    }
    // At most max_pinned < n_entries entries are pinned, so one is found.
    oldest->valid = false;
    oldest->used = ++clock_;
    last_evaluated_ = oldest;
    return *oldest;
}

void recent_points::pin(entry& e)
{
    if (e.pinned) {
        return;
    }
    if (n_pinned_ == max_pinned) {
        entry* first = nullptr;
        for (entry& p : entries_) {
            if (p.pinned && (!first || p.pinned < first->pinned)) {
                first = &p;
            }
        }
        first->pinned = 0;
        --n_pinned_;
    }
    e.pinned = ++clock_;
    ++n_pinned_;
}

void same_density_check::saw_value(const mcmc::ColVec_t& vals, const mcmc::fp_t value)
{
    if (done_ || have_first_) {
        return;
    }
    first_point_ = vals;
    first_value_ = value;
    have_first_ = true;
}

bool same_density_check::at_first_point(const mcmc::ColVec_t& vals) const
{
    return have_first_ && first_point_.size() == vals.size()
           && (vals.size() == 0
               || std::memcmp(first_point_.data(), vals.data(),
                              static_cast<std::size_t>(vals.size()) * sizeof(double))
                      == 0);
}

void same_density_check::compare(const mcmc::fp_t alone, const mcmc::fp_t combined)
{
    // Equal infinities agree, and so do two NaNs: nothing to compare there.
    if (alone == combined || (std::isnan(alone) && std::isnan(combined))) {
        return;
    }
    const double scale = std::fmax(1.0, std::fmax(std::fabs(alone), std::fabs(combined)));
    if (std::fabs(alone - combined) <= 1e-5 * scale) {
        return;
    }
    char values[160];
    std::snprintf(values, sizeof values,
                  "log_density returned %.17g, grad_log_density %.17g with its gradient", alone,
                  combined);
    throw py::value_error(std::string("log_density and grad_log_density disagree at the same "
                                      "point: ")
                          + values
                          + ". Both must compute the same log density, with the same additive "
                            "constant.");
}

grad_log_kernel_adapter::grad_log_kernel_adapter(
    PyObject* log_density, PyObject* grad_log_density,
    const compiled_fn<compiled_log_density_t> compiled_log_density)
    : log_density_(log_density),
      grad_log_density_(grad_log_density),
      compiled_log_density_(compiled_log_density),
      one_callable_(grad_log_density == Py_None && log_density != Py_None
                    && !compiled_log_density.fn),
      run_(std::make_shared<run_state>())
{
    if (one_callable_) {
        grad_log_density_ = log_density;
        run_->form = gradient_form::value_and_gradient;
        run_->check.skip();
    }
}

// log_density's result when it must be the pair: a run without a gradient
// callable has no other way to the gradient.
py::object grad_log_kernel_adapter::call_for_pair(const mcmc::ColVec_t& vals) const
{
    py::object result = call_with_position(log_density_, log_density_name, vals);
    if (!is_value_gradient_pair(result.ptr())) {
        const std::string type_name = py::str(reinterpret_cast<PyObject*>(Py_TYPE(result.ptr())));
        throw py::type_error("grad_log_density is None, but the sampler needs the gradient, and "
                             "log_density returned " + type_name
                             + ", not a (log density, gradient) pair. Pass grad_log_density, or "
                               "let log_density return the pair (log density, gradient).");
    }
    return result;
}

mcmc::fp_t grad_log_kernel_adapter::value_alone(const mcmc::ColVec_t& vals) const
{
    mcmc::fp_t value;
    if (compiled_log_density_.fn) {
        value = call_compiled_log_density(compiled_log_density_, vals, run_->scratch);
        give_turn_if_due();
    } else if (one_callable_) {
        const py::object pair = call_for_pair(vals);
        value = number_to_double(PyTuple_GET_ITEM(pair.ptr(), 0), log_density_name, "a float");
    } else {
        value = call_log_density(log_density_, vals);
    }
    if (!run_->check.done()) {
        run_->check.saw_value(vals, value);
    }
    return value;
}

mcmc::fp_t grad_log_kernel_adapter::operator()(const mcmc::ColVec_t& vals,
                                               mcmc::ColVec_t* grad_out, void*) const
{
    run_->asked_for_gradient = run_->asked_for_gradient || grad_out;
    if (run_->form == gradient_form::value_and_gradient) {
        return from_pairs(vals, grad_out);
    }
    // Undecided or plain gradients: the two-callable form's calls exactly,
    // the gradient and then the log density, nothing remembered.
    if (grad_out) {
        const py::object result = call_with_position(grad_log_density_, gradient_name, vals);
        const gradient_form returned = form_of(result.ptr());
        hold_to_form(returned);
        if (returned == gradient_form::value_and_gradient) {
            return store_pair(result.ptr(), vals, grad_out);
        }
        convert_gradient(result.ptr(), vals.size(), *grad_out);
    }
    return value_alone(vals);
}

mcmc::fp_t grad_log_kernel_adapter::from_pairs(const mcmc::ColVec_t& vals,
                                               mcmc::ColVec_t* grad_out) const
{
    if (const std::optional<mcmc::fp_t> known = run_->recent.recall(vals, grad_out)) {
        return *known;
    }
    if (!grad_out) {
        return value_alone(vals);
    }
    if (one_callable_) {
        return store_pair(call_for_pair(vals).ptr(), vals, grad_out);
    }
    const py::object result = call_with_position(grad_log_density_, gradient_name, vals);
    hold_to_form(form_of(result.ptr()));
    return store_pair(result.ptr(), vals, grad_out);
}

// The pair converted and remembered (nothing is, if a conversion fails).
mcmc::fp_t grad_log_kernel_adapter::store_pair(PyObject* pair, const mcmc::ColVec_t& vals,
                                               mcmc::ColVec_t* grad_out) const
{
    const mcmc::fp_t value = run_->recent.remember(vals, *grad_out, [&](mcmc::ColVec_t& grad) {
        const mcmc::fp_t value =
            number_to_double(PyTuple_GET_ITEM(pair, 0), gradient_name, "a float");
        convert_gradient(PyTuple_GET_ITEM(pair, 1), vals.size(), grad);
        return value;
    });
    run_->check.saw_combined(vals, value, [this](const mcmc::ColVec_t& at) { return value_alone(at); });
    return value;
}

// The first gradient call of a run decides its form; a later change is
// refused rather than guessed at.
void grad_log_kernel_adapter::hold_to_form(const gradient_form returned) const
{
    gradient_form& form = run_->form;
    if (form == gradient_form::undecided) {
        form = returned;
        return;
    }
    if (form == returned) {
        return;
    }
    const char* pair = "a (log density, gradient) pair";
    const char* gradient = "a gradient";
    const bool now_pair = returned == gradient_form::value_and_gradient;
    throw py::value_error(std::string("grad_log_density returned ") + (now_pair ? pair : gradient)
                          + ", but earlier in this run it returned " + (now_pair ? gradient : pair)
                          + "; a run takes one form throughout.");
}

}  // namespace zorvi

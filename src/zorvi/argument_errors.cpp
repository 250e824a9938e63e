#include "argument_errors.hpp"

#include <cstring>
#include <map>
#include <optional>

namespace zorvi {

namespace {

struct diagnosis {
    std::string shown;
    std::vector<parameter_type> types;
    std::vector<keyword_hint> hints;
};

// "; " and the hint for a keyword the function does not take, or "".
std::string hint_for(const diagnosis& d, const char* keyword)
{
    for (const keyword_hint& h : d.hints) {
        if (h.keyword == keyword) {
            return "; " + h.hint;
        }
    }
    return "";
}

// By function record; written while the module is set up, read only on a
// failed call.
std::map<const py::detail::function_record*, diagnosis>& diagnoses()
{
    static auto* all = new std::map<const py::detail::function_record*, diagnosis>();
    return *all;
}

PyCFunctionWithKeywords pybind11_dispatcher = nullptr;

const py::detail::function_record* record_of(PyObject* capsule)
{
    return static_cast<const py::detail::function_record*>(
        PyCapsule_GetPointer(capsule, py::detail::get_function_record_capsule_name()));
}

std::string type_of(PyObject* value)
{
    if (PyLong_CheckExact(value)) {
        return "the int " + std::string(py::str(value));
    }
    return Py_TYPE(value)->tp_name;
}

std::string quoted_list(const std::vector<std::string>& names)
{
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

// Parameter i of a diagnosed function, as pybind11's record lists it after self.
struct parameters {
    const py::detail::function_record& rec;
    const diagnosis& d;
    std::size_t count() const { return rec.args.size() - 1; }
    std::size_t n_positional() const { return static_cast<std::size_t>(rec.nargs_pos) - 1; }
    bool has_default(std::size_t i) const { return static_cast<bool>(rec.args[i + 1].value); }
    std::string name(std::size_t i) const { return rec.args[i + 1].name; }
};

std::string too_many_positional(const parameters& p, const std::size_t n_given)
{
    const std::size_t n_positional = p.n_positional();
    std::size_t n_required = 0;
    for (std::size_t i = 0; i < n_positional; ++i) {
        n_required += p.has_default(i) ? 0 : 1;
    }
    const std::string takes = n_required == n_positional
                                  ? std::to_string(n_positional)
                                  : "from " + std::to_string(n_required) + " to "
                                        + std::to_string(n_positional);
    return p.d.shown + " takes " + takes + " positional argument"
           + (n_positional == 1 ? "" : "s") + " but " + std::to_string(n_given)
           + (n_given == 1 ? " was" : " were") + " given";
}

// The keywords placed among the given values; a message when one cannot be
// ("" when none applies), nullopt when all are placed.
std::optional<std::string> place_keywords(const parameters& p, PyObject* kwargs,
                                          std::vector<PyObject*>& given)
{
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            return p.d.shown + " keywords must be strings";
        }
        const char* key_text = PyUnicode_AsUTF8(key);
        if (!key_text) {
            PyErr_Clear();
            return std::string();
        }
        std::size_t i = 0;
        while (i < p.count() && p.name(i) != key_text) {
            ++i;
        }
        if (i == p.count()) {
            return p.d.shown + " got an unexpected keyword argument '" + key_text + "'"
                   + hint_for(p.d, key_text);
        }
        if (given[i]) {
            return p.d.shown + " got multiple values for argument '" + key_text + "'";
        }
        given[i] = value;
    }
    return std::nullopt;
}

// A required argument missing, or one of the wrong type; "" when none is.
std::string missing_or_wrong(const parameters& p, const std::vector<PyObject*>& given)
{
    std::vector<std::string> missing;
    std::vector<std::string> missing_keyword;
    for (std::size_t i = 0; i < p.count(); ++i) {
        if (!given[i] && !p.has_default(i)) {
            (i < p.n_positional() ? missing : missing_keyword).push_back(p.name(i));
        }
    }
    for (const auto* list : {&missing, &missing_keyword}) {
        if (!list->empty()) {
            return p.d.shown + " missing " + std::to_string(list->size()) + " required "
                   + (list == &missing ? "positional" : "keyword-only") + " argument"
                   + (list->size() == 1 ? "" : "s") + ": " + quoted_list(*list);
        }
    }
    for (std::size_t i = 0; i < p.count() && i < p.d.types.size(); ++i) {
        if (given[i] && !p.d.types[i].loads(given[i])) {
            return p.d.shown + " argument '" + p.name(i) + "' must be " + p.d.types[i].expected
                   + ", not " + type_of(given[i]);
        }
    }
    return "";
}

// The message Python would give for this call, or "" when none applies.
// Parameter i of the record is parameter i - 1 of `d.types` (0 is self).
std::string explain(const py::detail::function_record& rec, const diagnosis& d, PyObject* args,
                    PyObject* kwargs)
{
    const parameters p{rec, d};
    const auto n_given = static_cast<std::size_t>(PyTuple_GET_SIZE(args)) - 1;
    if (n_given > p.n_positional()) {
        return too_many_positional(p, n_given);
    }
    std::vector<PyObject*> given(p.count(), nullptr);
    for (std::size_t i = 0; i < n_given; ++i) {
        given[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i + 1));
    }
    if (std::optional<std::string> refused = place_keywords(p, kwargs, given)) {
        return *refused;
    }
    return missing_or_wrong(p, given);
}

bool is_no_match_error(PyObject* exc)
{
    if (!exc || Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        return false;
    }
    PyObject* text = PyObject_Str(exc);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    const char* utf8 = PyUnicode_AsUTF8(text);
    const bool match = utf8
                       && (std::strstr(utf8, "incompatible function arguments")
                           || std::strstr(utf8, "incompatible constructor arguments"));
    Py_DECREF(text);
    if (!utf8) {
        PyErr_Clear();
    }
    return match;
}

// pybind11's dispatcher; on its no-match error, Python's own message when
// one applies. A conversion that raises while the arguments are examined
// (a flag argument's own TypeError) raises that instead.
PyObject* dispatch_explaining(PyObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject* result = pybind11_dispatcher(self, args, kwargs);
    if (result) {
        return result;
    }
    PyObject* exc = PyErr_GetRaisedException();
    if (!is_no_match_error(exc)) {
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    try {
        const py::detail::function_record* rec = record_of(self);
        const auto found = rec ? diagnoses().find(rec) : diagnoses().end();
        const std::string message =
            found == diagnoses().end() ? "" : explain(*rec, found->second, args, kwargs);
        if (!message.empty()) {
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, message.c_str());
            return nullptr;
        }
    } catch (py::error_already_set& e) {
        Py_DECREF(exc);
        e.restore();
        return nullptr;
    } catch (const py::builtin_exception& e) {
        Py_DECREF(exc);
        e.set_error();
        return nullptr;
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return nullptr;
}

}  // namespace

void explain_argument_errors(py::handle function, std::string shown,
                             std::vector<parameter_type> types, std::vector<keyword_hint> hints)
{
    PyObject* fn = function.ptr();
    if (PyInstanceMethod_Check(fn)) {
        fn = PyInstanceMethod_GET_FUNCTION(fn);
    } else if (PyMethod_Check(fn)) {
        fn = PyMethod_GET_FUNCTION(fn);
    }
    if (!PyCFunction_Check(fn)) {
        throw std::logic_error(shown + " is not a function pybind11 made");
    }
    const py::detail::function_record* rec = record_of(PyCFunction_GET_SELF(fn));
    if (!rec || rec->next) {
        throw std::logic_error(shown + " must have one overload");
    }
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
    const auto dispatcher = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(def->ml_meth));
    if (dispatcher != &dispatch_explaining) {
        pybind11_dispatcher = dispatcher;
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch_explaining));
    }
    diagnoses()[rec] = diagnosis{std::move(shown), std::move(types), std::move(hints)};
}

}  // namespace zorvi

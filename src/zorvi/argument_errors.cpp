/*
 * Replaces pybind11's no-match TypeError with a clearer message by swapping the C entry point of
 * registered functions. Registration stores a diagnosis under the function's record and puts
 * dispatch_explaining in the method definition; a call then runs pybind11's own dispatcher first,
 * and a failed one is matched by its text, looked up by record and explained in Python. The saved
 * dispatcher and the map are shared by all registered functions, so registration must precede the
 * calls it is to explain.
 */
#include "argument_errors.hpp"

#include <cstring>
#include <map>

namespace zorvi {

namespace {

struct diagnosis {
    std::string shown;
    std::vector<parameter_type> types;
};

// By function record; written while the module is set up, read only on a
// failed call.
std::map<const py::detail::function_record*, diagnosis>& diagnoses()
{
    // Allocated once and not deleted, so no destructor runs on it at process exit.
    static auto* all = new std::map<const py::detail::function_record*, diagnosis>();
    return *all;
}

PyCFunctionWithKeywords pybind11_dispatcher = nullptr;

// Null, with a Python error set, when the object is not a capsule of pybind11's record name.
const py::detail::function_record* record_of(PyObject* capsule)
{
    return static_cast<const py::detail::function_record*>(
        PyCapsule_GetPointer(capsule, py::detail::get_function_record_capsule_name()));
}

// The message Python would give for this call, or None (_zorvi.arguments
// binds it to the parameters pybind11's record lists after self).
py::object explain(const py::detail::function_record& rec, const diagnosis& d, PyObject* args,
                   PyObject* kwargs)
{
    py::list names, has_default, types;
    // Index 0 is self, so names, the positional count and the given tuple all drop one: nargs_pos
    // of 3 is passed as 2.
    for (std::size_t i = 1; i < rec.args.size(); ++i) {
        names.append(rec.args[i].name);
        has_default.append(py::bool_(static_cast<bool>(rec.args[i].value)));
    }
    for (const parameter_type& t : d.types) {
        // Wrapped as a Python callable, so that explain can try one value against one parameter's
        // type.
        types.append(py::make_tuple(t.expected, py::cpp_function(t.loads)));
    }
    const auto given = py::reinterpret_borrow<py::tuple>(args);
    const py::object explain = py::module_::import("_zorvi.arguments").attr("explain");
    return explain(d.shown, names, rec.nargs_pos - 1, has_default, given[py::slice(1, given.size(), 1)],
                   kwargs ? py::reinterpret_borrow<py::dict>(kwargs) : py::dict(), types);
}

bool is_no_match_error(PyObject* exc)
{
    // An exact type match: an instance of a TypeError subclass is left as it was raised.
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
    // Takes ownership and clears the error indicator, so the Python calls below start with none
    // pending. Each path out must either give exc back, which steals the reference, or release it.
    PyObject* exc = PyErr_GetRaisedException();
    if (!is_no_match_error(exc)) {
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    try {
        const py::detail::function_record* rec = record_of(self);
        const auto found = rec ? diagnoses().find(rec) : diagnoses().end();
        const py::object message =
            found == diagnoses().end() ? py::none() : explain(*rec, found->second, args, kwargs);
        if (!message.is_none()) {
            Py_DECREF(exc);
            PyErr_SetObject(PyExc_TypeError, message.ptr());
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
    // Drops what a failed record lookup may have left set, before pybind11's own error goes back.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return nullptr;
}

}  // namespace

void explain_argument_errors(py::handle function, std::string shown,
                             std::vector<parameter_type> types)
{
    PyObject* fn = function.ptr();
    // A function stored on a class is wrapped in an instance method; the builtin function beneath
    // it holds the definition to patch.
    if (PyInstanceMethod_Check(fn)) {
        fn = PyInstanceMethod_GET_FUNCTION(fn);
    } else if (PyMethod_Check(fn)) {
        fn = PyMethod_GET_FUNCTION(fn);
    }
    if (!PyCFunction_Check(fn)) {
        throw std::logic_error(shown + " is not a function pybind11 made");
    }
    const py::detail::function_record* rec = record_of(PyCFunction_GET_SELF(fn));
    // A diagnosis describes one signature, while next links further overloads under the same
    // record.
    if (!rec || rec->next) {
        throw std::logic_error(shown + " must have one overload");
    }
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
    const auto dispatcher = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(def->ml_meth));
    // On a second registration the entry is already ours; saving it as pybind11's would make
    // dispatch_explaining call itself without end.
    if (dispatcher != &dispatch_explaining) {
        pybind11_dispatcher = dispatcher;
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch_explaining));
    }
    diagnoses()[rec] = diagnosis{std::move(shown), std::move(types)};
}

}  // namespace zorvi

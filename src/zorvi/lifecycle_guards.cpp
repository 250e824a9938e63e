#include "lifecycle_guards.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "registry.hpp"
#include "run/record.hpp"

namespace zorvi {

namespace {

// The record of an instance of cls whose constructor or restore completed;
// nullptr for any other object. Every class's record is a sampler_record
// and nothing more.
sampler_record* live_record(py::handle self, py::handle cls)
{
    if (!py::isinstance(self, cls)) {
        return nullptr;
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    auto v_h = inst->get_value_and_holder();
    return v_h.holder_constructed() ? static_cast<sampler_record*>(v_h.value_ptr()) : nullptr;
}

void refuse_during_run(PyObject* self, const sampler_record& rec, const char* what)
{
    if (rec.has_released_lock()) {
        refuse_running(self);
    }
    if (rec.is_sampling()) {
        throw std::runtime_error(std::string(Py_TYPE(self)->tp_name) + " object is sampling: "
                                 + what + " would change the record its run works on. Call it "
                                          "after the sample call returns.");
    }
}

// setup(fresh, args...) on a fresh instance of cls: pybind11's own
// constructor or restore, with its checks and messages. On a live object its
// record then replaces the object's (the statistics of the last run go with
// the old state); a failure leaves the object untouched.
py::cpp_function acting_on_live_object(py::object cls, py::object setup, const char* what)
{
    return py::cpp_function(
        [cls, setup, what](py::handle self, py::args args, py::kwargs kwargs) -> py::object {
            sampler_record* rec = live_record(self, cls);
            if (!rec) {
                return setup(self, *args, **kwargs);
            }
            refuse_during_run(self.ptr(), *rec, what);
            py::object fresh = cls.attr("__new__")(cls);
            setup(fresh, *args, **kwargs);
            // Converting the arguments may have run Python code.
            rec = live_record(self, cls);
            refuse_during_run(self.ptr(), *rec, what);
            *rec = std::move(*live_record(fresh, cls));
            return py::none();
        },
        // Not named __init__ or __setstate__: pybind11 takes a function of
        // those names for a constructor and skips it on a live object.
        py::name("setup_object"), py::is_method(cls));
}

// pybind11 writes a function's signature into its __doc__, which for
// __init__ is the constructor's documentation (and what tests compare with
// the stub). The wrapper is called through a plain C function carrying the
// original's __doc__.
PyObject* forward_call(PyObject* target, PyObject* args, PyObject* kwargs)
{
    return PyObject_Call(target, args, kwargs);
}

py::object with_doc(const py::cpp_function& fn, const char* name, const py::object& doc_of)
{
    const py::object doc = doc_of.attr("__doc__");
    // One per class for the life of the process, as pybind11's own.
    auto* def = new PyMethodDef{};
    def->ml_name = name;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forward_call));
    def->ml_flags = METH_VARARGS | METH_KEYWORDS;
    def->ml_doc = doc.is_none() ? nullptr : strdup(doc.cast<std::string>().c_str());
    PyObject* c_fn = PyCFunction_NewEx(def, fn.ptr(), nullptr);
    if (!c_fn) {
        throw py::error_already_set();
    }
    py::object owned = py::reinterpret_steal<py::object>(c_fn);
    PyObject* method = PyInstanceMethod_New(owned.ptr());
    if (!method) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(method);
}

// Protocols 0 and 1 would otherwise call the base type with the object
// (copyreg._reduce_ex), which pybind11 cannot construct. This is what
// object.__reduce_ex__ gives protocols 2 and up, so their pickles are
// unchanged, and it serves 0 and 1 too.
py::cpp_function reduce_for(py::object cls)
{
    py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::cpp_function(
        [newobj](py::handle self) {
            py::object type = py::type::of(self);
            return py::make_tuple(newobj, py::make_tuple(type), self.attr("__getstate__")());
        },
        py::name("__reduce__"), py::is_method(cls));
}

newfunc pybind11_new = nullptr;

// pybind11's allocator makes room for a registered class's record only and
// reports anything else (the base type itself, a class derived from it
// alone) with a C++ exception, which from here would reach C code and abort.
PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    try {
        return pybind11_new(type, args, kwargs);
    } catch (const std::exception&) {
    }
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: it is the base of zorvi's classes",
                 type->tp_name);
    return nullptr;
}

// The base and the five classes all get new_instance: Python's check that
// X.__new__(Y) is safe compares X's allocator with Y's.
void guard_allocator(PyTypeObject* type)
{
    type->tp_new = new_instance;
    PyType_Modified(type);
}

}  // namespace

void guard_object_lifecycle(py::module_& m)
{
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    pybind11_new = base->tp_new;
    guard_allocator(base);
    for (const sampler_class_entry& entry : sampler_classes) {
        py::object cls = m.attr(entry.name);
        guard_allocator(reinterpret_cast<PyTypeObject*>(cls.ptr()));
        py::object init = cls.attr("__init__");
        cls.attr("__init__") = with_doc(acting_on_live_object(cls, init, "__init__"), "__init__", init);
        cls.attr("__setstate__") =
            acting_on_live_object(cls, cls.attr("__setstate__"), "__setstate__");
        cls.attr("__reduce__") = reduce_for(cls);
    }
}

}  // namespace zorvi

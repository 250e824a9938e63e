/*
 * Recognises a PyMC model through the modules already loaded, and forwards a sampling call made
 * with one to a Python helper.
 */
#include "pymc_model.hpp"

namespace zorvi {

bool is_pymc_model(PyObject* obj)
{
    if (PyCallable_Check(obj)) {
        return false;
    }
    PyObject* pymc = PyDict_GetItemString(PyImport_GetModuleDict(), "pymc");  // borrowed
    if (!pymc) {
        return false;
    }
    PyObject* model_class = PyObject_GetAttrString(pymc, "Model");
    // A missing Model attribute and a failed isinstance check both give -1 with an exception set,
    // so one branch handles them.
    const int is_model = model_class ? PyObject_IsInstance(obj, model_class) : -1;
    Py_XDECREF(model_class);
    if (is_model < 0) {
        PyErr_Clear();  // a half-imported or unusual pymc: not a model
        return false;
    }
    return is_model == 1;
}

py::object sample_pymc_model(py::handle sampler, py::handle model, const py::dict& arguments)
{
    const py::object route = py::module_::import("_zorvi.pymc_model").attr("sample");
    // The dict's entries become keyword arguments, so its keys must be strings.
    return route(sampler, model, **arguments);
}

}  // namespace zorvi

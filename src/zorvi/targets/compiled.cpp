#include "compiled.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace zorvi {

namespace py = pybind11;

namespace {

// scipy.LowLevelCallable: a tuple subclass of that name holding (capsule,
// the function object it was made from, the user data object).
PyObject* low_level_capsule(PyObject* obj)
{
    if (!PyTuple_Check(obj) || PyTuple_CheckExact(obj)
        || std::strcmp(Py_TYPE(obj)->tp_name, "LowLevelCallable") != 0
        || PyTuple_GET_SIZE(obj) != 3) {
        return nullptr;
    }
    PyObject* capsule = PyTuple_GET_ITEM(obj, 0);
    return PyCapsule_CheckExact(capsule) ? capsule : nullptr;
}

PyObject* capsule_of(PyObject* obj)
{
    return PyCapsule_CheckExact(obj) ? obj : low_level_capsule(obj);
}

// The spellings of intptr_t that ctypes (through scipy), cffi and C code
// give, where they name a type of intptr_t's size on this platform.
std::vector<std::string> intptr_spellings()
{
    std::vector<std::string> out{"intptr_t", "ssize_t", "Py_ssize_t", "npy_intp", "ptrdiff_t"};
    if (sizeof(long) == sizeof(std::intptr_t)) {
        out.emplace_back("long");
    }
    if (sizeof(long long) == sizeof(std::intptr_t)) {
        out.emplace_back("long long");
    }
    if (sizeof(std::int64_t) == sizeof(std::intptr_t)) {
        out.emplace_back("int64_t");
    }
    return out;
}

// A signature with its spaces removed except those between two words
// ("long long"), so that "double (double *, long, void *)" and
// "double(double*,long,void*)" compare equal.
std::string canonical(const char* text)
{
    auto is_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || c == '_';
    };
    std::string out;
    bool pending_space = false;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty() && is_word(out.back()) && is_word(*p)) {
            out += ' ';
        }
        pending_space = false;
        out += *p;
    }
    return out;
}

// The accepted signatures as scipy spells them, for the given parameters
// before and after the size.
std::vector<std::string> accepted(const char* before)
{
    std::vector<std::string> out;
    for (const auto& n : intptr_spellings()) {
        out.push_back(std::string("double (") + before + n + ", void *)");
    }
    return out;
}

// The accepted forms, one row each, as scipy's ccallback.h lists the
// signatures it accepts: the argument they fill, the parameters before the
// size, and how a message names the form.
struct compiled_form {
    const char* slot;
    const char* before;
    const char* what;
};
constexpr compiled_form compiled_log_density_form{"log_density", "double *, ", "a compiled log density"};
constexpr compiled_form compiled_gradient_form{"grad_log_density", "double *, double *, ",
                                      "a compiled gradient (returning the log density)"};

template <typename Fn>
compiled_fn<Fn> read_compiled(PyObject* obj, const compiled_form& form)
{
    compiled_fn<Fn> out;
    PyObject* capsule = capsule_of(obj);
    if (!capsule) {
        return out;
    }
    const char* name = PyCapsule_GetName(capsule);
    const std::vector<std::string> ok = accepted(form.before);
    bool found = false;
    if (name) {
        const std::string given = canonical(name);
        for (const auto& sig : ok) {
            found = found || canonical(sig.c_str()) == given;
        }
    }
    if (!found) {
        std::string message = std::string(form.slot) + ": a compiled function of signature "
                              + (name ? "'" + std::string(name) + "'" : std::string("(none)"))
                              + " cannot be used; " + form.what + " needs one of";
        for (std::size_t i = 0; i < ok.size(); ++i) {
            message += (i == 0 ? " '" : ", '") + ok[i] + "'";
        }
        throw py::type_error(message + ".");
    }
    void* fn = PyCapsule_GetPointer(capsule, name);
    if (!fn) {
        throw py::error_already_set();
    }
    out.fn = reinterpret_cast<Fn>(fn);
    out.user_data = PyCapsule_GetContext(capsule);
    if (!out.user_data && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return out;
}

}  // namespace

bool is_compiled_function(PyObject* obj)
{
    return capsule_of(obj) != nullptr;
}

compiled_fn<compiled_log_density_t> read_compiled_log_density(PyObject* obj)
{
    return read_compiled<compiled_log_density_t>(obj, compiled_log_density_form);
}

compiled_fn<compiled_gradient_t> read_compiled_gradient(PyObject* obj)
{
    return read_compiled<compiled_gradient_t>(obj, compiled_gradient_form);
}

}  // namespace zorvi

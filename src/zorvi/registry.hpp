// The five sampler classes, in their fixed order: one line each, as
// X(Python name, C++ name), serving both their registration and the guards
// of their objects' lifecycle. A sixth sampler is one more line here and its
// file in samplers/ defining define_<C++ name>.
#pragma once

#include <pybind11/pybind11.h>

#define ZORVI_SAMPLER_CLASSES(X) \
    X(RWMH, rwmh)                \
    X(MALA, mala)                \
    X(HMC, hmc)                  \
    X(NUTS, nuts)                \
    X(AutoMALA, automala)

namespace zorvi {

#define ZORVI_DECLARE_DEFINE(PY_NAME, CPP_NAME) void define_##CPP_NAME(pybind11::module_& m);
ZORVI_SAMPLER_CLASSES(ZORVI_DECLARE_DEFINE)
#undef ZORVI_DECLARE_DEFINE

struct sampler_class_entry {
    const char* name;
    void (*define)(pybind11::module_& m);
};

#define ZORVI_CLASS_ENTRY(PY_NAME, CPP_NAME) sampler_class_entry{#PY_NAME, &define_##CPP_NAME},
inline constexpr sampler_class_entry sampler_classes[] = {ZORVI_SAMPLER_CLASSES(ZORVI_CLASS_ENTRY)};
#undef ZORVI_CLASS_ENTRY

}  // namespace zorvi

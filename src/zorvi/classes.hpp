// Registration of the sampler classes, one per file.
#pragma once

#include <pybind11/pybind11.h>

namespace zorvi {

void register_rwmh(pybind11::module_& m);
void register_mala(pybind11::module_& m);
void register_automala(pybind11::module_& m);

void register_hmc(pybind11::module_& m);
void register_nuts(pybind11::module_& m);

}  // namespace zorvi

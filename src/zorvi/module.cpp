// The module entry: single-phase initialisation with the interpreter-version
// check, then the classes in their fixed order.
#include <pybind11/pybind11.h>

#include "classes.hpp"
#include "kernel_adapter.hpp"
#include "live_objects.hpp"

PYBIND11_MODULE(zorvi, m)
{
    zorvi::init_numpy();
    m.doc() = "zorvi - Light-weight MCMC sampling in Python";
    // Fixed order: RWMH, MALA, HMC, NUTS, AutoMALA.
    zorvi::register_rwmh(m);
    zorvi::register_mala(m);
    zorvi::register_hmc(m);
    zorvi::register_nuts(m);
    zorvi::register_automala(m);
    zorvi::guard_object_lifecycle(m);
}

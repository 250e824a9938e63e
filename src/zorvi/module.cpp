// The module entry: single-phase initialisation with the interpreter-version
// check, then the classes in their fixed order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "classes.hpp"
#include "kernel_adapter.hpp"
#include "live_objects.hpp"

PYBIND11_MODULE(zorvi, m)
{
    zorvi::init_numpy();
    // pybind11 looks up numpy's API on first use, releasing the interpreter
    // lock around it and taking it back in a destructor. Done here, no
    // thread can first meet it when finalisation ends threads (the end
    // of a thread taken there would terminate the process).
    pybind11::detail::npy_api::get();
    m.doc() = "zorvi - Light-weight MCMC sampling in Python";
    // Fixed order: RWMH, MALA, HMC, NUTS, AutoMALA.
    zorvi::register_rwmh(m);
    zorvi::register_mala(m);
    zorvi::register_hmc(m);
    zorvi::register_nuts(m);
    zorvi::register_automala(m);
    zorvi::guard_object_lifecycle(m);
}

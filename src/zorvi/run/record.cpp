#include "record.hpp"

#include <stdexcept>
#include <string>

#include <pthread.h>

namespace zorvi {

void refuse_uninitialised(PyObject* self)
{
    throw py::type_error(std::string(Py_TYPE(self)->tp_name)
                         + " object is not initialised: its constructor or __setstate__ has not"
                           " completed.");
}

void refuse_running(PyObject* self)
{
    throw std::runtime_error(std::string(Py_TYPE(self)->tp_name)
                             + " object is busy: a sample call of it is running with the"
                               " interpreter lock released. Wait until it returns.");
}

namespace {

std::uint64_t n_forks = 0;

// Registered when the module is loaded, before any run can be under way.
[[maybe_unused]] const int forks_counted = pthread_atfork(nullptr, nullptr, [] { ++n_forks; });

}  // namespace

std::uint64_t forks_seen() noexcept
{
    return n_forks;
}

sampling_claim::sampling_claim(sampler_record& rec) : rec_(rec)
{
    if (!rec.runs_here()) {
        // The marks of a run that was under way when this process forked.
        rec.lock_released = 0;
        rec.sample_depth = 0;
        rec.run_forks_seen = forks_seen();
    }
    const unsigned long me = PyThread_get_thread_ident();
    if (rec.sample_depth > 0 && rec.sampling_thread != me) {
        throw std::runtime_error("This sampler object is already sampling in another thread; "
                                 "one object runs one chain at a time (make one object per "
                                 "thread).");
    }
    rec.sampling_thread = me;
    ++rec.sample_depth;
}

}  // namespace zorvi

// A gradient compared with central finite differences of the log density,
// for the warnings about a run that went wrong (and only then: it costs the
// callables 2n calls, n being the dimension).
#pragma once

#include <functional>
#include <string>

#include "target.hpp"

namespace zorvi {

// What a run's checks may ask of its gradient callable: its name (nullptr
// for a sampler that takes no gradient) and, after the run, a verdict on the
// gradient at a point.
struct gradient_probe {
    const char* callable = nullptr;
    std::function<std::string(const mcmc::ColVec_t&)> verdict;
};

// The probe of a gradient sampler's kernel, which must outlive it. The
// verdict calls the callables as the run did (a compiled one directly, a
// pair's value from it), with the interpreter lock held.
gradient_probe probe_gradient_of(const target& kernel);

}  // namespace zorvi

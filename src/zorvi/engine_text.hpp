// The random engine's persisted text: its 312 state words in storage order,
// each followed by one space, then the index of the next word (0 to 312).
#pragma once

#include <string>

#include "misc/mcmc_options.hpp"

namespace zorvi {

std::string engine_to_text(const mcmc::rand_engine_t& engine);

// Throws std::invalid_argument (ValueError in Python) for anything but 313
// unsigned decimal numbers below 2^64 whose last one is at most 312.
mcmc::rand_engine_t engine_from_text(const std::string& text);

}  // namespace zorvi

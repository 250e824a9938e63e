// Shared numeric types and constants of the sampling engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>

#include <Eigen/Dense>

#include "mt19937_64.hpp"

namespace mcmc {

using fp_t = double;
using uint_t = std::uint32_t;

using ColVec_t = Eigen::Matrix<fp_t, Eigen::Dynamic, 1>;
using RowVec_t = Eigen::Matrix<fp_t, 1, Eigen::Dynamic>;
using Mat_t = Eigen::Matrix<fp_t, Eigen::Dynamic, Eigen::Dynamic>;
using ColVecInt_t = Eigen::Matrix<int, Eigen::Dynamic, 1>;

// MT19937-64 with its standard parameters; a default-constructed engine is
// seeded with 5489.
using rand_engine_t = mt19937_64_t;

static constexpr fp_t eps_dbl = std::numeric_limits<fp_t>::epsilon();
static constexpr fp_t posinf = std::numeric_limits<fp_t>::infinity();
static constexpr fp_t neginf = -std::numeric_limits<fp_t>::infinity();

}  // namespace mcmc

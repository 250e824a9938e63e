// Standard normal variates by the ziggurat method (Marsaglia and Tsang
// 2000) with Doornik's (2005) 256 layers, as rand_distr's StandardNormal
// draws them (nutpie's momenta): one engine output per attempt gives the
// layer (its low 8 bits) and a uniform in [-1, 1) (its high 52); a point in
// a layer's wedge takes one uniform more, and the base layer's tail two per
// attempt. About 1.01 outputs per variate, one exp in 1.5% of them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runif.hpp"
#include "ziggurat_tables.hpp"

namespace stats {

namespace internal {

template <typename EngineT>
inline double ziggurat_tail(EngineT& engine, const double u)
{
    const double r = ziggurat::x_table[1];
    double x = 1.0;
    double y = 0.0;
    while (-2.0 * y < x * x) {
        x = std::log(runif(engine)) / r;
        y = std::log(runif(engine));
    }
    return u < 0.0 ? x - r : r - x;
}

template <typename EngineT>
inline double ziggurat_standard_normal(EngineT& engine)
{
    using ziggurat::f_table;
    using ziggurat::x_table;
    for (;;) {
        const std::uint64_t bits = engine();
        const std::size_t i = bits & 0xff;
        // The high 52 bits as the mantissa of a double in [2, 4).
        const std::uint64_t mantissa = (bits >> 12) | 0x4000000000000000ULL;
        double two_to_four;
        std::memcpy(&two_to_four, &mantissa, sizeof two_to_four);
        const double u = two_to_four - 3.0;
        const double x = u * x_table[i];
        if (std::fabs(x) < x_table[i + 1]) {
            return x;
        }
        if (i == 0) {
            return ziggurat_tail(engine, u);
        }
        const double f = f_table[i + 1] + (f_table[i] - f_table[i + 1]) * canonical_uniform(engine);
        if (f < std::exp(-x * x / 2.0)) {
            return x;
        }
    }
}

// The first n_vals entries of vec_out, element 0 first.
template <typename EngineT, typename VecT>
inline void rnorm_vec_ziggurat(const std::size_t n_vals, EngineT& engine, VecT& vec_out)
{
    for (std::size_t k = 0; k < n_vals; ++k) {
        vec_out(static_cast<Eigen::Index>(k)) = ziggurat_standard_normal(engine);
    }
}

}  // namespace internal

}  // namespace stats

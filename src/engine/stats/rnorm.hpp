// Normal variates by the Marsaglia polar method. Every call starts afresh:
// the second variate of a pair is discarded, never cached between calls.
#pragma once

#include <cmath>
#include <limits>

#include "runif.hpp"

namespace stats {

namespace internal {

template <typename T>
inline bool norm_sanity_check(const T mu_par, const T sigma_par)
{
    return !(any_nan(mu_par, sigma_par) || sigma_par < T(0));
}

// The accepted point (x, y) of the polar method's rejection loop: its y and
// its squared radius r2. Two engine outputs per attempt.
struct polar_point {
    double y;
    double r2;
};

template <typename EngineT>
inline polar_point polar_accepted_point(EngineT& engine)
{
    double x, y, r2;
    do {
        x = 2.0 * canonical_uniform(engine) - 1.0;
        y = 2.0 * canonical_uniform(engine) - 1.0;
        r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    return {y, r2};
}

// The variate of an accepted point. The partner x * mult is dropped; the
// distribution's own (1, 0) scaling is kept so the result matches a freshly
// built standard distribution.
inline double polar_variate(const polar_point point)
{
    const double mult = std::sqrt(-2.0 * std::log(point.r2) / point.r2);
    return point.y * mult * 1.0 + 0.0;
}

// One standard normal variate.
template <typename EngineT>
inline double polar_standard_normal(EngineT& engine)
{
    return polar_variate(polar_accepted_point(engine));
}

template <typename T, typename EngineT>
inline T rnorm_compute(const T mu_par, const T sigma_par, EngineT& engine)
{
    if (!norm_sanity_check(mu_par, sigma_par)) {
        return std::numeric_limits<T>::quiet_NaN();
    }
    const T z = static_cast<T>(polar_standard_normal(engine));
    return z * sigma_par + mu_par;
}

template <typename T1, typename T2, typename EngineT, typename TC = common_return_t<T1, T2>>
inline TC rnorm_type_check(const T1 mu_par, const T2 sigma_par, EngineT& engine)
{
    return rnorm_compute(static_cast<TC>(mu_par), static_cast<TC>(sigma_par), engine);
}

// Fills the first n_vals entries of vec_out with standard normal variates,
// element 0 first; vec_out must already hold at least n_vals entries. The
// values and the engine's consumption are those of n_vals calls of
// rnorm(0, 1), but the work runs in two passes over blocks: first the
// rejection loops, which only draw and compare, then the logarithms and
// roots, which are independent of each other and overlap in the processor
// instead of waiting behind each mispredicted rejection.
template <typename EngineT, typename VecT>
inline void rnorm_vec_inplace(const std::size_t n_vals, EngineT& engine, VecT& vec_out)
{
    constexpr std::size_t block = 16;
    polar_point points[block];
    for (std::size_t start = 0; start < n_vals; start += block) {
        const std::size_t n_block = n_vals - start < block ? n_vals - start : block;
        for (std::size_t k = 0; k < n_block; ++k) {
            points[k] = polar_accepted_point(engine);
        }
        for (std::size_t k = 0; k < n_block; ++k) {
            const double z = polar_variate(points[k]);
            vec_out(static_cast<Eigen::Index>(start + k)) = z * 1.0 + 0.0;
        }
    }
}

}  // namespace internal

template <typename T1, typename T2, typename EngineT>
inline common_return_t<T1, T2> rnorm(const T1 mu_par, const T2 sigma_par, EngineT& engine)
{
    return internal::rnorm_type_check(mu_par, sigma_par, engine);
}

}  // namespace stats

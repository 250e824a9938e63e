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

// One standard normal variate; two engine outputs per attempt.
template <typename EngineT>
inline double polar_standard_normal(EngineT& engine)
{
    double x, y, r2;
    do {
        x = 2.0 * canonical_uniform(engine) - 1.0;
        y = 2.0 * canonical_uniform(engine) - 1.0;
        r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    const double mult = std::sqrt(-2.0 * std::log(r2) / r2);
    // The partner x * mult is dropped; the distribution's own (1, 0) scaling
    // is kept so the result matches a freshly built standard distribution.
    return y * mult * 1.0 + 0.0;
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

// Fills the first n_vals entries of vec_out, element 0 first; vec_out must
// already hold at least n_vals entries.
template <typename EngineT, typename VecT>
inline void rnorm_vec_inplace(const std::size_t n_vals, EngineT& engine, VecT& vec_out)
{
    for (std::size_t i = 0; i < n_vals; ++i) {
        vec_out(static_cast<Eigen::Index>(i)) = rnorm_compute(0.0, 1.0, engine);
    }
}

}  // namespace internal

template <typename T1, typename T2, typename EngineT>
inline common_return_t<T1, T2> rnorm(const T1 mu_par, const T2 sigma_par, EngineT& engine)
{
    return internal::rnorm_type_check(mu_par, sigma_par, engine);
}

}  // namespace stats

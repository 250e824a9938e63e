// Uniform variates over the engine. Each value costs exactly one engine
// output; bad parameters give a quiet NaN and consume nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "../misc/mcmc_options.hpp"

namespace stats {

template <typename T>
using return_t = typename std::conditional<std::is_integral<T>::value, double, T>::type;

template <typename T1, typename T2>
using common_return_t = return_t<typename std::common_type<T1, T2>::type>;

inline bool any_nan(double x, double y)
{
    // x != x is true only for NaN; y is read only when x is a number.
    return (x != x) || (y != y);
}

namespace internal {

// One engine output mapped to [0, 1): double(x) / 2^64, clamped below 1 when
// the conversion rounds up to 2^64.
// An unsigned 64-bit integer as the nearest double, without a branch: the
// compiler's own conversion tests the top bit, which for random words is a
// branch mispredicted half the time (about a quarter of the cost of a normal
// variate). Both halves convert exactly and their sum is rounded once, so the
// result is the correctly rounded value, as the built-in conversion gives.
inline double u64_to_double(const std::uint64_t x)
{
    const double hi = static_cast<double>(static_cast<std::uint32_t>(x >> 32));
    const double lo = static_cast<double>(static_cast<std::uint32_t>(x));
    return hi * 4294967296.0 + lo;
}

template <typename EngineT>
inline double canonical_uniform(EngineT& engine)
{
    const double c = u64_to_double(engine()) / 18446744073709551616.0;
    return c < 1.0 ? c : 0.9999999999999999;
}

template <typename T>
inline bool unif_sanity_check(const T a_par, const T b_par)
{
    return !(any_nan(a_par, b_par) || a_par >= b_par);
}

template <typename T, typename EngineT>
inline T runif_compute(const T a_par, const T b_par, EngineT& engine,
                       const bool skip_sanity_check)
{
    if (!skip_sanity_check && !unif_sanity_check(a_par, b_par)) {
        return std::numeric_limits<T>::quiet_NaN();
    }
    // Start one step inside the interval so that a_par itself is never hit.
    const T a_par_adj = std::nextafter(a_par, b_par);
    return a_par_adj + (b_par - a_par_adj) * static_cast<T>(canonical_uniform(engine));
}

template <typename T1, typename T2, typename EngineT, typename TC = common_return_t<T1, T2>>
inline TC runif_type_check(const T1 a_par, const T2 b_par, EngineT& engine)
{
    return runif_compute(static_cast<TC>(a_par), static_cast<TC>(b_par), engine, false);
}

}  // namespace internal

template <typename T1, typename T2, typename EngineT>
inline common_return_t<T1, T2> runif(const T1 a_par, const T2 b_par, EngineT& engine)
{
    return internal::runif_type_check(a_par, b_par, engine);
}

// Uniform in the open interval (0, 1).
template <typename EngineT>
inline double runif(EngineT& engine)
{
    return runif(0.0, 1.0, engine);
}

}  // namespace stats

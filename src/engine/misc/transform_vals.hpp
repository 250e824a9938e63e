// Maps between a box-bounded target space and the unbounded working space.
#pragma once

#include <cmath>

#include "mcmc_options.hpp"

namespace mcmc {

// Moves a point coordinate by coordinate between a box and the whole real line, with bounds_type
// choosing the map: 2 for a lower bound, 3 for an upper, 4 for both, anything else unchanged. The
// forward map takes logs of the distances to the bounds, padded by eps_dbl so that a point exactly
// on a bound still has a finite image. Both inverse overloads share one template that undoes this
// per coordinate.
inline ColVec_t transform(const ColVec_t& vals_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    const Eigen::Index n_vals = bounds_type.size();
    ColVec_t vals_trans_out(n_vals);
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t x = vals_inp(i);
        switch (bounds_type(i)) {
            case 2:
                vals_trans_out(i) = std::log(x - lower_bounds(i) + eps_dbl);
                break;
            case 3:
                // The minus sign keeps the map increasing: with an upper bound of 5, x = 3 gives
                // about -0.69 and x = 4.9 about 2.3.
                vals_trans_out(i) = -std::log(upper_bounds(i) - x + eps_dbl);
                break;
            case 4:
                vals_trans_out(i) = std::log(x - lower_bounds(i) + eps_dbl)
                                    - std::log(upper_bounds(i) - x + eps_dbl);
                break;
            default:
                vals_trans_out(i) = x;
        }
    }
    return vals_trans_out;
}

namespace internal {

// One coordinate of the inverse map; non-finite working values land next to
// a bound (or at the midpoint for a NaN in a two-sided box).
inline fp_t inv_transform_coord(const fp_t z, const int code, const fp_t lb, const fp_t ub)
{
    switch (code) {
        case 2:
            // Adding eps_dbl to the bound covers an exp(z) that underflows to zero.
            return std::isfinite(z) ? (lb + eps_dbl) + std::exp(z) : lb + eps_dbl;
        case 3:
            return std::isfinite(z) ? (ub - eps_dbl) - std::exp(-z) : ub - eps_dbl;
        case 4: {
            if (std::isnan(z)) {
                return (lb + ub) / 2.0;
            }
            if (!std::isfinite(z)) {
                return z < 0.0 ? lb + eps_dbl : ub - eps_dbl;
            }
            const fp_t exp_z = std::exp(z);
            // The forward log ratio solved for x; in the box (0, 1), z = log 3 gives 3 / 4, up to
            // eps_dbl.
            const fp_t x = ((lb - eps_dbl) + exp_z * (ub + eps_dbl)) / (exp_z + 1.0);
            // For a large finite z exp_z overflows and the quotient is NaN, so the upper end is
            // returned.
            return std::isfinite(x) ? x : ub - eps_dbl;
        }
        default:
            return z;
    }
}

template <typename VecT>
inline VecT inv_transform_vec(const VecT& vals_trans_inp, const ColVecInt_t& bounds_type,
                              const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    const Eigen::Index n_vals = bounds_type.size();
    VecT vals_out(n_vals);
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const int code = bounds_type(i);
        // Code 1 copies the value without reading either bound.
        vals_out(i) = code == 1 ? vals_trans_inp(i)
                                : inv_transform_coord(vals_trans_inp(i), code, lower_bounds(i),
                                                      upper_bounds(i));
    }
    return vals_out;
}

}  // namespace internal

inline ColVec_t inv_transform(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                              const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    return internal::inv_transform_vec(vals_trans_inp, bounds_type, lower_bounds, upper_bounds);
}

// Row form, for the rows of a draws matrix.
inline RowVec_t inv_transform(const RowVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                              const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    return internal::inv_transform_vec(vals_trans_inp, bounds_type, lower_bounds, upper_bounds);
}

}  // namespace mcmc

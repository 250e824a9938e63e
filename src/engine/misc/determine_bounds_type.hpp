// Per-coordinate bound codes: 1 unbounded, 2 lower only, 3 upper only, 4 both.
#pragma once

#include <cmath>

#include "mcmc_options.hpp"

namespace mcmc {

inline ColVecInt_t determine_bounds_type(const bool vals_bound, const std::size_t n_vals,
                                         const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    ColVecInt_t ret_vec = ColVecInt_t::Constant(static_cast<Eigen::Index>(n_vals), 1);
    if (!vals_bound) {
        return ret_vec;
    }
    for (Eigen::Index i = 0; i < static_cast<Eigen::Index>(n_vals); ++i) {
        // A NaN bound is not finite and so counts as no bound.
        const bool lb_finite = std::isfinite(lower_bounds(i));
        const bool ub_finite = std::isfinite(upper_bounds(i));
        if (lb_finite && ub_finite) {
            ret_vec(i) = 4;
        } else if (lb_finite) {
            ret_vec(i) = 2;
        } else if (ub_finite) {
            ret_vec(i) = 3;
        }
    }
    return ret_vec;
}

}  // namespace mcmc

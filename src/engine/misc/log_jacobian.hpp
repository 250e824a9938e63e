// ln |det J| of inv_transform at a working-space point.
#pragma once

#include <cmath>

#include "mcmc_options.hpp"

namespace mcmc {

// Sums the logs of the diagonal derivatives coordinate by coordinate, the negated logs of
// inv_jacobian_adjust's entries; unbounded coordinates add nothing, so with no bounds the result
// is 0.
inline fp_t log_jacobian(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                         const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    fp_t ret_val = 0.0;
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const fp_t z = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                ret_val += z;
                break;
            case 3:
                ret_val += -z;
                break;
            case 4: {
                const fp_t exp_z = std::exp(z);
                const fp_t log_range = std::log(upper_bounds(i) - lower_bounds(i));
                if (std::isfinite(exp_z)) {
                    const fp_t log_1p = std::log(exp_z + 1.0);
                    ret_val += (z + log_range) - (log_1p + log_1p);
                } else {
                    // Once exp(z) overflows, log(exp(z) + 1) equals z to rounding, so z - 2z
                    // leaves -z: at z = 800 the term is log_range - 800, where the other branch
                    // would give -infinity.
                    ret_val += log_range - z;
                }
                break;
            }
            default:
                break;
        }
    }
    return ret_val;
}

}  // namespace mcmc

// Diagonal dz/dx of transform at a working-space point: the inverse of the
// Jacobian of inv_transform. No overflow guard for |z| beyond ~709.
#pragma once

#include <cmath>

#include "mcmc_options.hpp"

namespace mcmc {

inline Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                                 const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    const Eigen::Index n_vals = bounds_type.size();
    Mat_t ret_mat = Mat_t::Identity(n_vals, n_vals);
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t z = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                ret_mat(i, i) = std::exp(-z);
                break;
            case 3:
                ret_mat(i, i) = std::exp(z);
                break;
            case 4: {
                const fp_t exp_z = std::exp(z);
                ret_mat(i, i) = (exp_z + 1.0) * (1.0 + exp_z)
                                / ((upper_bounds(i) - lower_bounds(i)) * exp_z);
                break;
            }
            default:
                break;
        }
    }
    return ret_mat;
}

}  // namespace mcmc

// The box bounds of a run and the target seen through them from the
// unbounded working space.
#pragma once

#include <type_traits>

#include "../misc/determine_bounds_type.hpp"
#include "../misc/inv_jacobian_adjust.hpp"
#include "../misc/log_jacobian.hpp"
#include "../misc/mcmc_structs.hpp"
#include "../misc/transform_vals.hpp"

namespace mcmc {

namespace internal {

// The bounds of one run, fixed at set-up.
struct box_bounds_t {
    bool vals_bound = false;
    ColVecInt_t bounds_type;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;

    box_bounds_t(const algo_settings_t& settings, const std::size_t n_vals)
        : vals_bound(settings.vals_bound),
          bounds_type(determine_bounds_type(settings.vals_bound, n_vals, settings.lower_bounds,
                                            settings.upper_bounds)),
          lower_bounds(settings.lower_bounds),
          upper_bounds(settings.upper_bounds)
    {
    }

    ColVec_t to_working(const ColVec_t& vals) const
    {
        return vals_bound ? transform(vals, bounds_type, lower_bounds, upper_bounds) : vals;
    }

    ColVec_t to_target(const ColVec_t& vals_trans) const
    {
        return inv_transform(vals_trans, bounds_type, lower_bounds, upper_bounds);
    }

    fp_t log_jacobian_at(const ColVec_t& vals_trans) const
    {
        return log_jacobian(vals_trans, bounds_type, lower_bounds, upper_bounds);
    }

    Mat_t inv_jacobian_at(const ColVec_t& vals_trans) const
    {
        return inv_jacobian_adjust(vals_trans, bounds_type, lower_bounds, upper_bounds);
    }

    // Kept rows are stored in the working space during a run and mapped back
    // once at the end: the first n_rows of them.
    void rows_to_target(Mat_t& draws_out, const std::size_t n_rows) const
    {
        if (!vals_bound) {
            return;
        }
        for (Eigen::Index r = 0; r < static_cast<Eigen::Index>(n_rows); ++r) {
            const RowVec_t row = draws_out.row(r);
            draws_out.row(r) = inv_transform(row, bounds_type, lower_bounds, upper_bounds);
        }
    }
};

// The target wrapped for the working space: the user's kernel sees only
// points of the target space, and the log-Jacobian is added after its call.
// Gradient requests are never forwarded, so it can stand in for a value-only
// kernel or for a gradient kernel asked for its value. Holds pointers: cheap
// to pass by value.
template <typename KernelT>
struct box_log_kernel_value_t {
    const KernelT* target_log_kernel;
    const box_bounds_t* bounds;

    fp_t operator()(const ColVec_t& vals_inp, void* target_data) const
    {
        if (!bounds->vals_bound) {
            return call(vals_inp, target_data);
        }
        const ColVec_t vals_inv_trans = bounds->to_target(vals_inp);
        const fp_t target_val = call(vals_inv_trans, target_data);
        return target_val + bounds->log_jacobian_at(vals_inp);
    }

    fp_t operator()(const ColVec_t& vals_inp, ColVec_t* /*grad_out*/, void* target_data) const
    {
        return (*this)(vals_inp, target_data);
    }

  private:
    fp_t call(const ColVec_t& vals, void* target_data) const
    {
        if constexpr (std::is_invocable_v<const KernelT&, const ColVec_t&, void*>) {
            return (*target_log_kernel)(vals, target_data);
        } else {
            return (*target_log_kernel)(vals, nullptr, target_data);
        }
    }
};

}  // namespace internal

}  // namespace mcmc

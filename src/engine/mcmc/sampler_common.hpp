// Pieces every sampler run shares: the log-kernel forms, the choice between a
// configured matrix and the identity, and the box-bounds context that maps
// between the target space and the unbounded working space.
#pragma once

#include <functional>

#include "../misc/determine_bounds_type.hpp"
#include "../misc/inv_jacobian_adjust.hpp"
#include "../misc/log_jacobian.hpp"
#include "../misc/mcmc_structs.hpp"
#include "../misc/transform_vals.hpp"

namespace mcmc {

// Log density up to a constant at a point; target_data is passed through.
using log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, void* target_data)>;

// Same, and when grad_out is not null also the gradient, written into a
// vector the caller has sized to the dimension.
using grad_log_kernel_t =
    std::function<fp_t(const ColVec_t& vals_inp, ColVec_t* grad_out, void* target_data)>;

namespace internal {

// A configured matrix counts only when its element count is n^2; the shape
// itself is not compared.
inline Mat_t matrix_or_identity(const Mat_t& mat, const std::size_t n_vals)
{
    const Eigen::Index n = static_cast<Eigen::Index>(n_vals);
    if (mat.size() == n * n) {
        return mat;
    }
    return Mat_t::Identity(n, n);
}

// Lower-triangular Cholesky factor, reading the lower triangle only.
inline Mat_t chol_lower(const Mat_t& mat)
{
    return mat.llt().matrixL();
}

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
    // once at the end.
    void rows_to_target(Mat_t& draws_out) const
    {
        if (!vals_bound) {
            return;
        }
        for (Eigen::Index r = 0; r < draws_out.rows(); ++r) {
            const RowVec_t row = draws_out.row(r);
            draws_out.row(r) = inv_transform(row, bounds_type, lower_bounds, upper_bounds);
        }
    }
};

// The run's private record: defaults, then the caller's values if given.
inline algo_settings_t private_settings_copy(const algo_settings_t* settings_inp)
{
    algo_settings_t settings;
    if (settings_inp) {
        settings = *settings_inp;
    }
    return settings;
}

// Every kept iteration writes the chain's state as its row; burn-in
// iterations write nothing.
inline void keep_draw(Mat_t& draws_out, const std::size_t draw_ind,
                      const std::size_t n_burnin_draws, const ColVec_t& state)
{
    if (draw_ind >= n_burnin_draws) {
        draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) = state.transpose();
    }
}

// The end of a run on a private settings copy: kept rows back to the target
// space, then the acceptance count, the one field written to the caller's
// record.
template <typename SubT>
inline void finish_run(const box_bounds_t& bounds, Mat_t& draws_out, const std::size_t n_accept,
                       SubT algo_settings_t::*sub_record, algo_settings_t* settings_inp)
{
    bounds.rows_to_target(draws_out);
    if (settings_inp) {
        (settings_inp->*sub_record).n_accept_draws = n_accept;
    }
}

// The target wrapped for the working space: the user's kernel sees only
// points of the target space, and the log-Jacobian is added after its call.
// Gradient requests are not forwarded; callers that need gradients build
// their own wrapper.
template <typename KernelT>
struct box_log_kernel_value_t {
    KernelT target_log_kernel;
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

  private:
    fp_t call(const ColVec_t& vals, void* target_data) const
    {
        if constexpr (std::is_invocable_v<const KernelT&, const ColVec_t&, void*>) {
            return target_log_kernel(vals, target_data);
        } else {
            return target_log_kernel(vals, nullptr, target_data);
        }
    }
};

}  // namespace internal

}  // namespace mcmc

// Checks of a run's settings, made before anything is stored or any callable
// is called; each refuses with ValueError (an invalid-argument error). And
// the draws matrix: allocated before the run, handed to numpy after it.
#pragma once

#include <cstddef>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "mcmc/start_check.hpp"
#include "misc/mcmc_options.hpp"

namespace zorvi {

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::Mat_t;

// Empty (the identity), an n x n symmetric positive definite matrix, or n
// finite positive entries (a 1-D array: a diagonal); any other size is
// refused, naming both.
void check_precond(const Mat_t& precond, Eigen::Index n_vals);
// The size alone: what the constructor checks when given x0.
void check_precond_size(const Mat_t& precond, Eigen::Index n_vals);
// Every iteration must be countable: n_burnin + n_samples at most 2^63 - 1.
void check_run_lengths(std::size_t n_burnin, std::size_t n_samples);
void check_finite_start(const ColVec_t& initial_val);
// A step size or proposal scale: finite and non-zero (its sign is harmless).
void check_scale(mcmc::fp_t scale);

// The ValueError for a start the chain cannot leave, naming the callable
// (gradient_callable: the one that returns the gradient) and the value.
[[noreturn]] void refuse_start(const mcmc::non_finite_start_error& e, const char* sampler,
                               const char* gradient_callable);

// Whether every row equals the first (a chain that never moved).
bool all_rows_equal(const Mat_t& draws);

// The n_samples x dim draws matrix, allocated before the run starts; MemoryError
// when it cannot be.
Mat_t allocate_draws(std::size_t n_samples, Eigen::Index n_vals);

// The draws matrix as a numpy array over the same (column-major) memory,
// which the array then owns: no copy.
py::array draws_without_copy(Mat_t&& draws_out);

}  // namespace zorvi

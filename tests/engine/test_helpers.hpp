// Shared pieces of the engine tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "misc/mcmc_structs.hpp"

namespace test_helpers {

// An engine whose outputs are given in advance, to pin variates by hand.
struct scripted_engine {
    std::vector<std::uint64_t> outputs;
    std::size_t n_used = 0;

    std::uint64_t operator()()
    {
        if (n_used >= outputs.size()) {
            throw std::out_of_range("scripted engine exhausted");
        }
        return outputs[n_used++];
    }
};

// Half-normal on x0 >= 0 and uniform on 2 < x1 < 6, with its gradient; it
// records whether the sampler ever handed it a point outside that box, by
// more than `margin`.
struct half_normal_in_box {
    bool* left_box;
    double margin = 0.0;

    double operator()(const mcmc::ColVec_t& x, mcmc::ColVec_t* grad, void*) const
    {
        if (x(0) < -margin || x(1) < 2.0 - margin || x(1) > 6.0 + margin) {
            *left_box = true;
        }
        if (grad) {
            *grad = (mcmc::ColVec_t(2) << -x(0), 0.0).finished();
        }
        return -0.5 * x(0) * x(0);
    }
};

inline double sample_cov(const mcmc::Mat_t& draws, Eigen::Index a, Eigen::Index b)
{
    const double ma = draws.col(a).mean();
    const double mb = draws.col(b).mean();
    return ((draws.col(a).array() - ma) * (draws.col(b).array() - mb)).sum()
           / static_cast<double>(draws.rows() - 1);
}

// Draws of half_normal_in_box: inside the box, with its means and variances.
inline void expect_half_normal_in_box(const mcmc::Mat_t& draws)
{
    EXPECT_GE(draws.col(0).minCoeff(), 0.0);
    EXPECT_GE(draws.col(1).minCoeff(), 2.0);
    EXPECT_LE(draws.col(1).maxCoeff(), 6.0);
    EXPECT_NEAR(draws.col(0).mean(), std::sqrt(2.0 / M_PI), 0.08);
    EXPECT_NEAR(sample_cov(draws, 0, 0), 1.0 - 2.0 / M_PI, 0.08);
    EXPECT_NEAR(draws.col(1).mean(), 4.0, 0.1);
    EXPECT_NEAR(sample_cov(draws, 1, 1), 16.0 / 12.0, 0.15);
}

inline std::uint64_t bits(const double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Any two NaNs count as equal: which of two NaN operands an addition returns
// depends on the operand order the compiler picks, in the dense routines as
// much as in the shortcuts.
inline ::testing::AssertionResult same_bits(const mcmc::ColVec_t& a, const mcmc::ColVec_t& b)
{
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        if (bits(a[i]) != bits(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) {
            return ::testing::AssertionFailure()
                   << "entry " << i << ": " << a[i] << " and " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_bits(const double a, const double b)
{
    return same_bits(mcmc::ColVec_t::Constant(1, a), mcmc::ColVec_t::Constant(1, b));
}

}  // namespace test_helpers

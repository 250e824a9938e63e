// Normal variates by the ziggurat method (rnorm_ziggurat.hpp): an attempt
// replayed by hand, the distribution of a million variates (their
// distribution function, moments and tail beyond the last layer), and the
// vector fill as successive single variates.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stats/rnorm_ziggurat.hpp"
#include "test_helpers.hpp"

namespace {

using stats::internal::ziggurat::x_table;

TEST(Ziggurat, AttemptsReplayedByHand)
{
    // Layer 5 (the low byte) and u = 0.5 (the high bits: the double 3.5 in
    // [2, 4), less 3): inside the layer's rectangle, one output.
    constexpr std::uint64_t inside = 0xC000000000000005ULL;
    test_helpers::scripted_engine engine{{inside}};
    EXPECT_EQ(stats::internal::ziggurat_standard_normal(engine), 0.5 * x_table[5]);
    EXPECT_EQ(engine.n_used, 1u);
    // u = -1 puts the point on the layer's outer edge, in its wedge; the
    // wedge's uniform (the next output, 0) rejects it, and the next attempt
    // is taken.
    test_helpers::scripted_engine again{{0x0000000000000005ULL, 0, inside}};
    EXPECT_EQ(stats::internal::ziggurat_standard_normal(again), 0.5 * x_table[5]);
    EXPECT_EQ(again.n_used, 3u);
}

TEST(Ziggurat, AMillionVariatesAreStandardNormal)
{
    mcmc::rand_engine_t engine(11);
    const int n = 1000000;
    std::vector<double> z(static_cast<std::size_t>(n));
    double sum = 0.0, sum2 = 0.0, sum4 = 0.0;
    int beyond_tail = 0;
    for (double& v : z) {
        v = stats::internal::ziggurat_standard_normal(engine);
        sum += v;
        sum2 += v * v;
        sum4 += v * v * v * v;
        beyond_tail += std::fabs(v) > x_table[1];
    }
    EXPECT_NEAR(sum / n, 0.0, 5.0 / std::sqrt(n));
    EXPECT_NEAR(sum2 / n, 1.0, 5.0 * std::sqrt(2.0 / n));
    EXPECT_NEAR(sum4 / n, 3.0, 5.0 * std::sqrt(96.0 / n));
    // P(|Z| > 3.654) = 2.58e-4: 258 expected, sd 16.
    EXPECT_NEAR(beyond_tail, 258.0, 80.0);
    // The empirical distribution function against Phi (Kolmogorov's
    // distance; 1.95 / sqrt(n) is its 0.1% point).
    std::sort(z.begin(), z.end());
    double d_max = 0.0;
    for (int k = 0; k < n; k += 97) {
        const double phi = 0.5 * std::erfc(-z[static_cast<std::size_t>(k)] / std::sqrt(2.0));
        d_max = std::max({d_max, std::fabs(phi - static_cast<double>(k) / n),
                          std::fabs(phi - static_cast<double>(k + 1) / n)});
    }
    EXPECT_LT(d_max, 1.95 / std::sqrt(n));
}

TEST(Ziggurat, AVectorIsSuccessiveVariates)
{
    mcmc::rand_engine_t a(5), b(5);
    mcmc::ColVec_t v(37);
    stats::internal::rnorm_vec_ziggurat(37, a, v);
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i], stats::internal::ziggurat_standard_normal(b));
    }
    EXPECT_TRUE(a == b);
}

}  // namespace

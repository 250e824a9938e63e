// The effective sample size of a trace against AR(1) chains, whose value is
// known: n (1 - phi) / (1 + phi).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stats/ess.hpp"
#include "stats/rnorm.hpp"

namespace {

std::vector<double> ar1(const double phi, const std::size_t n, const std::uint64_t seed)
{
    mcmc::rand_engine_t engine(seed);
    std::vector<double> x(n);
    double v = stats::rnorm(0.0, 1.0, engine) / std::sqrt(1.0 - phi * phi);
    for (double& xi : x) {
        v = phi * v + stats::rnorm(0.0, 1.0, engine);
        xi = v;
    }
    return x;
}

}  // namespace

class EssOfAr1 : public ::testing::TestWithParam<double> {};

TEST_P(EssOfAr1, WithinAQuarterOfTheTrueValue)
{
    const double phi = GetParam();
    const std::size_t n = 100000;
    const double expected = static_cast<double>(n) * (1.0 - phi) / (1.0 + phi);
    const double ess = stats::effective_sample_size(ar1(phi, n, 11));
    EXPECT_NEAR(ess / expected, 1.0, 0.25) << "phi " << phi << ": " << ess << " vs " << expected;
}

// White noise, a slow chain, a very slow one, and an antithetic one.
INSTANTIATE_TEST_SUITE_P(Phi, EssOfAr1, ::testing::Values(0.0, 0.5, 0.9, 0.99, -0.5));

// ArviZ (1.3.0) computes the same estimate: az.ess(x[None, :], method="mean") of
// these traces (written out at full precision) gave these values.
TEST(Ess, ArvizValues)
{
    EXPECT_NEAR(stats::effective_sample_size(ar1(0.9, 20000, 11)), 1097.32463535, 1e-6);
    const std::vector<double> x = ar1(0.99, 20000, 11);
    EXPECT_NEAR(stats::effective_sample_size(std::vector<double>(x.begin(), x.begin() + 1001)),
                9.22989709, 1e-6);
}

TEST(Ess, NanWhereItHasNoMeaning)
{
    EXPECT_TRUE(std::isnan(stats::effective_sample_size({1.0, 2.0, 3.0, 4.0})));
    EXPECT_TRUE(std::isnan(stats::effective_sample_size(std::vector<double>(50, 2.5))));
    std::vector<double> with_inf = ar1(0.5, 50, 3);
    with_inf[7] = -std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::isnan(stats::effective_sample_size(with_inf)));
}

// A trend (a chain still on its way) has an ESS of a few draws whatever its length.
TEST(Ess, ATrendIsWorthAFewDraws)
{
    std::vector<double> x(1000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<double>(i);
    }
    EXPECT_LT(stats::effective_sample_size(x), 5.0);
}

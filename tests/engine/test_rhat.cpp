// The split R-hat of several traces against ArviZ's.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stats/rhat.hpp"

namespace {

// k traces sin(0.7 i + j) + offset j + trend i, i < n.
std::vector<std::vector<double>> traces(const std::size_t k, const std::size_t n,
                                        const double offset, const double trend)
{
    std::vector<std::vector<double>> x(k, std::vector<double>(n));
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            x[j][i] = std::sin(0.7 * static_cast<double>(i) + static_cast<double>(j))
                      + offset * static_cast<double>(j) + trend * static_cast<double>(i);
        }
    }
    return x;
}

double rhat_of(const std::vector<std::vector<double>>& x)
{
    std::vector<const std::vector<double>*> chains;
    for (const auto& c : x) {
        chains.push_back(&c);
    }
    return stats::split_rhat(chains);
}

}  // namespace

// ArviZ (1.3.0): az.rhat(x, method="split") of the same traces.
TEST(SplitRhat, ArvizValues)
{
    EXPECT_NEAR(rhat_of(traces(4, 101, 0.1, 0.0)), 1.003611612611035, 1e-12);  // odd length
    EXPECT_NEAR(rhat_of(traces(3, 100, 0.5, 0.01)), 1.2202206306677401, 1e-12);
}

TEST(SplitRhat, NanWhereItHasNoMeaning)
{
    EXPECT_TRUE(std::isnan(rhat_of(traces(1, 100, 0.0, 0.0))));  // one chain
    EXPECT_TRUE(std::isnan(rhat_of(traces(2, 3, 0.0, 0.0))));     // halves of one draw
    EXPECT_TRUE(std::isnan(rhat_of({std::vector<double>(10, 1.0), std::vector<double>(10, 2.0)})));
    EXPECT_TRUE(std::isnan(rhat_of({std::vector<double>(10, 1.0), std::vector<double>(12, 2.0)})));
}

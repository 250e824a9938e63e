// Bounded-support maps, log-Jacobian and inverse-Jacobian matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "misc/determine_bounds_type.hpp"
#include "misc/inv_jacobian_adjust.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/transform_vals.hpp"

using mcmc::ColVec_t;
using mcmc::ColVecInt_t;

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan_v = std::numeric_limits<double>::quiet_NaN();
const double eps = mcmc::eps_dbl;

ColVec_t vec(std::initializer_list<double> v)
{
    // The list's size is unsigned while Eigen's index is signed, hence the cast; an empty list
    // gives an empty vector.
    ColVec_t out(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (double x : v) {
        out(i++) = x;
    }
    return out;
}

ColVecInt_t codes(std::initializer_list<int> v)
{
    ColVecInt_t out(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (int x : v) {
        out(i++) = x;
    }
    return out;
}

}  // namespace

TEST(BoundsType, CodesFromBounds)
{
    // Read the bounds by column: (-inf, 5) has only an upper bound and gives 3, (NaN, NaN) counts
    // as no bound and gives 1, (0, inf) has only a lower bound and gives 2, and (2, 6) gives 4.
    const ColVec_t lb = vec({-inf, nan_v, 0.0, 2.0});
    const ColVec_t ub = vec({5.0, nan_v, inf, 6.0});
    EXPECT_EQ(mcmc::determine_bounds_type(true, 4, lb, ub), codes({3, 1, 2, 4}));
    // With the flag off the bounds are ignored, so even the finite pair (2, 6) gets code 1.
    EXPECT_EQ(mcmc::determine_bounds_type(false, 4, lb, ub), codes({1, 1, 1, 1}));
}

TEST(BoundsType, UnboundedCodesMakeEveryMapTheIdentity)
{
    // -3.0 lies outside the [0, 1] passed below, so a map that looked at the bounds in spite of
    // code 1 would change it.
    const ColVec_t x = vec({-3.0, 0.5});
    const ColVecInt_t bt = codes({1, 1});
    const ColVec_t lb = vec({0.0, 0.0}), ub = vec({1.0, 1.0});
    EXPECT_EQ(mcmc::transform(x, bt, lb, ub), x);
    EXPECT_EQ(mcmc::inv_transform(x, bt, lb, ub), x);
    EXPECT_EQ(mcmc::log_jacobian(x, bt, lb, ub), 0.0);
    EXPECT_EQ(mcmc::inv_jacobian_adjust(x, bt, lb, ub), mcmc::Mat_t::Identity(2, 2));
}

TEST(Transform, LowerBoundOnTheBoundAndRoundTrip)
{
    const ColVecInt_t bt = codes({2});
    const ColVec_t lb = vec({0.0}), ub = vec({inf});
    // The forward map adds eps inside the logarithm, so a point on the bound gives log(eps), about
    // -36.04, instead of -inf.
    EXPECT_DOUBLE_EQ(mcmc::transform(vec({0.0}), bt, lb, ub)(0), -36.04365338911715);
    const ColVec_t z = mcmc::transform(vec({1.0}), bt, lb, ub);
    EXPECT_EQ(z(0), 2.2204460492503128e-16);
    // The round trip is not exact: the forward map gives log(1 + eps), and the way back adds eps
    // again, ending at 1 + 2 eps.
    EXPECT_EQ(mcmc::inv_transform(z, bt, lb, ub)(0), 1.0000000000000004);
    EXPECT_EQ(mcmc::inv_transform(vec({inf}), bt, lb, ub)(0), eps);
    // Here dx/dz is exp(z), so its logarithm is z itself and the inverse entry is exp(-z).
    EXPECT_EQ(mcmc::log_jacobian(vec({1.5}), bt, lb, ub), 1.5);
    EXPECT_DOUBLE_EQ(mcmc::inv_jacobian_adjust(vec({1.5}), bt, lb, ub)(0, 0), std::exp(-1.5));
}

TEST(Transform, UpperBoundOnly)
{
    const ColVecInt_t bt = codes({3});
    const ColVec_t lb = vec({-inf}), ub = vec({5.0});
    const ColVec_t z = mcmc::transform(vec({4.0}), bt, lb, ub);
    EXPECT_DOUBLE_EQ(z(0), -std::log(1.0 + eps));
    EXPECT_NEAR(mcmc::inv_transform(z, bt, lb, ub)(0), 4.0, 1e-14);
    EXPECT_EQ(mcmc::inv_transform(vec({nan_v}), bt, lb, ub)(0), 5.0 - eps);
    // The map subtracts exp(-z) from the upper bound, so it still increases with z; dx/dz is
    // exp(-z), which turns the signs of the lower-bound case around.
    EXPECT_EQ(mcmc::log_jacobian(vec({1.5}), bt, lb, ub), -1.5);
    EXPECT_DOUBLE_EQ(mcmc::inv_jacobian_adjust(vec({1.5}), bt, lb, ub)(0, 0), std::exp(1.5));
}

TEST(Transform, TwoSidedBox)
{
    const ColVecInt_t bt = codes({4});
    const ColVec_t lb = vec({2.0}), ub = vec({6.0});
    // At z = 0 the map gives the midpoint, (2 + 6) / 2 = 4, with slope (6 - 2) / 4 = 1; that is
    // why the log-Jacobian is 0 and the inverse entry 1.
    EXPECT_EQ(mcmc::inv_transform(vec({0.0}), bt, lb, ub)(0), 4.0);
    EXPECT_EQ(mcmc::log_jacobian(vec({0.0}), bt, lb, ub), 0.0);
    EXPECT_EQ(mcmc::inv_jacobian_adjust(vec({0.0}), bt, lb, ub)(0, 0), 1.0);

    EXPECT_EQ(mcmc::inv_transform(vec({nan_v}), bt, lb, ub)(0), 4.0);
    EXPECT_EQ(mcmc::inv_transform(vec({-inf}), bt, lb, ub)(0), 2.0 + eps);
    EXPECT_EQ(mcmc::inv_transform(vec({inf}), bt, lb, ub)(0), 6.0 - eps);
    // exp(800) overflows a double, so a finite input this large needs the same care as an infinite
    // one.
    EXPECT_EQ(mcmc::inv_transform(vec({800.0}), bt, lb, ub)(0), 6.0 - eps);
    EXPECT_EQ(mcmc::inv_transform(vec({-800.0}), bt, lb, ub)(0), 2.0 - eps);
    // log(4) + z - 2 log(1 + exp(z)) tends to log(4) - z for large z; the expected value is finite
    // although exp(z) is not.
    EXPECT_DOUBLE_EQ(mcmc::log_jacobian(vec({800.0}), bt, lb, ub), std::log(4.0) - 800.0);

    const ColVec_t x = vec({3.0});
    EXPECT_NEAR(mcmc::inv_transform(mcmc::transform(x, bt, lb, ub), bt, lb, ub)(0), 3.0, 1e-14);
}

TEST(Transform, LogJacobianMatchesNumericalDerivative)
{
    const ColVecInt_t bt = codes({2, 3, 4});
    const ColVec_t lb = vec({1.0, -inf, -2.0}), ub = vec({inf, 3.0, 5.0});
    const ColVec_t z = vec({0.3, -0.7, 1.1});
    double expected = 0.0;
    const double h = 1e-6;
    // Each coordinate depends only on its own z, so the Jacobian is diagonal and its
    // log-determinant is the sum of the logs of central differences. The terms are about 0.3, 0.7
    // and 0.271, in all 1.271. All three maps increase, which keeps dx positive for the logarithm.
    for (Eigen::Index i = 0; i < 3; ++i) {
        ColVec_t zp = z, zm = z;
        zp(i) += h;
        zm(i) -= h;
        const double dx = (mcmc::inv_transform(zp, bt, lb, ub)(i)
                           - mcmc::inv_transform(zm, bt, lb, ub)(i)) / (2 * h);
        expected += std::log(dx);
        // The inverse-Jacobian entry is dz/dx.
        EXPECT_NEAR(mcmc::inv_jacobian_adjust(z, bt, lb, ub)(i, i), 1.0 / dx, 1e-6);
    }
    EXPECT_NEAR(mcmc::log_jacobian(z, bt, lb, ub), expected, 1e-7);
}

TEST(Transform, RowFormEqualsColumnForm)
{
    // One coordinate per code; the row and column forms must agree exactly, not just within a
    // tolerance.
    const ColVecInt_t bt = codes({1, 2, 3, 4});
    const ColVec_t lb = vec({0.0, 1.0, -inf, -1.0}), ub = vec({0.0, inf, 2.0, 1.0});
    const ColVec_t z = vec({0.4, -1.2, 0.8, 2.5});
    const mcmc::RowVec_t row = z.transpose();
    EXPECT_EQ(mcmc::inv_transform(row, bt, lb, ub).transpose(), mcmc::inv_transform(z, bt, lb, ub));
}

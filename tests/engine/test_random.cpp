// Random engine and variates: exact engine consumption and edge values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "stats/rnorm.hpp"
#include "test_helpers.hpp"

using test_helpers::scripted_engine;

TEST(RandEngine, KnownMt19937_64Answer)
{
    mcmc::rand_engine_t engine;
    engine.discard(9999);
    EXPECT_EQ(engine(), 9981545732273789042ULL);
}

// The engine against the standard library's MT19937-64: outputs across
// several state refreshes, after discards, and the text form both ways.
TEST(RandEngine, SameStreamAndTextAsStandardEngine)
{
    for (const std::uint64_t seed : {0ULL, 1ULL, 5489ULL, ~0ULL, 0x9e3779b97f4a7c15ULL}) {
        mcmc::rand_engine_t ours(seed);
        std::mt19937_64 standard(seed);
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(ours(), standard()) << "seed " << seed << ", output " << i;
        }
        ours.discard(777);
        standard.discard(777);

        std::ostringstream ours_text;
        std::ostringstream standard_text;
        ours_text << ours;
        standard_text << standard;
        ASSERT_EQ(ours_text.str(), standard_text.str()) << seed;

        mcmc::rand_engine_t ours_read;
        std::istringstream(standard_text.str()) >> ours_read;
        std::mt19937_64 standard_read;
        std::istringstream(ours_text.str()) >> standard_read;
        EXPECT_TRUE(ours_read == ours);
        EXPECT_FALSE(ours_read != ours);
        for (int i = 0; i < 400; ++i) {
            ASSERT_EQ(ours_read(), standard_read()) << "seed " << seed << ", output " << i;
        }
        EXPECT_FALSE(ours_read == ours);
    }
}

// outputs() counts what was drawn, across refreshes, and discard() skips as
// many draws would: a copy taken earlier is brought to a later engine.
TEST(RandEngine, OutputCountBringsAnEarlierCopyToALaterEngine)
{
    mcmc::rand_engine_t engine(3);
    engine.discard(100);
    const mcmc::rand_engine_t earlier = engine;
    for (int i = 0; i < 1000; ++i) {
        engine();
    }
    EXPECT_EQ(engine.outputs() - earlier.outputs(), 1000u);
    mcmc::rand_engine_t copy = earlier;
    copy.discard(engine.outputs() - earlier.outputs());
    EXPECT_TRUE(copy == engine);
    EXPECT_EQ(copy(), engine());
}

TEST(RandEngine, DefaultRecordDrawsSeed5489StreamAndCopiesContinueIdentically)
{
    mcmc::algo_settings_t settings;
    mcmc::rand_engine_t reference(5489);
    EXPECT_EQ(settings.rand_engine(), reference());

    mcmc::algo_settings_t copy;
    copy = settings;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stats::rnorm(0.0, 1.0, copy.rand_engine),
                  stats::rnorm(0.0, 1.0, settings.rand_engine));
    }
}

TEST(Runif, EdgeOutputsStayInsideOpenInterval)
{
    scripted_engine zero{{0}};
    EXPECT_EQ(stats::runif(zero), 4.9406564584124654e-324);

    scripted_engine top{{~0ULL}};
    EXPECT_EQ(stats::runif(top), 0.9999999999999999);

    scripted_engine half{{1ULL << 63}};
    EXPECT_EQ(stats::runif(half), 0.5);
}

// The branch-free conversion rounds as the built-in one does: ties to even
// above 2^53, the words just below 2^64 rounding up to 2^64, and a million
// words of every magnitude.
TEST(Runif, WordToDoubleMatchesBuiltInConversion)
{
    std::vector<std::uint64_t> words{0, 1, (1ULL << 53) + 1, (1ULL << 54) + 2, (1ULL << 54) + 6,
                                     (1ULL << 63) - 1, 1ULL << 63, (1ULL << 63) + 1,
                                     0xFFFFFFFFFFFFFBFFULL, 0xFFFFFFFFFFFFFC00ULL, ~0ULL};
    mcmc::rand_engine_t engine(17);
    for (int i = 0; i < 1000000; ++i) {
        const std::uint64_t w = engine();
        words.push_back(w >> (w & 63));
    }
    for (const std::uint64_t w : words) {
        ASSERT_EQ(stats::internal::u64_to_double(w), static_cast<double>(w)) << w;
    }
}

TEST(Runif, BadParametersGiveNaNAndConsumeNothing)
{
    scripted_engine engine{{}};
    EXPECT_TRUE(std::isnan(stats::runif(2.0, 2.0, engine)));
    EXPECT_TRUE(std::isnan(stats::runif(3.0, 1.0, engine)));
    EXPECT_TRUE(std::isnan(stats::runif(std::nan(""), 1.0, engine)));
    EXPECT_EQ(engine.n_used, 0u);
}

TEST(Runif, ScalesIntoInterval)
{
    scripted_engine half{{1ULL << 63}};
    EXPECT_DOUBLE_EQ(stats::runif(2.0, 4.0, half), 3.0);
}

TEST(Rnorm, PolarMethodRejectsAndReturnsSecondCoordinate)
{
    // u = 0.5 gives x = y = 0, r2 = 0: rejected. Then u1 = 0.75, u2 = 0.25
    // give x = 0.5, y = -0.5, r2 = 0.5, and the result is y * mult.
    scripted_engine engine{{1ULL << 63, 1ULL << 63, 3ULL << 62, 1ULL << 62}};
    const double r2 = 0.5;
    const double expected = -0.5 * std::sqrt(-2.0 * std::log(r2) / r2);
    EXPECT_DOUBLE_EQ(stats::rnorm(0.0, 1.0, engine), expected);
    EXPECT_EQ(engine.n_used, 4u);
}

TEST(Rnorm, ZeroSigmaStillDrawsAndNegativeSigmaDoesNot)
{
    scripted_engine engine{{3ULL << 62, 1ULL << 62}};
    EXPECT_EQ(stats::rnorm(5.0, 0.0, engine), 5.0);
    EXPECT_EQ(engine.n_used, 2u);

    EXPECT_TRUE(std::isnan(stats::rnorm(0.0, -1.0, engine)));
    EXPECT_TRUE(std::isnan(stats::rnorm(std::nan(""), 1.0, engine)));
    EXPECT_EQ(engine.n_used, 2u);
}

TEST(Rnorm, NoPartnerIsCachedBetweenCalls)
{
    // Each accepted pair costs exactly two outputs: the second call does not
    // return the first call's cached partner.
    scripted_engine engine{{3ULL << 62, 1ULL << 62, 3ULL << 62, 1ULL << 62}};
    const double first = stats::rnorm(0.0, 1.0, engine);
    const double second = stats::rnorm(0.0, 1.0, engine);
    EXPECT_EQ(first, second);
    EXPECT_EQ(engine.n_used, 4u);
}

// The vector fill works in blocks; lengths around the block size must give
// exactly the variates and engine consumption of one call per element.
TEST(Rnorm, VectorFillsInOrderFromOneStream)
{
    mcmc::rand_engine_t a(7), b(7);
    for (const Eigen::Index n : {3, 1, 15, 16, 17, 40}) {
        mcmc::ColVec_t v(n);
        stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n), a, v);
        for (Eigen::Index i = 0; i < n; ++i) {
            ASSERT_EQ(v(i), stats::rnorm(0.0, 1.0, b)) << "n = " << n << ", element " << i;
        }
        ASSERT_TRUE(a == b) << n;
    }

    mcmc::ColVec_t untouched = mcmc::ColVec_t::Constant(2, 9.0);
    stats::internal::rnorm_vec_inplace(0, a, untouched);
    EXPECT_EQ(untouched(0), 9.0);
    EXPECT_EQ(a(), b());
}

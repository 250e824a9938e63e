// The fused leapfrog passes and the no-U-turn sums (leapfrog_kernels.hpp)
// against the Eigen routines they replace, bit for bit: every size up to a
// few blocks of four and past Eigen's column blocks (128), signed zeros,
// steps of either sign, and momenta that turn non-finite. Each kernel is
// checked as the engine runs it (the clone the loader picked for this CPU)
// and compiled here once more for the baseline and, where the CPU has them,
// for x86-64-v3 and x86-64-v4: the same bits on every CPU.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "mcmc/hamiltonian_common.hpp"
#include "mcmc/leapfrog_kernels.hpp"
#include "misc/square_matrix.hpp"
#include "test_helpers.hpp"

// One copy of the kernels per instruction set, each with no clones of its own.
#define ZORVI_CLONES
namespace baseline {
using mcmc::fp_t;
#include "mcmc/leapfrog_kernels.cpp"
}  // namespace baseline
#if defined(__x86_64__) && defined(__GNUC__)
#define ZORVI_TEST_WIDE 1
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
namespace v3 {
using mcmc::fp_t;
#include "mcmc/leapfrog_kernels.cpp"
}  // namespace v3
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4")
namespace v4 {
using mcmc::fp_t;
#include "mcmc/leapfrog_kernels.cpp"
}  // namespace v4
#pragma GCC pop_options
#endif

using mcmc::ColVec_t;
using mcmc::fp_t;
using test_helpers::same_bits;

namespace {

// The kernels of one build, and whether this CPU runs it.
struct kernels_t {
    const char* name;
    bool runs;
    fp_t (*dot)(Eigen::Index, const fp_t*, const fp_t*);
    bool (*kick_drift)(Eigen::Index, const fp_t*, const fp_t*, const fp_t*, const fp_t*, fp_t,
                       fp_t, fp_t*, fp_t*);
    bool (*kick_velocity)(Eigen::Index, fp_t*, const fp_t*, const fp_t*, fp_t, fp_t*, fp_t&);
    void (*merge_sums)(Eigen::Index, const fp_t*, const fp_t*, const fp_t*, const fp_t*,
                       const fp_t*, const fp_t*, const fp_t*, const fp_t*, fp_t*, fp_t*);
};

#define ZORVI_KERNELS(ns, runs)                                                             \
    kernels_t                                                                               \
    {                                                                                       \
        #ns, runs, &ns::leapfrog_kernels::dot, &ns::leapfrog_kernels::kick_drift,           \
            &ns::leapfrog_kernels::kick_velocity, &ns::leapfrog_kernels::merge_sums         \
    }

std::vector<kernels_t> every_build()
{
    namespace lk = mcmc::internal::leapfrog_kernels;
    std::vector<kernels_t> out{{"this CPU's", true, &lk::dot, &lk::kick_drift,
                                &lk::kick_velocity, &lk::merge_sums},
                               ZORVI_KERNELS(baseline::mcmc::internal, true)};
#ifdef ZORVI_TEST_WIDE
    out.push_back(ZORVI_KERNELS(v3::mcmc::internal, __builtin_cpu_supports("avx2") != 0));
    out.push_back(ZORVI_KERNELS(v4::mcmc::internal, __builtin_cpu_supports("avx512f") != 0));
#endif
    return out;
}

const std::vector<Eigen::Index> sizes{1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 37, 127, 128, 129, 1001};

// Entries of either sign over many magnitudes, some of them signed zeros.
ColVec_t entries(const Eigen::Index n, std::mt19937_64& rng)
{
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> pick(0, 9);
    ColVec_t v(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const int k = pick(rng);
        v[i] = k == 0 ? 0.0 : k == 1 ? -0.0 : normal(rng) * std::pow(10.0, k - 5);
    }
    return v;
}

ColVec_t positive(const Eigen::Index n, std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> u(0.01, 100.0);
    ColVec_t v(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        v[i] = u(rng);
    }
    return v;
}

TEST(LeapfrogKernels, DotSumsInEigensOrder)
{
    std::mt19937_64 rng(1);
    for (const kernels_t& k : every_build()) {
        if (!k.runs) {
            continue;
        }
        for (const Eigen::Index n : sizes) {
            const ColVec_t a = entries(n, rng), b = entries(n, rng);
            EXPECT_TRUE(same_bits(k.dot(n, a.data(), b.data()), a.dot(b))) << k.name << " n=" << n;
        }
    }
}

// The in-place half steps, position step and kinetic energy of
// hamiltonian_common.hpp with the diagonal (or c I) held in O(n) form.
TEST(LeapfrogKernels, KickDriftAndKickVelocityGiveTheSharedRoutinesBits)
{
    std::mt19937_64 rng(2);
    for (const kernels_t& k : every_build()) {
        if (!k.runs) {
            continue;
        }
        for (const Eigen::Index n : sizes) {
            if (n < 2) {
                continue;
            }
            for (const fp_t step : {0.37, -0.37, 1e-300}) {
                for (const bool identity : {false, true}) {
                    const ColVec_t d = identity ? ColVec_t::Ones(n) : positive(n, rng);
                    const mcmc::internal::square_matrix_t m =
                        identity ? mcmc::internal::square_matrix_t::scaled_identity(1.0, n)
                                 : mcmc::internal::square_matrix_t::diagonal(d);
                    const ColVec_t x0 = entries(n, rng), p0 = entries(n, rng);
                    const ColVec_t g0 = entries(n, rng), g1 = entries(n, rng);

                    ColVec_t x = x0, p = p0, v(n), scratch(n);
                    p += step * g0 / 2.0;
                    m.add_scaled_mat_vec(x, step, p, scratch);
                    const ColVec_t p_half = p;
                    p += step * g1 / 2.0;
                    const fp_t K = mcmc::internal::kinetic_energy(p, m, v);

                    const fp_t zero =
                        mcmc::internal::scaled_identity::gemv_block_cols(n) < n ? step * 0.0 : -0.0;
                    ColVec_t x1(n), p1(n), v1(n);
                    ASSERT_TRUE(k.kick_drift(n, x0.data(), p0.data(), g0.data(), d.data(), step,
                                             zero, x1.data(), p1.data()));
                    EXPECT_TRUE(same_bits(p1, p_half)) << k.name << " n=" << n;
                    EXPECT_TRUE(same_bits(x1, x)) << k.name << " n=" << n << " step=" << step;
                    fp_t pv = 0.0;
                    ASSERT_TRUE(k.kick_velocity(n, p1.data(), g1.data(), d.data(), step, v1.data(), pv));
                    EXPECT_TRUE(same_bits(p1, p)) << k.name << " n=" << n;
                    EXPECT_TRUE(same_bits(v1, v)) << k.name << " n=" << n;
                    EXPECT_TRUE(same_bits(pv / 2.0, K)) << k.name << " n=" << n;
                }
            }
        }
    }
}

// A momentum that turns infinite or NaN is reported, for the caller to
// take the shared routines (which spread NaN across the product).
TEST(LeapfrogKernels, NonFiniteMomentaAreReported)
{
    for (const kernels_t& k : every_build()) {
        if (!k.runs) {
            continue;
        }
        for (const Eigen::Index n : {2, 5, 9}) {
            for (const fp_t bad : {std::numeric_limits<fp_t>::infinity(),
                                   std::numeric_limits<fp_t>::quiet_NaN()}) {
                const ColVec_t ones = ColVec_t::Ones(n);
                ColVec_t g = ones;
                g[n - 1] = bad;
                ColVec_t x1(n), p1(n), v(n);
                EXPECT_FALSE(k.kick_drift(n, ones.data(), ones.data(), g.data(), ones.data(), 0.5,
                                          -0.0, x1.data(), p1.data()));
                ColVec_t p = ones;
                fp_t pv = 0.0;
                EXPECT_FALSE(k.kick_velocity(n, p.data(), g.data(), ones.data(), 0.5, v.data(), pv));
            }
        }
    }
}

// A merge's summed momenta and its three checks' six dot products.
TEST(LeapfrogKernels, MergeSumsGiveEigensSumsAndDots)
{
    std::mt19937_64 rng(3);
    for (const kernels_t& k : every_build()) {
        if (!k.runs) {
            continue;
        }
        for (const Eigen::Index n : sizes) {
            const ColVec_t a = entries(n, rng), b = entries(n, rng), c = entries(n, rng),
                           e = entries(n, rng), vl = entries(n, rng), vr = entries(n, rng),
                           vc = entries(n, rng), ve = entries(n, rng);
            const ColVec_t sum = a + b;
            const ColVec_t s1 = a + c;
            const ColVec_t s2 = b + e;
            const fp_t want[6] = {vr.dot(sum), vl.dot(sum), vc.dot(s1),
                                  vl.dot(s1),  vr.dot(s2),  ve.dot(s2)};
            ColVec_t out(n);
            fp_t dots[6];
            k.merge_sums(n, a.data(), b.data(), c.data(), e.data(), vl.data(), vr.data(),
                         vc.data(), ve.data(), out.data(), dots);
            EXPECT_TRUE(same_bits(out, sum)) << k.name << " n=" << n;
            for (int j = 0; j < 6; ++j) {
                EXPECT_TRUE(same_bits(dots[j], want[j])) << k.name << " n=" << n << " dot " << j;
            }
            // In place, as the trajectory's sum is updated.
            ColVec_t inout = a;
            k.merge_sums(n, inout.data(), b.data(), c.data(), e.data(), vl.data(), vr.data(),
                         vc.data(), ve.data(), inout.data(), dots);
            EXPECT_TRUE(same_bits(inout, sum)) << k.name << " n=" << n;
            EXPECT_TRUE(same_bits(dots[2], want[2])) << k.name << " n=" << n;
        }
    }
}

}  // namespace

#include "leapfrog_kernels.hpp"

#include <cstring>

// Function multiversioning where the toolchain has it (GCC and Clang on
// x86-64 with ifunc): the loader picks the clone for the CPU once.
// A translation unit may define ZORVI_CLONES empty first to compile one
// version (the engine tests compile each for itself).
#if defined(ZORVI_CLONES)
#elif defined(__x86_64__) && defined(__GNUC__) && defined(__linux__)
#define ZORVI_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define ZORVI_CLONES
#endif

namespace mcmc {

namespace internal {

namespace leapfrog_kernels {

namespace {

// Four lanes: two SSE2 registers on the baseline, one AVX register above it.
using lanes_t = fp_t __attribute__((vector_size(4 * sizeof(fp_t))));

// Through references: a vector this wide returned by value would take
// another calling convention in the AVX clones than in the baseline.
inline void load(lanes_t& v, const fp_t* p) { std::memcpy(&v, p, sizeof v); }

inline void store(fp_t* p, const lanes_t* v) { std::memcpy(p, v, sizeof *v); }

// The sum in Eigen's order from the lanes of the blocks of four (when there
// was one) and the products after them (n % 4 of them), or all n < 4.
inline fp_t finish(const lanes_t* acc, const bool blocks, const fp_t* tail, const Eigen::Index n_tail)
{
    if (!blocks) {
        if (n_tail == 1) {
            return tail[0];
        }
        fp_t res = tail[0] + tail[1];
        return n_tail == 3 ? res + tail[2] : res;
    }
    fp_t lanes[4];
    std::memcpy(lanes, acc, sizeof lanes);
    fp_t r0 = lanes[0] + lanes[2];
    fp_t r1 = lanes[1] + lanes[3];
    Eigen::Index k = 0;
    if (n_tail >= 2) {
        r0 = r0 + tail[0];
        r1 = r1 + tail[1];
        k = 2;
    }
    const fp_t res = r0 + r1;
    return k < n_tail ? res + tail[k] : res;
}

inline bool all_zero(const lanes_t* z)
{
    fp_t lanes[4];
    std::memcpy(lanes, z, sizeof lanes);
    return lanes[0] == 0.0 && lanes[1] == 0.0 && lanes[2] == 0.0 && lanes[3] == 0.0;
}

}  // namespace

ZORVI_CLONES
fp_t dot(const Eigen::Index n, const fp_t* a, const fp_t* b)
{
    const Eigen::Index n4 = n / 4 * 4;
    lanes_t acc = {0.0, 0.0, 0.0, 0.0};
    lanes_t ai, bi;
    for (Eigen::Index i = 0; i < n4; i += 4) {
        load(ai, a + i);
        load(bi, b + i);
        acc = i == 0 ? ai * bi : acc + ai * bi;
    }
    fp_t tail[3];
    for (Eigen::Index k = 0; k < n - n4; ++k) {
        tail[k] = a[n4 + k] * b[n4 + k];
    }
    return finish(&acc, n4 > 0, tail, n - n4);
}

ZORVI_CLONES
bool kick_drift(const Eigen::Index n, const fp_t* x0, const fp_t* p0, const fp_t* g0,
                const fp_t* d, const fp_t step, const fp_t zero, fp_t* x1, fp_t* p1)
{
    int bad = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const fp_t p = p0[i] + (step * g0[i]) / 2.0;
        p1[i] = p;
        x1[i] = (x0[i] + step * (d[i] * p + 0.0)) + zero;
        bad |= (p - p != 0.0);
    }
    return bad == 0;
}

ZORVI_CLONES
bool kick_velocity(const Eigen::Index n, fp_t* p, const fp_t* g, const fp_t* d, const fp_t step,
                   fp_t* v, fp_t& pv)
{
    const Eigen::Index n4 = n / 4 * 4;
    lanes_t acc = {0.0, 0.0, 0.0, 0.0};
    lanes_t check = {0.0, 0.0, 0.0, 0.0};  // p - p: 0, or NaN where p is not finite
    for (Eigen::Index i = 0; i < n4; i += 4) {
        lanes_t pi, gi, di;
        load(pi, p + i);
        load(gi, g + i);
        load(di, d + i);
        const lanes_t pn = pi + (step * gi) / 2.0;
        const lanes_t vn = di * pn + 0.0;
        store(p + i, &pn);
        store(v + i, &vn);
        acc = i == 0 ? pn * vn : acc + pn * vn;
        check += pn - pn;
    }
    fp_t tail[3];
    bool finite = all_zero(&check);
    for (Eigen::Index k = 0; k < n - n4; ++k) {
        const Eigen::Index i = n4 + k;
        p[i] = p[i] + (step * g[i]) / 2.0;
        v[i] = d[i] * p[i] + 0.0;
        tail[k] = p[i] * v[i];
        finite = finite && p[i] - p[i] == 0.0;
    }
    pv = finish(&acc, n4 > 0, tail, n - n4);
    return finite;
}

ZORVI_CLONES
void merge_sums(const Eigen::Index n, const fp_t* a, const fp_t* b, const fp_t* c, const fp_t* e,
                const fp_t* vl, const fp_t* vr, const fp_t* vc, const fp_t* ve, fp_t* out,
                fp_t dots[6])
{
    const Eigen::Index n4 = n / 4 * 4;
    lanes_t acc[6] = {};
    for (Eigen::Index i = 0; i < n4; i += 4) {
        lanes_t ai, bi, ci, ei, l, r, vci, vei;
        load(ai, a + i);
        load(bi, b + i);
        load(ci, c + i);
        load(ei, e + i);
        load(l, vl + i);
        load(r, vr + i);
        load(vci, vc + i);
        load(vei, ve + i);
        const lanes_t sum = ai + bi;
        const lanes_t s1 = ai + ci;
        const lanes_t s2 = bi + ei;
        store(out + i, &sum);
        const lanes_t prod[6] = {r * sum, l * sum, vci * s1, l * s1, r * s2, vei * s2};
        for (int k = 0; k < 6; ++k) {
            acc[k] = i == 0 ? prod[k] : acc[k] + prod[k];
        }
    }
    fp_t tail[6][3];
    for (Eigen::Index k = 0; k < n - n4; ++k) {
        const Eigen::Index i = n4 + k;
        const fp_t sum = a[i] + b[i];
        const fp_t s1 = a[i] + c[i];
        const fp_t s2 = b[i] + e[i];
        out[i] = sum;
        tail[0][k] = vr[i] * sum;
        tail[1][k] = vl[i] * sum;
        tail[2][k] = vc[i] * s1;
        tail[3][k] = vl[i] * s1;
        tail[4][k] = vr[i] * s2;
        tail[5][k] = ve[i] * s2;
    }
    for (int k = 0; k < 6; ++k) {
        dots[k] = finish(&acc[k], n4 > 0, tail[k], n - n4);
    }
}

}  // namespace leapfrog_kernels

}  // namespace internal

}  // namespace mcmc

// The vector passes of a leapfrog step with a metric held as a diagonal (or
// c I), each fused into one loop over the coordinates, and the sums and dot
// products of the no-U-turn checks. They give the bits of the Eigen routines
// they replace: elementwise operations are rounded alike at any vector width,
// and every dot product is summed in the order of Eigen 3.4's SSE2 reduction
// (Redux.h, LinearVectorizedTraversal): two 2-lane accumulators over blocks
// of four products, which are one 4-lane accumulator here, combined lane 0
// with 2 and 1 with 3, then a remaining pair, the two lanes, and an odd last
// product. Each kernel is compiled for the baseline and, on x86-64, for
// x86-64-v3 (AVX2) and x86-64-v4 (AVX-512) beside it, chosen at load time
// by the CPU: wider vectors on every CPU, the same draws on all of them.
#pragma once

#include "../misc/mcmc_options.hpp"

namespace mcmc {

namespace internal {

namespace leapfrog_kernels {

// sum_i a_i b_i, as Eigen's `a.dot(b)`; n >= 1.
fp_t dot(Eigen::Index n, const fp_t* a, const fp_t* b);

// The momentum's first half step and the position step, out of place:
// p1 = p0 + (step g0) / 2, then x1 = x0 + step (d p1 + 0) + zero, with d
// the diagonal of M^-1 and zero = step * 0 where Eigen's matrix-vector
// kernel works in column blocks (n >= 128; scaled_identity.hpp says why),
// else -0, which adds nothing. n >= 2. False when some entry of p1 is not
// finite: x1 is then not the dense product's, and the caller recomputes it.
bool kick_drift(Eigen::Index n, const fp_t* x0, const fp_t* p0, const fp_t* g0, const fp_t* d,
                fp_t step, fp_t zero, fp_t* x1, fp_t* p1);

// The second half step in place, p += (step g) / 2, then the velocity
// v = d p + 0 (M^-1 p), and p . v returned in pv. False when some entry of
// p is not finite: v and pv are then not the dense product's.
bool kick_velocity(Eigen::Index n, fp_t* p, const fp_t* g, const fp_t* d, fp_t step, fp_t* v,
                   fp_t& pv);

// The six dot products of a merge's three no-U-turn checks, in one pass:
// out = a + b (the merged momentum sum; out may be a), and with
// s1 = a + c and s2 = b + e (each half extended by the other's nearest
// momentum) dots = {vr . out, vl . out, vc . s1, vl . s1, vr . s2, ve . s2}.
void merge_sums(Eigen::Index n, const fp_t* a, const fp_t* b, const fp_t* c, const fp_t* e,
                const fp_t* vl, const fp_t* vr, const fp_t* vc, const fp_t* ve, fp_t* out,
                fp_t dots[6]);

}  // namespace leapfrog_kernels

}  // namespace internal

}  // namespace mcmc

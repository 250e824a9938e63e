// The split potential scale reduction factor (split R-hat) of several chains'
// traces, as ArviZ's `rhat(..., method="split")` computes it (Gelman et al.
// 2013, Bayesian Data Analysis, 3rd ed., section 11.4): each chain split into
// its first and last halves (the middle draw of an odd length left out), then
// sqrt(((n - 1) / n W + B / n) / W) over the halves, W the mean of their
// variances and B / n the variance of their means. Near 1 when the chains
// agree; above when they have not yet forgotten their starts or explore
// different regions.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace stats {

// NaN with fewer than 2 chains, chains of unequal lengths or under 4 draws,
// a value that is not finite, or no variance within the halves.
inline double split_rhat(const std::vector<const std::vector<double>*>& chains)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (chains.size() < 2) {
        return nan;
    }
    const std::size_t n = chains.front()->size();
    const std::size_t half = n / 2;
    if (half < 2) {
        return nan;
    }
    std::vector<double> means;
    double within = 0.0;
    for (const std::vector<double>* chain : chains) {
        if (chain->size() != n) {
            return nan;
        }
        for (const std::size_t begin : {std::size_t{0}, n - half}) {
            double mean = 0.0;
            for (std::size_t i = begin; i < begin + half; ++i) {
                mean += (*chain)[i];
            }
            mean /= static_cast<double>(half);
            double ss = 0.0;
            for (std::size_t i = begin; i < begin + half; ++i) {
                ss += ((*chain)[i] - mean) * ((*chain)[i] - mean);
            }
            within += ss / static_cast<double>(half - 1);
            means.push_back(mean);
        }
    }
    const double m = static_cast<double>(means.size());
    within /= m;
    double grand = 0.0;
    for (const double mean : means) {
        grand += mean;
    }
    grand /= m;
    double between = 0.0;  // B / n: the variance of the halves' means
    for (const double mean : means) {
        between += (mean - grand) * (mean - grand);
    }
    between /= m - 1.0;
    const double h = static_cast<double>(half);
    const double rhat = std::sqrt(((h - 1.0) / h * within + between) / within);
    return std::isfinite(rhat) && within > 0.0 ? rhat : nan;
}

}  // namespace stats

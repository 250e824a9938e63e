// The effective sample size of one chain's trace, as ArviZ's `ess(...,
// method="mean")` computes it (Stan's split-chain estimate): the trace split
// into its first and last halves, their autocovariances by FFT (O(n log n))
// combined with the variance between the halves, the autocorrelations
// summed in pairs up to the first pair whose sum is negative (Geyer's
// initial positive sequence), the pair sums made non-increasing (Geyer's
// initial monotone sequence), and the autocorrelation time bounded below by
// 1 / log10(n). Splitting makes a trend (a chain still on its way) count
// against the estimate.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <vector>

#include <unsupported/Eigen/FFT>

#include "../misc/mcmc_options.hpp"

namespace stats {

namespace internal {

// The biased autocovariances (divided by m) of x[first .. first+m) at lags
// 0 .. m-1, from an FFT of the centred values padded with zeros to a power
// of two of at least 2m, so that the circular correlation is the linear one;
// and their mean.
inline std::vector<double> autocovariances(const std::vector<double>& x, const std::size_t first,
                                           const std::size_t m, double& mean)
{
    mean = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        mean += x[first + i];
    }
    mean /= static_cast<double>(m);
    std::size_t padded_size = 1;
    while (padded_size < 2 * m) {
        padded_size *= 2;
    }
    std::vector<double> padded(padded_size, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        padded[i] = x[first + i] - mean;
    }
    Eigen::FFT<double> fft;
    std::vector<std::complex<double>> freq;
    fft.fwd(freq, padded);
    for (std::complex<double>& f : freq) {
        f = std::norm(f);
    }
    std::vector<double> acov;
    fft.inv(acov, freq);
    acov.resize(m);
    for (double& a : acov) {
        a /= static_cast<double>(m);
    }
    return acov;
}

}  // namespace internal

// NaN for fewer than 10 values, a constant trace or one with a value that
// is not finite.
inline double effective_sample_size(const std::vector<double>& x)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (x.size() < 10 || !std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })) {
        return nan;
    }
    // Two chains: the first half and the last (the middle value of an odd
    // length left out).
    const std::size_t m = x.size() / 2;
    double mean_a = 0.0, mean_b = 0.0;
    const std::vector<double> acov_a = internal::autocovariances(x, 0, m, mean_a);
    const std::vector<double> acov_b = internal::autocovariances(x, x.size() - m, m, mean_b);
    auto acov = [&](std::size_t t) { return (acov_a[t] + acov_b[t]) / 2.0; };
    const double md = static_cast<double>(m);
    const double mean_var = acov(0) * md / (md - 1.0);
    // The variance of the two halves' means (ddof 1) is (a - b)^2 / 2.
    const double var_plus = mean_var * (md - 1.0) / md + (mean_a - mean_b) * (mean_a - mean_b) / 2.0;
    if (!(var_plus > 0.0)) {
        return nan;
    }
    auto rho = [&](std::size_t t) { return 1.0 - (mean_var - acov(t)) / var_plus; };

    // Pairs (rho[t+1], rho[t+2]) kept while their sum is positive.
    std::vector<double> rho_hat(m, 0.0);
    rho_hat[0] = 1.0;
    double rho_even = 1.0;
    double rho_odd = rho(1);
    rho_hat[1] = rho_odd;
    std::size_t t = 1;
    while (t < m - 3 && rho_even + rho_odd > 0.0) {
        rho_even = rho(t + 1);
        rho_odd = rho(t + 2);
        if (rho_even + rho_odd >= 0.0) {
            rho_hat[t + 1] = rho_even;
            rho_hat[t + 2] = rho_odd;
        }
        t += 2;
    }
    const std::size_t max_t = t - 2;
    if (rho_even > 0.0) {
        rho_hat[max_t + 1] = rho_even;
    }
    // The pair sums made non-increasing.
    for (t = 1; t + 2 <= max_t; t += 2) {
        if (rho_hat[t + 1] + rho_hat[t + 2] > rho_hat[t - 1] + rho_hat[t]) {
            rho_hat[t + 1] = (rho_hat[t - 1] + rho_hat[t]) / 2.0;
            rho_hat[t + 2] = rho_hat[t + 1];
        }
    }
    double sum = 0.0;
    for (t = 0; t <= max_t; ++t) {
        sum += rho_hat[t];
    }
    const double n = 2.0 * md;
    const double tau = std::max(-1.0 + 2.0 * sum + rho_hat[max_t + 1], 1.0 / std::log10(n));
    return n / tau;
}

}  // namespace stats

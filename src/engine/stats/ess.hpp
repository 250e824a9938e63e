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

// The biased autocovariances (divided by m) of the two halves of a trace,
// x[0 .. m) and x[n-m .. n), averaged, and the halves' means. A healthy
// chain's estimate needs only its first few lags: they are summed directly,
// O(m) a lag, as the estimate asks for them; a lag beyond `direct_lags`
// computes them all at once by FFT (O(m log m)): the centred halves padded
// with zeros to a power of two of at least 2m, so that the circular
// correlation is the linear one.
class split_autocovariance {
  public:
    static constexpr std::size_t direct_lags = 48;

    explicit split_autocovariance(const std::vector<double>& x)
        : m_(x.size() / 2), a_(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(m_)),
          b_(x.end() - static_cast<std::ptrdiff_t>(m_), x.end())
    {
        mean_a_ = centre(a_);
        mean_b_ = centre(b_);
    }

    std::size_t size() const { return m_; }
    double mean_a() const { return mean_a_; }
    double mean_b() const { return mean_b_; }

    double operator()(const std::size_t t)
    {
        while (acov_.size() <= t) {
            if (acov_.size() >= direct_lags) {
                all_by_fft();
                break;
            }
            acov_.push_back((lag_sum(a_, acov_.size()) + lag_sum(b_, acov_.size()))
                            / (2.0 * static_cast<double>(m_)));
        }
        return acov_[t];
    }

  private:
    static double centre(std::vector<double>& v)
    {
        double mean = 0.0;
        for (const double x : v) {
            mean += x;
        }
        mean /= static_cast<double>(v.size());
        for (double& x : v) {
            x -= mean;
        }
        return mean;
    }

    static double lag_sum(const std::vector<double>& v, const std::size_t t)
    {
        double sum = 0.0;
        for (std::size_t i = 0; i + t < v.size(); ++i) {
            sum += v[i] * v[i + t];
        }
        return sum;
    }

    // Both halves in one complex transform (a as the real part, b as the
    // imaginary): |F(a)|^2 + |F(b)|^2 = (|Z_k|^2 + |Z_{-k}|^2) / 2.
    void all_by_fft()
    {
        std::size_t size = 1;
        while (size < 2 * m_) {
            size *= 2;
        }
        std::vector<std::complex<double>> z(size, 0.0);
        for (std::size_t i = 0; i < m_; ++i) {
            z[i] = {a_[i], b_[i]};
        }
        Eigen::FFT<double> fft;
        std::vector<std::complex<double>> freq;
        fft.fwd(freq, z);
        std::vector<std::complex<double>> power(size);
        for (std::size_t k = 0; k < size; ++k) {
            power[k] = (std::norm(freq[k]) + std::norm(freq[(size - k) % size])) / 2.0;
        }
        fft.inv(z, power);
        acov_.resize(m_);
        for (std::size_t t = 0; t < m_; ++t) {
            acov_[t] = z[t].real() / (2.0 * static_cast<double>(m_));
        }
    }

    std::size_t m_;
    std::vector<double> a_, b_;
    double mean_a_ = 0.0, mean_b_ = 0.0;
    std::vector<double> acov_;
};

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
    internal::split_autocovariance acov(x);
    const std::size_t m = acov.size();
    const double md = static_cast<double>(m);
    const double mean_var = acov(0) * md / (md - 1.0);
    // The variance of the two halves' means (ddof 1) is (a - b)^2 / 2.
    const double spread = acov.mean_a() - acov.mean_b();
    const double var_plus = mean_var * (md - 1.0) / md + spread * spread / 2.0;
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

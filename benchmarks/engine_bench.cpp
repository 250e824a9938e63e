// The engine's own work per iteration at dimension 100 with a dense
// preconditioner, against the part no implementation can avoid: the mandated
// normal variates and uniforms, and the n x n products and solves the
// algorithm itself needs. The target is a C++ Gaussian whose own cost is
// measured and taken off, so what remains is the engine.
//
//   engine_bench [n_iter] [n_rounds]
//   engine_bench variates D    the time of D normals and one uniform, in ns
//                              (benchmarks/compiled.py takes it off)
//   engine_bench metric_step   the mass matrix's work per leapfrog step
//                              (momentum draw, velocity, kinetic energy) with
//                              the identity, a diagonal and a rank-5 low-rank
//                              metric at d = 10 to 10^4, in ns
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "mcmc/automala.hpp"
#include "mcmc/hamiltonian_common.hpp"
#include "mcmc/hmc.hpp"
#include "mcmc/mala.hpp"
#include "mcmc/nuts.hpp"
#include "mcmc/rwmh.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

using mcmc::ColVec_t;
using mcmc::Mat_t;

namespace {

constexpr Eigen::Index n = 100;
long n_calls = 0;

double value_kernel(const ColVec_t& x, void*)
{
    ++n_calls;
    return -0.5 * x.squaredNorm();
}

double grad_kernel(const ColVec_t& x, ColVec_t* grad_out, void*)
{
    ++n_calls;
    if (grad_out) {
        *grad_out = -x;
    }
    return -0.5 * x.squaredNorm();
}

template <typename F>
double seconds(F&& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A fixed symmetric positive definite matrix with unit-order entries.
Mat_t dense_spd()
{
    mcmc::rand_engine_t engine(17);
    Mat_t a(n, n);
    ColVec_t col(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        stats::internal::rnorm_vec_inplace(n, engine, col);
        a.col(j) = col;
    }
    return a * a.transpose() / static_cast<double>(n) + Mat_t::Identity(n, n);
}

struct costs {
    double kernel_call;  // one call of the C++ target
    double normals;      // n standard normals and one uniform
    double gemv;         // one n x n matrix-vector product
    double qr_solve;     // one solve with a pivoting QR factorisation
    double tri_solve;    // one triangular solve
};

costs measure_costs(const Mat_t& p, int reps)
{
    costs c{};
    ColVec_t x = ColVec_t::Constant(n, 0.1), y(n), g(n);
    mcmc::rand_engine_t engine(1);
    volatile double sink = 0;
    c.kernel_call = seconds([&] {
        for (int i = 0; i < reps; ++i) sink = sink + grad_kernel(x, &g, nullptr);
    }) / reps;
    c.normals = seconds([&] {
        for (int i = 0; i < reps; ++i) {
            stats::internal::rnorm_vec_inplace(n, engine, y);
            sink = sink + stats::runif(engine);
        }
    }) / reps;
    c.gemv = seconds([&] {
        for (int i = 0; i < reps; ++i) {
            y.noalias() = p * x;
            x(0) = y(1) * 1e-9;
        }
    }) / reps;
    const Eigen::ColPivHouseholderQR<Mat_t> qr(p);
    c.qr_solve = seconds([&] {
        for (int i = 0; i < reps; ++i) sink = sink + x.dot(qr.solve(x));
    }) / reps;
    const Mat_t l = p.llt().matrixL();
    c.tri_solve = seconds([&] {
        for (int i = 0; i < reps; ++i) sink = sink + l.triangularView<Eigen::Lower>().solve(x)(0);
    }) / reps;
    return c;
}

// Runs a sampler for n_iter kept draws; returns engine seconds per iteration
// with the target's own cost taken off, and kernel calls per iteration.
template <typename Run>
std::pair<double, double> engine_time(Run&& run, int n_iter, const costs& c)
{
    n_calls = 0;
    const double t = seconds(run);
    const double calls = static_cast<double>(n_calls) / n_iter;
    return {t / n_iter - calls * c.kernel_call, calls};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One round: the unit costs, then every sampler; per sampler the engine's
// time per iteration and the unavoidable part, in seconds.
std::vector<std::pair<double, double>> one_round(const Mat_t& p, const ColVec_t& x0, int n_iter,
                                                 costs& c)
{
    c = measure_costs(p, 5000);
    std::vector<std::pair<double, double>> rows;
    mcmc::algo_settings_t s;
    Mat_t draws;

    s.rwmh_settings.n_burnin_draws = 0;
    s.rwmh_settings.n_keep_draws = static_cast<std::size_t>(n_iter);
    s.rwmh_settings.cov_mat = p;
    s.rwmh_settings.par_scale = 0.2;
    auto rw = engine_time([&] { mcmc::rwmh(x0, value_kernel, draws, nullptr, s); }, n_iter, c);
    // The proposal needs the noise and one product with the Cholesky factor.
    rows.push_back({rw.first, c.normals + c.gemv});

    s.mala_settings.n_burnin_draws = 0;
    s.mala_settings.n_keep_draws = static_cast<std::size_t>(n_iter);
    s.mala_settings.precond_mat = p;
    s.mala_settings.step_size = 0.3;
    auto ml = engine_time([&] { mcmc::mala(x0, grad_kernel, draws, nullptr, s); }, n_iter, c);
    // Three drifts (h^2 P g), the noise product, and two density solves.
    rows.push_back({ml.first, c.normals + 4 * c.gemv + 2 * c.qr_solve});

    const int n_leap = 8;
    s.hmc_settings.n_burnin_draws = 0;
    s.hmc_settings.n_keep_draws = static_cast<std::size_t>(n_iter);
    s.hmc_settings.precond_mat = p;
    s.hmc_settings.step_size = 0.1;
    s.hmc_settings.n_leap_steps = n_leap;
    auto hm = engine_time([&] { mcmc::hmc(x0, grad_kernel, draws, nullptr, s); }, n_iter, c);
    // The momentum draw, one inverse-mass product per leapfrog step, and the
    // two kinetic energies.
    rows.push_back({hm.first, c.normals + (1 + n_leap + 2) * c.gemv});

    s.nuts_settings.n_burnin_draws = 0;
    s.nuts_settings.n_adapt_draws = 0;
    s.nuts_settings.n_keep_draws = static_cast<std::size_t>(n_iter / 4);
    s.nuts_settings.precond_mat = p;
    s.nuts_settings.step_size = 0.3;
    auto nu = engine_time([&] { mcmc::nuts(x0, grad_kernel, draws, nullptr, s); }, n_iter / 4, c);
    // Per leaf: one inverse-mass product and one kinetic energy; leaves are
    // a third of the kernel calls (two gradient requests and one value each).
    const double leaves = nu.second / 3.0;
    rows.push_back({nu.first, c.normals + c.gemv + leaves * 2 * c.gemv});

    s.automala_settings.n_burnin_draws = 0;
    s.automala_settings.n_adapt_draws = 0;
    s.automala_settings.n_keep_draws = static_cast<std::size_t>(n_iter);
    s.automala_settings.precond_mat = p;
    s.automala_settings.step_size = 0.3;
    auto am = engine_time([&] { mcmc::automala(x0, grad_kernel, draws, nullptr, s); }, n_iter, c);
    // Per leapfrog step (two kernel calls): the velocity solve through the
    // factor (two triangular solves) and the momentum density (one); plus
    // the momentum draw and its density.
    const double steps = am.second / 2.0;
    rows.push_back({am.first, c.normals + c.gemv + c.tri_solve + steps * 3 * c.tri_solve});
    return rows;
}

// The cost of what a run reports beyond its draws (the kept iterations'
// statistics and an observer after every iteration, as the binding always
// passes them), at d = 10 with the identity and a C++ target of negligible
// cost: the harshest case. Returns, per sampler, time with reports over time
// without, one interleaved pair of runs each.
std::vector<double> report_cost_round(const int n_iter)
{
    const ColVec_t x0 = ColVec_t::Constant(10, 0.1);
    std::vector<double> ratios;
    mcmc::chain_stats_t stats;
    long n_observed = 0;
    mcmc::run_options_t with_reports;
    with_reports.stats = &stats;
    with_reports.observer = [&n_observed](std::size_t, std::size_t,
                                          const mcmc::transition_info_t&) { ++n_observed; };
    const mcmc::run_options_t without;
    Mat_t draws;
    // Each run starts from the same record (NUTS works on its record in
    // place), after one untimed run; pairs alternate, the median is kept.
    mcmc::algo_settings_t base;
    auto ratio = [&](auto&& run) {
        auto timed = [&](const mcmc::run_options_t& o) {
            mcmc::algo_settings_t fresh = base;
            return seconds([&] { run(fresh, o); });
        };
        timed(without);
        std::vector<double> pairs;
        for (int i = 0; i < 5; ++i) {
            const double plain = timed(without);
            pairs.push_back(timed(with_reports) / plain);
        }
        ratios.push_back(median(pairs));
    };
    mcmc::algo_settings_t& s = base;
    const auto keep = static_cast<std::size_t>(n_iter);
    s.rwmh_settings.n_keep_draws = s.mala_settings.n_keep_draws = keep;
    s.hmc_settings.n_keep_draws = s.automala_settings.n_keep_draws = keep;
    s.nuts_settings.n_keep_draws = keep / 4;
    s.rwmh_settings.n_burnin_draws = s.mala_settings.n_burnin_draws = 0;
    s.hmc_settings.n_burnin_draws = s.nuts_settings.n_burnin_draws = 0;
    s.automala_settings.n_burnin_draws = s.nuts_settings.n_adapt_draws = 0;
    s.rwmh_settings.par_scale = 0.7;
    s.mala_settings.step_size = 0.8;
    s.hmc_settings.step_size = 0.3;
    s.hmc_settings.n_leap_steps = 8;
    ratio([&](mcmc::algo_settings_t& r, const mcmc::run_options_t& o) {
        mcmc::rwmh(x0, value_kernel, draws, nullptr, r, o);
    });
    ratio([&](mcmc::algo_settings_t& r, const mcmc::run_options_t& o) {
        mcmc::mala(x0, grad_kernel, draws, nullptr, r, o);
    });
    ratio([&](mcmc::algo_settings_t& r, const mcmc::run_options_t& o) {
        mcmc::hmc(x0, grad_kernel, draws, nullptr, r, o);
    });
    ratio([&](mcmc::algo_settings_t& r, const mcmc::run_options_t& o) {
        mcmc::nuts(x0, grad_kernel, draws, nullptr, r, o);
    });
    ratio([&](mcmc::algo_settings_t& r, const mcmc::run_options_t& o) {
        mcmc::automala(x0, grad_kernel, draws, nullptr, r, o);
    });
    return ratios;
}

}  // namespace

// The random variates an iteration of RWMH must draw at dimension d (d
// normals for the proposal, one uniform for the acceptance), nanoseconds per
// set: the median of 7 blocks of 10^6 sets.
double variates_ns(const Eigen::Index d)
{
    ColVec_t y(d);
    mcmc::rand_engine_t engine(1);
    volatile double sink = 0;
    const int reps = 1'000'000;
    std::vector<double> blocks;
    for (int b = 0; b < 7; ++b) {
        blocks.push_back(seconds([&] {
            for (int i = 0; i < reps; ++i) {
                stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(d), engine, y);
                sink = sink + y(0) + stats::runif(engine);
            }
        }) / reps * 1e9);
    }
    return median(blocks);
}

// One leapfrog step's metric work with `mass`, nanoseconds: a momentum draw
// (normals through the factor), the position step through M^-1 and the
// kinetic energy, as NUTS does them; the median of 7 blocks.
double metric_step_ns(const mcmc::internal::mass_matrix_t& mass, const Eigen::Index d)
{
    mcmc::rand_engine_t engine(1);
    ColVec_t z(d), p(d), x = ColVec_t::Zero(d), scratch(d), kin(d);
    volatile double sink = 0;
    const int reps = std::max(20, static_cast<int>(2'000'000 / d));
    std::vector<double> blocks;
    for (int b = 0; b < 7; ++b) {
        blocks.push_back(seconds([&] {
            for (int i = 0; i < reps; ++i) {
                stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(d), engine, z);
                mass.sqrt_precond_matrix.mat_vec(p, z);
                mass.inv_precond_matrix.add_scaled_mat_vec(x, 0.1, p, scratch);
                sink = sink + mcmc::internal::kinetic_energy(p, mass.inv_precond_matrix, kin);
            }
        }) / reps * 1e9);
    }
    return median(blocks);
}

void print_metric_steps()
{
    std::printf("%8s %12s %12s %16s   ns per leapfrog step's metric work\n", "d",
                "identity", "diag", "low rank k=5");
    for (const Eigen::Index d : {10, 100, 1000, 10000}) {
        const ColVec_t diag = ColVec_t::LinSpaced(d, 0.5, 2.0);
        const Mat_t vecs = Mat_t(Mat_t::Random(d, 5).householderQr().householderQ()).leftCols(5);
        const ColVec_t mu = ColVec_t::LinSpaced(5, 0.001, 1000.0);
        const mcmc::internal::mass_matrix_t identity(Mat_t(), static_cast<std::size_t>(d));
        const mcmc::internal::mass_matrix_t diagonal(diag, static_cast<std::size_t>(d));
        const mcmc::internal::mass_matrix_t low_rank(diag, static_cast<std::size_t>(d),
                                                     {vecs, mu});
        std::printf("%8ld %12.1f %12.1f %16.1f\n", static_cast<long>(d),
                    metric_step_ns(identity, d), metric_step_ns(diagonal, d),
                    metric_step_ns(low_rank, d));
    }
}

// Medians over interleaved rounds: on a shared machine single timings move
// by tens of percent.
int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "variates") {
        std::printf("%.2f\n", variates_ns(std::atoi(argv[2])));
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "metric_step") {
        print_metric_steps();
        return 0;
    }
    const int n_iter = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int n_rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const Mat_t p = dense_spd();
    const ColVec_t x0 = ColVec_t::Constant(n, 0.1);
    const char* names[] = {"RWMH", "MALA", "HMC", "NUTS", "AutoMALA"};

    std::vector<costs> unit(static_cast<std::size_t>(n_rounds));
    std::vector<std::vector<std::pair<double, double>>> rounds;
    for (int r = 0; r < n_rounds; ++r) {
        rounds.push_back(one_round(p, x0, n_iter, unit[static_cast<std::size_t>(r)]));
    }
    auto unit_median = [&](double costs::*field) {
        std::vector<double> v;
        for (const costs& c : unit) v.push_back(c.*field * 1e6);
        return median(v);
    };

    std::printf("d = %ld, dense preconditioner; microseconds per iteration, medians of %d rounds\n",
                static_cast<long>(n), n_rounds);
    std::printf("unit costs (us): n normals + 1 uniform %.2f, gemv %.2f, QR solve %.2f, "
                "triangular solve %.2f, target call %.3f\n",
                unit_median(&costs::normals), unit_median(&costs::gemv),
                unit_median(&costs::qr_solve), unit_median(&costs::tri_solve),
                unit_median(&costs::kernel_call));
    std::printf("%-9s %12s %12s %8s\n", "sampler", "engine", "unavoidable", "ratio");
    for (std::size_t k = 0; k < 5; ++k) {
        std::vector<double> engine_us, floor_us, ratio;
        for (const auto& rows : rounds) {
            engine_us.push_back(rows[k].first * 1e6);
            floor_us.push_back(rows[k].second * 1e6);
            ratio.push_back(rows[k].first / rows[k].second);
        }
        std::printf("%-9s %12.2f %12.2f %8.2f\n", names[k], median(engine_us), median(floor_us),
                    median(ratio));
    }

    std::vector<std::vector<double>> report_rounds;
    for (int r = 0; r < n_rounds; ++r) {
        report_rounds.push_back(report_cost_round(n_iter));
    }
    std::printf("\nd = 10, identity, C++ target: run time with statistics and a per-iteration "
                "observer over run time without, medians of %d rounds\n", n_rounds);
    for (std::size_t k = 0; k < 5; ++k) {
        std::vector<double> ratio;
        for (const auto& rows : report_rounds) ratio.push_back(rows[k]);
        std::printf("%-9s %8.3f\n", names[k], median(ratio));
    }
    return 0;
}

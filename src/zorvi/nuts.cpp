// The NUTS class: the No-U-Turn sampler with step-size adaptation. Its runs
// work on the object's own settings record, so the random stream and the
// tuned step size carry over from one `sample` call to the next.
#include <cmath>

#include "classes.hpp"
#include "mcmc/nuts.hpp"
#include "sampler_class.hpp"

namespace zorvi {

// Adds no member to sampler_record, but gives NUTS a C++ type of its own, which pybind11 needs to
// tell its Python class from the other samplers'.
struct nuts_t : sampler_record {};

namespace {

struct nuts_traits {
    using record_t = nuts_t;
    static constexpr const char* name = "NUTS";
    static constexpr unsigned stats = stat_step_size | stat_hamiltonian | stat_tree;
    using sub_t = mcmc::nuts_settings_t;
    // Together with precond_member, this lets the shared sampler_class code find the NUTS block in
    // a settings record, and the preconditioner inside that block.
    static constexpr auto sub_member = &mcmc::algo_settings_t::nuts_settings;
    static constexpr auto precond_member = &sub_t::precond_mat;

    // The dual averaging aims at an acceptance statistic strictly between 0
    // and 1, shrinks by a finite positive gamma and weights its average with
    // m^-kappa, which needs kappa in (0, 1]. Written as negated comparisons so
    // that NaN is refused too.
    static void check_settings(const sub_t& s)
    {
        check_scale(s.step_size);
        // Both ends are excluded: the default 0.651 passes, while 0.0 and 1.0 are refused.
        if (!(s.target_accept_rate > 0.0 && s.target_accept_rate < 1.0)) {
            throw std::invalid_argument("target_accept must lie in (0, 1).");
        }
        // Infinity would pass the comparison with 0 alone, hence the isfinite test.
        if (!(std::isfinite(s.gamma_val) && s.gamma_val > 0.0)) {
            throw std::invalid_argument("gamma must be finite and positive.");
        }
        // The upper bound already shuts out infinity. Unlike target_accept, the value 1.0 itself
        // is accepted.
        if (!(s.kappa_val > 0.0 && s.kappa_val <= 1.0)) {
            throw std::invalid_argument("kappa must lie in (0, 1].");
        }
    }
};

using nuts_class = sampler_class<nuts_traits>;

// Runs NUTS on `rec`, with the three run lengths as optional overrides: one left out in Python
// arrives as nullopt, which differs from an explicit 0.
py::array sample_nuts(nuts_t& rec, const log_density_fn& log_density,
                      const gradient_fn& grad_log_density, const std::optional<ColVec_t>& x0,
                      std::optional<count_arg> n_samples, std::optional<count_arg> n_burnin,
                      std::optional<count_arg> n_adapt, bool progress)
{
    // ptr() lends the two callables without taking a new reference. The arguments that own them
    // outlive this call, and so outlive the kernel too.
    const grad_log_kernel_adapter kernel{log_density.fn.ptr(), grad_log_density.fn.ptr()};
    // The counts are matched by position and share one type, so swapping two of them would still
    // compile and run with the wrong lengths.
    return nuts_class::sample(rec, x0, {n_samples, n_burnin, n_adapt}, progress,
                              [&](const ColVec_t& initial_vals, Mat_t& draws_out,
                                  mcmc::algo_settings_t& settings,
                                  const mcmc::run_options_t& options) {
                                  // The kernel is captured by reference and dies when sample_nuts
                                  // returns, so this callback must not be kept beyond the run.
                                  mcmc::nuts(initial_vals, kernel, draws_out, nullptr, settings, options);
                              });
}

}  // namespace

void register_nuts(py::module_& m)
{
    nuts_class::class_t cls(m, "NUTS");
    // t0 is an integer here but a float property.
    cls.def(py::init([](std::optional<ColVec_t> x0, count_arg n_burnin, count_arg n_samples,
                        count_arg n_adapt, std::uint64_t seed, mcmc::fp_t target_accept,
                        std::size_t max_tree_depth, mcmc::fp_t gamma, std::uint64_t t0,
                        mcmc::fp_t kappa, mcmc::fp_t scale, std::optional<Mat_t> precond) {
                // new_record takes seed before the two counts, unlike the Python signature.
                // pybind11 pairs the py::arg names and defaults below with the lambda's parameters
                // by position, so a parameter added or moved here must be added or moved there as
                // well.
                auto rec = nuts_class::new_record(std::move(x0), seed, n_burnin, n_samples);
                auto& s = rec->settings.nuts_settings;
                s.n_adapt_draws = n_adapt;
                s.step_size = scale;
                s.target_accept_rate = target_accept;
                s.max_tree_depth = max_tree_depth;
                s.gamma_val = gamma;
                // The constructor turns t0=10 into 10.0 and refuses t0=2.5 with a TypeError, since
                // pybind11 does not convert a float to an integer argument. The property set later
                // does take 2.5.
                s.t0_val = static_cast<mcmc::fp_t>(t0);
                s.kappa_val = kappa;
                // The preconditioner goes through set_precond, here and when a state is restored,
                // instead of being assigned like the scalars.
                nuts_class::set_precond(*rec, std::move(precond));
                return rec;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000,
            py::arg("n_adapt") = 0, py::arg("seed") = 42, py::arg("target_accept") = 0.651,
            py::arg("max_tree_depth") = 10, py::arg("gamma") = 0.05, py::arg("t0") = 10,
            py::arg("kappa") = 0.75, py::arg("scale") = 1.0, py::arg("precond") = py::none());

    nuts_class::def_x0(cls);
    nuts_class::def_count(cls, "n_burnin", &mcmc::nuts_settings_t::n_burnin_draws);
    nuts_class::def_count(cls, "n_samples", &mcmc::nuts_settings_t::n_keep_draws);
    nuts_class::def_count(cls, "n_adapt", &mcmc::nuts_settings_t::n_adapt_draws);
    nuts_class::def_real(cls, "scale", &mcmc::nuts_settings_t::step_size);
    nuts_class::def_precond(cls);
    nuts_class::def_real(cls, "target_accept", &mcmc::nuts_settings_t::target_accept_rate);
    // The full unsigned 64-bit range, unlike the counts.
    cls.def_property(
        "max_tree_depth",
        [](const nuts_t& rec) { return rec.settings.nuts_settings.max_tree_depth; },
        [](nuts_t& rec, std::uint64_t val) { rec.settings.nuts_settings.max_tree_depth = val; });
    nuts_class::def_real(cls, "gamma", &mcmc::nuts_settings_t::gamma_val);
    nuts_class::def_real(cls, "t0", &mcmc::nuts_settings_t::t0_val);
    nuts_class::def_real(cls, "kappa", &mcmc::nuts_settings_t::kappa_val);
    nuts_class::def_n_accept(cls);
    nuts_class::def_seed(cls);
    nuts_class::def_sample_stats(cls);

    // grad_log_density has no default, so a call without it fails with a TypeError before
    // sample_nuts is entered.
    cls.def("sample", &sample_nuts, py::arg("log_density"), py::arg("grad_log_density"),
            py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
            py::arg("n_burnin") = py::none(), py::arg("n_adapt") = py::none(),
            py::kw_only(), py::arg("progress") = false);

    // max_tree_depth is not part of the state: a restored object has the
    // record's default depth.
    cls.def(py::pickle(
        [](const nuts_t& rec) {
            // The order of these entries is the pickle format, and the restoring function below
            // must read them in the same order. target_accept_rate comes before step_size; both
            // are floating-point values, so swapping them on one side only would raise no type
            // error and would silently exchange the two settings.
            const auto& s = rec.settings.nuts_settings;
            return nuts_class::state(rec, s.n_burnin_draws, s.n_keep_draws, s.n_adapt_draws,
                                     s.target_accept_rate, s.step_size, s.gamma_val, s.t0_val,
                                     s.kappa_val, s.precond_mat, s.n_accept_draws);
        },
        [](py::tuple state) {
            state_reader in(std::move(state));
            // The common entries are read first, and this also creates the record that the rest
            // fills in. The reader moves forward with each read, so this call cannot be placed
            // after the NUTS entries.
            auto rec = nuts_class::restore_common(in);
            auto& s = rec->settings.nuts_settings;
            // One statement per entry fixes the reading order. Gathered as arguments of a single
            // function call, the reads could run in any order, as C++ leaves that order
            // unspecified.
            s.n_burnin_draws = in.next<count_arg>();
            s.n_keep_draws = in.next<count_arg>();
            s.n_adapt_draws = in.next<count_arg>();
            s.target_accept_rate = in.next<mcmc::fp_t>();
            s.step_size = in.next<mcmc::fp_t>();
            s.gamma_val = in.next<mcmc::fp_t>();
            s.t0_val = in.next<mcmc::fp_t>();
            s.kappa_val = in.next<mcmc::fp_t>();
            nuts_class::set_precond(*rec, nuts_class::read_matrix(in));
            // The acceptance count is restored along with the settings, so n_accept still
            // describes the last run after unpickling.
            s.n_accept_draws = in.next<count_arg>();
            return rec;
        }));
}

}  // namespace zorvi

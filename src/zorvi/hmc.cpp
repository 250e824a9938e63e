// The HMC class: Hamiltonian Monte Carlo with a fixed number of leapfrog steps.
#include <limits>

#include "classes.hpp"
#include "mcmc/hmc.hpp"
#include "sampler_class.hpp"

namespace zorvi {

struct hmc_t : sampler_record {};

namespace {

struct hmc_traits {
    using record_t = hmc_t;
    static constexpr const char* name = "HMC";
    static constexpr unsigned stats = stat_step_size | stat_hamiltonian;
    using sub_t = mcmc::hmc_settings_t;
    static constexpr auto sub_member = &mcmc::algo_settings_t::hmc_settings;
    static constexpr auto precond_member = &sub_t::precond_mat;

    static void check_settings(const sub_t& s)
    {
        check_scale(s.step_size);
        // The engine counts leapfrog steps in 32 bits.
        if (s.n_leap_steps > std::numeric_limits<mcmc::uint_t>::max()) {
            throw std::invalid_argument("n_leap must not exceed 2^32 - 1.");
        }
    }
};

using hmc_class = sampler_class<hmc_traits>;

py::array sample_hmc(hmc_t& rec, const log_density_fn& log_density,
                     const gradient_fn& grad_log_density, const std::optional<ColVec_t>& x0,
                     std::optional<count_arg> n_samples, std::optional<count_arg> n_burnin, bool progress)
{
    const grad_log_kernel_adapter kernel{log_density.fn.ptr(), grad_log_density.fn.ptr()};
    return hmc_class::sample(rec, x0, {n_samples, n_burnin, std::nullopt}, progress,
                             [&](const ColVec_t& initial_vals, Mat_t& draws_out,
                                 mcmc::algo_settings_t& settings,
                                 const mcmc::run_options_t& options) {
                                 mcmc::hmc(initial_vals, kernel, draws_out, nullptr, settings, options);
                             });
}

}  // namespace

void register_hmc(py::module_& m)
{
    hmc_class::class_t cls(m, "HMC");
    cls.def(py::init([](std::optional<ColVec_t> x0, count_arg n_burnin, count_arg n_samples,
                        std::uint64_t seed, count_arg n_leap, mcmc::fp_t scale,
                        std::optional<Mat_t> precond) {
                auto rec = hmc_class::new_record(std::move(x0), seed, n_burnin, n_samples);
                rec->settings.hmc_settings.n_leap_steps = n_leap;
                rec->settings.hmc_settings.step_size = scale;
                hmc_class::set_precond(*rec, std::move(precond));
                return rec;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000,
            py::arg("seed") = 42, py::arg("n_leap") = 32, py::arg("scale") = 1.0,
            py::arg("precond") = py::none());

    hmc_class::def_x0(cls);
    hmc_class::def_count(cls, "n_burnin", &mcmc::hmc_settings_t::n_burnin_draws);
    hmc_class::def_count(cls, "n_samples", &mcmc::hmc_settings_t::n_keep_draws);
    hmc_class::def_real(cls, "scale", &mcmc::hmc_settings_t::step_size);
    hmc_class::def_count(cls, "n_leap", &mcmc::hmc_settings_t::n_leap_steps);
    hmc_class::def_precond(cls);
    hmc_class::def_n_accept(cls);
    hmc_class::def_seed(cls);
    hmc_class::def_sample_stats(cls);

    cls.def("sample", &sample_hmc, py::arg("log_density"), py::arg("grad_log_density"),
            py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
            py::arg("n_burnin") = py::none(),
            py::kw_only(), py::arg("progress") = false);

    cls.def(py::pickle(
        [](const hmc_t& rec) {
            const auto& s = rec.settings.hmc_settings;
            return hmc_class::state(rec, s.n_burnin_draws, s.n_keep_draws, s.n_leap_steps,
                                    s.step_size, s.precond_mat, s.n_accept_draws);
        },
        [](py::tuple state) {
            state_reader in(std::move(state));
            auto rec = hmc_class::restore_common(in);
            auto& s = rec->settings.hmc_settings;
            s.n_burnin_draws = in.next<count_arg>();
            s.n_keep_draws = in.next<count_arg>();
            s.n_leap_steps = in.next<count_arg>();
            s.step_size = in.next<mcmc::fp_t>();
            hmc_class::set_precond(*rec, hmc_class::read_matrix(in));
            s.n_accept_draws = in.next<count_arg>();
            return rec;
        }));
}

}  // namespace zorvi

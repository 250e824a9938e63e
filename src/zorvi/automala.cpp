// The AutoMALA class: a Langevin sampler that chooses its step size in every
// iteration.
#include "classes.hpp"
#include "mcmc/automala.hpp"
#include "sampler_class.hpp"

namespace zorvi {

struct automala_t : sampler_record {};

namespace {

struct automala_traits {
    using record_t = automala_t;
    static constexpr const char* name = "AutoMALA";
    static constexpr unsigned stats = stat_step_size;
    using sub_t = mcmc::automala_settings_t;
    static constexpr auto sub_member = &mcmc::algo_settings_t::automala_settings;
    static constexpr auto precond_member = &sub_t::precond_mat;
    static void check_settings(const sub_t& s) { check_scale(s.step_size); }
};

using automala_class = sampler_class<automala_traits>;

py::array sample_automala(automala_t& rec, const log_density_fn& log_density,
                          const gradient_fn& grad_log_density, const std::optional<ColVec_t>& x0,
                          std::optional<count_arg> n_samples,
                          std::optional<count_arg> n_burnin, std::optional<count_arg> n_adapt, bool progress)
{
    const grad_log_kernel_adapter kernel{log_density.fn.ptr(), grad_log_density.fn.ptr()};
    return automala_class::sample(rec, x0, {n_samples, n_burnin, n_adapt}, progress,
                                  [&](const ColVec_t& initial_vals, Mat_t& draws_out,
                                      mcmc::algo_settings_t& settings,
                                  const mcmc::run_options_t& options) {
                                      mcmc::automala(initial_vals, kernel, draws_out, nullptr,
                                                     settings, options);
                                  });
}

}  // namespace

void register_automala(py::module_& m)
{
    automala_class::class_t cls(m, "AutoMALA");
    cls.def(py::init([](std::optional<ColVec_t> x0, count_arg n_burnin, count_arg n_samples,
                        count_arg n_adapt, std::uint64_t seed, mcmc::fp_t scale,
                        std::optional<Mat_t> precond) {
                auto rec = automala_class::new_record(std::move(x0), seed, n_burnin, n_samples);
                rec->settings.automala_settings.n_adapt_draws = n_adapt;
                rec->settings.automala_settings.step_size = scale;
                automala_class::set_precond(*rec, std::move(precond));
                return rec;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000,
            py::arg("n_adapt") = 0, py::arg("seed") = 42, py::arg("scale") = 1.0,
            py::arg("precond") = py::none());

    automala_class::def_x0(cls);
    automala_class::def_count(cls, "n_burnin", &mcmc::automala_settings_t::n_burnin_draws);
    automala_class::def_count(cls, "n_samples", &mcmc::automala_settings_t::n_keep_draws);
    automala_class::def_count(cls, "n_adapt", &mcmc::automala_settings_t::n_adapt_draws);
    automala_class::def_real(cls, "scale", &mcmc::automala_settings_t::step_size);
    automala_class::def_precond(cls);
    automala_class::def_n_accept(cls);
    automala_class::def_seed(cls);
    automala_class::def_sample_stats(cls);

    cls.def("sample", &sample_automala, py::arg("log_density"), py::arg("grad_log_density"),
            py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
            py::arg("n_burnin") = py::none(), py::arg("n_adapt") = py::none(),
            py::kw_only(), py::arg("progress") = false);

    cls.def(py::pickle(
        [](const automala_t& rec) {
            const auto& s = rec.settings.automala_settings;
            return automala_class::state(rec, s.n_burnin_draws, s.n_keep_draws, s.n_adapt_draws,
                                         s.step_size, s.precond_mat, s.n_accept_draws);
        },
        [](py::tuple state) {
            state_reader in(std::move(state));
            auto rec = automala_class::restore_common(in);
            auto& s = rec->settings.automala_settings;
            s.n_burnin_draws = in.next<count_arg>();
            s.n_keep_draws = in.next<count_arg>();
            s.n_adapt_draws = in.next<count_arg>();
            s.step_size = in.next<mcmc::fp_t>();
            automala_class::set_precond(*rec, automala_class::read_matrix(in));
            s.n_accept_draws = in.next<count_arg>();
            return rec;
        }));
}

}  // namespace zorvi

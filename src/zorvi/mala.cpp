// The MALA class: the Metropolis-adjusted Langevin algorithm.
#include "classes.hpp"
#include "mcmc/mala.hpp"
#include "sampler_class.hpp"

namespace zorvi {

struct mala_t : sampler_record {};

namespace {

struct mala_traits {
    using record_t = mala_t;
    static constexpr const char* name = "MALA";
    static constexpr unsigned stats = stat_step_size;
    using sub_t = mcmc::mala_settings_t;
    static constexpr auto sub_member = &mcmc::algo_settings_t::mala_settings;
    static constexpr auto precond_member = &sub_t::precond_mat;
    static void check_settings(const sub_t& s) { check_scale(s.step_size); }
};

using mala_class = sampler_class<mala_traits>;

py::array sample_mala(mala_t& rec, const log_density_fn& log_density,
                      const gradient_fn& grad_log_density, const std::optional<ColVec_t>& x0,
                      std::optional<count_arg> n_samples, std::optional<count_arg> n_burnin, bool progress)
{
    const grad_log_kernel_adapter kernel{log_density.fn.ptr(), grad_log_density.fn.ptr()};
    return mala_class::sample(rec, x0, {n_samples, n_burnin, std::nullopt}, progress,
                              [&](const ColVec_t& initial_vals, Mat_t& draws_out,
                                  mcmc::algo_settings_t& settings,
                                  const mcmc::run_options_t& options) {
                                  mcmc::mala(initial_vals, kernel, draws_out, nullptr, settings, options);
                              });
}

}  // namespace

void register_mala(py::module_& m)
{
    mala_class::class_t cls(m, "MALA");
    cls.def(py::init([](std::optional<ColVec_t> x0, count_arg n_burnin, count_arg n_samples,
                        std::uint64_t seed, mcmc::fp_t scale, std::optional<Mat_t> precond) {
                auto rec = mala_class::new_record(std::move(x0), seed, n_burnin, n_samples);
                rec->settings.mala_settings.step_size = scale;
                mala_class::set_precond(*rec, std::move(precond));
                return rec;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000,
            py::arg("seed") = 42, py::arg("scale") = 1.0, py::arg("precond") = py::none());

    mala_class::def_x0(cls);
    mala_class::def_count(cls, "n_burnin", &mcmc::mala_settings_t::n_burnin_draws);
    mala_class::def_count(cls, "n_samples", &mcmc::mala_settings_t::n_keep_draws);
    mala_class::def_real(cls, "scale", &mcmc::mala_settings_t::step_size);
    mala_class::def_precond(cls);
    mala_class::def_n_accept(cls);
    mala_class::def_seed(cls);
    mala_class::def_sample_stats(cls);

    cls.def("sample", &sample_mala, py::arg("log_density"), py::arg("grad_log_density"),
            py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
            py::arg("n_burnin") = py::none(),
            py::kw_only(), py::arg("progress") = false);

    cls.def(py::pickle(
        [](const mala_t& rec) {
            const auto& s = rec.settings.mala_settings;
            return mala_class::state(rec, s.n_burnin_draws, s.n_keep_draws, s.step_size,
                                     s.precond_mat, s.n_accept_draws);
        },
        [](py::tuple state) {
            state_reader in(std::move(state));
            auto rec = mala_class::restore_common(in);
            auto& s = rec->settings.mala_settings;
            s.n_burnin_draws = in.next<count_arg>();
            s.n_keep_draws = in.next<count_arg>();
            s.step_size = in.next<mcmc::fp_t>();
            mala_class::set_precond(*rec, mala_class::read_matrix(in));
            s.n_accept_draws = in.next<count_arg>();
            return rec;
        }));
}

}  // namespace zorvi

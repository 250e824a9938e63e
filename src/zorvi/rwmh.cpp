// The RWMH class: random-walk Metropolis-Hastings.
#include "classes.hpp"
#include "mcmc/rwmh.hpp"
#include "sampler_class.hpp"

namespace zorvi {

struct rwmh_t : sampler_record {};

namespace {

struct rwmh_traits {
    using record_t = rwmh_t;
    static constexpr const char* name = "RWMH";
    static constexpr unsigned stats = 0;
    using sub_t = mcmc::rwmh_settings_t;
    static constexpr auto sub_member = &mcmc::algo_settings_t::rwmh_settings;
    static constexpr auto precond_member = &sub_t::cov_mat;
    static void check_settings(const sub_t& s) { check_scale(s.par_scale); }
};

using rwmh_class = sampler_class<rwmh_traits>;

// The gradient is accepted for a uniform call signature and never called.
py::array sample_rwmh(rwmh_t& rec, const log_density_fn& log_density, const gradient_fn&,
                      const std::optional<ColVec_t>& x0, std::optional<count_arg> n_samples,
                      std::optional<count_arg> n_burnin, bool progress)
{
    const log_kernel_adapter kernel{log_density.fn.ptr()};
    return rwmh_class::sample(rec, x0, {n_samples, n_burnin, std::nullopt}, progress,
                              [&](const ColVec_t& initial_vals, Mat_t& draws_out,
                                  mcmc::algo_settings_t& settings,
                                  const mcmc::run_options_t& options) {
                                  mcmc::rwmh(initial_vals, kernel, draws_out, nullptr, settings, options);
                              });
}

}  // namespace

void register_rwmh(py::module_& m)
{
    rwmh_class::class_t cls(m, "RWMH");
    cls.def(py::init([](std::optional<ColVec_t> x0, count_arg n_burnin, count_arg n_samples,
                        std::uint64_t seed, mcmc::fp_t scale, std::optional<Mat_t> precond) {
                auto rec = rwmh_class::new_record(std::move(x0), seed, n_burnin, n_samples);
                rec->settings.rwmh_settings.par_scale = scale;
                rwmh_class::set_precond(*rec, std::move(precond));
                return rec;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000,
            py::arg("seed") = 42, py::arg("scale") = 1.0, py::arg("precond") = py::none());

    rwmh_class::def_x0(cls);
    rwmh_class::def_count(cls, "n_burnin", &mcmc::rwmh_settings_t::n_burnin_draws);
    rwmh_class::def_count(cls, "n_samples", &mcmc::rwmh_settings_t::n_keep_draws);
    rwmh_class::def_real(cls, "scale", &mcmc::rwmh_settings_t::par_scale);
    rwmh_class::def_precond(cls);
    rwmh_class::def_n_accept(cls);
    rwmh_class::def_seed(cls);
    rwmh_class::def_sample_stats(cls);

    cls.def("sample", &sample_rwmh, py::arg("log_density"),
            py::arg("grad_log_density") = py::none(), py::arg("x0") = py::none(),
            py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none(),
            py::kw_only(), py::arg("progress") = false);

    cls.def(py::pickle(
        [](const rwmh_t& rec) {
            const auto& s = rec.settings.rwmh_settings;
            return rwmh_class::state(rec, s.n_burnin_draws, s.n_keep_draws, s.par_scale,
                                     s.cov_mat, s.n_accept_draws);
        },
        [](py::tuple state) {
            state_reader in(std::move(state));
            auto rec = rwmh_class::restore_common(in);
            auto& s = rec->settings.rwmh_settings;
            s.n_burnin_draws = in.next<count_arg>();
            s.n_keep_draws = in.next<count_arg>();
            s.par_scale = in.next<mcmc::fp_t>();
            rwmh_class::set_precond(*rec, rwmh_class::read_matrix(in));
            s.n_accept_draws = in.next<count_arg>();
            return rec;
        }));
}

}  // namespace zorvi

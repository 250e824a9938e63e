// The MALA class: the Metropolis-adjusted Langevin algorithm.
#include "classes.hpp"
#include "mcmc/mala.hpp"
#include "compiled_kernel.hpp"
#include "sampler_class.hpp"

namespace zorvi {

// A type of its own, though it adds no member: pybind11 ties each registered Python class to one
// C++ type, so the samplers could not all be bound as sampler_record.
struct mala_t : sampler_record {};

namespace {

struct mala_traits {
    using record_t = mala_t;
    static constexpr const char* name = "MALA";
    static constexpr unsigned stats = stat_step_size;
    using sub_t = mcmc::mala_settings_t;
    static constexpr auto sub_member = &mcmc::algo_settings_t::mala_settings;
    // Pointers to members, so that the shared sampler_class code can reach MALA's block of the
    // settings record, and the matrix inside it, without naming either.
    static constexpr auto precond_member = &sub_t::precond_mat;
    static void check_settings(const sub_t& s) { check_scale(s.step_size); }
};

using mala_class = sampler_class<mala_traits>;

// Runs MALA on `rec`. A count left out in Python arrives as nullopt, so it stays distinct from an
// explicit 0.
py::array sample_mala(mala_t& rec, const log_density_fn& log_density,
                      const gradient_fn& grad_log_density, const std::optional<ColVec_t>& x0,
                      std::optional<count_arg> n_samples, std::optional<count_arg> n_burnin, progress_flag progress)
{
    const target_grad_kernel kernel = grad_kernel_for(log_density, grad_log_density);
    // The third override is the adaptation length, which NUTS fills in and MALA has no argument
    // for.
    return mala_class::sample(rec, x0, {n_samples, n_burnin, std::nullopt}, progress, kernel.releases_lock(),
                              probe_gradient_of(kernel),
                              [&](const ColVec_t& initial_vals, Mat_t& draws_out,
                                  mcmc::algo_settings_t& settings,
                                  const mcmc::run_options_t& options) {
                                  mcmc::mala(initial_vals, kernel, draws_out, nullptr, settings, options);
                              });
}

}  // namespace

namespace mala_fields {
using cls = mala_class;
// The closing numbers run from 0 to 4 over n_burnin, n_samples, scale, precond and n_accept. They
// are not positions in `all`, where x0 and seed also stand but carry none.
ZORVI_FIELD(cls, count_field, n_burnin, n_burnin_draws, 0, 0);
ZORVI_FIELD(cls, count_field, n_samples, n_keep_draws, 1000, 1);
ZORVI_FIELD(cls, real_field, scale, step_size, 1.0, 2);
using all = cls::field_list<cls::x0_field, n_burnin, n_samples, cls::seed_field, scale,
                            cls::precond_field<3>, cls::n_accept_field<4>>;
}  // namespace mala_fields

void register_mala(py::module_& m)
{
    mala_class::class_t cls(m, "MALA");
    mala_class::def_fields<mala_fields::all>(cls);
    // The gradient may be omitted here, whereas NUTS requires it. `progress` can be given by
    // keyword only.
    mala_class::def_sample(cls, &sample_mala, py::arg("log_density"),
            py::arg("grad_log_density") = py::none(),
            py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
            py::arg("n_burnin") = py::none(),
            py::kw_only(), py::arg("progress") = false);
}

}  // namespace zorvi

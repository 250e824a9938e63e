// The RWMH class: random-walk Metropolis-Hastings.
#include "classes.hpp"
#include "mcmc/rwmh.hpp"
#include "compiled_kernel.hpp"
#include "sampler_class.hpp"

namespace zorvi {

// Adds no members, but being a type of its own lets pybind11 register it as a separate Python
// class, and its base routes it through the record caster that refuses unusable objects.
struct rwmh_t : sampler_record {};

namespace {

struct rwmh_traits {
    using record_t = rwmh_t;
    static constexpr const char* name = "RWMH";
    // No stat bits are set, so a run is told not to keep step sizes, Hamiltonian values or trees.
    static constexpr unsigned stats = 0;
    using sub_t = mcmc::rwmh_settings_t;
    static constexpr auto sub_member = &mcmc::algo_settings_t::rwmh_settings;
    static constexpr auto precond_member = &sub_t::cov_mat;
    // Runs inside `sample`, not on assignment: a zero scale can be stored and is refused only at
    // the next run.
    static void check_settings(const sub_t& s) { check_scale(s.par_scale); }
};

using rwmh_class = sampler_class<rwmh_traits>;

// The gradient is accepted for a uniform call signature and never called.
py::array sample_rwmh(rwmh_t& rec, const log_density_fn& log_density,
                      const gradient_fn& grad_log_density,
                      const std::optional<ColVec_t>& x0, std::optional<count_arg> n_samples,
                      std::optional<count_arg> n_burnin, progress_flag progress)
{
    const target_kernel kernel = kernel_for(log_density, grad_log_density);
    return rwmh_class::sample(rec, x0, {n_samples, n_burnin, std::nullopt}, progress, kernel.releases_lock(), {},
                              [&](const ColVec_t& initial_vals, Mat_t& draws_out,
                                  mcmc::algo_settings_t& settings,
                                  const mcmc::run_options_t& options) {
                                  mcmc::rwmh(initial_vals, kernel, draws_out, nullptr, settings, options);
                              });
}

}  // namespace

namespace rwmh_fields {
using cls = rwmh_class;
// Slots count from the class's own entries, after the three common ones: slot 0 is index 3 of the
// pickled tuple, and n_accept's slot 4 is index 7. Renumbering a slot would misread states already
// pickled.
ZORVI_FIELD(cls, count_field, n_burnin, n_burnin_draws, 0, 0);
ZORVI_FIELD(cls, count_field, n_samples, n_keep_draws, 1000, 1);
ZORVI_FIELD(cls, real_field, scale, par_scale, 1.0, 2);
using all = cls::field_list<cls::x0_field, n_burnin, n_samples, cls::seed_field, scale,
                            cls::precond_field<3>, cls::n_accept_field<4>>;
}  // namespace rwmh_fields

void register_rwmh(py::module_& m)
{
    rwmh_class::class_t cls(m, "RWMH");
    rwmh_class::def_fields<rwmh_fields::all>(cls);
    // The names bind by position to the parameters after `rec`, so their order must follow
    // sample_rwmh: n_samples precedes n_burnin here, the reverse of the constructor.
    rwmh_class::def_sample(cls, &sample_rwmh, py::arg("log_density"),
            py::arg("grad_log_density") = py::none(), py::arg("x0") = py::none(),
            py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none(),
            py::kw_only(), py::arg("progress") = false);
}

}  // namespace zorvi

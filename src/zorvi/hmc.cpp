// The HMC class: Hamiltonian Monte Carlo with a fixed number of leapfrog steps.
#include <limits>

#include "classes.hpp"
#include "mcmc/hmc.hpp"
#include "compiled_kernel.hpp"
#include "sampler_class.hpp"

namespace zorvi {

// Adds no data to sampler_record; it is a distinct type so that hmc_traits and sample_hmc can name
// this sampler's record.
struct hmc_t : sampler_record {};

namespace {

struct hmc_traits {
    using record_t = hmc_t;
    static constexpr const char* name = "HMC";
    static constexpr unsigned stats = stat_step_size | stat_hamiltonian;
    using sub_t = mcmc::hmc_settings_t;
    // A pointer to member, like precond_member below: applied in turn to an algo_settings_t, they
    // reach hmc_settings and then its precond_mat.
    static constexpr auto sub_member = &mcmc::algo_settings_t::hmc_settings;
    static constexpr auto precond_member = &sub_t::precond_mat;

    static void check_settings(const sub_t& s)
    {
        check_scale(s.step_size);
        // The engine counts leapfrog steps in 32 bits.
        if (s.n_leap_steps > std::numeric_limits<mcmc::uint_t>::max()) {
            // 4294967295 steps pass; 4294967296, which a 32-bit count would wrap to 0, is refused.
            // pybind11 turns this exception into a ValueError.
            throw std::invalid_argument("n_leap must not exceed 2^32 - 1.");
        }
    }
};

using hmc_class = sampler_class<hmc_traits>;

py::array sample_hmc(hmc_t& rec, const log_density_fn& log_density,
                     const gradient_fn& grad_log_density, const std::optional<ColVec_t>& x0,
                     std::optional<count_arg> n_samples, std::optional<count_arg> n_burnin, progress_flag progress)
{
    // Lives in this frame because the lambda below captures it by reference, so it must outlast
    // the sample call.
    const target_grad_kernel kernel = grad_kernel_for(log_density, grad_log_density);
    return hmc_class::sample(rec, x0, {n_samples, n_burnin, std::nullopt}, progress, kernel.releases_lock(),
                              probe_gradient_of(kernel),
                             [&](const ColVec_t& initial_vals, Mat_t& draws_out,
                                 mcmc::algo_settings_t& settings,
                                 const mcmc::run_options_t& options) {
                                 mcmc::hmc(initial_vals, kernel, draws_out, nullptr, settings, options);
                             });
}

}  // namespace

namespace hmc_fields {
using cls = hmc_class;
// The last arguments number these fields 0 to 3, and the list below goes on with precond_field<4>
// and n_accept_field<5>; keep the numbers distinct.
ZORVI_FIELD(cls, count_field, n_burnin, n_burnin_draws, 0, 0);
ZORVI_FIELD(cls, count_field, n_samples, n_keep_draws, 1000, 1);
ZORVI_FIELD(cls, count_field, n_leap, n_leap_steps, 32, 2);
ZORVI_FIELD(cls, real_field, scale, step_size, 1.0, 3);
using all = cls::field_list<cls::x0_field, n_burnin, n_samples, cls::seed_field, n_leap, scale,
                            cls::precond_field<4>, cls::n_accept_field<5>>;
}  // namespace hmc_fields

void register_hmc(py::module_& m)
{
    hmc_class::class_t cls(m, "HMC");
    hmc_class::def_fields<hmc_fields::all>(cls);
    // The arguments stand in the order of sample_hmc's parameters after the record, and must
    // change with them. With grad_log_density left as None, a Python log_density has to return the
    // (log density, gradient) pair itself.
    hmc_class::def_sample(cls, &sample_hmc, py::arg("log_density"),
            py::arg("grad_log_density") = py::none(),
            py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
            py::arg("n_burnin") = py::none(),
            py::kw_only(), py::arg("progress") = false);
}

}  // namespace zorvi

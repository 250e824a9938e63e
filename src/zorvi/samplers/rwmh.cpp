// The RWMH class: random-walk Metropolis-Hastings.
#include "mcmc/rwmh.hpp"
#include "def_sampler.hpp"

namespace zorvi {

namespace {

struct rwmh_traits {
    static constexpr const char* name = "RWMH";
    static constexpr unsigned stats = 0;
    static constexpr bool takes_gradient = false, takes_n_adapt = false;
    using sub_t = mcmc::rwmh_settings_t;
    static constexpr auto engine_entry = &mcmc::rwmh;
    static constexpr auto sub_member = &mcmc::algo_settings_t::rwmh_settings;
    // The matrix behind the precond field is cov_mat here, where the gradient samplers point to
    // precond_mat, so shared code has to reach it through this pointer and not by a fixed member
    // name.
    static constexpr auto precond_member = &sub_t::cov_mat;
    static void check_settings(const sub_t& s) { check_scale(s.par_scale); }
};

using cls = sampler_fields<rwmh_traits>;
// Exposed as scale, like the step size of the other samplers, but stored in par_scale, which
// check_settings passes to the same check_scale.
ZORVI_FIELD(cls, real_field, scale, par_scale, 1.0, 2);
using fields = cls::field_list<cls::x0_field, n_burnin_field<cls>, n_samples_field<cls>,
                               cls::seed_field, scale, cls::precond_field<3>,
                               cls::n_accept_field<4>, cls::chains_field>;

}  // namespace

void define_rwmh(py::module_& m)
{
    def_sampler<rwmh_traits, fields>(m);
}

}  // namespace zorvi

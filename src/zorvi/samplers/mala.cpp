// The MALA class: the Metropolis-adjusted Langevin algorithm.
#include "mcmc/mala.hpp"
#include "def_sampler.hpp"

namespace zorvi {

namespace {

struct mala_traits {
    static constexpr const char* name = "MALA";
    // Only the step size is flagged here; the Hamiltonian flag that HMC combines with it is left
    // out.
    static constexpr unsigned stats = stat_step_size;
    static constexpr bool takes_gradient = true, takes_n_adapt = false;
    using sub_t = mcmc::mala_settings_t;
    static constexpr auto engine_entry = &mcmc::mala;
    static constexpr auto sub_member = &mcmc::algo_settings_t::mala_settings;
    static constexpr auto precond_member = &sub_t::precond_mat;
    static void check_settings(const sub_t& s) { check_scale(s.step_size); }
};

using cls = sampler_fields<mala_traits>;
// With no step count to store, scale takes state slot 2, and precond and n_accept follow at 3 and
// 4, each one lower than in HMC, so the two classes' pickled states are not interchangeable.
ZORVI_FIELD(cls, real_field, scale, step_size, 1.0, 2);
using fields = cls::field_list<cls::x0_field, n_burnin_field<cls>, n_samples_field<cls>,
                               cls::seed_field, scale, cls::precond_field<3>,
                               cls::n_accept_field<4>, cls::chains_field>;

}  // namespace

void define_mala(py::module_& m)
{
    def_sampler<mala_traits, fields>(m);
}

}  // namespace zorvi

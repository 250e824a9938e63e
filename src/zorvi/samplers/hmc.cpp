// The HMC class: Hamiltonian Monte Carlo with a fixed number of leapfrog steps.
#include <limits>

#include "mcmc/hmc.hpp"
#include "def_sampler.hpp"

namespace zorvi {

namespace {

struct hmc_traits {
    static constexpr const char* name = "HMC";
    static constexpr unsigned stats = stat_step_size | stat_hamiltonian;
    static constexpr bool takes_gradient = true, takes_n_adapt = false;
    using sub_t = mcmc::hmc_settings_t;
    static constexpr auto sub_member = &mcmc::algo_settings_t::hmc_settings;
    static constexpr auto precond_member = &sub_t::precond_mat;

    static void check_settings(const sub_t& s)
    {
        check_scale(s.step_size);
        // The engine counts leapfrog steps in 32 bits.
        if (s.n_leap_steps > std::numeric_limits<mcmc::uint_t>::max()) {
            // A count of 4294967295 still passes and 4294967296 throws; without the test a larger
            // count would lose its high bits in the engine's counter, so 4294967296 would turn
            // into 0 steps.
            throw std::invalid_argument("n_leap must not exceed 2^32 - 1.");
        }
    }
    static constexpr auto engine_entry = &mcmc::hmc;
};

using cls = sampler_fields<hmc_traits>;
// The last argument is the field's slot in the pickled state: n_leap takes 2 and scale 3, and the
// list below goes on with precond at 4 and n_accept at 5. Renumbering one changes what an already
// pickled object reads back.
ZORVI_FIELD(cls, count_field, n_leap, n_leap_steps, 32, 2);
ZORVI_FIELD(cls, real_field, scale, step_size, 1.0, 3);
using fields = cls::field_list<cls::x0_field, n_burnin_field<cls>, n_samples_field<cls>,
                               cls::seed_field, n_leap, scale, cls::precond_field<4>,
                               cls::n_accept_field<5>, cls::chains_field>;

}  // namespace

void define_hmc(py::module_& m)
{
    def_sampler<hmc_traits, fields>(m);
}

}  // namespace zorvi

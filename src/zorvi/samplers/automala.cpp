// The AutoMALA class: a Langevin sampler that chooses its step size in every
// iteration.
#include <string>

#include "mcmc/automala.hpp"
#include "def_sampler.hpp"

namespace zorvi {

namespace {

struct automala_traits {
    static constexpr const char* name = "AutoMALA";
    static constexpr unsigned stats = stat_step_size | check_mixing;
    static constexpr bool takes_gradient = true, takes_n_adapt = true;
    static constexpr auto engine_entry = &mcmc::automala;
    using sub_t = mcmc::automala_settings_t;
    static constexpr auto sub_member = &mcmc::algo_settings_t::automala_settings;
    static constexpr auto precond_member = &sub_t::precond_mat;
    static void check_settings(const sub_t& s) { check_scale(s.step_size); }

    // The opening window keeps the chain where it is, so it is no warm-up.
    // A learnt metric learnt again: the run lengths persist on the object.
    static std::string warm_up_hint(const sub_t& s)
    {
        const bool learns = s.adapt_metric != mcmc::metric_adaptation_t::none
                            && s.n_burnin_draws > s.n_adapt_draws;
        if (s.metric_learnt && learns) {
            return "AutoMALA already holds a learnt metric, and this run learnt one again "
                   "(n_burnin=" + std::to_string(s.n_burnin_draws) + ", n_adapt="
                   + std::to_string(s.n_adapt_draws)
                   + ", which persist on the object): its burn-in started the metric over. To "
                     "continue the chain instead, pass n_burnin=0, n_adapt=0.";
        }
        if (s.n_adapt_draws == 0 || s.n_adapt_draws < s.n_burnin_draws) {
            return {};
        }
        return "AutoMALA's opening window (n_adapt=" + std::to_string(s.n_adapt_draws)
               + ") covers all of its burn-in (n_burnin=" + std::to_string(s.n_burnin_draws)
               + "): the chain stands still during the window, so it was never warmed up. "
                 "Keep n_adapt well below n_burnin (n_adapt=0 needs no window).";
    }
};

}  // namespace

namespace automala_fields {
using cls = sampler_fields<automala_traits>;
ZORVI_FIELD(cls, count_field, n_adapt, n_adapt_draws, 0, 2);
ZORVI_FIELD(cls, real_field, scale, step_size, 1.0, 3);
// A low-rank metric would need the low-rank factor in the momentum, the
// Langevin mean and the proposal density of every step: refused.
struct adapt_metric : cls::metric_field<adapt_metric, &cls::sub_t::adapt_metric, 6> {
    static constexpr const char* name = "adapt_metric";
    static void assign(cls::record_t& rec, const metric_name_arg& v)
    {
        if (metric_from_name(v.value) == mcmc::metric_adaptation_t::low_rank) {
            throw std::invalid_argument(
                "AutoMALA's adapt_metric must be None, 'diag' or 'dense': 'low_rank' is NUTS's "
                "alone.");
        }
        metric_field::assign(rec, v);
    }
    static void construct(cls::record_t& rec, const metric_name_arg& v) { assign(rec, v); }
    static void restore(cls::record_t& rec, const metric_name_arg& v) { assign(rec, v); }
};
// A metric set by hand is no longer the learnt one.
struct precond : cls::precond_field<4> {
    static constexpr int chain_ndim = 2;  // each chain's learnt metric
    static void assign(cls::record_t& rec, Mat_t v)
    {
        precond_field::assign(rec, std::move(v));
        rec.settings.automala_settings.metric_learnt = false;
    }
};
// In the pickled state's tail (field_list.hpp): after the statistics and the
// other chains, and only when True.
struct adapt_step_size : cls::flag_field<adapt_step_size, &cls::sub_t::adapt_step_size, -1> {
    static constexpr const char* name = "adapt_step_size";
    static constexpr bool state_tail = true;
    static bool default_value() { return false; }
    static bool at_default(const cls::record_t& rec) { return !read(rec); }
};
// Whether precond was learnt is not pickled: a restored object takes it as
// given, and a run that learns again gives no hint.
using all = cls::field_list<cls::x0_field, n_burnin_field<cls>, n_samples_field<cls>, n_adapt,
                            cls::seed_field, scale,
                            precond, cls::n_accept_field<5>, adapt_metric, adapt_step_size,
                            cls::chains_field>;
}  // namespace automala_fields

void define_automala(py::module_& m)
{
    def_sampler<automala_traits, automala_fields::all>(m);
}

}  // namespace zorvi

// The AutoMALA class: a Langevin sampler that chooses its step size in every
// iteration.
#include <string>

#include "classes.hpp"
#include "mcmc/automala.hpp"
#include "compiled_kernel.hpp"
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

using automala_class = sampler_class<automala_traits>;

py::array sample_automala(automala_t& rec, const log_density_fn& log_density,
                          const gradient_fn& grad_log_density, const std::optional<ColVec_t>& x0,
                          std::optional<count_arg> n_samples,
                          std::optional<count_arg> n_burnin, std::optional<count_arg> n_adapt, progress_flag progress)
{
    const target_grad_kernel kernel = grad_kernel_for(log_density, grad_log_density);
    return automala_class::sample(rec, x0, {n_samples, n_burnin, n_adapt}, progress, kernel.releases_lock(),
                              probe_gradient_of(kernel),
                                  [&](const ColVec_t& initial_vals, Mat_t& draws_out,
                                      mcmc::algo_settings_t& settings,
                                  const mcmc::run_options_t& options) {
                                      mcmc::automala(initial_vals, kernel, draws_out, nullptr,
                                                     settings, options);
                                  });
}

}  // namespace

namespace automala_fields {
using cls = automala_class;
ZORVI_FIELD(cls, count_field, n_burnin, n_burnin_draws, 0, 0);
ZORVI_FIELD(cls, count_field, n_samples, n_keep_draws, 1000, 1);
ZORVI_FIELD(cls, count_field, n_adapt, n_adapt_draws, 0, 2);
ZORVI_FIELD(cls, real_field, scale, step_size, 1.0, 3);
// A low-rank metric would need the low-rank factor in the momentum, the
// Langevin mean and the proposal density of every step: refused.
struct adapt_metric : cls::metric_field<adapt_metric, &cls::sub_t::adapt_metric, 6> {
    static constexpr const char* name = "adapt_metric";
    static void assign(automala_t& rec, const metric_name_arg& v)
    {
        if (metric_from_name(v.value) == mcmc::metric_adaptation_t::low_rank) {
            throw std::invalid_argument(
                "AutoMALA's adapt_metric must be None, 'diag' or 'dense': 'low_rank' is NUTS's "
                "alone.");
        }
        metric_field::assign(rec, v);
    }
    static void construct(automala_t& rec, const metric_name_arg& v) { assign(rec, v); }
    static void restore(automala_t& rec, const metric_name_arg& v) { assign(rec, v); }
};
// A metric set by hand is no longer the learnt one.
struct precond : cls::precond_field<4> {
    static void assign(automala_t& rec, Mat_t v)
    {
        precond_field::assign(rec, std::move(v));
        rec.settings.automala_settings.metric_learnt = false;
    }
};
// Whether precond was learnt is not pickled: a restored object takes it as
// given, and a run that learns again gives no hint.
using all = cls::field_list<cls::x0_field, n_burnin, n_samples, n_adapt, cls::seed_field, scale,
                            precond, cls::n_accept_field<5>, adapt_metric>;
}  // namespace automala_fields

void register_automala(py::module_& m)
{
    automala_class::class_t cls(m, "AutoMALA");
    automala_class::def_fields<automala_fields::all>(cls);
    automala_class::def_sample(cls, &sample_automala, py::arg("log_density"),
            py::arg("grad_log_density") = py::none(),
            py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
            py::arg("n_burnin") = py::none(), py::arg("n_adapt") = py::none(),
            py::kw_only(), py::arg("progress") = false);
}

}  // namespace zorvi

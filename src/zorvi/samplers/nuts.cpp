// The NUTS class: the No-U-Turn sampler with step-size adaptation. Its runs
// work on the object's own settings record, so the random stream and the
// tuned step size carry over from one `sample` call to the next.
#include <cmath>
#include <optional>
#include <string>
#include <tuple>

#include "mcmc/nuts.hpp"
#include "def_sampler.hpp"

namespace zorvi {

namespace {

struct nuts_traits {
    static constexpr const char* name = "NUTS";
    static constexpr unsigned stats = stat_step_size | stat_hamiltonian | stat_tree;
    static constexpr bool takes_gradient = true, takes_n_adapt = true;
    static constexpr auto engine_entry = &mcmc::nuts;
    using sub_t = mcmc::nuts_settings_t;
    static constexpr auto sub_member = &mcmc::algo_settings_t::nuts_settings;
    static constexpr auto precond_member = &sub_t::precond_mat;

    // The dual averaging aims at an acceptance statistic strictly between 0
    // and 1, shrinks by a finite positive gamma and weights its average with
    // m^-kappa, which needs kappa in (0, 1]. Written as negated comparisons so
    // that NaN is refused too.
    static void check_settings(const sub_t& s)
    {
        check_scale(s.step_size);
        if (!(s.target_accept_rate > 0.0 && s.target_accept_rate < 1.0)) {
            throw std::invalid_argument("target_accept must lie in (0, 1).");
        }
        if (!(std::isfinite(s.gamma_val) && s.gamma_val > 0.0)) {
            throw std::invalid_argument("gamma must be finite and positive.");
        }
        if (!(s.kappa_val > 0.0 && s.kappa_val <= 1.0)) {
            throw std::invalid_argument("kappa must lie in (0, 1].");
        }
    }

    // The multinomial transition keeps the gradient of every state it may
    // step from or move to, and takes the log density from the gradient
    // call: after its set-up it never asks at a point evaluated before.
    static bool recalls_points(const sub_t& s) { return !s.multinomial; }

    // An untuned object that does not adapt, or a tuned one that adapts
    // again: run lengths persist on the object, so a second `sample` repeats
    // the first one's warm-up unless they are cleared.
    static std::string warm_up_hint(const sub_t& s)
    {
        if (s.step_size_tuned) {
            if (s.n_adapt_draws == 0) {
                return {};
            }
            return "NUTS was already tuned, and this run adapted again (n_burnin="
                   + std::to_string(s.n_burnin_draws) + ", n_adapt="
                   + std::to_string(s.n_adapt_draws)
                   + ", which persist on the object): its warm-up started the step size"
                   + (s.adapt_metric != mcmc::metric_adaptation_t::none ? " and the metric" : "")
                   + " over. To continue the chain instead, pass n_burnin=0, n_adapt=0.";
        }
        if (s.n_adapt_draws > 0) {
            return {};
        }
        if (s.n_burnin_draws > 0) {
            return "NUTS burnt in without adapting: n_adapt is 0, so the step size was never "
                   "adapted (it stayed at scale) and the burn-in only discarded draws. Set "
                   "n_adapt as well, for example n_adapt=n_burnin="
                   + std::to_string(s.n_burnin_draws) + ".";
        }
        return "NUTS ran without a warm-up: n_burnin and n_adapt are 0, so the step size was "
               "never adapted and the first kept draw follows x0 directly. Set both, for "
               "example n_burnin=1000 and n_adapt=1000.";
    }
};

}  // namespace

// t0 is a whole number in the constructor but a real property. A step size
// or metric set by hand is no longer the tuned one, so the next run without
// a window searches again.
namespace nuts_fields {
using cls = sampler_fields<nuts_traits>;

inline void clear_tuned(cls::record_t& rec) { rec.settings.nuts_settings.step_size_tuned = false; }

struct scale : cls::real_field<scale, &cls::sub_t::step_size, 4> {
    static constexpr const char* name = "scale";
    static constexpr int chain_ndim = 0;  // each chain's tuned step size
    static auto default_value() { return 1.0; }
    static void assign(cls::record_t& rec, mcmc::fp_t v)
    {
        real_field::assign(rec, v);
        clear_tuned(rec);
    }
};

// A precond set by hand replaces a learnt low-rank metric as a whole.
struct precond : cls::precond_field<8> {
    static constexpr int chain_ndim = 2;  // each chain's learnt metric
    static void assign(cls::record_t& rec, Mat_t v)
    {
        precond_field::assign(rec, std::move(v));
        rec.settings.nuts_settings.low_rank_metric = {};
        clear_tuned(rec);
    }
};

// A learnt low-rank metric's correction (eigenvectors, eigenvalues), beside
// its diagonal part, which precond holds and reads back. No property; pickled
// after max_tree_depth, and states that end before it load without one.
struct low_rank_metric {
    static constexpr const char* name = "low_rank_metric";
    static constexpr bool in_constructor = false, has_property = false, settable = false;
    static constexpr bool optional_in_state = true;
    static constexpr int state_slot = 14;
    using state_t = std::optional<std::tuple<Mat_t, ColVec_t>>;
    using ctor_t = state_t;
    using set_t = state_t;
    static py::arg_v arg() { return py::arg(name) = py::none(); }
    static state_t state_default() { return std::nullopt; }
    static void construct(cls::record_t&, const state_t&) {}
    static void assign(cls::record_t&, const state_t&) {}
    static state_t read(const cls::record_t& rec)
    {
        const mcmc::low_rank_metric_t& m = rec.settings.nuts_settings.low_rank_metric;
        if (m.empty()) {
            return std::nullopt;
        }
        return std::make_tuple(m.vecs, m.vals);
    }
    static void restore(cls::record_t& rec, const state_t& v)
    {
        mcmc::nuts_settings_t& s = rec.settings.nuts_settings;
        s.low_rank_metric = {};
        if (!v) {
            return;
        }
        const auto& [vecs, vals] = *v;
        const bool fits = s.precond_mat.cols() == 1 && vecs.rows() == s.precond_mat.rows()
                          && vecs.cols() == vals.size() && vecs.cols() > 0 && vecs.allFinite()
                          && vals.allFinite() && (vals.array() > 0.0).all();
        if (!fits) {
            throw std::invalid_argument(
                "NUTS state: its low-rank metric does not fit its precond.");
        }
        if (!is_correction(vecs, vals)) {
            throw std::invalid_argument(
                "NUTS state: its low-rank metric is not a correction of its precond (at most "
                "d orthonormal eigenvectors, eigenvalues within [1e-20, 1e20]).");
        }
        s.low_rank_metric = {vecs, vals};
    }

    // What an estimate can be: at most d columns, orthonormal up to the
    // rounding of the QR and eigen decompositions that made them (errors of
    // order sqrt(d) eps; 1e-8 sqrt(d) leaves a margin of 10^8), and
    // eigenvalues within the range the estimator keeps, [1e-20, 1e20] (that
    // of the diagonal estimates): the mass matrix stays within the dynamic
    // range a learnt metric can have, where 1e300 made draws of sd 1e150.
    static bool is_correction(const Mat_t& vecs, const ColVec_t& vals)
    {
        if (vecs.cols() > vecs.rows()) {
            return false;
        }
        const Mat_t gram = vecs.transpose() * vecs - Mat_t::Identity(vecs.cols(), vecs.cols());
        const double tolerance = 1e-8 * std::sqrt(static_cast<double>(vecs.rows()));
        const double max_eigval = mcmc::low_rank_metric_t::max_eigval;
        return gram.cwiseAbs().maxCoeff() <= tolerance && (vals.array() >= 1.0 / max_eigval).all()
               && (vals.array() <= max_eigval).all();
    }
};

// Appended to the pickled state after the acceptance count.
struct tuned : cls::run_mark_field<tuned, &cls::sub_t::step_size_tuned, 10> {
    static constexpr const char* name = "tuned";
};

ZORVI_FIELD(cls, count_field, n_adapt, n_adapt_draws, 0, 2);
ZORVI_FIELD(cls, real_field, target_accept, target_accept_rate, 0.651, 3);
// Appended to the pickled state after multinomial; states that end before
// it load with the default depth.
struct max_tree_depth : cls::u64_field<max_tree_depth, &cls::sub_t::max_tree_depth, 13> {
    static constexpr const char* name = "max_tree_depth";
    static constexpr bool optional_in_state = true;
    static std::uint64_t default_value() { return 10; }
    static std::uint64_t state_default() { return default_value(); }
};
ZORVI_FIELD(cls, real_field, gamma, gamma_val, 0.05, 5);
ZORVI_FIELD(cls, whole_real_field, t0, t0_val, 10, 6);
ZORVI_FIELD(cls, real_field, kappa, kappa_val, 0.75, 7);
struct adapt_metric : cls::metric_field<adapt_metric, &cls::sub_t::adapt_metric, 11> {
    static constexpr const char* name = "adapt_metric";
    static constexpr const char* taken = "None, 'diag', 'dense' or 'low_rank'";
};
ZORVI_FIELD(cls, flag_field, multinomial, multinomial, false, 12);
using all = cls::field_list<cls::x0_field, n_burnin_field<cls>, n_samples_field<cls>, n_adapt,
                            cls::seed_field, target_accept, max_tree_depth, gamma, t0, kappa, scale, precond,
                            cls::n_accept_field<9>, tuned, adapt_metric, multinomial, low_rank_metric, cls::chains_field>;
}  // namespace nuts_fields

void define_nuts(py::module_& m)
{
    def_sampler<nuts_traits, nuts_fields::all>(m);
}

}  // namespace zorvi

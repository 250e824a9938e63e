// One `sample` call of a class, as four steps: validate (everything that can
// refuse the run does so before anything is stored, so a refused call leaves
// the object exactly as it was), execute (the engine, with the interpreter
// lock released when every callable is compiled; the object refuses every
// use meanwhile), commit (what the run leaves on its object, after a normal
// end or an interruption) and report (the draws and the warnings). A chain
// on a thread of its own releases the lock whatever its callables are, and
// takes it for each evaluation of a Python one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "../gil/released_run.hpp"
#include "../targets/gradient_check.hpp"
#include "../targets/target.hpp"
#include "../samplers/arguments.hpp"
#include "checks.hpp"
#include "record.hpp"
#include "report.hpp"
#include "settings_kept.hpp"
#include "watches.hpp"

namespace zorvi {

// Run-length overrides of one `sample` call, stored on the object when given
// and the run is accepted.
struct run_overrides {
    std::optional<count_arg> n_samples;
    std::optional<count_arg> n_burnin;
    std::optional<count_arg> n_adapt;
};

// Where a k-chain object's chains run (chain_run.hpp): threads for compiled callables (and
// Python ones when `cores` is given), up to `cores`; the tasks of `executor` when one is given.
struct chain_placement {
    std::optional<count_arg> cores;
    py::object executor = py::none();
};

template <typename Fields>
class sampler_run {
    using Traits = typename Fields::traits;
    using record_t = typename Fields::record_t;
    using sub_t = typename Fields::sub_t;

  public:
    // With burn_in, the burn-in iterations are kept there (their rows are
    // allocated with the draws).
    sampler_run(record_t& rec, target& kernel, mcmc::burn_in_record_t* burn_in = nullptr)
        : rec_(rec), claim_(rec), kernel_(kernel), burn_in_(burn_in)
    {
    }

    py::array sample(const std::optional<ColVec_t>& x0, const run_overrides& overrides,
                     const bool progress)
    {
        validate(x0, overrides);
        execute(overrides, progress);
        commit();
        return report();
    }

    // The steps one by one, for the chains of a k-chain object
    // (chain_run.hpp): every chain is validated before any runs.
    void run_validated(const run_overrides& overrides, const bool progress)
    {
        started_ = true;
        execute(overrides, progress);
        commit();
    }
    // A chain on a thread of its own (chain_run.hpp) holds the lock released
    // even when a callable is Python's: each evaluation takes it.
    void release_lock_between_calls() { release_between_calls_ = true; }
    // Whether the run was interrupted (and committed what it did).
    bool interrupted() const { return interrupted_; }
    bool started() const { return started_; }
    // The rows a validated run keeps and its dimension.
    std::size_t n_samples() const { return n_samples_; }
    Eigen::Index dimension() const { return start_.size(); }
    // The draws kept so far (none before the run), as a copy.
    py::array kept_draws() const
    {
        const auto n_kept = static_cast<Eigen::Index>(end_.n_kept);
        return draws_without_copy(Mat_t(draws_.topRows(n_kept)));
    }

    void validate(const std::optional<ColVec_t>& x0, const run_overrides& overrides)
    {
        if (!x0 && !rec_.current_val) {
            throw std::invalid_argument("No starting point supplied.");
        }
        start_ = x0 ? *x0 : *rec_.current_val;
        const sub_t& settings = Fields::sub(rec_);
        n_samples_ = overrides.n_samples ? *overrides.n_samples : settings.n_keep_draws;
        n_burnin_ = overrides.n_burnin ? *overrides.n_burnin : settings.n_burnin_draws;
        if (n_samples_ == 0) {
            throw std::invalid_argument("Number of samples n_samples needs to be larger equal 1.");
        }
        check_run_lengths(n_burnin_, n_samples_);
        check_finite_start(start_);
        Traits::check_settings(settings);
        check_precond(settings.*Traits::precond_member, start_.size());
        draws_ = allocate_draws(n_samples_, start_.size());
        if (burn_in_) {
            burn_in_->draws = allocate_draws(n_burnin_, start_.size());
        }
    }

  private:
    // A start the chain cannot leave is refused as the run begins
    // (start_check.hpp): the object is then restored as it was. An
    // interruption commits what was done and attaches the draws kept.
    void execute(const run_overrides& overrides, const bool progress)
    {
        sub_t& settings = Fields::sub(rec_);
        const settings_kept<sub_t> before(settings);
        store_overrides(settings, overrides);
        hint_ = warm_up_hint(settings);
        kernel_.remember_points(recalls_points(settings));
        std::optional<released_run> released;
        if (kernel_.calls_no_python() || release_between_calls_) {
            kernel_.release_with(&released.emplace());
        }
        watches_.emplace(Traits::name, progress, n_burnin_, n_burnin_ + n_samples_,
                         (Traits::stats & stat_hamiltonian) != 0, released ? &*released : nullptr,
                         rec_.stop_requested, rec_.chain_label);
        const mcmc::rand_engine_t engine_at_start = rec_.settings.rand_engine;
        try {
            run_engine(released ? &*released : nullptr);
        } catch (const mcmc::non_finite_start_error& e) {
            before.restore(settings);
            rec_.settings.rand_engine = engine_at_start;
            refuse_start(e, Traits::name, kernel_.gradient_callable());
        } catch (py::error_already_set& e) {
            if (!watches_->interrupted_by(e)) {
                undo_failed(before, engine_at_start);
                throw;
            }
            interrupted_ = true;
            commit();
            attach_draws(e, kept_draws(),
                         std::to_string(end_.n_kept)
                             + " draws kept before the interruption are in this exception's "
                               "`draws` attribute; the sampler continues from the last of them.");
            throw;
        } catch (...) {
            undo_failed(before, engine_at_start);
            throw;
        }
    }

    // A failed run commits nothing, and what it changed on its way is put
    // back: NUTS's stream, step size, tuned mark and metric (its run works
    // on the object's own record), AutoMALA's handed-back settings. The run
    // lengths given stay stored; a seed assigned meanwhile holds.
    void undo_failed(const settings_kept<sub_t>& before, const mcmc::rand_engine_t& engine_at_start)
    {
        before.restore_learnt(Fields::sub(rec_));
        if (rec_.reseeds == reseeds_at_start_) {
            rec_.settings.rand_engine = engine_at_start;
        }
    }

    void store_overrides(sub_t& settings, const run_overrides& overrides)
    {
        settings.n_keep_draws = n_samples_;
        settings.n_burnin_draws = n_burnin_;
        if constexpr (settings_kept<sub_t>::has_n_adapt) {
            if (overrides.n_adapt) {
                settings.n_adapt_draws = *overrides.n_adapt;
            }
        }
        keep_fields(stats_, Traits::stats);
        if (burn_in_) {
            keep_fields(burn_in_->stats, Traits::stats);
        }
        reseeds_at_start_ = rec_.reseeds;
    }

    // With a released lock, the object is marked: it refuses every use until
    // the run ends. Destroyed in reverse order: the lock is back before the
    // mark clears.
    void run_engine(released_run* released)
    {
        mcmc::run_options_t options = watches_->options(&stats_);
        options.end = &end_;
        options.burn_in = burn_in_;
        if (!released) {
            Traits::engine_entry(start_, kernel_, draws_, nullptr, rec_.settings, options);
            return;
        }
        struct lock_released_mark {
            sampler_record& rec;
            ~lock_released_mark() { --rec.lock_released; }
        } mark{rec_};
        ++rec_.lock_released;
        const released_run::scope lock_released(*released);
        Traits::engine_entry(start_, kernel_, draws_, nullptr, rec_.settings, options);
    }

    // What a run leaves on its object, whether it ended normally or was
    // interrupted: the stream where its last completed iteration left it (a
    // run on the object's own record, NUTS's, may have drawn part of an
    // interrupted one), the position, and the moves and statistics of the
    // kept iterations. A seed assigned meanwhile (from a callable) holds.
    void commit()
    {
        watches_->finish();
        if (rec_.reseeds == reseeds_at_start_) {
            rec_.settings.rand_engine = end_.rand_engine;
        }
        rec_.current_val = end_.position;
        Fields::sub(rec_).n_accept_draws = end_.n_accept;
        rec_.last_stats = std::move(stats_);
    }

  public:
    py::array report()
    {
        const warning_prefix prefix(rec_.chain_label);
        const bool stood_still = all_rows_equal(draws_);
        py::array draws = draws_without_copy(std::move(draws_));
        std::function<std::string()> gradient_verdict;
        if constexpr (Traits::takes_gradient) {
            probe_ = probe_gradient_of(kernel_);
            gradient_verdict = [this] { return probe_.verdict(*rec_.current_val); };
        }
        const sub_t& settings = Fields::sub(rec_);
        warn_about_run(*rec_.last_stats, Traits::stats, settings.n_accept_draws,
                       max_tree_depth(settings), stood_still, gradient_verdict, draws);
        if (!hint_.empty()) {
            warn_with_draws(hint_, draws);
        }
        return draws;
    }

  private:
    // A warning about how the run was set up, given before anything else is
    // known; none by default.
    static std::string warm_up_hint(const sub_t& settings)
    {
        if constexpr (has_warm_up_hint<Traits>::value) {
            return Traits::warm_up_hint(settings);
        } else {
            (void)settings;
            return {};
        }
    }

    // Whether the sampler may ask again at a point it evaluated, so that the
    // target remembers its points; yes unless the traits say otherwise.
    static bool recalls_points(const sub_t& settings)
    {
        if constexpr (has_recalls_points<Traits>::value) {
            return Traits::recalls_points(settings);
        } else {
            (void)settings;
            return true;
        }
    }

    static std::size_t max_tree_depth(const sub_t& s)
    {
        if constexpr ((Traits::stats & stat_tree) != 0) {
            return s.max_tree_depth;
        } else {
            (void)s;
            return 0;
        }
    }

    template <typename T, typename = void>
    struct has_warm_up_hint : std::false_type {};
    template <typename T>
    struct has_warm_up_hint<T, std::void_t<decltype(&T::warm_up_hint)>> : std::true_type {};
    template <typename T, typename = void>
    struct has_recalls_points : std::false_type {};
    template <typename T>
    struct has_recalls_points<T, std::void_t<decltype(&T::recalls_points)>> : std::true_type {};

    record_t& rec_;
    const sampling_claim claim_;
    target& kernel_;
    mcmc::burn_in_record_t* burn_in_;
    ColVec_t start_;
    std::size_t n_samples_ = 0, n_burnin_ = 0;
    Mat_t draws_;
    std::string hint_;
    mcmc::chain_stats_t stats_;
    mcmc::run_end_t end_;
    std::uint64_t reseeds_at_start_ = 0;
    std::optional<run_watches> watches_;
    gradient_probe probe_;
    bool interrupted_ = false, started_ = false, release_between_calls_ = false;
};

}  // namespace zorvi

// One `sample` call of a k-chain object: every chain validated before any
// runs, then the chains run, then each reports (its warnings begin
// "chain j: "); the draws are (k, n_samples, d), ArviZ's (chain, draw, dim)
// order. The chains run one after another in the calling thread, on threads
// (when every callable is compiled, or `cores` is given: each run releases
// the lock, and takes it for each call of a Python callable), or as tasks of
// an executor (_zorvi/chain_tasks.py). Each chain is a one-chain run of its own record (run.hpp) with a
// target of its own, so that chain j draws what a one-chain object with its
// seed and start draws. An interruption (Ctrl-C) commits every chain's
// completed iterations and its exception's `draws` is the list of the
// chains' kept draws; an error of the callables leaves every chain as it
// was before the call (the run lengths given to it stay stored, as a
// one-chain run's do).
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "chain_set.hpp"
#include "chain_tasks.hpp"
#include "inference_data.hpp"
#include "run.hpp"
#include "task_results.hpp"

namespace zorvi {

template <typename Fields>
class chain_run {
    using record_t = typename Fields::record_t;
    using sub_t = typename Fields::sub_t;
    using chains = chain_set<Fields>;
    using one_run = sampler_run<Fields>;

  public:
    // keep_burn_in: each chain's burn-in iterations are kept for outputs().
    chain_run(record_t& rec, const bool keep_burn_in)
        : rec_(rec), claim_(rec), burn_ins_(keep_burn_in ? rec.n_chains : 0)
    {
    }

    py::object sample(const log_density_fn& log_density, const gradient_fn& grad_log_density,
                      const start_arg& x0, const run_overrides& overrides, const bool progress,
                      const std::optional<count_arg>& cores, const py::object& executor)
    {
        const std::size_t k = rec_.n_chains;
        starts_ = chain_starts(x0, k, rec_.settings.rng_seed_value);
        for (std::size_t j = 0; j < k; ++j) {
            kernels_.emplace_back(new target(target::for_arguments(
                log_density, grad_log_density, Fields::traits::takes_gradient)));
            runs_.emplace_back(new one_run(chains::chain(rec_, j), *kernels_[j],
                                           burn_ins_.empty() ? nullptr : &burn_ins_[j]));
            runs_[j]->validate(starts_[j], overrides);
            before_.push_back({chains::chain(rec_, j).settings, chains::chain(rec_, j).current_val,
                               chains::chain(rec_, j).last_stats});
        }
        const auto n_cores = cores ? std::optional<std::size_t>(cores->value) : std::nullopt;
        if (!executor.is_none()) {
            refuse_unused_cores(n_cores, true);
            if (!burn_ins_.empty()) {
                throw std::invalid_argument(
                    "save_warmup=True keeps the warm-up of chains run in this process; the "
                    "tasks of an executor do not send it back.");
            }
            return run_on_executor(executor, log_density, grad_log_density, overrides);
        }
        const std::size_t n_threads = thread_count(n_cores, k);
        // Python callables go on threads when asked: one that is not
        // thread-safe, or that reads its object, keeps running as it did.
        if (n_threads > 1 && (cores || kernels_[0]->calls_no_python())) {
            run_threaded(overrides, progress, n_threads);
        } else {
            for (std::size_t j = 0; j < k; ++j) {
                run_chain(j, overrides, progress);
            }
        }
        py::list draws;
        for (std::size_t j = 0; j < k; ++j) {
            draws.append(runs_[j]->report());
        }
        return compared(stack_chains(draws));
    }

    // Each chain's output for ArviZ (inference_data.hpp), from the stacked
    // draws `sample` returned and what each chain's run left.
    std::vector<chain_output> outputs(const py::object& draws, const unsigned fields)
    {
        std::vector<chain_output> out;
        for (std::size_t j = 0; j < rec_.n_chains; ++j) {
            out.push_back(one_chain(draws[py::int_(j)].cast<py::array>(), *chains::chain(rec_, j).last_stats,
                                    burn_ins_.empty() ? nullptr : &burn_ins_[j], fields));
        }
        return out;
    }

  private:
    struct chain_before {
        mcmc::algo_settings_t settings;
        std::optional<ColVec_t> position;
        std::optional<mcmc::chain_stats_t> stats;
    };

    // Each chain a task: a one-chain object of its own (a copy of the
    // chain, at its start) runs wherever the executor puts it and sends back
    // its draws, statistics, state and warnings (_zorvi/chain_tasks.py sends
    // the tasks and collects their results), which the chain then takes as
    // if it had run here. Every chain's result is checked against what its
    // task was sent (task_results.hpp) before any chain takes one; an
    // exception (a task's, Ctrl-C, a result refused) leaves every chain as it
    // was. Each chain's warnings are then issued here, as its own run's are.
    py::object run_on_executor(const py::object& executor, const log_density_fn& log_density,
                               const gradient_fn& grad_log_density, const run_overrides& o)
    {
        auto opt = [](const std::optional<count_arg>& v) {
            return v ? py::object(py::int_(v->value)) : py::object(py::none());
        };
        py::list objects;
        std::vector<task_sent> sent;
        for (std::size_t j = 0; j < runs_.size(); ++j) {
            const record_t& chain = chains::chain(rec_, j);
            auto c = std::make_unique<record_t>(chain);
            c->n_chains = c->sample_depth = c->lock_released = 0;
            c->other_chains.clear();
            c->chain_label.reset();
            c->last_stats.reset();  // the run replaces them: not sent
            c->current_val = starts_[j] ? starts_[j] : c->current_val;
            objects.append(py::cast(std::move(c)));
            sent.push_back({j, runs_[j]->n_samples(), runs_[j]->dimension(),
                            chain.settings.rng_seed_value, chain.settings.rand_engine,
                            py::len(guarded_method(objects[j], "__getstate__"))});
        }
        const py::object grad = grad_log_density.fn ? grad_log_density.fn : py::none();
        const py::list results = guarded_call(
            guarded_attr(guarded_import("_zorvi.chain_tasks"), "run_tasks"),
            py::make_tuple(executor, objects, log_density.fn, grad, opt(o.n_samples),
                           opt(o.n_burnin), opt(o.n_adapt)));
        std::vector<chain_before> taken;
        py::list draws, logs;
        for (std::size_t j = 0; j < runs_.size(); ++j) {
            const py::tuple r = task_result_entries(results[j], sent[j]);
            const py::array chain_draws = checked_task_draws(r[0], sent[j]);
            logs.append(checked_task_warnings(r, sent[j]));
            load_task_state(objects[j], r[2], sent[j]);
            const record_t& done = objects[j].cast<const record_t&>();
            check_task_state(done, py::len(r[2]), r[3], chain_draws, sent[j]);
            taken.push_back({done.settings, done.current_val, done.last_stats});
            draws.append(chain_draws);
        }
        for (std::size_t j = 0; j < runs_.size(); ++j) {
            record_t& c = chains::chain(rec_, j);
            c.settings = std::move(taken[j].settings);
            c.current_val = std::move(taken[j].position);
            c.last_stats = std::move(taken[j].stats);
        }
        for (std::size_t j = 0; j < runs_.size(); ++j) {
            const warning_prefix prefix(j);
            for (py::handle w : logs[j]) {
                warn_with_draws(w[py::int_(0)], w[py::int_(1)].cast<std::string>(), draws[j]);
            }
        }
        return compared(stack_chains(draws));
    }

    // The chains' draws, after a warning if their lp traces disagree.
    py::object compared(py::object draws) const
    {
        std::vector<const mcmc::chain_stats_t*> stats;
        for (std::size_t j = 0; j < rec_.n_chains; ++j) {
            const auto& last = chains::chain(rec_, j).last_stats;
            if (!last) {
                return draws;
            }
            stats.push_back(&*last);
        }
        warn_about_chains(stats, draws);
        return draws;
    }

    // Every chain on threads, each holding the lock released between its
    // callables' calls; the object refuses every use meanwhile. The first
    // chain to fail, or to be interrupted by its own callable's
    // KeyboardInterrupt, stops the others; a failure outweighs an
    // interruption (each recorded with the lock held).
    void run_threaded(const run_overrides& overrides, const bool progress, const std::size_t n)
    {
        std::atomic<bool> stop{false};
        std::vector<std::exception_ptr> errors(runs_.size());
        std::optional<std::size_t> failed, interrupted_chain;
        for (std::size_t j = 0; j < runs_.size(); ++j) {
            chains::chain(rec_, j).stop_requested = &stop;
            runs_[j]->release_lock_between_calls();
        }
        ++rec_.lock_released;
        std::optional<py::error_already_set> signal =
            run_on_threads(runs_.size(), n, stop, [&](const std::size_t j) {
                try {
                    runs_[j]->run_validated(overrides, progress);
                } catch (...) {
                    errors[j] = std::current_exception();
                    const bool own_interrupt = runs_[j]->interrupted();
                    if (!own_interrupt && !failed) {
                        failed = j;
                        stop = true;
                    } else if (own_interrupt && !stop && !interrupted_chain) {
                        interrupted_chain = j;
                        stop = true;
                    }
                }
            });
        --rec_.lock_released;
        for (std::size_t j = 0; j < runs_.size(); ++j) {
            chains::chain(rec_, j).stop_requested = nullptr;
        }
        if (failed) {
            restore_before(*failed, true);
            std::rethrow_exception(errors[*failed]);
        }
        if (signal) {
            interrupted(*signal, runs_.size());
            throw *signal;
        }
        if (interrupted_chain) {
            try {
                std::rethrow_exception(errors[*interrupted_chain]);
            } catch (py::error_already_set& e) {
                interrupted(e, runs_.size());
                throw;
            }
        }
    }

    void run_chain(const std::size_t j, const run_overrides& overrides, const bool progress)
    {
        try {
            runs_[j]->run_validated(overrides, progress);
        } catch (py::error_already_set& e) {
            if (runs_[j]->interrupted()) {
                interrupted(e, j);
                throw;
            }
            restore_before(j);
            throw;
        } catch (...) {
            restore_before(j);
            throw;
        }
    }

    // Chains after the interrupted one (or, on threads, that never started)
    // did not run: their last run kept nothing.
    void interrupted(py::error_already_set& e, const std::size_t j)
    {
        py::list draws;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (i > j || !runs_[i]->started()) {
                chains::chain(rec_, i).last_stats = mcmc::chain_stats_t();
            }
            draws.append(runs_[i]->kept_draws());
        }
        attach_draws(e, draws,
                     "With " + std::to_string(runs_.size())
                         + " chains, `draws` is a list of one array per chain, each with "
                           "the draws that chain kept; every chain continues from its last.");
    }

    // Chains before `failed` (on threads: every other) are put back as they
    // were; the run lengths the failed one stored hold for all.
    void restore_before(const std::size_t failed, const bool all_others = false)
    {
        const sub_t& lengths = Fields::sub(chains::chain(rec_, failed));
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            record_t& c = chains::chain(rec_, i);
            if (i < failed || (all_others && i != failed)) {
                c.settings = before_[i].settings;
                c.current_val = before_[i].position;
                c.last_stats = before_[i].stats;
            }
            sub_t& s = Fields::sub(c);
            s.n_keep_draws = lengths.n_keep_draws;
            s.n_burnin_draws = lengths.n_burnin_draws;
            if constexpr (settings_kept<sub_t>::has_n_adapt) {
                s.n_adapt_draws = lengths.n_adapt_draws;
            }
        }
    }

    record_t& rec_;
    const sampling_claim claim_;
    std::vector<std::unique_ptr<target>> kernels_;
    std::vector<std::unique_ptr<one_run>> runs_;
    std::vector<chain_before> before_;
    std::vector<mcmc::burn_in_record_t> burn_ins_;
    std::vector<std::optional<ColVec_t>> starts_;
};

}  // namespace zorvi

// One generic definition of a sampler class from its traits and its field
// table: the class, its constructor, properties and pickle pair (from the
// fields), `sample_stats`, and `sample`, whose argument errors read as
// Python's own. boost-histogram's register_accumulator is the model. A
// class file gives its traits and its field table:
//
//   struct rwmh_traits {
//       static constexpr const char* name = "RWMH";    // class, progress, messages
//       static constexpr unsigned stats = 0;           // stat_fields it reports
//       static constexpr bool takes_gradient = false, takes_n_adapt = false;
//       static constexpr auto engine_entry = &mcmc::rwmh;
//       using sub_t = mcmc::rwmh_settings_t;           // its engine sub-record
//       static constexpr auto sub_member = &mcmc::algo_settings_t::rwmh_settings;
//       static constexpr auto precond_member = &sub_t::cov_mat;
//       static void check_settings(const sub_t&);     // refuses meaningless ones
//       static std::string warm_up_hint(const sub_t&); // optional
//   };
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "../argument_errors.hpp"
#include "../docs.hpp"
#include "../run/chain_run.hpp"
#include "../run/inference_data.hpp"
#include "../run/run.hpp"
#include "../targets/pymc_model.hpp"
#include "fields.hpp"

namespace zorvi {

template <typename Traits>
struct sampler_methods {
    using cls = sampler_fields<Traits>;
    using record_t = typename cls::record_t;

    // ArviZ's object (inference_data.hpp) is prepared first: all it refuses
    // is refused before anything runs. It is built while the run still
    // holds its object, from the statistics this run left. A k-chain object
    // runs its chains (chain_run.hpp); a one-chain object as it always has.
    // A PyMC model in place of the log density hands the call on whole
    // (targets/pymc_model.hpp); idata_kwargs means nothing for callables.
    static py::object run(record_t& rec, const log_density_fn& log_density,
                          const gradient_fn& grad_log_density, const start_arg& x0,
                          const run_overrides& overrides, const bool progress,
                          const chain_placement& where, const inference_request& request,
                          const std::optional<py::dict>& idata_kwargs)
    {
        if (is_pymc_model(log_density.fn.ptr())) {
            const py::dict call = model_call(grad_log_density, x0, overrides, progress, where,
                                             request, idata_kwargs);
            return sample_pymc_model(py::cast(&rec, py::return_value_policy::reference),
                                     log_density.fn, call);
        }
        if (idata_kwargs && !idata_kwargs->empty()) {
            throw std::invalid_argument("idata_kwargs is taken with a PyMC model only; this "
                                        "call samples callables.");
        }
        const auto idata = inference_data::prepare(request, dimension_of(rec, x0));
        const bool keep_burn_in = idata && idata->save_warmup();
        if (rec.n_chains) {
            chain_run<cls> chains(rec, keep_burn_in);
            py::object draws = chains.sample(log_density, grad_log_density, x0, overrides,
                                             progress, where.cores, where.executor);
            return idata ? idata->build(chains.outputs(draws, Traits::stats)) : draws;
        }
        if (!where.executor.is_none()) {
            throw std::invalid_argument("executor runs the chains of an object made with "
                                        "chains=k; this one has one chain.");
        }
        refuse_unused_cores(where.cores ? std::optional<std::size_t>(where.cores->value)
                                        : std::nullopt,
                            false);
        const std::optional<ColVec_t> start = one_start(x0, std::string(Traits::name) + ".sample()");
        target kernel = target::for_arguments(log_density, grad_log_density,
                                              Traits::takes_gradient);
        mcmc::burn_in_record_t burn_in;
        mcmc::burn_in_record_t* kept = keep_burn_in ? &burn_in : nullptr;
        sampler_run<cls> one_run(rec, kernel, kept);
        py::array draws = one_run.sample(start, overrides, progress);
        if (!idata) {
            return draws;
        }
        return idata->build({one_chain(std::move(draws), *rec.last_stats, kept, Traits::stats)});
    }

    // The call's arguments, as checked, for the model route.
    static py::dict model_call(const gradient_fn& grad_log_density, const start_arg& x0,
                               const run_overrides& overrides, const bool progress,
                               const chain_placement& where, const inference_request& request,
                               const std::optional<py::dict>& idata_kwargs)
    {
        const auto count = [](const std::optional<count_arg>& n) -> py::object {
            return n ? py::object(py::int_(n->value)) : py::object(py::none());
        };
        py::dict call;
        call["grad_log_density"] = grad_log_density.fn;
        call["x0"] = x0.given;
        call["n_samples"] = count(overrides.n_samples);
        call["n_burnin"] = count(overrides.n_burnin);
        if constexpr (Traits::takes_n_adapt) {
            call["n_adapt"] = count(overrides.n_adapt);
        }
        call["progress"] = py::bool_(progress);
        call["cores"] = count(where.cores);
        call["executor"] = where.executor;
        call["return_inferencedata"] = py::bool_(request.wanted);
        call["names"] = request.names;
        call["save_warmup"] = py::bool_(request.save_warmup);
        call["idata_kwargs"] = idata_kwargs ? py::object(*idata_kwargs) : py::object(py::none());
        return call;
    }

    // The dimension the names must cover, where the call or the object
    // says it (negative: unknown, and the run refuses the missing start).
    static Eigen::Index dimension_of(const record_t& rec, const start_arg& x0)
    {
        if (x0.one) {
            return x0.one->size();
        }
        if (x0.each) {
            return x0.each->cols();
        }
        return rec.current_val ? rec.current_val->size() : -1;
    }

    // The gradient is accepted by every class, for a uniform call signature;
    // a sampler that takes none never calls it.
    static py::object sample(record_t& rec, const log_density_fn& log_density,
                             const gradient_fn& grad_log_density, const start_arg& x0,
                             std::optional<count_arg> n_samples,
                             std::optional<count_arg> n_burnin, progress_flag progress,
                             std::optional<whole_count_arg> cores, py::object executor,
                             return_inferencedata_flag idata, const py::object& names,
                             save_warmup_flag save_warmup,
                             const std::optional<py::dict>& idata_kwargs)
    {
        return run(rec, log_density, grad_log_density, x0, {n_samples, n_burnin, std::nullopt},
                   progress, {cores, executor}, {idata, names, save_warmup}, idata_kwargs);
    }

    static py::object sample_adapting(record_t& rec, const log_density_fn& log_density,
                                      const gradient_fn& grad_log_density, const start_arg& x0,
                                      std::optional<count_arg> n_samples,
                                      std::optional<count_arg> n_burnin,
                                      std::optional<count_arg> n_adapt, progress_flag progress,
                                      std::optional<whole_count_arg> cores, py::object executor,
                                      return_inferencedata_flag idata, const py::object& names,
                                      save_warmup_flag save_warmup,
                                      const std::optional<py::dict>& idata_kwargs)
    {
        return run(rec, log_density, grad_log_density, x0, {n_samples, n_burnin, n_adapt},
                   progress, {cores, executor}, {idata, names, save_warmup}, idata_kwargs);
    }

    // One chain's task for an executor (_zorvi/chain_tasks.py runs it): the
    // run, its warnings appended to `log` rather than issued, then what the
    // object it came from takes back, with the number of outputs the run
    // drew from the stream, by which that object checks that the stream sent
    // back continues its own (task_results.hpp).
    static py::tuple sample_chain(py::object self, py::list log, py::object log_density,
                                  py::object grad_log_density, py::object n_samples,
                                  py::object n_burnin, py::object n_adapt)
    {
        py::dict kwargs;
        kwargs["n_samples"] = n_samples;
        kwargs["n_burnin"] = n_burnin;
        if constexpr (Traits::takes_n_adapt) {
            kwargs["n_adapt"] = n_adapt;
        }
        auto outputs = [&self] { return self.cast<const record_t&>().settings.rand_engine.outputs(); };
        const std::uint64_t before = outputs();
        const warnings_collected collected(std::move(log));
        const py::object draws = self.attr("sample")(log_density, grad_log_density, **kwargs);
        return py::make_tuple(draws, self.attr("sample_stats"), self.attr("__getstate__")(),
                              outputs() - before);
    }

    template <typename Fn, typename... Extra>
    static void def_sample(typename cls::class_t& c, Fn fn, const Extra&... extra)
    {
        c.def("sample", fn, py::arg("log_density"), py::arg("grad_log_density") = py::none(),
              py::arg("x0") = py::none(), py::arg("n_samples") = py::none(),
              py::arg("n_burnin") = py::none(), extra..., py::kw_only(),
              py::arg("progress") = false, py::arg("cores") = py::none(),
              py::arg("executor") = py::none(), py::arg("return_inferencedata") = false,
              py::arg("names") = py::none(), py::arg("save_warmup") = false,
              py::arg("idata_kwargs") = py::none(), doc_of(Traits::name, "sample"));
        explain_argument_errors(c.attr("sample"), std::string(Traits::name) + ".sample()", fn);
    }
};

template <typename Traits, typename Fields>
void def_sampler(py::module_& m)
{
    using cls = sampler_fields<Traits>;
    using methods = sampler_methods<Traits>;
    typename cls::class_t c(m, Traits::name);
    Fields::def_init(c);
    Fields::def_properties(c);
    c.def_property_readonly("sample_stats", &chain_set<cls>::sample_stats,
                            doc_of(Traits::name, "sample_stats"));
    c.def("_sample_chain", &methods::sample_chain);
    c.def(py::pickle([](const typename cls::record_t& rec) { return Fields::state(rec); },
                     [](py::tuple state) { return Fields::restore(std::move(state)); }));
    if constexpr (Traits::takes_n_adapt) {
        methods::def_sample(c, &methods::sample_adapting, py::arg("n_adapt") = py::none());
    } else {
        methods::def_sample(c, &methods::sample);
    }
}

}  // namespace zorvi

/*
 * Carries a run's results over to ArviZ. prepare obtains a Python builder ahead of the run,
 * one_chain packs each chain's arrays and statistics, and build passes the packed chains to that
 * builder. An empty optional from prepare means there is nothing to build.
 */
#include "inference_data.hpp"

#include <utility>

#include "../gil/exit_guard.hpp"
#include "checks.hpp"
#include "report.hpp"

namespace zorvi {

chain_output one_chain(py::array draws, const mcmc::chain_stats_t& stats,
                       mcmc::burn_in_record_t* burn_in, const unsigned fields)
{
    // Without a burn-in record warmup_draws stays empty, which build turns into None, and
    // warmup_stats stays an empty dict.
    chain_output out{std::move(draws), stats_to_dict(stats, fields), std::nullopt, py::dict()};
    if (burn_in) {
        out.warmup_draws = draws_without_copy(std::move(burn_in->draws));
        out.warmup_stats = stats_to_dict(burn_in->stats, fields);
    }
    return out;
}

std::optional<inference_data> inference_data::prepare(const inference_request& request,
                                                      const Eigen::Index n_vals)
{
    // A call that asks nothing of ArviZ costs no Python call.
    if (!request.wanted && request.names.is_none() && !request.save_warmup) {
        return std::nullopt;
    }
    const py::object prepare = guarded_attr(guarded_import("_zorvi.inference_data"), "prepare");
    // names or save_warmup given alone still get here, so that Python can refuse them before the
    // run.
    const py::object builder = guarded_call(
        prepare, py::make_tuple(py::bool_(request.wanted), request.names,
                                py::bool_(request.save_warmup), py::int_(n_vals)));
    if (builder.is_none()) {
        return std::nullopt;
    }
    inference_data out;
    out.builder_ = builder;
    out.save_warmup_ = request.save_warmup;
    return out;
}

py::object inference_data::build(const std::vector<chain_output>& chains) const
{
    py::list each;
    for (const auto& chain : chains) {
        // The explicit py::object gives both branches of the conditional one type.
        const py::object warmup = chain.warmup_draws ? py::object(*chain.warmup_draws) : py::none();
        each.append(py::make_tuple(chain.draws, chain.stats, warmup, chain.warmup_stats));
    }
    return guarded_method(builder_, "build", each);
}

}  // namespace zorvi

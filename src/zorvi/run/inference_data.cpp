#include "inference_data.hpp"

#include <set>
#include <utility>

#include "../gil/exit_guard.hpp"
#include "checks.hpp"
#include "report.hpp"

namespace zorvi {

namespace {

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// An int of at least 1 (numpy's ints too; not a bool).
bool is_extent(py::handle obj)
{
    return PyIndex_Check(obj.ptr()) && !PyBool_Check(obj.ptr())
           && PyNumber_AsSsize_t(obj.ptr(), nullptr) >= 1;
}

// A dict value of `names`: an int n, read as (n,), or a tuple or list of ints.
posterior_variable variable_of(std::string name, py::handle shape)
{
    posterior_variable v{std::move(name), {}, 1};
    const bool sequence = PyTuple_Check(shape.ptr()) || PyList_Check(shape.ptr());
    bool taken = sequence || is_extent(shape);
    if (sequence) {
        for (const py::handle extent : shape) {
            taken = taken && is_extent(extent);
            if (taken) {
                v.shape.push_back(PyNumber_AsSsize_t(extent.ptr(), nullptr));
            }
        }
    } else if (taken) {
        v.shape.push_back(PyNumber_AsSsize_t(shape.ptr(), nullptr));
    }
    if (!taken) {
        throw py::value_error("names: the shape of '" + v.name
                              + "' must be a tuple of ints of at least 1 (or one such int), not "
                              + std::string(py::repr(shape)) + ".");
    }
    for (const py::ssize_t extent : v.shape) {
        if (extent > PY_SSIZE_T_MAX / v.size) {
            throw py::value_error("names: the shape of '" + v.name + "' is too large.");
        }
        v.size *= extent;
    }
    return v;
}

std::string name_of(py::handle name, const char* where)
{
    if (!PyUnicode_Check(name.ptr())) {
        throw py::type_error(std::string("names: ") + where + " must be str, not "
                             + type_name(name) + ".");
    }
    return py::cast<std::string>(name);
}

// ArviZ names the posterior's dimensions `chain`, `draw` and, for each
// variable, `<name>_dim_<i>`; a variable named as one of them is dropped
// from `posterior` without a word, so such a name is refused.
void check_not_dimensions(const std::vector<posterior_variable>& variables)
{
    std::set<std::string> dims{"chain", "draw"};
    for (const auto& v : variables) {
        for (std::size_t i = 0; i < v.shape.size(); ++i) {
            dims.insert(v.name + "_dim_" + std::to_string(i));
        }
    }
    for (const auto& v : variables) {
        if (dims.count(v.name)) {
            throw py::value_error("names: '" + v.name
                                  + "' names a dimension of ArviZ's posterior (chain, draw, and "
                                    "<name>_dim_<i> for each variable's axes), where a variable of "
                                    "that name would be lost; choose another name.");
        }
    }
}

// None: one variable "x" of shape (d,); a list (or tuple) of d names: d
// scalars; a dict of names to shapes: the draws' columns in its order.
std::vector<posterior_variable> variables_of(py::handle names, const Eigen::Index n_vals)
{
    std::vector<posterior_variable> out;
    if (names.is_none()) {
        out.push_back({"x", {n_vals}, n_vals});
        return out;
    }
    if (PyDict_Check(names.ptr())) {
        for (const auto item : py::reinterpret_borrow<py::dict>(names)) {
            out.push_back(variable_of(name_of(item.first, "a dict's keys"), item.second));
        }
    } else if (PyList_Check(names.ptr()) || PyTuple_Check(names.ptr())) {
        std::set<std::string> seen;
        for (const py::handle name : names) {
            out.push_back({name_of(name, "the list's names"), {}, 1});
            if (!seen.insert(out.back().name).second) {
                throw py::value_error("names: '" + out.back().name + "' is given twice.");
            }
        }
    } else {
        throw py::type_error("names must be None, a list of str or a dict of str to shapes, not "
                             + type_name(names) + ".");
    }
    check_not_dimensions(out);
    py::ssize_t total = 0;
    for (const auto& v : out) {
        total = v.size > PY_SSIZE_T_MAX - total ? PY_SSIZE_T_MAX : total + v.size;
    }
    if (n_vals >= 0 && total != n_vals) {
        throw py::value_error("names: the variables' sizes sum to " + std::to_string(total)
                              + ", but a draw has " + std::to_string(n_vals) + " values.");
    }
    return out;
}

[[noreturn]] void no_arviz(const std::string& why)
{
    throw py::import_error("return_inferencedata=True needs ArviZ 1.0 or later" + why
                           + ": pip install --upgrade arviz");
}

// arviz.from_dict of ArviZ 1.x, which returns an xarray DataTree.
py::object arviz_from_dict()
{
    py::object arviz;
    try {
        arviz = guarded_import("arviz");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        no_arviz(" (not importable)");
    }
    const std::string version = py::str(guarded_attr(arviz, "__version__"));
    if (version.rfind("0.", 0) == 0) {
        no_arviz(", which returns a DataTree (this is ArviZ " + version + ")");
    }
    return guarded_attr(arviz, "from_dict");
}

// The chains' arrays stacked on a new first axis (numpy.stack).
py::object stacked(py::handle stack, const std::vector<py::object>& arrays)
{
    py::list items;
    for (const auto& a : arrays) {
        items.append(a);
    }
    return guarded_call(stack, py::make_tuple(items));
}

// The variables of the chains' stacked draws (chains, n, d) as
// (chains, n, *shape).
py::dict variables_group(const std::vector<posterior_variable>& variables, py::handle all)
{
    const py::tuple all_shape = guarded_attr(all, "shape");
    py::dict out;
    py::ssize_t first = 0;
    for (const auto& v : variables) {
        const py::object columns = guarded_method(
            all, "__getitem__", py::make_tuple(py::ellipsis(), py::slice(first, first + v.size, 1)));
        py::list shape;
        shape.append(all_shape[0]);
        shape.append(all_shape[1]);
        for (const py::ssize_t extent : v.shape) {
            shape.append(extent);
        }
        out[py::str(v.name)] = guarded_method(columns, "reshape", py::tuple(shape));
        first += v.size;
    }
    return out;
}

// Each statistic as (chains, n).
py::dict stats_group(py::handle stack, const std::vector<py::dict>& per_chain)
{
    py::dict out;
    for (const auto item : per_chain.front()) {
        std::vector<py::object> arrays;
        for (const auto& chain : per_chain) {
            arrays.push_back(chain[item.first]);
        }
        out[item.first] = stacked(stack, arrays);
    }
    return out;
}

}  // namespace

chain_output one_chain(py::array draws, const mcmc::chain_stats_t& stats,
                       mcmc::burn_in_record_t* burn_in, const unsigned fields)
{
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
    if (!request.wanted) {
        if (!request.names.is_none() || request.save_warmup) {
            throw py::value_error(
                "names and save_warmup shape ArviZ's result: pass return_inferencedata=True too.");
        }
        return std::nullopt;
    }
    inference_data out;
    out.variables_ = variables_of(request.names, n_vals);
    out.save_warmup_ = request.save_warmup;
    out.from_dict_ = arviz_from_dict();
    return out;
}

py::object inference_data::build(const std::vector<chain_output>& chains) const
{
    const py::object stack = guarded_attr(guarded_import("numpy"), "stack");
    std::vector<py::object> draws, warmup_draws;
    std::vector<py::dict> stats, warmup_stats;
    for (const auto& chain : chains) {
        draws.push_back(chain.draws);
        stats.push_back(chain.stats);
        if (chain.warmup_draws && py::len(*chain.warmup_draws) > 0) {
            warmup_draws.push_back(*chain.warmup_draws);
            warmup_stats.push_back(chain.warmup_stats);
        }
    }
    const py::object all_draws = stacked(stack, draws);
    try {
        py::dict data;
        data["posterior"] = variables_group(variables_, all_draws);
        data["sample_stats"] = stats_group(stack, stats);
        // Without burn-in iterations there are no warm-up groups (ArviZ
        // takes an empty draw axis for a misnamed one).
        if (save_warmup_ && warmup_draws.size() == chains.size()) {
            data["warmup_posterior"] = variables_group(variables_, stacked(stack, warmup_draws));
            data["warmup_sample_stats"] = stats_group(stack, warmup_stats);
        }
        py::dict kwargs;
        kwargs["save_warmup"] = py::bool_(save_warmup_);
        return guarded_call(from_dict_, py::make_tuple(data), kwargs);
    } catch (py::error_already_set& e) {
        // The run is complete and its object up to date: its draws are kept.
        const py::handle kept = chains.size() == 1 ? py::handle(chains.front().draws) : py::handle(all_draws);
        attach_draws(e, kept,
                     "The run completed and the sampler's state is up to date; its draws are in "
                     "this exception's `draws` attribute.");
        throw;
    }
}

}  // namespace zorvi

// The chains of a k-chain object (`chains=k`): its own record is chain 0 and
// `other_chains` hold chains 1 to k-1, each a one-chain record of the same
// class whose seed is the object's plus j (mod 2^64), so that chain j can be
// rerun alone. Here: building them in the constructor, the properties that
// read and set one value per chain, the statistics of the last run, and the
// entries appended to a pickled state (the last run's statistics, and the
// other chains' one-chain states). The runs are in chain_run.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "../argument_errors.hpp"
#include "../samplers/arguments.hpp"
#include "record.hpp"
#include "report.hpp"

namespace zorvi {

// k starts dispersed around x0 as PyMC's jitter does: x0 + U(-1, 1) per
// coordinate, chain after chain, from an MT19937-64 stream seeded with a
// splitmix64 hash of `seed` that is none of the chains' seeds.
Mat_t jittered_starts(const ColVec_t& x0, std::size_t k, std::uint64_t seed);
// k chains of about `bytes_per_chain` each that exceed the machine's memory
// (RAM and swap) raise MemoryError before any is built: built one by one,
// they would end in the kernel's out-of-memory killer rather than in an
// allocation that fails.
void check_chains_fit(std::size_t k, std::size_t bytes_per_chain);
// One start per chain for a run or the constructor: the rows of a 2-D x0,
// a 1-D x0 jittered, or none (each chain from where it stands).
std::vector<std::optional<ColVec_t>> chain_starts(const start_arg& x0, std::size_t k,
                                                  std::uint64_t seed);
// The one start of a one-chain object; a 2-D x0 is refused as it always was.
std::optional<ColVec_t> one_start(const start_arg& x0, const std::string& shown);
// The values of the chains along a new leading axis (numpy.stack), or their
// list when they differ in shape (statistics of an interrupted run).
py::object stack_chains(const py::list& values);
// Whether v is one value per chain for a setting whose one-chain value has
// `ndim` dimensions (precond's (k, d) diagonals: a square array is one matrix).
bool is_per_chain(py::handle v, int ndim, std::size_t k, const char* name);
[[noreturn]] void refuse_value(const std::string& what, const std::string& expected,
                               py::handle given);

template <typename F, typename = void>
struct chain_ndim_of : std::integral_constant<int, -1> {};
template <typename F>
struct chain_ndim_of<F, std::void_t<decltype(F::chain_ndim)>>
    : std::integral_constant<int, F::chain_ndim> {};
template <typename F, typename = void>
struct sets_every_chain : std::false_type {};
template <typename F>
struct sets_every_chain<F, std::void_t<decltype(F::sets_every_chain)>> : std::true_type {};

template <typename Cls>
struct chain_set {
    using record_t = typename Cls::record_t;

    static std::size_t count(const sampler_record& rec) { return rec.n_chains ? rec.n_chains : 1; }
    static record_t& chain(record_t& rec, const std::size_t j)
    {
        return j == 0 ? rec : static_cast<record_t&>(*rec.other_chains[j - 1]);
    }
    static const record_t& chain(const record_t& rec, const std::size_t j)
    {
        return j == 0 ? rec : static_cast<const record_t&>(*rec.other_chains[j - 1]);
    }

    // After every constructor argument: chains 1 to k-1 as copies of chain 0
    // with their own seed and start. They are copied while chain 0 holds no
    // chains, so that none holds another (memory linear in k).
    static void build(record_t& rec)
    {
        start_arg x0;
        x0.one = rec.current_val;
        x0.given = std::exchange(rec.starts_given, py::object());
        if (!rec.n_chains) {
            (void)one_start(x0, std::string(Cls::traits::name) + "()");
            return;
        }
        if (x0.given) {
            x0.each = x0.given.template cast<Mat_t>();
        }
        // Each chain's record, its copy of precond, its start and its jitter.
        const Eigen::Index d = x0.each ? x0.each->cols() : x0.one ? x0.one->size() : 0;
        const Eigen::Index n_doubles = (Cls::sub(rec).*Cls::traits::precond_member).size() + 2 * d;
        check_chains_fit(rec.n_chains,
                         sizeof(record_t) + sizeof(double) * static_cast<std::size_t>(n_doubles));
        const std::uint64_t seed = rec.settings.rng_seed_value;
        const std::vector<std::optional<ColVec_t>> starts = chain_starts(x0, rec.n_chains, seed);
        std::vector<std::shared_ptr<sampler_record>> others;
        others.reserve(rec.n_chains - 1);
        for (std::size_t j = 1; j < rec.n_chains; ++j) {
            auto c = std::make_shared<record_t>(static_cast<const record_t&>(rec));
            c->n_chains = 0;
            c->chain_label = j;
            c->current_val = starts[j];
            Cls::seed_field::reseed(*c, seed + j);
            others.push_back(std::move(c));
        }
        rec.other_chains = std::move(others);
        rec.current_val = starts[0];
        rec.chain_label = 0;
    }

    template <typename F>
    static py::object read(const record_t& rec)
    {
        if (!rec.n_chains) {
            return value_of<F>(rec);
        }
        py::list values;
        for (std::size_t j = 0; j < rec.n_chains; ++j) {
            py::object v = value_of<F>(chain(rec, j));
            if (v.is_none()) {
                return v;  // x0 before any start is given
            }
            values.append(v);
        }
        return stack_chains(values);
    }

    // A one-chain value sets every chain; a value with a leading axis of k
    // sets each its own. Every value is converted before any is set.
    template <typename F>
    static void assign(record_t& rec, const py::object& v)
    {
        using set_t = typename F::set_t;
        if (!rec.n_chains || !is_per_chain(v, chain_ndim_of<F>::value, rec.n_chains, F::name)) {
            const set_t one = load<set_t>(v, F::name);
            for (std::size_t j = 0; j < count(rec); ++j) {
                F::assign(chain(rec, j), one);
            }
            return;
        }
        std::vector<set_t> each;
        for (std::size_t j = 0; j < rec.n_chains; ++j) {
            each.push_back(load<set_t>(v[py::int_(j)], F::name));
        }
        for (std::size_t j = 0; j < rec.n_chains; ++j) {
            F::assign(chain(rec, j), std::move(each[j]));
        }
    }

    // A setting shared by the chains (seed sets each chain's own itself).
    template <typename F>
    static void assign_shared(record_t& rec, const typename F::set_t& v)
    {
        const std::size_t n = sets_every_chain<F>::value ? 1 : count(rec);
        for (std::size_t j = 0; j < n; ++j) {
            F::assign(chain(rec, j), v);
        }
    }

    // One-chain objects: a 1-D array per statistic (empty dict before any
    // run); k-chain objects: (k, n) arrays.
    static py::dict sample_stats(const record_t& rec)
    {
        if (!rec.last_stats) {
            return py::dict();
        }
        py::dict first = stats_to_dict(*rec.last_stats, Cls::traits::stats);
        if (!rec.n_chains) {
            return first;
        }
        py::dict out;
        for (auto item : first) {
            py::list values;
            for (std::size_t j = 0; j < rec.n_chains; ++j) {
                const record_t& c = chain(rec, j);
                values.append(stats_to_dict(c.last_stats.value_or(mcmc::chain_stats_t()),
                                            Cls::traits::stats)[item.first]);
            }
            out[item.first] = stack_chains(values);
        }
        return out;
    }

    // Appended to a pickled state: the last run's statistics (None before
    // any; chain 0's, for a k-chain object: each other chain's state holds
    // its own), then the other chains' one-chain states (None: one chain).
    template <typename StateFn>
    static void append_state(const record_t& rec, py::list& all, StateFn state)
    {
        all.append(rec.last_stats ? py::object(stats_to_state(*rec.last_stats, Cls::traits::stats))
                                  : py::object(py::none()));
        if (!rec.n_chains) {
            all.append(py::none());
            return;
        }
        py::list others;
        for (std::size_t j = 1; j < rec.n_chains; ++j) {
            others.append(state(chain(rec, j)));
        }
        all.append(others);
    }

    template <typename RestoreFn>
    static void restore_state(record_t& rec, const py::object& stats, const py::object& others,
                              RestoreFn restore)
    {
        if (!stats.is_none()) {
            rec.last_stats = stats_from_state(stats, Cls::traits::stats);
        }
        if (others.is_none()) {
            return;
        }
        if (!py::isinstance<py::list>(others)) {
            throw std::invalid_argument("state: the other chains' entry must be a list of "
                                        "one-chain states or None.");
        }
        rec.chain_label = 0;
        for (py::handle state : others) {
            const std::size_t j = rec.other_chains.size() + 1;
            if (!py::isinstance<py::tuple>(state)) {
                throw std::invalid_argument("state: chain " + std::to_string(j)
                                            + "'s entry is not a one-chain state.");
            }
            std::shared_ptr<record_t> c = restore(py::reinterpret_borrow<py::tuple>(state), j);
            c->chain_label = j;
            rec.other_chains.push_back(std::move(c));
        }
        rec.n_chains = rec.other_chains.size() + 1;
        check_one_dimension(rec);
    }

  private:
    // The chains of a restored state sample one target: their positions,
    // and their preconditioners where set, have one dimension.
    static void check_one_dimension(const record_t& rec)
    {
        std::optional<Eigen::Index> position, precond;
        for (std::size_t j = 0; j < rec.n_chains; ++j) {
            const record_t& c = chain(rec, j);
            const Mat_t& m = Cls::sub(c).*Cls::traits::precond_member;
            const bool fits = (!c.current_val || same_as(position, c.current_val->size()))
                              && (m.size() == 0 || same_as(precond, m.rows()));
            if (!fits) {
                throw std::invalid_argument("state: chain " + std::to_string(j)
                                            + " has another dimension than the chains "
                                              "before it.");
            }
        }
    }

    // Whether n is the first value seen, or the same.
    static bool same_as(std::optional<Eigen::Index>& seen, const Eigen::Index n)
    {
        if (!seen) {
            seen = n;
        }
        return *seen == n;
    }

    // A copy of the field's value, as Python sees it.
    template <typename F>
    static py::object value_of(const record_t& rec)
    {
        using value_t = std::decay_t<decltype(F::read(rec))>;
        if constexpr (std::is_base_of_v<py::handle, value_t>) {
            return F::read(rec);
        } else {
            return py::cast(value_t(F::read(rec)));
        }
    }

    template <typename T>
    static T load(py::handle v, const char* name)
    {
        py::detail::make_caster<T> caster;
        if (!caster.load(v, true)) {
            refuse_value(name, expected_type<T>::text(), v);
        }
        return py::detail::cast_op<T>(std::move(caster));
    }
};

}  // namespace zorvi

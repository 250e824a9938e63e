// The fields every class has that know of a k-chain object's chains: the
// seed (chain j's is the object's plus j) and the number of chains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "../run/record.hpp"
#include "arguments.hpp"

namespace zorvi {

// Setting the seed restarts the random engine; the common state carries
// the engine's own state. Chain j of a k-chain object takes seed + j.
template <typename Cls>
struct seed_field {
    using record_t = typename Cls::record_t;
    static constexpr const char* name = "seed";
    static constexpr bool in_constructor = true, has_property = true, settable = true;
    static constexpr bool sets_every_chain = true;
    static constexpr int state_slot = -1;
    using ctor_t = std::uint64_t;
    using set_t = std::uint64_t;
    using state_t = std::uint64_t;
    static py::arg_v arg() { return py::arg(name) = 42; }
    static void construct(record_t& rec, std::uint64_t v) { assign(rec, v); }
    static void assign(record_t& rec, std::uint64_t v)
    {
        reseed(rec, v);
        for (std::size_t j = 1; j <= rec.other_chains.size(); ++j) {
            reseed(*rec.other_chains[j - 1], v + j);
        }
    }
    static void reseed(sampler_record& rec, std::uint64_t v)
    {
        rec.settings.rng_seed_value = v;
        rec.settings.rand_engine = mcmc::rand_engine_t(v);
        ++rec.reseeds;
    }
    static std::uint64_t read(const record_t& rec) { return rec.settings.rng_seed_value; }
    static void restore(record_t&, std::uint64_t) {}
};

// The number of chains: None (one chain, as before chains existed) or k.
// Keyword-only and read-only; a pickled state gives it by the chains it
// holds.
template <typename Cls>
struct chains_field {
    using record_t = typename Cls::record_t;
    static constexpr const char* name = "chains";
    static constexpr bool in_constructor = true, has_property = true, settable = false;
    static constexpr bool keyword_only = true;
    static constexpr int state_slot = -1;
    using ctor_t = std::optional<whole_count_arg>;
    using set_t = ctor_t;
    using state_t = ctor_t;
    // The most chains whose records an array can hold (PTRDIFF_MAX bytes): a
    // count above it is refused by name; one below it that does not fit in
    // memory fails as its allocation does, with MemoryError.
    static constexpr std::size_t max_chains = PTRDIFF_MAX / sizeof(record_t);
    static py::arg_v arg() { return py::arg(name) = py::none(); }
    static void construct(record_t& rec, ctor_t v)
    {
        if (v && v->value == 0) {
            throw std::invalid_argument("chains must be at least 1 (or None: one chain).");
        }
        if (v && v->value > max_chains) {
            throw std::invalid_argument("chains must be at most " + std::to_string(max_chains)
                                        + ", the most chains an array of their records can hold.");
        }
        rec.n_chains = v ? v->value : 0;
    }
    static void assign(record_t&, ctor_t) {}
    static std::optional<std::size_t> read(const record_t& rec)
    {
        return rec.n_chains ? std::optional<std::size_t>(rec.n_chains) : std::nullopt;
    }
    static void restore(record_t&, ctor_t) {}
};

}  // namespace zorvi

// The constructor, properties and pickled state of a class, generated from
// its fields in constructor order (fields.hpp declares the kinds).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "../argument_errors.hpp"
#include "../docs.hpp"
#include "../engine_text.hpp"
#include "../run/chain_set.hpp"

namespace zorvi {

namespace py = pybind11;

// Reads a pickled state tuple element by element, in index order, converting
// each as it is read; a missing element raises IndexError.
class state_reader {
  public:
    explicit state_reader(py::tuple state) : state_(std::move(state)) {}

    template <typename T>
    T next()
    {
        py::object item = state_[index_++];
        return item.cast<T>();
    }

    // An entry that states written by earlier releases end before.
    template <typename T>
    T next_or(T fallback)
    {
        if (index_ >= state_.size()) {
            return fallback;
        }
        return next<T>();
    }

  private:
    py::tuple state_;
    std::size_t index_ = 0;
};

template <typename Cls, typename... Fields>
struct field_list {
    using record_t = typename Cls::record_t;
    using class_t = typename Cls::class_t;

    static void def_init(class_t& cls)
    {
        def_init_from(cls, positional_fields{}, keyword_only_fields{});
    }

    static void def_properties(class_t& cls) { (def_property<Fields>(cls), ...); }

    // Engine text, seed and position, then the class's own entries.
    static py::tuple state(const record_t& rec)
    {
        py::list own(n_state_slots);
        (write_slot<Fields>(rec, own), ...);
        py::list all;
        all.append(engine_to_text(rec.settings.rand_engine));
        all.append(rec.settings.rng_seed_value);
        all.append(py::cast(rec.current_val));
        for (py::handle item : own) {
            all.append(item);
        }
        chains::append_state(rec, all, [](const record_t& c) { return state(c); });
        if ((tail_set<Fields>(rec) || ...)) {
            (append_tail<Fields>(rec, all), ...);
        }
        return py::tuple(all);
    }

    // Read in index order, each entry converted as it is read, into a
    // fresh record: a failure leaves nothing half-written.
    static std::unique_ptr<record_t> restore(py::tuple state)
    {
        return read_state(std::move(state), 0);
    }

  private:
    // `label`: 0 for the object's own state; j for chain j's, which must be
    // a one-chain state (refused before it is read further: no recursion).
    static std::unique_ptr<record_t> read_state(py::tuple state, const std::size_t label)
    {
        state_reader in(std::move(state));
        std::unique_ptr<record_t> rec = Cls::restore_common(in);
        for (int slot = 0; slot < n_state_slots; ++slot) {
            (read_slot<Fields>(*rec, in, slot), ...);
        }
        const py::object stats = in.next_or<py::object>(py::none());
        const py::object others = in.next_or<py::object>(py::none());
        if (label > 0 && !others.is_none()) {
            throw std::invalid_argument("state: chain " + std::to_string(label)
                                        + "'s entry holds chains of its own; each other "
                                          "chain's entry is a one-chain state.");
        }
        chains::restore_state(*rec, stats, others, [](py::tuple s, const std::size_t j) {
            return std::shared_ptr<record_t>(read_state(std::move(s), j));
        });
        (read_tail<Fields>(*rec, in), ...);
        return rec;
    }

    using chains = chain_set<Cls>;
    static constexpr int n_state_slots = ((Fields::state_slot >= 0 ? 1 : 0) + ... + 0);

    template <typename F, typename = void>
    struct keyword_only : std::false_type {};
    template <typename F>
    struct keyword_only<F, std::void_t<decltype(F::keyword_only)>>
        : std::bool_constant<F::keyword_only> {};

    // Settings added after the first release are keyword-only, after
    // all the others.
    using positional_fields = decltype(std::tuple_cat(
        std::declval<std::conditional_t<Fields::in_constructor && !keyword_only<Fields>::value,
                                        std::tuple<Fields>, std::tuple<>>>()...));
    using keyword_only_fields = decltype(std::tuple_cat(
        std::declval<std::conditional_t<Fields::in_constructor && keyword_only<Fields>::value,
                                        std::tuple<Fields>, std::tuple<>>>()...));

    template <typename... Ctor, typename... Kw>
    static void def_init_from(class_t& cls, std::tuple<Ctor...>, std::tuple<Kw...>)
    {
        auto init = py::init([](typename Ctor::ctor_t... values, typename Kw::ctor_t... kw) {
            std::unique_ptr<record_t> rec = Cls::new_record();
            (Ctor::construct(*rec, std::move(values)), ...);
            (Kw::construct(*rec, std::move(kw)), ...);
            Cls::check_constructed(*rec);
            return rec;
        });
        if constexpr (sizeof...(Kw) == 0) {
            cls.def(std::move(init), Ctor::arg()...);
        } else {
            cls.def(std::move(init), Ctor::arg()..., py::kw_only(), Kw::arg()...);
        }
        explain_argument_errors<typename Ctor::ctor_t..., typename Kw::ctor_t...>(
            cls.attr("__init__"), std::string(Cls::traits::name) + "()");
    }

    // A field held per chain reads with a leading axis of k on a k-chain
    // object (chain_set.hpp); every other setting is set on every chain.
    template <typename F>
    static void def_property(class_t& cls)
    {
        const char* doc = doc_of(Cls::traits::name, F::name);
        if constexpr (F::has_property && chain_ndim_of<F>::value >= 0) {
            if constexpr (F::settable) {
                cls.def_property(F::name, &chains::template read<F>, &chains::template assign<F>,
                                 doc);
            } else {
                cls.def_property_readonly(F::name, &chains::template read<F>, doc);
            }
        } else if constexpr (F::has_property && F::settable) {
            cls.def_property(
                F::name, [](const record_t& rec) { return F::read(rec); },
                [](record_t& rec, typename F::set_t v) { chains::template assign_shared<F>(rec, v); },
                doc);
        } else if constexpr (F::has_property) {
            cls.def_property_readonly(
                F::name, [](const record_t& rec) { return F::read(rec); }, doc);
        }
    }

    template <typename F>
    static void write_slot(const record_t& rec, py::list& own)
    {
        if constexpr (F::state_slot >= 0) {
            if constexpr (std::is_base_of_v<py::handle, decltype(F::read(rec))>) {
                own[F::state_slot] = F::read(rec);
            } else {
                own[F::state_slot] = py::cast(F::read(rec));
            }
        }
    }

    template <typename F>
    static void read_slot(record_t& rec, state_reader& in, const int slot)
    {
        if constexpr (F::state_slot >= 0) {
            if (F::state_slot == slot) {
                if constexpr (optional_in_state<F>::value) {
                    F::restore(rec, in.next_or<typename F::state_t>(F::state_default()));
                } else {
                    F::restore(rec, in.next<typename F::state_t>());
                }
            }
        }
    }

    // Tail fields (`state_tail`) follow the statistics and the other chains,
    // all of them and only when one is not at its default: the state of an
    // object that leaves them at their defaults is the earlier release's, and
    // the earlier release's states load with the defaults.
    template <typename F>
    static bool tail_set(const record_t& rec)
    {
        if constexpr (in_tail<F>::value) {
            return !F::at_default(rec);
        }
        return false;
    }

    template <typename F>
    static void append_tail(const record_t& rec, py::list& all)
    {
        if constexpr (in_tail<F>::value) {
            all.append(py::cast(F::read(rec)));
        }
    }

    template <typename F>
    static void read_tail(record_t& rec, state_reader& in)
    {
        if constexpr (in_tail<F>::value) {
            F::restore(rec, in.next_or<typename F::state_t>(F::state_default()));
        }
    }

    template <typename F, typename = void>
    struct in_tail : std::false_type {};
    template <typename F>
    struct in_tail<F, std::void_t<decltype(F::state_tail)>> : std::bool_constant<F::state_tail> {};

    template <typename F, typename = void>
    struct optional_in_state : std::false_type {};
    template <typename F>
    struct optional_in_state<F, std::void_t<decltype(F::optional_in_state)>>
        : std::bool_constant<F::optional_in_state> {};
};


}  // namespace zorvi

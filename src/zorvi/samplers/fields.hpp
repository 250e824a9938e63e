// The field table: each setting of a sampler class declared once, from
// which its constructor argument, its property and its entry in the pickled
// state are made (field_list.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../engine_text.hpp"
#include "../run/checks.hpp"
#include "../run/chain_set.hpp"
#include "../run/record.hpp"
#include "arguments.hpp"
#include "chain_fields.hpp"
#include "field_list.hpp"

namespace zorvi {

// The record of one class's objects: a type of its own for pybind11.
template <typename Traits>
struct sampler_object : sampler_record {};

template <typename Traits>
struct sampler_fields {
    using record_t = sampler_object<Traits>;
    using sub_t = typename Traits::sub_t;
    using class_t = py::class_<record_t>;
    using traits = Traits;

    static sub_t& sub(record_t& rec) { return rec.settings.*Traits::sub_member; }
    static const sub_t& sub(const record_t& rec) { return rec.settings.*Traits::sub_member; }

    // Value-initialised (zeroed, then default-constructed).
    static std::unique_ptr<record_t> new_record() { return std::unique_ptr<record_t>(new record_t()); }

    // A preconditioner that does not fit a given starting point is refused
    // at once; without one, `sample` checks it before any call.
    static void check_constructed(record_t& rec)
    {
        chain_set<sampler_fields>::build(rec);
        if (rec.current_val) {
            check_precond_size(sub(rec).*Traits::precond_member, rec.current_val->size());
        }
    }

    static void set_precond(record_t& rec, std::optional<Mat_t> precond)
    {
        if (precond) {
            sub(rec).*Traits::precond_member = std::move(*precond);
        }
    }


    // A class declares each of its fields once, as a struct deriving from one
    // of the kinds below; the derived struct (the first template argument)
    // gives `name` and `default_value()`. The class's field_list, in
    // constructor order, then generates the constructor, the properties and
    // the class's own part of the pickled state. `Slot` is a field's index
    // in that part (-1: not pickled).

    template <typename Self, std::size_t sub_t::*Member, int Slot>
    struct count_field {
        static constexpr bool in_constructor = true, has_property = true, settable = true;
        static constexpr int state_slot = Slot;
        using ctor_t = count_arg;
        using set_t = count_arg;
        using state_t = count_arg;
        static py::arg_v arg() { return py::arg(Self::name) = Self::default_value(); }
        static void construct(record_t& rec, count_arg v) { assign(rec, v); }
        static void assign(record_t& rec, count_arg v) { sub(rec).*Member = v.value; }
        static std::size_t read(const record_t& rec) { return sub(rec).*Member; }
        static void restore(record_t& rec, count_arg v) { assign(rec, v); }
    };

    template <typename Self, mcmc::fp_t sub_t::*Member, int Slot>
    struct real_field {
        static constexpr bool in_constructor = true, has_property = true, settable = true;
        static constexpr int state_slot = Slot;
        using ctor_t = mcmc::fp_t;
        using set_t = mcmc::fp_t;
        using state_t = mcmc::fp_t;
        static py::arg_v arg() { return py::arg(Self::name) = Self::default_value(); }
        static void construct(record_t& rec, mcmc::fp_t v) { assign(rec, v); }
        static void assign(record_t& rec, mcmc::fp_t v) { sub(rec).*Member = v; }
        static mcmc::fp_t read(const record_t& rec) { return sub(rec).*Member; }
        static void restore(record_t& rec, mcmc::fp_t v) { assign(rec, v); }
    };

    // A real setting the constructor takes as a whole number (NUTS's t0).
    template <typename Self, mcmc::fp_t sub_t::*Member, int Slot>
    struct whole_real_field : real_field<Self, Member, Slot> {
        using ctor_t = std::uint64_t;
        static void construct(record_t& rec, std::uint64_t v)
        {
            sub(rec).*Member = static_cast<mcmc::fp_t>(v);
        }
    };

    // A setting with the full unsigned 64-bit range, unlike the counts.
    template <typename Self, std::size_t sub_t::*Member, int Slot>
    struct u64_field {
        static constexpr bool in_constructor = true, has_property = true, settable = true;
        static constexpr int state_slot = Slot;
        using ctor_t = std::uint64_t;
        using set_t = std::uint64_t;
        using state_t = std::uint64_t;
        static py::arg_v arg() { return py::arg(Self::name) = Self::default_value(); }
        static void construct(record_t& rec, std::uint64_t v) { assign(rec, v); }
        static void assign(record_t& rec, std::uint64_t v) { sub(rec).*Member = v; }
        static std::uint64_t read(const record_t& rec) { return sub(rec).*Member; }
        static void restore(record_t& rec, std::uint64_t v) { assign(rec, v); }
    };

    // The chain's position: None until given; the common state carries it.
    // A 2-D x0 (one start per chain) waits for `chains` (chain_set::build).
    struct x0_field {
        static constexpr const char* name = "x0";
        static constexpr bool in_constructor = true, has_property = true, settable = true;
        static constexpr int state_slot = -1, chain_ndim = 1;
        using ctor_t = start_arg;
        using set_t = ColVec_t;
        using state_t = ColVec_t;
        static py::arg_v arg() { return py::arg(name) = py::none(); }
        static void construct(record_t& rec, start_arg v)
        {
            rec.current_val = std::move(v.one);
            if (v.each) {
                rec.starts_given = std::move(v.given);
            }
        }
        static void assign(record_t& rec, ColVec_t v) { rec.current_val = std::move(v); }
        static const std::optional<ColVec_t>& read(const record_t& rec) { return rec.current_val; }
        static void restore(record_t&, const ColVec_t&) {}
    };

    // Chain j of a k-chain object takes seed + j (chain_fields.hpp).
    using seed_field = zorvi::seed_field<sampler_fields>;
    using chains_field = zorvi::chains_field<sampler_fields>;

    // A matrix given to the constructor or restored is kept only when given
    // (None leaves the record's empty matrix: the identity). A diagonal is
    // held as the column of its entries and reads back as a 1-D array (a
    // 1 x 1 matrix stays 2-D: both readings are the same).
    template <int Slot>
    struct precond_field {
        static constexpr const char* name = "precond";
        static constexpr bool in_constructor = true, has_property = true, settable = true;
        static constexpr int state_slot = Slot;
        using ctor_t = std::optional<Mat_t>;
        using set_t = Mat_t;
        using state_t = std::optional<Mat_t>;
        static py::arg_v arg() { return py::arg(name) = py::none(); }
        static void construct(record_t& rec, std::optional<Mat_t> v) { set_precond(rec, std::move(v)); }
        static void assign(record_t& rec, Mat_t v) { sub(rec).*Traits::precond_member = std::move(v); }
        static py::object read(const record_t& rec)
        {
            const Mat_t& m = sub(rec).*Traits::precond_member;
            if (m.cols() == 1 && m.rows() > 1) {
                return py::cast(ColVec_t(m.col(0)));
            }
            return py::cast(m);
        }
        static void restore(record_t& rec, std::optional<Mat_t> v) { set_precond(rec, std::move(v)); }
    };

    // Accepted proposals among the kept draws of the last run: read-only.
    template <int Slot>
    struct n_accept_field {
        static constexpr const char* name = "n_accept";
        static constexpr bool in_constructor = false, has_property = true, settable = false;
        static constexpr int state_slot = Slot, chain_ndim = 0;
        using ctor_t = count_arg;
        using set_t = count_arg;
        using state_t = count_arg;
        static py::arg_v arg() { return py::arg(name) = 0; }
        static void construct(record_t&, count_arg) {}
        static void assign(record_t&, count_arg) {}
        static std::size_t read(const record_t& rec) { return sub(rec).n_accept_draws; }
        static void restore(record_t& rec, count_arg v) { sub(rec).n_accept_draws = v.value; }
    };

    // A mark the class's runs set (NUTS's tuned step size): read-only, and
    // pickled after every entry of earlier releases, whose states load
    // without it as `false`.
    template <typename Self, bool sub_t::*Member, int Slot>
    struct run_mark_field {
        static constexpr bool in_constructor = false, has_property = true, settable = false;
        static constexpr int state_slot = Slot, chain_ndim = 0;
        static constexpr bool optional_in_state = true;
        using ctor_t = bool;
        using set_t = bool;
        using state_t = bool;
        static py::arg_v arg() { return py::arg(Self::name) = false; }
        static bool state_default() { return false; }
        static void construct(record_t&, bool) {}
        static void assign(record_t&, bool) {}
        static bool read(const record_t& rec) { return sub(rec).*Member; }
        static void restore(record_t& rec, bool v) { sub(rec).*Member = v; }
    };

    // The mass matrix a warm-up learns: None, "diag", "dense" or (NUTS) "low_rank".
    // Keyword-only, and pickled after every entry of earlier releases, whose
    // states load without it as None.
    template <typename Self, mcmc::metric_adaptation_t sub_t::*Member, int Slot>
    struct metric_field {
        static constexpr bool in_constructor = true, has_property = true, settable = true;
        static constexpr bool keyword_only = true, optional_in_state = true;
        static constexpr int state_slot = Slot;
        using ctor_t = metric_name_arg;
        using set_t = metric_name_arg;
        using state_t = metric_name_arg;
        static py::arg_v arg() { return py::arg(Self::name) = py::none(); }
        // The values the class takes, as a misspelt name's message lists them.
        static constexpr const char* taken = "None, 'diag' or 'dense'";
        static state_t state_default() { return {}; }
        static void construct(record_t& rec, const state_t& v) { assign(rec, v); }
        static void assign(record_t& rec, const state_t& v)
        {
            sub(rec).*Member = metric_from_name(v.value, Self::taken);
        }
        static state_t read(const record_t& rec) { return {metric_name(sub(rec).*Member)}; }
        static void restore(record_t& rec, const state_t& v) { assign(rec, v); }
    };

    // An on/off setting (NUTS's multinomial): keyword-only, and pickled as
    // the metric is. Taken as `progress` is, wherever it is given.
    template <typename Self>
    struct flag_name {
        static const char* text() { return Self::name; }
    };
    template <typename Self, bool sub_t::*Member, int Slot>
    struct flag_field {
        static constexpr bool in_constructor = true, has_property = true, settable = true;
        static constexpr bool keyword_only = true, optional_in_state = true;
        static constexpr int state_slot = Slot;
        using flag_t = flag_arg<flag_name<Self>>;
        using ctor_t = flag_t;
        using set_t = flag_t;
        using state_t = flag_t;
        static py::arg_v arg() { return py::arg(Self::name) = Self::default_value(); }
        static flag_t state_default() { return {Self::default_value()}; }
        static void construct(record_t& rec, flag_t v) { assign(rec, v); }
        static void assign(record_t& rec, flag_t v) { sub(rec).*Member = v.value; }
        static bool read(const record_t& rec) { return sub(rec).*Member; }
        static void restore(record_t& rec, flag_t v) { assign(rec, v); }
    };


    // The common part of a pickled state, read into a fresh record.

    static std::unique_ptr<record_t> restore_common(state_reader& in)
    {
        std::unique_ptr<record_t> rec = new_record();
        rec->settings.rand_engine = engine_from_text(in.next<std::string>());
        rec->settings.rng_seed_value = in.next<std::uint64_t>();
        rec->current_val = in.next<std::optional<ColVec_t>>();
        return rec;
    }

    template <typename... Fields>
    using field_list = zorvi::field_list<sampler_fields, Fields...>;
};

// Common fields, the same in every class: declared here once.
template <typename Cls>
struct n_burnin_field : Cls::template count_field<n_burnin_field<Cls>, &Cls::sub_t::n_burnin_draws, 0> {
    static constexpr const char* name = "n_burnin";
    static auto default_value() { return 0; }
};
template <typename Cls>
struct n_samples_field : Cls::template count_field<n_samples_field<Cls>, &Cls::sub_t::n_keep_draws, 1> {
    static constexpr const char* name = "n_samples";
    static auto default_value() { return 1000; }
};

// Declares field ID of a class: the kind, the sub-record member it lives in,
// its constructor default and its slot in the class's own pickled entries.
#define ZORVI_FIELD(CLASS, KIND, ID, MEMBER, DEFAULT, SLOT)                                    \
    struct ID : CLASS::KIND<ID, &CLASS::sub_t::MEMBER, SLOT> {                                \
        static constexpr const char* name = #ID;                                             \
        static auto default_value() { return DEFAULT; }                                       \
    }

}  // namespace zorvi

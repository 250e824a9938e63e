// What the five sampler classes share: the record a Python object owns, the
// common properties, the steps of `sample` and the common part of the pickled
// state. A class file holds only what differs, through a traits struct:
//
//   struct rwmh_traits {
//       using record_t = rwmh_t;                       // the object's record
//       using sub_t = mcmc::rwmh_settings_t;           // its sub-record type
//       static constexpr auto sub_member = &mcmc::algo_settings_t::rwmh_settings;
//       static constexpr auto precond_member = &sub_t::cov_mat;
//       static void check_settings(const sub_t&);     // refuses meaningless ones
//       static constexpr const char* name = "RWMH";    // for progress and messages
//       static constexpr unsigned stats = 0;           // stat_fields it reports
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "argument_errors.hpp"
#include "engine_text.hpp"
#include "gradient_check.hpp"
#include "kernel_adapter.hpp"
#include "run_monitor.hpp"
#include "mcmc/start_check.hpp"
#include "misc/mcmc_structs.hpp"

namespace zorvi {

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::Mat_t;

// How many times this process has come out of a fork as the child.
std::uint64_t forks_seen() noexcept;

// The state one Python object owns: the engine settings (with the random
// engine and seed) and the chain's current position, if any.
struct sampler_record {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
    // The statistics of the last run that finished; not part of the state.
    std::optional<mcmc::chain_stats_t> last_stats;
    // A run that released the interpreter lock is under way; set and cleared
    // with the lock held.
    bool running = false;
    // The thread whose `sample` calls of this object are under way, and how
    // many (a callback may sample its own object again); set and cleared with
    // the lock held.
    unsigned long run_thread = 0;
    std::size_t run_depth = 0;
    // Assignments of `seed`: a run's stream yields to one made during it.
    std::uint64_t reseeds = 0;
    // forks_seen() when the runs above were claimed. A run under way in
    // another thread when the process forked has no thread in the child:
    // there its marks are stale, and the object is not running.
    std::uint64_t run_forks_seen = 0;

    bool runs_here() const noexcept { return run_forks_seen == forks_seen(); }
    bool is_running() const noexcept { return running && runs_here(); }
    bool is_sampling() const noexcept { return run_depth > 0 && runs_here(); }
};

// A `sample` call's hold on its object: one thread's runs at a time, so that
// two runs never write the same record. Refuses (RuntimeError) while a run
// from another thread is under way; nested runs of the holding thread pass.
class run_claim {
  public:
    explicit run_claim(sampler_record& rec);
    ~run_claim() { --rec_.run_depth; }
    run_claim(const run_claim&) = delete;
    run_claim& operator=(const run_claim&) = delete;

  private:
    sampler_record& rec_;
};

// An on/off argument (`sample`'s progress, NUTS's multinomial): a bool,
// numpy's bool, or the int 0 or 1; anything else is refused with a one-line
// TypeError naming the argument, rather than pybind11's overload list.
template <typename Name>
struct flag_arg {
    bool value = false;
    operator bool() const { return value; }
};
struct progress_name {
    static const char* text() { return "progress"; }
};
using progress_flag = flag_arg<progress_name>;

// Loads a flag_arg's value or throws the TypeError for `name`.
bool load_flag(PyObject* src, const char* name);

// The name of a metric to learn, wherever Python gives one (constructor,
// setter, pickled state): None or a str only; bytes or any other type is
// refused with a one-line TypeError. The name itself is checked by
// metric_from_name.
struct metric_name_arg {
    std::optional<std::string> value;
};

// A count (a run length or HMC's leapfrog count) wherever Python gives one:
// constructor, setter, `sample` override or pickled state. One range
// everywhere, 0 to 2^63 - 1, so that no count wraps when it becomes a signed
// matrix size or when two counts are added.
struct count_arg {
    std::size_t value;
    operator std::size_t() const { return value; }
};

// A Python object whose constructor or __setstate__ has not completed owns no
// record yet.
[[noreturn]] void refuse_uninitialised(PyObject* self);
// Nor may a Python object be used while a run of it has released the
// interpreter lock (from another thread, or from a signal handler).
[[noreturn]] void refuse_running(PyObject* self);

}  // namespace zorvi

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zorvi::count_arg> {
    PYBIND11_TYPE_CASTER(zorvi::count_arg, const_name("int"));

    bool load(handle src, bool convert)
    {
        make_caster<std::int64_t> int_caster;
        if (!int_caster.load(src, convert)) {
            return false;
        }
        const std::int64_t val = cast_op<std::int64_t>(int_caster);
        if (val < 0) {
            return false;
        }
        value.value = static_cast<std::size_t>(val);
        return true;
    }
};

template <>
struct type_caster<zorvi::metric_name_arg> {
    PYBIND11_TYPE_CASTER(zorvi::metric_name_arg, const_name("Optional[str]"));

    bool load(handle src, bool convert);
    static handle cast(const zorvi::metric_name_arg& v, return_value_policy policy, handle parent)
    {
        return make_caster<std::optional<std::string>>::cast(v.value, policy, parent);
    }
};

template <typename Name>
struct type_caster<zorvi::flag_arg<Name>> {
    PYBIND11_TYPE_CASTER(zorvi::flag_arg<Name>, const_name("bool"));

    bool load(handle src, bool)
    {
        value.value = zorvi::load_flag(src.ptr(), Name::text());
        return true;
    }

    static handle cast(const zorvi::flag_arg<Name>& src, return_value_policy, handle)
    {
        return handle(src.value ? Py_True : Py_False).inc_ref();
    }
};

// Every method and property takes its object's record through this caster.
// pybind11 itself would hand over freshly allocated, never constructed memory
// for an object made by `Cls.__new__(Cls)` or left by a failed __setstate__.
template <typename Record>
struct type_caster<Record, enable_if_t<std::is_base_of<zorvi::sampler_record, Record>::value>>
    : type_caster_base<Record> {
    bool load(handle src, bool convert)
    {
        if (isinstance<Record>(src)) {
            auto* inst = reinterpret_cast<instance*>(src.ptr());
            if (!inst->get_value_and_holder(get_type_info(typeid(Record))).holder_constructed()) {
                zorvi::refuse_uninitialised(src.ptr());
            }
        }
        if (!type_caster_base<Record>::load(src, convert)) {
            return false;
        }
        if (this->value && static_cast<const Record*>(this->value)->is_running()) {
            zorvi::refuse_running(src.ptr());
        }
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

namespace zorvi {

// Run-length overrides of one `sample` call, stored on the object when given
// and the run is accepted.
struct run_overrides {
    std::optional<count_arg> n_samples;
    std::optional<count_arg> n_burnin;
    std::optional<count_arg> n_adapt;
};

inline void seed_engine(mcmc::algo_settings_t& settings, const std::uint64_t seed)
{
    settings.rng_seed_value = seed;
    settings.rand_engine = mcmc::rand_engine_t(seed);
}

// Checks of a run's settings, made before anything is stored or any callable
// is called; each refuses with ValueError (an invalid-argument error).

// Empty (the identity), an n x n symmetric positive definite matrix, or n
// finite positive entries (a 1-D array: a diagonal); any other size is
// refused, naming both.
void check_precond(const Mat_t& precond, Eigen::Index n_vals);
// The size alone: what the constructor checks when given x0.
void check_precond_size(const Mat_t& precond, Eigen::Index n_vals);
// Every iteration must be countable: n_burnin + n_samples at most 2^63 - 1.
void check_run_lengths(std::size_t n_burnin, std::size_t n_samples);
void check_finite_start(const ColVec_t& initial_val);
// A step size or proposal scale: finite and non-zero (its sign is harmless).
void check_scale(mcmc::fp_t scale);

// The ValueError for a start the chain cannot leave, naming the callable
// (gradient_callable: the one that returns the gradient) and the value.
[[noreturn]] void refuse_start(const mcmc::non_finite_start_error& e, const char* sampler,
                               const char* gradient_callable);

// Whether every row equals the first (a chain that never moved).
bool all_rows_equal(const Mat_t& draws);

// The n_samples x dim draws matrix, allocated before the run starts; MemoryError
// when it cannot be.
Mat_t allocate_draws(std::size_t n_samples, Eigen::Index n_vals);

// The draws matrix handed to numpy without a copy (column-major memory).
py::array hand_over(Mat_t&& draws_out);

// The names of the metrics a warm-up can learn; anything else is refused
// with ValueError.
mcmc::metric_adaptation_t metric_from_name(const std::optional<std::string>& name);
std::optional<std::string> metric_name(mcmc::metric_adaptation_t kind);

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

template <typename Traits>
struct sampler_class {
    using record_t = typename Traits::record_t;
    using sub_t = typename Traits::sub_t;
    using class_t = py::class_<record_t>;

    static sub_t& sub(record_t& rec) { return rec.settings.*Traits::sub_member; }
    static const sub_t& sub(const record_t& rec) { return rec.settings.*Traits::sub_member; }

    // Value-initialised (zeroed, then default-constructed), with its thread
    // count fixed at 1.
    static std::unique_ptr<record_t> new_record()
    {
        std::unique_ptr<record_t> rec(new record_t());
        sub(*rec).omp_n_threads = 1;
        return rec;
    }

    // A preconditioner that does not fit a given starting point is refused
    // at once; without one, `sample` checks it before any call.
    static void check_constructed(const record_t& rec)
    {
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

    // -- fields -------------------------------------------------------------
    //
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
    struct x0_field {
        static constexpr const char* name = "x0";
        static constexpr bool in_constructor = true, has_property = true, settable = true;
        static constexpr int state_slot = -1;
        using ctor_t = std::optional<ColVec_t>;
        using set_t = ColVec_t;
        using state_t = ColVec_t;
        static py::arg_v arg() { return py::arg(name) = py::none(); }
        static void construct(record_t& rec, std::optional<ColVec_t> v)
        {
            rec.current_val = std::move(v);
        }
        static void assign(record_t& rec, ColVec_t v) { rec.current_val = std::move(v); }
        static const std::optional<ColVec_t>& read(const record_t& rec) { return rec.current_val; }
        static void restore(record_t&, const ColVec_t&) {}
    };

    // Setting the seed restarts the random engine; the common state carries
    // the engine's own state.
    struct seed_field {
        static constexpr const char* name = "seed";
        static constexpr bool in_constructor = true, has_property = true, settable = true;
        static constexpr int state_slot = -1;
        using ctor_t = std::uint64_t;
        using set_t = std::uint64_t;
        using state_t = std::uint64_t;
        static py::arg_v arg() { return py::arg(name) = 42; }
        static void construct(record_t& rec, std::uint64_t v) { assign(rec, v); }
        static void assign(record_t& rec, std::uint64_t v)
        {
            seed_engine(rec.settings, v);
            ++rec.reseeds;
        }
        static std::uint64_t read(const record_t& rec) { return rec.settings.rng_seed_value; }
        static void restore(record_t&, std::uint64_t) {}
    };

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
        static constexpr int state_slot = Slot;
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
        static constexpr int state_slot = Slot;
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

    // The mass matrix a warm-up learns: None, "diag", "dense" or (NUTS)
    // "low_rank".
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
        static state_t state_default() { return {}; }
        static void construct(record_t& rec, const state_t& v) { assign(rec, v); }
        static void assign(record_t& rec, const state_t& v)
        {
            sub(rec).*Member = metric_from_name(v.value);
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

    template <typename... Fields>
    struct field_list {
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
            return py::tuple(all);
        }

        // Read in index order, each entry converted as it is read, into a
        // fresh record: a failure leaves nothing half-written.
        static std::unique_ptr<record_t> restore(py::tuple state)
        {
            state_reader in(std::move(state));
            std::unique_ptr<record_t> rec = restore_common(in);
            for (int slot = 0; slot < n_state_slots; ++slot) {
                (read_slot<Fields>(*rec, in, slot), ...);
            }
            return rec;
        }

      private:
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
                std::unique_ptr<record_t> rec = new_record();
                (Ctor::construct(*rec, std::move(values)), ...);
                (Kw::construct(*rec, std::move(kw)), ...);
                check_constructed(*rec);
                return rec;
            });
            if constexpr (sizeof...(Kw) == 0) {
                cls.def(std::move(init), Ctor::arg()...);
            } else {
                cls.def(std::move(init), Ctor::arg()..., py::kw_only(), Kw::arg()...);
            }
            explain_argument_errors<typename Ctor::ctor_t..., typename Kw::ctor_t...>(
                cls.attr("__init__"), std::string(Traits::name) + "()");
        }

        template <typename F>
        static void def_property(class_t& cls)
        {
            if constexpr (F::has_property && F::settable) {
                cls.def_property(
                    F::name, [](const record_t& rec) { return F::read(rec); },
                    [](record_t& rec, typename F::set_t v) { F::assign(rec, std::move(v)); });
            } else if constexpr (F::has_property) {
                cls.def_property_readonly(F::name,
                                          [](const record_t& rec) { return F::read(rec); });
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

        template <typename F, typename = void>
        struct optional_in_state : std::false_type {};
        template <typename F>
        struct optional_in_state<F, std::void_t<decltype(F::optional_in_state)>>
            : std::bool_constant<F::optional_in_state> {};
    };

    // Everything but `sample`, from the class's field list.
    template <typename Fields>
    static void def_fields(class_t& cls)
    {
        Fields::def_init(cls);
        Fields::def_properties(cls);
        def_sample_stats(cls);
        cls.def(py::pickle([](const record_t& rec) { return Fields::state(rec); },
                           [](py::tuple state) { return Fields::restore(std::move(state)); }));
    }

    // `sample`, whose argument errors read as Python's own.
    template <typename Fn, typename... Extra>
    static void def_sample(class_t& cls, Fn fn, const Extra&... extra)
    {
        cls.def("sample", fn, extra...);
        explain_argument_errors(cls.attr("sample"), std::string(Traits::name) + ".sample()", fn);
    }

    static void def_sample_stats(class_t& cls)
    {
        cls.def_property_readonly("sample_stats", [](const record_t& rec) {
            return rec.last_stats ? stats_to_dict(*rec.last_stats, Traits::stats) : py::dict();
        });
    }

    // -- sample -------------------------------------------------------------

    // The steps every class's `sample` shares. `run_engine(initial_vals,
    // draws_out, settings)` calls the class's engine entry with its kernel.
    // Everything that can refuse the run does so before the overrides are
    // stored, so a refused call leaves the object exactly as it was. With a
    // lock_pulse (every callable compiled) the engine runs with the
    // interpreter lock released, and the object refuses every use meanwhile.
    // A start the chain cannot leave is refused as the run begins
    // (start_check.hpp): the object is then restored as it was.
    template <typename RunEngine>
    static py::array sample(record_t& rec, const std::optional<ColVec_t>& x0,
                            const run_overrides& overrides, const bool progress,
                            lock_pulse* pulse, const gradient_probe& probe,
                            RunEngine&& run_engine)
    {
        const run_claim claim(rec);
        if (!x0 && !rec.current_val) {
            throw std::invalid_argument("No starting point supplied.");
        }
        const ColVec_t _initial_val = x0 ? *x0 : *rec.current_val;

        sub_t& settings = sub(rec);
        const std::size_t n_samples =
            overrides.n_samples ? *overrides.n_samples : settings.n_keep_draws;
        const std::size_t n_burnin =
            overrides.n_burnin ? *overrides.n_burnin : settings.n_burnin_draws;
        if (n_samples == 0) {
            throw std::invalid_argument("Number of samples n_samples needs to be larger equal 1.");
        }
        check_run_lengths(n_burnin, n_samples);
        check_finite_start(_initial_val);
        Traits::check_settings(settings);
        check_precond(settings.*Traits::precond_member, _initial_val.size());
        Mat_t draws_out = allocate_draws(n_samples, _initial_val.size());

        const settings_before_run before(settings);
        settings.n_keep_draws = n_samples;
        settings.n_burnin_draws = n_burnin;
        if constexpr (has_n_adapt) {
            if (overrides.n_adapt) {
                settings.n_adapt_draws = *overrides.n_adapt;
            }
        }
        mcmc::chain_stats_t stats;
        stats.keep_step_size = (Traits::stats & stat_step_size) != 0;
        stats.keep_hamiltonian = (Traits::stats & stat_hamiltonian) != 0;
        stats.keep_tree = (Traits::stats & stat_tree) != 0;
        const std::string hint = warm_up_hint(settings);
        run_monitor monitor(Traits::name, progress, n_burnin, n_burnin + n_samples,
                            (Traits::stats & stat_hamiltonian) != 0, pulse);
        mcmc::run_end_t end;
        mcmc::run_options_t options = monitor.options(&stats);
        options.end = &end;
        const std::uint64_t reseeds_at_start = rec.reseeds;
        const mcmc::rand_engine_t engine_at_start = rec.settings.rand_engine;
        try {
            if (pulse) {
                // Destroyed in reverse order: the lock is back before `running` clears.
                struct running_scope {
                    record_t& rec;
                    ~running_scope() { rec.running = false; }
                } clear_running{rec};
                rec.running = true;
                lock_pulse::released_scope released(*pulse);
                run_engine(_initial_val, draws_out, rec.settings, options);
            } else {
                run_engine(_initial_val, draws_out, rec.settings, options);
            }
        } catch (const mcmc::non_finite_start_error& e) {
            before.restore(settings);
            rec.settings.rand_engine = engine_at_start;
            refuse_start(e, Traits::name, probe.callable);
        } catch (py::error_already_set& e) {
            if (!monitor.interrupted_by(e)) {
                throw;
            }
            monitor.finish();
            commit_run(rec, reseeds_at_start, end, std::move(stats));
            const auto n_kept = static_cast<Eigen::Index>(end.n_kept);
            attach_draws(e, hand_over(Mat_t(draws_out.topRows(n_kept))),
                         std::to_string(n_kept)
                             + " draws kept before the interruption are in this exception's "
                               "`draws` attribute; the sampler continues from the last of them.");
            throw;
        }
        monitor.finish();
        commit_run(rec, reseeds_at_start, end, std::move(stats));
        const bool stood_still = all_rows_equal(draws_out);
        py::array draws = hand_over(std::move(draws_out));
        std::function<std::string()> gradient_verdict;
        if (probe.verdict) {
            gradient_verdict = [&probe, &rec] { return probe.verdict(*rec.current_val); };
        }
        warn_about_run(*rec.last_stats, Traits::stats, settings.n_accept_draws,
                       max_tree_depth(settings), stood_still, gradient_verdict, draws);
        if (!hint.empty()) {
            warn_with_draws(hint, draws);
        }
        return draws;
    }

    // What a run leaves on its object, whether it ended normally or was
    // interrupted: the stream where its last completed iteration left it (a
    // run on the object's own record, NUTS's, may have drawn part of an
    // interrupted one), the position, and the moves and statistics of the
    // kept iterations. A seed assigned meanwhile (from a callable) holds.
    static void commit_run(record_t& rec, const std::uint64_t reseeds_at_start,
                           const mcmc::run_end_t& end, mcmc::chain_stats_t&& stats)
    {
        if (rec.reseeds == reseeds_at_start) {
            rec.settings.rand_engine = end.rand_engine;
        }
        rec.current_val = end.position;
        sub(rec).n_accept_draws = end.n_accept;
        rec.last_stats = std::move(stats);
    }

    // What a run may change in its sub-record before the start is refused:
    // the run lengths stored from the overrides and, for a run on the
    // record itself (NUTS), the step size and its mark.
    struct settings_before_run {
        std::size_t n_keep, n_burnin, n_adapt = 0;
        mcmc::fp_t step_size = 0.0;
        bool tuned = false;

        explicit settings_before_run(const sub_t& s) : n_keep(s.n_keep_draws), n_burnin(s.n_burnin_draws)
        {
            if constexpr (has_n_adapt) {
                n_adapt = s.n_adapt_draws;
            }
            if constexpr (has_tuned_mark) {
                step_size = s.step_size;
                tuned = s.step_size_tuned;
            }
        }

        void restore(sub_t& s) const
        {
            s.n_keep_draws = n_keep;
            s.n_burnin_draws = n_burnin;
            if constexpr (has_n_adapt) {
                s.n_adapt_draws = n_adapt;
            }
            if constexpr (has_tuned_mark) {
                s.step_size = step_size;
                s.step_size_tuned = tuned;
            }
        }
    };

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

    // -- pickled state ------------------------------------------------------

    static std::unique_ptr<record_t> restore_common(state_reader& in)
    {
        std::unique_ptr<record_t> rec = new_record();
        rec->settings.rand_engine = engine_from_text(in.next<std::string>());
        rec->settings.rng_seed_value = in.next<std::uint64_t>();
        rec->current_val = in.next<std::optional<ColVec_t>>();
        return rec;
    }

  private:
    template <typename S>
    static std::size_t max_tree_depth(const S& s)
    {
        if constexpr (Traits::stats & stat_tree) {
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

    template <typename S, typename = void>
    struct adapt_field : std::false_type {};
    template <typename S>
    struct adapt_field<S, std::void_t<decltype(std::declval<S&>().n_adapt_draws)>>
        : std::true_type {};
    static constexpr bool has_n_adapt = adapt_field<sub_t>::value;

    template <typename S, typename = void>
    struct tuned_mark : std::false_type {};
    template <typename S>
    struct tuned_mark<S, std::void_t<decltype(std::declval<S&>().step_size_tuned)>>
        : std::true_type {};
    static constexpr bool has_tuned_mark = tuned_mark<sub_t>::value;
};

// Declares field ID of a class: the kind, the sub-record member it lives in,
// its constructor default and its slot in the class's own pickled entries.
#define ZORVI_FIELD(CLASS, KIND, ID, MEMBER, DEFAULT, SLOT)                                    \
    struct ID : CLASS::KIND<ID, &CLASS::sub_t::MEMBER, SLOT> {                                \
        static constexpr const char* name = #ID;                                             \
        static auto default_value() { return DEFAULT; }                                       \
    }

}  // namespace zorvi


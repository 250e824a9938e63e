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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine_text.hpp"
#include "kernel_adapter.hpp"
#include "run_monitor.hpp"
#include "misc/mcmc_structs.hpp"

namespace zorvi {

namespace py = pybind11;
using mcmc::ColVec_t;
using mcmc::Mat_t;

// The state one Python object owns: the engine settings (with the random
// engine and seed) and the chain's current position, if any.
struct sampler_record {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
    // The statistics of the last run that finished; not part of the state.
    std::optional<mcmc::chain_stats_t> last_stats;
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
        return type_caster_base<Record>::load(src, convert);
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

// A matrix with n^2 elements is used by the engine, so it must be a proper
// n x n symmetric positive definite matrix; other sizes select the identity.
void check_precond(const Mat_t& precond, Eigen::Index n_vals);
// Every iteration must be countable: n_burnin + n_samples at most 2^63 - 1.
void check_run_lengths(std::size_t n_burnin, std::size_t n_samples);
void check_finite_start(const ColVec_t& initial_val);
// A step size or proposal scale: finite and non-zero (its sign is harmless).
void check_scale(mcmc::fp_t scale);

// The n_samples x dim draws matrix, allocated before the run starts; MemoryError
// when it cannot be.
Mat_t allocate_draws(std::size_t n_samples, Eigen::Index n_vals);

// The draws matrix handed to numpy without a copy (column-major memory).
py::array hand_over(Mat_t&& draws_out);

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

    static std::unique_ptr<record_t> new_record(std::optional<ColVec_t> x0, const std::uint64_t seed,
                                                const count_arg n_burnin,
                                                const count_arg n_samples)
    {
        std::unique_ptr<record_t> rec = new_record();
        rec->current_val = std::move(x0);
        seed_engine(rec->settings, seed);
        sub(*rec).n_burnin_draws = n_burnin;
        sub(*rec).n_keep_draws = n_samples;
        return rec;
    }

    static void set_precond(record_t& rec, std::optional<Mat_t> precond)
    {
        if (precond) {
            sub(rec).*Traits::precond_member = std::move(*precond);
        }
    }

    // -- properties ---------------------------------------------------------

    static void def_x0(class_t& cls)
    {
        cls.def_property(
            "x0", [](const record_t& rec) { return rec.current_val; },
            [](record_t& rec, ColVec_t val) { rec.current_val = std::move(val); });
    }

    static void def_count(class_t& cls, const char* name, std::size_t sub_t::*field)
    {
        cls.def_property(
            name, [field](const record_t& rec) { return sub(rec).*field; },
            [field](record_t& rec, count_arg val) { sub(rec).*field = val.value; });
    }

    static void def_real(class_t& cls, const char* name, mcmc::fp_t sub_t::*field)
    {
        cls.def_property(
            name, [field](const record_t& rec) { return sub(rec).*field; },
            [field](record_t& rec, mcmc::fp_t val) { sub(rec).*field = val; });
    }

    static void def_precond(class_t& cls)
    {
        cls.def_property(
            "precond", [](const record_t& rec) { return sub(rec).*Traits::precond_member; },
            [](record_t& rec, Mat_t val) { sub(rec).*Traits::precond_member = std::move(val); });
    }

    static void def_n_accept(class_t& cls)
    {
        cls.def_property_readonly("n_accept",
                                  [](const record_t& rec) { return sub(rec).n_accept_draws; });
    }

    static void def_sample_stats(class_t& cls)
    {
        cls.def_property_readonly("sample_stats", [](const record_t& rec) {
            return rec.last_stats ? stats_to_dict(*rec.last_stats, Traits::stats) : py::dict();
        });
    }

    static void def_seed(class_t& cls)
    {
        cls.def_property(
            "seed", [](const record_t& rec) { return rec.settings.rng_seed_value; },
            [](record_t& rec, std::uint64_t seed) { seed_engine(rec.settings, seed); });
    }

    // -- sample -------------------------------------------------------------

    // The steps every class's `sample` shares. `run_engine(initial_vals,
    // draws_out, settings)` calls the class's engine entry with its kernel.
    // Everything that can refuse the run does so before the overrides are
    // stored, so a refused call leaves the object exactly as it was.
    template <typename RunEngine>
    static py::array sample(record_t& rec, const std::optional<ColVec_t>& x0,
                            const run_overrides& overrides, const bool progress,
                            RunEngine&& run_engine)
    {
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
        run_monitor monitor(Traits::name, progress, n_burnin, n_burnin + n_samples,
                            (Traits::stats & stat_hamiltonian) != 0);
        rec.last_stats.reset();
        run_engine(_initial_val, draws_out, rec.settings, monitor.options(&stats));
        monitor.finish();

        rec.current_val = draws_out.row(draws_out.rows() - 1).transpose();
        rec.last_stats = std::move(stats);
        warn_about_run(*rec.last_stats, Traits::stats, settings.n_accept_draws,
                       max_tree_depth(settings));
        return hand_over(std::move(draws_out));
    }

    // -- pickled state ------------------------------------------------------

    // Every class's state: engine text, seed and position, then its own
    // fields in order.
    template <typename... Own>
    static py::tuple state(const record_t& rec, Own&&... own)
    {
        return py::make_tuple(engine_to_text(rec.settings.rand_engine),
                              rec.settings.rng_seed_value, rec.current_val,
                              std::forward<Own>(own)...);
    }

    static std::unique_ptr<record_t> restore_common(state_reader& in)
    {
        std::unique_ptr<record_t> rec = new_record();
        rec->settings.rand_engine = engine_from_text(in.next<std::string>());
        rec->settings.rng_seed_value = in.next<std::uint64_t>();
        rec->current_val = in.next<std::optional<ColVec_t>>();
        return rec;
    }

    static std::optional<Mat_t> read_matrix(state_reader& in)
    {
        return in.next<std::optional<Mat_t>>();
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

    template <typename S, typename = void>
    struct adapt_field : std::false_type {};
    template <typename S>
    struct adapt_field<S, std::void_t<decltype(std::declval<S&>().n_adapt_draws)>>
        : std::true_type {};
    static constexpr bool has_n_adapt = adapt_field<sub_t>::value;
};

}  // namespace zorvi


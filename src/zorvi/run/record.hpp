// The state one Python object owns, and the marks of the `sample` calls
// under way on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <pybind11/pybind11.h>

#include "mcmc/run_options.hpp"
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
    // Runs that released the interpreter lock under way on this record (a
    // k-chain object's, while its chains run in threads); counted with the
    // lock held.
    std::size_t lock_released = 0;
    // The thread whose `sample` calls of this object are under way, and how
    // many (a callback may sample its own object again); set and cleared with
    // the lock held.
    unsigned long sampling_thread = 0;
    std::size_t sample_depth = 0;
    // Assignments of `seed`: a run's stream yields to one made during it.
    std::uint64_t reseeds = 0;
    // forks_seen() when the runs above were claimed. A run under way in
    // another thread when the process forked has no thread in the child:
    // there its marks are stale, and the object is not running.
    std::uint64_t run_forks_seen = 0;
    // A k-chain object (`chains=k`): this record is chain 0 and
    // `other_chains` hold chains 1 to k-1, each a record of the same class
    // (chain_set.hpp); n_chains is 0 for a one-chain object. chain_label: the
    // chain's index on every chain of a k-chain object, named in its warnings.
    std::size_t n_chains = 0;
    std::vector<std::shared_ptr<sampler_record>> other_chains;
    std::optional<std::size_t> chain_label;
    // A stop asked of a run under way in another thread (one chain of several
    // stopped by Ctrl-C): its signal watch raises KeyboardInterrupt.
    const std::atomic<bool>* stop_requested = nullptr;
    // The constructor's x0 when it is 2-D, until `chains` is read.
    py::object starts_given;

    bool runs_here() const noexcept { return run_forks_seen == forks_seen(); }
    bool has_released_lock() const noexcept { return lock_released > 0 && runs_here(); }
    bool is_sampling() const noexcept { return sample_depth > 0 && runs_here(); }
};

// A `sample` call's hold on its object: one thread's runs at a time, so that
// two runs never write the same record. Refuses (RuntimeError) while a run
// from another thread is under way; nested runs of the holding thread pass.
class sampling_claim {
  public:
    explicit sampling_claim(sampler_record& rec);
    ~sampling_claim() { --rec_.sample_depth; }
    sampling_claim(const sampling_claim&) = delete;
    sampling_claim& operator=(const sampling_claim&) = delete;

  private:
    sampler_record& rec_;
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
        if (this->value && static_cast<const Record*>(this->value)->has_released_lock()) {
            zorvi::refuse_running(src.ptr());
        }
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

// How a run uses the caller's settings record: a private copy or the record
// itself.
#pragma once

#include <cstddef>
#include <optional>

#include "../misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// The run's private record: defaults, then the caller's values if given.
inline algo_settings_t private_settings_copy(const algo_settings_t* settings_inp)
{
    algo_settings_t settings;
    if (settings_inp) {
        settings = *settings_inp;
    }
    return settings;
}

// How a run uses the caller's settings record. RWMH, MALA, HMC and autoMALA
// run on a private copy: the caller's random engine is not advanced, and
// only the acceptance count is written back. NUTS runs on the caller's
// record itself: it advances the caller's engine and leaves its tuned step
// size there. Without a caller's record every run works on defaults.
enum class record_access { private_copy, in_place };

class run_record_t {
  public:
    run_record_t(algo_settings_t* caller, const record_access access) : caller_(caller)
    {
        if (access == record_access::in_place && caller) {
            settings_ = caller;
        } else {
            copy_.emplace(private_settings_copy(caller));
            settings_ = &*copy_;
        }
    }

    algo_settings_t& settings() { return *settings_; }

    // The caller's sub-record, or null without a caller's record.
    template <typename SubT>
    SubT* caller_sub(SubT algo_settings_t::*sub_record)
    {
        return caller_ ? &(caller_->*sub_record) : nullptr;
    }

    template <typename SubT>
    void report_accepts(SubT algo_settings_t::*sub_record, const std::size_t n_accept)
    {
        if (caller_) {
            (caller_->*sub_record).n_accept_draws = n_accept;
        }
    }

  private:
    algo_settings_t* caller_;
    std::optional<algo_settings_t> copy_;
    algo_settings_t* settings_;
};

}  // namespace internal

}  // namespace mcmc

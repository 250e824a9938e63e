// What a run remembers of its target: the points it evaluated with their
// log densities and gradients, and the check that a log density returned
// with a gradient is the one returned alone.
#pragma once

#include <cstdint>
#include <optional>

#include "misc/mcmc_options.hpp"

namespace zorvi {

// Points a run evaluated, bit for bit, with their log densities and
// gradients, so that a request at one of them costs no call. Serving a
// request from here assumes the callables are pure functions of the position.
//
// It keeps the last two points evaluated (MALA's next iteration starts from
// whichever of its last two points it kept; a leapfrog step starts where the
// previous one ended), and pins up to four more: the ends and starts of the
// runs of consecutive evaluations. A request away from the last point
// evaluated is such a jump; in NUTS, a doubling that turns back starts from
// the far end of the trajectory, which is the end of an earlier run.
class recent_points {
  public:
    // The log density at a remembered point, its gradient copied into
    // *grad_out when one is asked for; nullopt if the point is not
    // remembered. A request that asks for a gradient may start a run of
    // evaluations; one for a value alone does not (in NUTS it is an accepted
    // candidate's).
    std::optional<mcmc::fp_t> recall(const mcmc::ColVec_t& vals, mcmc::ColVec_t* grad_out);

    // An evaluation at a point not remembered: fill(grad) writes the
    // gradient and returns the log density. They go into the least recently
    // used unpinned entry, which is left forgotten if fill throws; then the
    // gradient is copied into grad_out.
    template <typename Fill>
    mcmc::fp_t remember(const mcmc::ColVec_t& vals, mcmc::ColVec_t& grad_out, Fill&& fill)
    {
        entry& e = replace_oldest();
        e.value = fill(e.grad);
        e.point = vals;
        e.valid = true;
        grad_out = e.grad;
        return e.value;
    }

  private:
    struct entry {
        mcmc::ColVec_t point;
        mcmc::fp_t value = 0.0;
        mcmc::ColVec_t grad;
        bool valid = false;
        std::uint64_t used = 0;    // when last found or filled
        std::uint64_t pinned = 0;  // when pinned; 0 if not
    };

    static constexpr int n_entries = 6;
    static constexpr int max_pinned = 4;

    static bool holds(const entry& e, const mcmc::ColVec_t& vals);
    entry* find(const mcmc::ColVec_t& vals, bool wants_gradient);
    entry& replace_oldest();
    void pin(entry& e);

    entry entries_[n_entries];
    entry* last_evaluated_ = nullptr;
    std::uint64_t clock_ = 0;
    int n_pinned_ = 0;
};

// The log density that a gradient callable returns with its gradient (a
// pair's first element, a compiled gradient's return value) stands in for
// log_density's wherever a point is remembered, so the two must agree,
// additive constant included. Checked once a run, at the first such result:
// against the value log_density gave alone at the same point (the samplers
// evaluate the start so before they ask for a gradient), or else a call of
// it made for the check. A difference beyond rounding (1e-5 of the larger
// magnitude, at least 1) raises ValueError naming both callables and values.
class same_density_check {
  public:
    bool done() const { return done_; }

    // A value log_density returned alone; the first one is kept.
    void saw_value(const mcmc::ColVec_t& vals, mcmc::fp_t value);

    // A value returned with a gradient; log_density_at(vals) is called when
    // the first value alone was at another point.
    template <typename LogDensityAt>
    void saw_combined(const mcmc::ColVec_t& vals, const mcmc::fp_t value,
                      LogDensityAt&& log_density_at)
    {
        if (done_) {
            return;
        }
        const mcmc::fp_t alone = at_first_point(vals) ? first_value_ : log_density_at(vals);
        done_ = true;
        compare(alone, value);
    }

    // Nothing to compare: one callable gives both.
    void skip() { done_ = true; }

  private:
    bool at_first_point(const mcmc::ColVec_t& vals) const;
    static void compare(mcmc::fp_t alone, mcmc::fp_t combined);

    bool done_ = false;
    bool have_first_ = false;
    mcmc::ColVec_t first_point_;
    mcmc::fp_t first_value_ = 0.0;
};

}  // namespace zorvi

// The states of a multinomial NUTS trajectory. Each leapfrog step computes
// its state once, into buffers of its own; the subtrees' ends, candidates
// and leading states refer to it instead of copying it (as nuts-rs keeps
// its states in a pool behind reference counts). Buffers return to the pool
// when the last reference goes, so a trajectory holds O(depth) of them.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "../misc/mcmc_options.hpp"

namespace mcmc {

namespace internal {

// Position x, momentum p, the gradient g at x (as the target gave it) once
// known, the velocity v = M^-1 p, the potential U = -log density and the
// Hamiltonian H.
struct nuts_state_t {
    ColVec_t x, p, g, v;
    fp_t U = 0.0;
    fp_t H = 0.0;
    bool grad_known = false;
};

class nuts_state_pool_t {
    struct slot_t {
        nuts_state_t state;
        int refs = 0;
    };

  public:
    // A counted reference to a state of the pool (non-atomic: one thread).
    class ref_t {
      public:
        ref_t() = default;
        ref_t(const ref_t& o) : pool_(o.pool_), slot_(o.slot_) { hold(); }
        ref_t(ref_t&& o) noexcept : pool_(o.pool_), slot_(std::exchange(o.slot_, nullptr)) {}
        ref_t& operator=(const ref_t& o)
        {
            ref_t(o).swap(*this);
            return *this;
        }
        ref_t& operator=(ref_t&& o) noexcept
        {
            ref_t(std::move(o)).swap(*this);
            return *this;
        }
        ~ref_t() { reset(); }

        void reset()
        {
            if (slot_ && --slot_->refs == 0) {
                pool_->free_.push_back(slot_);
            }
            slot_ = nullptr;
        }
        void swap(ref_t& o) noexcept
        {
            std::swap(pool_, o.pool_);
            std::swap(slot_, o.slot_);
        }

        nuts_state_t& operator*() const { return slot_->state; }
        nuts_state_t* operator->() const { return &slot_->state; }

      private:
        friend class nuts_state_pool_t;
        ref_t(nuts_state_pool_t* pool, slot_t* slot) : pool_(pool), slot_(slot) { hold(); }
        void hold()
        {
            if (slot_) {
                ++slot_->refs;
            }
        }

        nuts_state_pool_t* pool_ = nullptr;
        slot_t* slot_ = nullptr;
    };

    nuts_state_pool_t() = default;
    nuts_state_pool_t(const nuts_state_pool_t&) = delete;
    nuts_state_pool_t& operator=(const nuts_state_pool_t&) = delete;

    // A free state with vectors of n entries (their contents left over) and
    // its gradient unknown.
    ref_t take(const Eigen::Index n)
    {
        if (free_.empty()) {
            slots_.push_back(std::make_unique<slot_t>());
            free_.push_back(slots_.back().get());
        }
        slot_t* slot = free_.back();
        free_.pop_back();
        nuts_state_t& s = slot->state;
        if (s.x.size() != n) {
            s.x.resize(n);
            s.p.resize(n);
            s.g.resize(n);
            s.v.resize(n);
        }
        s.grad_known = false;
        return ref_t(this, slot);
    }

  private:
    std::vector<std::unique_ptr<slot_t>> slots_;
    std::vector<slot_t*> free_;
};

}  // namespace internal

}  // namespace mcmc

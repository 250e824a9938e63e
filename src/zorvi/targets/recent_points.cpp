#include "recent_points.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <pybind11/pybind11.h>

namespace zorvi {

namespace py = pybind11;

bool recent_points::holds(const entry& e, const mcmc::ColVec_t& vals)
{
    // Bits, not values: -0.0 and 0.0 are different points to a callable.
    // Most misses differ in the first coordinate, settled without memcmp.
    const Eigen::Index n = vals.size();
    if (!e.valid || e.point.size() != n) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    std::uint64_t a, b;
    std::memcpy(&a, e.point.data(), sizeof a);
    std::memcpy(&b, vals.data(), sizeof b);
    return a == b
           && std::memcmp(e.point.data(), vals.data(), static_cast<std::size_t>(n) * sizeof(double))
                  == 0;
}

std::optional<mcmc::fp_t> recent_points::recall(const mcmc::ColVec_t& vals,
                                                mcmc::ColVec_t* grad_out)
{
    const entry* e = find(vals, grad_out != nullptr);
    if (!e) {
        return std::nullopt;
    }
    if (grad_out) {
        *grad_out = e->grad;
    }
    return e->value;
}

recent_points::entry* recent_points::find(const mcmc::ColVec_t& vals, const bool wants_gradient)
{
    // Most requests are at the last point evaluated (a leapfrog step starts
    // where the previous one ended).
    entry* hit = last_evaluated_ && holds(*last_evaluated_, vals) ? last_evaluated_ : nullptr;
    for (int i = 0; !hit && i < n_entries; ++i) {
        if (holds(entries_[i], vals)) {
            hit = &entries_[i];
        }
    }
    // A jump: the last run of evaluations ended at the last point evaluated,
    // and a gradient asked for at a known point starts the next run. (A new
    // point may continue the last run or start one: nothing is pinned.)
    if (hit != last_evaluated_ && last_evaluated_ && last_evaluated_->valid
        && (hit || !wants_gradient)) {
        pin(*last_evaluated_);
        if (hit && wants_gradient) {
            pin(*hit);
        }
    }
    if (hit) {
        hit->used = ++clock_;
    }
    return hit;
}

recent_points::entry& recent_points::replace_oldest()
{
    entry* oldest = nullptr;
    for (entry& e : entries_) {
        if (!e.valid) {
            oldest = &e;
            break;
        }
        if (!e.pinned && (!oldest || e.used < oldest->used)) {
            oldest = &e;
        }
    }
    // At most max_pinned < n_entries entries are pinned, so one is found.
    oldest->valid = false;
    oldest->used = ++clock_;
    last_evaluated_ = oldest;
    return *oldest;
}

void recent_points::pin(entry& e)
{
    if (e.pinned) {
        return;
    }
    if (n_pinned_ == max_pinned) {
        entry* first = nullptr;
        for (entry& p : entries_) {
            if (p.pinned && (!first || p.pinned < first->pinned)) {
                first = &p;
            }
        }
        first->pinned = 0;
        --n_pinned_;
    }
    e.pinned = ++clock_;
    ++n_pinned_;
}

void same_density_check::saw_value(const mcmc::ColVec_t& vals, const mcmc::fp_t value)
{
    if (done_ || have_first_) {
        return;
    }
    first_point_ = vals;
    first_value_ = value;
    have_first_ = true;
}

bool same_density_check::at_first_point(const mcmc::ColVec_t& vals) const
{
    return have_first_ && first_point_.size() == vals.size()
           && (vals.size() == 0
               || std::memcmp(first_point_.data(), vals.data(),
                              static_cast<std::size_t>(vals.size()) * sizeof(double))
                      == 0);
}

void same_density_check::compare(const mcmc::fp_t alone, const mcmc::fp_t combined)
{
    // Equal infinities agree, and so do two NaNs: nothing to compare there.
    if (alone == combined || (std::isnan(alone) && std::isnan(combined))) {
        return;
    }
    const double scale = std::fmax(1.0, std::fmax(std::fabs(alone), std::fabs(combined)));
    if (std::fabs(alone - combined) <= 1e-5 * scale) {
        return;
    }
    char values[160];
    std::snprintf(values, sizeof values,
                  "log_density returned %.17g, grad_log_density %.17g with its gradient", alone,
                  combined);
    throw py::value_error(std::string("log_density and grad_log_density disagree at the same "
                                      "point: ")
                          + values
                          + ". Both must compute the same log density, with the same additive "
                            "constant.");
}

}  // namespace zorvi

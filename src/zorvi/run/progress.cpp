/*
 * Counts a run's iterations and passes the counts to a Python display at intervals. wants_lock
 * does the counting without Python and tells whether a redraw is due; act then draws it, and
 * finish, or else the destructor, draws the final state.
 */
#include "progress.hpp"

#include "../gil/exit_guard.hpp"
#include "../gil/turns.hpp"

namespace zorvi {

progress_watch::progress_watch(const bool shown, const char* name, const std::size_t n_burnin,
                               const std::size_t n_total, const bool count_divergences,
                               const std::optional<std::size_t> chain)
    : shown_(shown),
      n_burnin_(n_burnin),
      count_divergences_(count_divergences),
      next_show_ns_(coarse_now_ns() + interval_ns)
{
    if (!shown_) {
        return;
    }
    try {
        const py::object display = guarded_attr(guarded_import("_zorvi.progress"), "Progress");
        display_ = guarded_call(display, py::make_tuple(name, n_burnin, n_total, count_divergences,
                                                        chain ? py::cast(*chain) : py::none()));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            throw;
        }
        // With off_ set, show returns before it would use display_, which is still null here.
        off_ = true;
    }
}

progress_watch::~progress_watch()
{
    if (!shown_ || finished_) {
        return;
    }
    // The run ended by an exception: leave the display in a clean state,
    // keeping the pending Python error (the exception itself) untouched.
    try {
        py::error_scope keep_error;
        show(true);
    } catch (...) {
    }
}

bool progress_watch::wants_lock(const std::size_t draw_ind, const mcmc::transition_info_t& info)
{
    if (!shown_) {
        return false;
    }
    // draw_ind starts at 0 and runs through the warm-up first: with n_burnin_ = 100, index 99 is
    // the last warm-up iteration and 100 the first kept one.
    n_done_ = draw_ind + 1;
    if (count_divergences_ && info.diverging) {
        ++(draw_ind < n_burnin_ ? n_divergent_warm_up_ : n_divergent_sampling_);
    }
    const std::int64_t now = coarse_now_ns();
    if (now >= next_show_ns_) {
        // Counted from now, so an iteration of 350 ms leads to one redraw, not three.
        next_show_ns_ = now + interval_ns;
        show_pending_ = true;
    }
    // Stays true on later iterations until act clears it.
    return show_pending_;
}

void progress_watch::act()
{
    if (show_pending_) {
        show_pending_ = false;
        show(false);
    }
}

void progress_watch::finish()
{
    if (!shown_) {
        return;
    }
    // Set before show, so that a KeyboardInterrupt leaving it does not make the destructor draw
    // the final state again.
    finished_ = true;
    show(true);
}

void progress_watch::show(const bool final)
{
    if (off_) {
        return;
    }
    // The display turns itself off on an Exception; anything else but a
    // KeyboardInterrupt turns it off here.
    try {
        guarded_method(display_, "show", n_done_, n_divergent_warm_up_, n_divergent_sampling_,
                       py::bool_(final));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            throw;
        }
        off_ = true;
    }
}

}  // namespace zorvi

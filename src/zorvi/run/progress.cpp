#include "progress.hpp"

#include <cstdio>

#include "../gil/exit_guard.hpp"
#include "../gil/turns.hpp"

namespace zorvi {

namespace {

// sys.stderr as it is now (a script may replace it).
py::object standard_error()
{
    return guarded_attr(guarded_import("sys"), "stderr");
}

// Showing progress may fail in any way; a KeyboardInterrupt is the user's.
bool is_interrupt(const py::error_already_set& e)
{
    return e.matches(PyExc_KeyboardInterrupt);
}

}  // namespace

progress_watch::progress_watch(const bool shown, const char* name, const std::size_t n_burnin,
                               const std::size_t n_total, const bool count_divergences,
                               const std::optional<std::size_t> chain)
    : shown_(shown),
      name_(chain ? std::string(name) + " chain " + std::to_string(*chain) : std::string(name)),
      n_burnin_(n_burnin),
      n_total_(n_total),
      count_divergences_(count_divergences),
      start_(std::chrono::steady_clock::now()),
      next_show_ns_(coarse_now_ns() + interval_ns)
{
    if (!shown_) {
        return;
    }
    // tqdm failing to import or to start in any way leaves the text line.
    try {
        const py::object tqdm = guarded_attr(guarded_import("tqdm.auto"), "tqdm");
        py::dict kwargs;
        kwargs["total"] = n_total;
        kwargs["desc"] = name_;
        kwargs["file"] = standard_error();
        kwargs["mininterval"] = static_cast<double>(interval_ns) * 1e-9;
        kwargs["unit"] = "it";
        kwargs["dynamic_ncols"] = true;
        if (chain) {
            kwargs["position"] = *chain;
        }
        bar_ = guarded_call(tqdm, py::tuple(), kwargs);
    } catch (py::error_already_set& e) {
        if (is_interrupt(e)) {
            throw;
        }
        bar_ = py::none();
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
    n_done_ = draw_ind + 1;
    if (count_divergences_ && info.diverging) {
        ++n_divergent_;
    }
    const std::int64_t now = coarse_now_ns();
    if (now >= next_show_ns_) {
        next_show_ns_ = now + interval_ns;
        show_pending_ = true;
    }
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
    finished_ = true;
    show(true);
}

std::string progress_watch::postfix() const
{
    std::string text = n_done_ <= n_burnin_ && n_burnin_ > 0 ? "warm-up" : "sampling";
    if (count_divergences_) {
        text += ", " + std::to_string(n_divergent_) + " divergent";
    }
    return text;
}

void progress_watch::show(const bool final)
{
    if (off_) {
        return;
    }
    try {
        draw(final);
    } catch (py::error_already_set& e) {
        if (is_interrupt(e)) {
            throw;
        }
        off_ = true;
    } catch (const std::exception&) {
        off_ = true;
    }
}

void progress_watch::draw(const bool final)
{
    if (!bar_.is_none()) {
        py::dict no_refresh;
        no_refresh["refresh"] = false;
        guarded_call(guarded_attr(bar_, "set_postfix_str"), py::make_tuple(postfix()), no_refresh);
        guarded_method(bar_, "update", n_done_ - n_shown_);
        n_shown_ = n_done_;
        if (final) {
            guarded_method(bar_, "close");
        }
        return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? static_cast<double>(n_done_) / seconds : 0.0);
    std::string line = "\r" + name_ + ": " + std::to_string(n_done_) + "/"
                       + std::to_string(n_total_) + " iterations, " + postfix() + ", " + rate
                       + " it/s";
    if (final) {
        line += "\n";
    }
    const py::object err = standard_error();
    guarded_method(err, "write", line);
    guarded_method(err, "flush");
}

}  // namespace zorvi

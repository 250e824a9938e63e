/*
 * Watches a sampling run and reports on it afterwards. run_monitor builds the observer that checks
 * for signals and feeds the optional progress_display, either under the interpreter lock
 * throughout or, with a lock_pulse, only when the pulse is due. Once the run is over,
 * stats_to_dict turns its statistics into arrays and warn_about_run looks for symptoms in them,
 * sending each message through warn_with_draws. Where a warnings filter makes such a message an
 * error, attach_draws puts the draws on the exception, so the finished work is not lost.
 */
#include "run_monitor.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>

namespace zorvi {

namespace {

// Copies the values into an array that owns its memory, so the result stays valid after the vector
// is gone. An empty vector gives an array of length 0.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& values)
{
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::array_t<bool> to_bool_array(const std::vector<std::uint8_t>& values)
{
    py::array_t<bool> out(static_cast<py::ssize_t>(values.size()));
    bool* data = out.mutable_data();
    for (std::size_t i = 0; i < values.size(); ++i) {
        data[i] = values[i] != 0;
    }
    return out;
}

std::size_t count_nonzero(const std::vector<std::uint8_t>& values)
{
    std::size_t n = 0;
    for (const auto v : values) {
        n += v != 0 ? 1 : 0;
    }
    return n;
}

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

// The attribute is set before the note, so on a Python older than 3.11, whose exceptions have no
// add_note, the draws are still attached when the second call fails. Failures here are dropped so
// that the caller can go on to throw e itself.
void attach_draws(py::error_already_set& e, py::handle draws, const std::string& note)
{
    try {
        const py::handle value = e.value();
        guarded_setattr(value, "draws", draws);
        guarded_method(value, "add_note", note);
    } catch (py::error_already_set&) {
        // An exception type that takes no attributes keeps its own message.
    }
}

void warn_with_draws(const std::string& message, py::handle draws)
{
    // Level 1 is the frame that called `sample`: a C function has no frame.
    const char* text = message.c_str();
    // The warnings machinery is Python code: guarded as the callables are.
    if (stopping_at_exit([text] { return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1); }) != 0) {
        // A nonzero return means a filter turned the warning into an exception, which is now
        // pending; error_already_set takes it over so that it can carry the draws and be thrown.
        py::error_already_set e;
        attach_draws(e, draws,
                     "The run completed and the sampler's state is up to date; its "
                         + std::to_string(py::len(draws))
                         + " draws are in this exception's `draws` attribute.");
        throw e;
    }
}

py::dict stats_to_dict(const mcmc::chain_stats_t& stats, const unsigned fields)
{
    py::dict out;
    out["lp"] = to_array(stats.log_density);
    out["acceptance_rate"] = to_array(stats.accept_prob);
    // fields is a set of bits from stat_fields: 5, for example, is stat_step_size with stat_tree
    // and adds step_size, tree_depth and n_steps, but neither diverging nor energy.
    if (fields & stat_step_size) {
        out["step_size"] = to_array(stats.step_size);
    }
    if (fields & stat_hamiltonian) {
        out["diverging"] = to_bool_array(stats.diverging);
        out["energy"] = to_array(stats.energy);
    }
    if (fields & stat_tree) {
        // to_array keeps the element type of its vector, so these counts are first converted one
        // by one to reach Python as int64.
        std::vector<std::int64_t> depth(stats.tree_depth.begin(), stats.tree_depth.end());
        std::vector<std::int64_t> steps(stats.n_steps.begin(), stats.n_steps.end());
        out["tree_depth"] = to_array(depth);
        out["n_steps"] = to_array(steps);
    }
    return out;
}

namespace {

std::size_t count_at_least(const std::vector<std::uint64_t>& values, const std::size_t bound)
{
    std::size_t n = 0;
    for (const auto v : values) {
        n += v >= bound ? 1 : 0;
    }
    return n;
}

double mean(const std::vector<double>& values)
{
    double sum = 0.0;
    for (const double v : values) {
        sum += v;
    }
    // An empty vector gives 0 rather than the NaN of 0/0.
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

}  // namespace

// Derives the symptoms from the statistics first, then asks for the gradient verdict at most once,
// and only then warns. The verdict has to be ready before the messages are built, because several
// of them may end with it.
void warn_about_run(const mcmc::chain_stats_t& stats, const unsigned fields,
                    const std::size_t n_accept, const std::size_t max_tree_depth,
                    const bool stood_still, const std::function<std::string()>& gradient_verdict,
                    py::handle draws)
{
    const std::size_t n_kept = stats.log_density.size();
    // Without the matching bit the count is 0 and the vector is not read, so the divergence and
    // tree warnings below cannot fire for a class that does not report those statistics.
    const std::size_t n_divergent =
        (fields & stat_hamiltonian) ? count_nonzero(stats.diverging) : 0;
    const std::size_t n_at_max =
        (fields & stat_tree) ? count_at_least(stats.tree_depth, max_tree_depth) : 0;
    // Fewer than 10 kept iterations are too few to call a chain stuck, so a short run gets no such
    // warning.
    const bool never_moved = n_kept >= 10 && (n_accept == 0 || stood_still);
    // A strict majority, in integers: of 100 kept iterations 51 count as most and 50 do not. With
    // none kept, 0 > 0 is false.
    const bool most_divergent = 2 * n_divergent > n_kept;
    const bool most_at_max = 2 * n_at_max > n_kept;
    // Acceptance near 0 is a symptom of its own only where a gradient is.
    const bool rarely_accepted =
        gradient_verdict && n_kept >= 10 && mean(stats.accept_prob) < 0.01;
    // Computed once, and only for a run with a symptom: it calls the callables.
    std::string verdict;
    if (gradient_verdict && (never_moved || most_divergent || most_at_max || rarely_accepted)) {
        verdict = gradient_verdict();
    }
    // When a filter turns a warning into an error, this throws, so the warnings after it are not
    // issued.
    auto warn = [draws](const std::string& message) { warn_with_draws(message, draws); };
    // A gradient with a flipped sign or a wrong factor stops every iteration.
    const std::string check_gradient =
        " Every kept iteration was affected: if a gradient is given, compare it with finite "
        "differences (scipy.optimize.check_grad).";
    const std::string of_kept = " of " + std::to_string(n_kept) + " kept iterations ";
    if (n_divergent > 0) {
        warn(std::to_string(n_divergent) + of_kept
             + "diverged; the draws may be biased. Try a smaller step size (NUTS: a "
               "target_accept closer to 1), a precond closer to the inverse posterior "
               "covariance, or a reparametrisation (for example a non-centred form)."
             + (most_divergent ? verdict : std::string()));
    }
    // Hitting the limit now and then is tolerated: the warning needs more than a tenth of the kept
    // iterations, so with 100 kept, 10 at the maximum stay silent and 11 do not. The advice to
    // check the gradient is added only when every one was at the maximum.
    if (n_kept > 0 && 10 * n_at_max > n_kept) {
        warn(std::to_string(n_at_max) + of_kept + "reached max_tree_depth ("
             + std::to_string(max_tree_depth)
             + "), so their trajectories were cut short. Try a precond closer to the "
               "inverse posterior covariance, a larger max_tree_depth, or a smaller "
               "target_accept."
             + (n_at_max == n_kept ? check_gradient : std::string())
             + (most_at_max ? verdict : std::string()));
    }
    const std::string never_moved_advice =
        " Check that the log density is finite at x0 and that the gradient is right, or try a "
        "smaller scale."
        + check_gradient + verdict;
    // The first two branches share never_moved but differ in evidence: either nothing was
    // accepted, or moves were counted while the draws stayed equal.
    if (never_moved && n_accept == 0) {
        warn("No proposal was accepted in " + std::to_string(n_kept)
             + " kept iterations: the chain never moved." + never_moved_advice);
    } else if (never_moved) {
        // autoMALA's step size may shrink until its proposal is the point itself.
        warn("The chain never moved: all " + std::to_string(n_kept)
             + " kept draws are equal, although " + std::to_string(n_accept)
             + " proposals counted as accepted (each at the point itself)."
             + never_moved_advice);
    } else if (rarely_accepted && !most_divergent && !most_at_max) {
        char rate[32];
        // Two significant digits keep a tiny rate readable, such as 0.0046 for 0.00456, where a
        // fixed number of decimals could show plain zero.
        std::snprintf(rate, sizeof rate, "%.2g", mean(stats.accept_prob));
        warn(std::string("The mean acceptance rate of the ") + std::to_string(n_kept)
             + " kept iterations was " + rate
             + ": the chain barely moved. Try a smaller step size." + verdict);
    }
}

progress_display::progress_display(const char* name, const std::size_t n_burnin,
                                   const std::size_t n_total, const bool count_divergences)
    : name_(name),
      n_burnin_(n_burnin),
      n_total_(n_total),
      count_divergences_(count_divergences),
      start_(std::chrono::steady_clock::now()),
      last_shown_(start_)
{
    // tqdm failing to import or to start in any way leaves the text line.
    try {
        // Needs the interpreter lock, as it imports and calls Python. The bar keeps the standard
        // error found here, whereas the text line looks it up anew each time it is drawn.
        const py::object tqdm = guarded_attr(guarded_import("tqdm.auto"), "tqdm");
        py::dict kwargs;
        kwargs["total"] = n_total;
        kwargs["desc"] = name_;
        kwargs["file"] = standard_error();
        kwargs["mininterval"] = 0.1;
        kwargs["unit"] = "it";
        kwargs["dynamic_ncols"] = true;
        bar_ = guarded_call(tqdm, py::tuple(), kwargs);
    } catch (py::error_already_set& e) {
        if (is_interrupt(e)) {
            throw;
        }
        // draw picks the text line by testing for None, so bar_ must become None here and not stay
        // the null handle it starts as.
        bar_ = py::none();
    }
}

progress_display::~progress_display()
{
    if (finished_) {
        return;
    }
    // The run ended by an exception: leave the display in a clean state,
    // keeping the pending Python error (the exception itself) untouched.
    try {
        py::error_scope keep_error;
        // show lets a KeyboardInterrupt through, and an exception leaving a destructor would
        // terminate the process, so the handler below swallows everything.
        show(true);
    } catch (...) {
    }
}

void progress_display::update(const std::size_t draw_ind, const mcmc::transition_info_t& info)
{
    count(draw_ind, info);
    show_if_due();
}

void progress_display::count(const std::size_t draw_ind, const mcmc::transition_info_t& info)
{
    // draw_ind counts from 0. The total is set rather than incremented, so it is right whether or
    // not the display was drawn in between.
    n_done_ = draw_ind + 1;
    if (count_divergences_ && info.diverging) {
        ++n_divergent_;
    }
}

void progress_display::show_if_due()
{
    const auto now = std::chrono::steady_clock::now();
    // last_shown_ starts at construction, so a run shorter than 100 ms shows only its final state.
    if (now - last_shown_ >= std::chrono::milliseconds(100)) {
        last_shown_ = now;
        show(false);
    }
}

void progress_display::finish()
{
    // Set before drawing: if show throws a KeyboardInterrupt, the destructor will not draw and
    // close the display a second time.
    finished_ = true;
    show(true);
}

std::string progress_display::postfix() const
{
    // With 100 burn-in iterations, 100 done still reads warm-up and 101 reads sampling. The second
    // test makes a run without burn-in read sampling even at 0 done.
    std::string text = n_done_ <= n_burnin_ && n_burnin_ > 0 ? "warm-up" : "sampling";
    if (count_divergences_) {
        text += ", " + std::to_string(n_divergent_) + " divergent";
    }
    return text;
}

void progress_display::show(const bool final)
{
    if (off_) {
        return;
    }
    try {
        // error_already_set derives from std::exception, so its handler has to stand first;
        // otherwise a KeyboardInterrupt would just switch the display off.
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

void progress_display::draw(const bool final)
{
    if (!bar_.is_none()) {
        py::dict no_refresh;
        // Leaves the repainting to the update call, so that a new postfix does not cause one of
        // its own.
        no_refresh["refresh"] = false;
        guarded_call(guarded_attr(bar_, "set_postfix_str"), py::make_tuple(postfix()), no_refresh);
        // tqdm's update takes an increment, not a total: with 40 shown and 65 done it is given 25.
        // n_shown_ moves only after the call has succeeded.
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
    // The guard avoids dividing by zero when no time has passed on the clock.
    std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? static_cast<double>(n_done_) / seconds : 0.0);
    // The carriage return writes over the previous line. Only the final drawing ends in a newline,
    // so the explicit flush below is what makes the others appear at once.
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

run_monitor::run_monitor(const char* name, const bool show_progress, const std::size_t n_burnin,
                         const std::size_t n_total, const bool count_divergences,
                         lock_pulse* pulse)
    : pulse_(pulse)
{
    if (pulse_) {
        pulse_->show_progress(show_progress);
    }
    if (show_progress) {
        // Constructing the display may import tqdm, so a run_monitor has to be created while the
        // interpreter lock is held, before a run releases it.
        progress_.emplace(name, n_burnin, n_total, count_divergences);
    }
}

mcmc::run_options_t run_monitor::options(mcmc::chain_stats_t* stats)
{
    mcmc::run_options_t out;
    out.stats = stats;
    // The observer keeps plain pointers to progress_ and signal_raised_, so the run_monitor must
    // outlive the options and must not move while the run goes on.
    progress_display* progress = progress_ ? &*progress_ : nullptr;
    bool* signal_raised = &signal_raised_;
    // A signal handler's exception between iterations interrupts the run.
    auto check_signals = [signal_raised] {
        // The flag is set before the throw because a signal handler may raise any exception type;
        // interrupted_by relies on it for those that are not KeyboardInterrupt.
        if (PyErr_CheckSignals() != 0) {
            *signal_raised = true;
            throw py::error_already_set();
        }
    };
    if (pulse_) {
        lock_pulse* pulse = pulse_;
        out.observer = [progress, pulse, check_signals](std::size_t draw_ind,
                                                        std::size_t /*n_total*/,
                                                        const mcmc::transition_info_t& info) {
            // Counting happens on every iteration, even without the lock, since count touches no
            // Python object; otherwise divergences between two pulses would be missed.
            if (progress) {
                progress->count(draw_ind, info);
            }
            if (pulse->due()) {
                pulse->with_lock([progress, &check_signals] {
                    // Signals come before the display, so an interrupt ends the run without
                    // another drawing first.
                    check_signals();
                    if (progress) {
                        progress->show_if_due();
                    }
                });
            }
        };
        return out;
    }
    out.observer = [progress, check_signals](std::size_t draw_ind, std::size_t /*n_total*/,
                                             const mcmc::transition_info_t& info) {
        // Without a pulse the run has kept the interpreter lock, so signals and progress are
        // handled directly after each iteration.
        stopping_at_exit([&] {
            // Compiled callables never return to the interpreter's own check,
            // and an iteration may call none at all (NUTS at depth 0).
            check_signals();
            if (progress) {
                progress->update(draw_ind, info);
            }
        });
    };
    return out;
}

bool run_monitor::interrupted_by(const py::error_already_set& e) const
{
    return signal_raised_ || is_interrupt(e);
}

// For a run that ended normally. After an exception it is not needed, as the display's destructor
// draws the last state and closes the bar.
void run_monitor::finish()
{
    if (progress_) {
        progress_->finish();
    }
}

}  // namespace zorvi

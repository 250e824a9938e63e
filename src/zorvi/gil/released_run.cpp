#include "released_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "turns.hpp"

namespace zorvi {

namespace {

// signal.set_wakeup_fd(fd): the descriptor it replaces.
int set_wakeup_fd(const int fd)
{
    return guarded_method(guarded_import("signal"), "set_wakeup_fd", fd).cast<int>();
}

}  // namespace

released_run::~released_run()
{
    close_pipe();
}

released_run::scope::scope(released_run& run) : run_(run)
{
    run_.watch_signals();
    run_.next_poll_ns_ = coarse_now_ns();
    run_.tstate_ = PyEval_SaveThread();
}

released_run::scope::~scope()
{
    take_lock(run_.tstate_);
    run_.tstate_ = nullptr;
    run_.stop_watching();
}

bool released_run::signal_due()
{
    if (!main_thread_) {
        return false;
    }
    const std::int64_t now = coarse_now_ns();
    if (now < next_poll_ns_) {
        return false;
    }
    next_poll_ns_ = now + period_ns;
    if (check_first_ || pipe_[0] < 0) {
        check_first_ = false;
        return true;
    }
    return drain_wakeup_pipe();
}

void released_run::watch_signals()
{
    const py::object main_thread = guarded_method(guarded_import("threading"), "main_thread");
    const unsigned long main_ident = guarded_attr(main_thread, "ident").cast<unsigned long>();
    main_thread_ = PyThread_get_thread_ident() == main_ident
                   && PyInterpreterState_Get() == PyInterpreterState_Main();
    if (!main_thread_) {
        return;
    }
    // A signal may have arrived since the interpreter last looked.
    check_first_ = true;
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    try {
        previous_wakeup_fd_ = set_wakeup_fd(pipe_[1]);
    } catch (const py::error_already_set&) {
        close_pipe();
    }
}

// Bytes in the pipe mean signals arrived; they go on to the descriptor set
// before the run, if any, as its owner (an event loop) expects them.
bool released_run::drain_wakeup_pipe() noexcept
{
    unsigned char bytes[64];
    bool any = false;
    ssize_t n;
    while ((n = read(pipe_[0], bytes, sizeof bytes)) > 0) {
        any = true;
        if (previous_wakeup_fd_ >= 0) {
            (void)!write(previous_wakeup_fd_, bytes, static_cast<std::size_t>(n));
        }
    }
    return any;
}

void released_run::stop_watching() noexcept
{
    if (pipe_[0] < 0) {
        return;
    }
    drain_wakeup_pipe();
    try {
        py::error_scope keep_error;
        set_wakeup_fd(previous_wakeup_fd_);
    } catch (...) {
        // Python's own call refuses nothing it accepted a moment before.
    }
    previous_wakeup_fd_ = -1;
    close_pipe();
}

void released_run::close_pipe() noexcept
{
    for (int& fd : pipe_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

}  // namespace zorvi

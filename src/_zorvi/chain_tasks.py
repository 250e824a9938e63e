"""The chains of a k-chain object as tasks of a concurrent.futures executor
(a process pool, a thread pool, Dask's `client.get_executor()`).

The extension builds one one-chain object per chain (a copy of the chain at
its start) and calls `run_tasks`; each task runs `run_chain` wherever the
executor puts it and sends back its run's draws, statistics, state, the
stream's outputs it drew, and the warnings its run raised. The extension
checks every result against what its task was sent before any chain takes
one, then issues each chain's warnings in the calling process, prefixed
"chain j: " as a run there would (chain_run.hpp).

A task's warnings are recorded per thread: `warnings.catch_warnings` swaps
process-wide state, which is not safe from several threads at once (a thread
pool, a Dask worker with several threads), so one recording window is opened
per process, by its first task (or by the caller, for tasks that run in its
own process), and routes each warning to the task of the thread that raised
it; other threads' warnings go where they went before.
"""

import concurrent.futures
import contextlib
import importlib
import os
import threading
import uuid
import warnings

# This process, as a task sees it: a forked worker keeps the token but not
# the pid, another host's worker has neither.
_PROCESS = (uuid.uuid4().hex, os.getpid())


def run_tasks(executor, objects, log_density, grad_log_density, n_samples, n_burnin, n_adapt):
    """Each one-chain object's run as a task of `executor`, their results in
    order. A callable the executor cannot send is refused before any task is;
    any exception while waiting (a task's, Ctrl-C) cancels the tasks not yet
    started and goes on."""
    check_picklable(executor, "log_density", log_density)
    if grad_log_density is not None:
        check_picklable(executor, "grad_log_density", grad_log_density)
    caller = (_PROCESS[0], os.getpid())
    futures = []
    with _window_held():
        try:
            for sampler in objects:
                futures.append(executor.submit(run_chain, sampler, caller, log_density,
                                               grad_log_density, n_samples, n_burnin, n_adapt))
            return [f.result() for f in futures]
        except BaseException:
            for f in futures:
                f.cancel()
            raise


def check_picklable(executor, what, callable_):
    """A TypeError (one line) for a callable the executor cannot send: Dask's
    executor pickles with cloudpickle, any other with pickle; a thread pool
    sends nothing and takes every callable."""
    if isinstance(executor, concurrent.futures.ThreadPoolExecutor):
        return
    dask = type(executor).__module__.startswith("distributed")
    pickler = "cloudpickle" if dask else "pickle"
    try:
        importlib.import_module(pickler).dumps(callable_)
    except Exception as error:
        reason = str(error).split("\n", 1)[0]
        raise TypeError(f"{what} cannot be pickled ({pickler}, as {type(executor).__name__} "
                        f"sends it), so no task was sent: {reason}") from None


def run_chain(sampler, caller, log_density, grad_log_density, n_samples, n_burnin, n_adapt):
    """One chain's task: the one-chain object's run, as (draws, sample_stats,
    state, the stream's outputs drawn, the run's warnings as (category,
    message) pairs). zorvi's own warnings are handed to the list rather than
    issued; the callables' are recorded as the filters where the task runs
    let them through."""
    in_caller = caller == (_PROCESS[0], os.getpid())
    with _recorded(opens_window=not in_caller) as log:
        result = sampler._sample_chain(log, log_density, grad_log_density, n_samples, n_burnin,
                                       n_adapt)
    return result + (log,)


_lock = threading.Lock()
_logs = {}  # thread ident -> the log of the task it runs
_holders = 0  # callers and tasks holding the window open
_window = None  # the open warnings.catch_warnings, while any holds it


def _forget_after_fork():
    """A worker forked while the caller held the window (a process pool
    starts its workers as tasks are submitted) holds none of it: its first
    task opens its own (within the inherited one, which passes its warnings
    on), and the lock starts free."""
    global _lock, _logs, _holders, _window
    _lock, _logs, _holders, _window = threading.Lock(), {}, 0, None


os.register_at_fork(after_in_child=_forget_after_fork)


@contextlib.contextmanager
def _window_held():
    """The recording window held open: by a task that runs in a process of
    its own, or by the caller around all its tasks (opened and closed in the
    caller's thread, so that it nests within the caller's own windows)."""
    global _holders, _window
    with _lock:
        if _holders == 0:
            _window = _open_window()
        _holders += 1
    try:
        yield
    finally:
        with _lock:
            _holders -= 1
            if _holders == 0:
                _window.__exit__(None, None, None)
                _window = None


@contextlib.contextmanager
def _recorded(opens_window):
    """This thread's warnings, as (category, message), while it lives. A task
    in the caller's process records only while the caller holds the window:
    one still running after the caller gave up on it warns as any thread."""
    log, ident = [], threading.get_ident()
    with _window_held() if opens_window else contextlib.nullcontext():
        outer = _logs.get(ident)  # a task run from inside another's callable
        _logs[ident] = log
        try:
            yield log
        finally:
            if outer is None:
                del _logs[ident]
            else:
                _logs[ident] = outer


def _open_window():
    window = warnings.catch_warnings()
    window.__enter__()
    shown = warnings.showwarning

    def route(message, category, filename, lineno, file=None, line=None):
        log = _logs.get(threading.get_ident())
        if log is None:
            shown(message, category, filename, lineno, file, line)
        else:
            log.append((category, str(message)))

    warnings.showwarning = route
    return window

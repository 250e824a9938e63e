"""The interpreter lock beside other threads: what a compiled run costs beside
a busy Python thread, how soon Ctrl-C stops a compiled run on the main
thread, and what the turns given to other threads cost a run whose log
density is a C-level callable (a numba dispatcher) at d = 10.

    python benchmarks/threads.py            # every table, 5 interleaved rounds
    python benchmarks/threads.py --rounds 3
    python benchmarks/threads.py --quick    # one round of short runs

1. Compiled NUTS (the standard Gaussian's compiled twin at d = 10, numba
   cfuncs through scipy.LowLevelCallable, 2000 + 450,000 iterations) in a worker thread, alone,
   beside a main thread running a pure-Python loop, and beside a process
   running that loop, at the default switch interval and at 0.1 s: wall
   seconds, and the run thread's CPU seconds. The process takes as much CPU
   time from the run as the thread does, without the interpreter lock, so
   thread/process is what the lock costs.
2. The same run on the main thread, interrupted by SIGINT sent from another
   thread after 0.3 s: seconds from the signal to the KeyboardInterrupt.
3. RWMH at d = 10 with a numba njit log density (the dispatcher, called as a
   Python object): ns per iteration at the default switch interval, which
   gives other threads a turn every 5 ms, and at a switch interval of 1000 s,
   where no turn falls due; and the same beside a ticker thread sleeping 1 ms
   at a time, with the ticks it got per second.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

from harness.gaussians import StandardGaussian
from harness.measures import platform_line

import numba  # noqa: E402
import numpy as np  # noqa: E402

import zorvi  # noqa: E402

DIM = 10


@numba.njit
def njit_value(x):
    return -0.5 * np.dot(x, x)


def nuts_run(n_burnin=2000, n_samples=450_000):
    """(wall seconds, this thread's CPU seconds) of one NUTS run on the
    standard Gaussian's compiled twin (counting nothing: no shared writes)."""
    f, g = StandardGaussian(DIM).compiled(counting=False).callables()
    s = zorvi.NUTS(x0=np.full(DIM, 0.1), n_burnin=n_burnin, n_adapt=2000,
                   n_samples=n_samples, seed=1)
    start, cpu = time.perf_counter(), time.thread_time()
    s.sample(f, g)
    return time.perf_counter() - start, time.thread_time() - cpu


def worker_run(busy, sizes):
    """Wall and CPU seconds of a compiled NUTS run in a worker thread, with the
    main thread waiting ("alone"), running a Python loop ("thread"), or waiting
    beside a process running the same loop ("process": the same demand on the
    CPU without the interpreter lock)."""
    spinner = None
    if busy == "process":
        spinner = subprocess.Popen([sys.executable, "-c", "x = 0\nwhile True: x += 1"])
        time.sleep(0.2)
    result = []
    t = threading.Thread(target=lambda: result.append(nuts_run(*sizes)))
    t.start()
    if busy == "thread":
        x = 0
        while t.is_alive():
            x += 1
    t.join()
    if spinner:
        spinner.kill()
        spinner.wait()
    return result[0]


def beside_busy_thread(rounds, sizes):
    rows = ["switch s   alone s  thread s  process s  thread/alone  thread/process  "
            "cpu s (alone, thread)"]
    for interval in (0.005, 0.1):
        sys.setswitchinterval(interval)
        runs = {"alone": [], "thread": [], "process": []}
        for _ in range(rounds):
            for busy in runs:
                runs[busy].append(worker_run(busy, sizes))
        sys.setswitchinterval(0.005)
        wall = {k: statistics.median(r[0] for r in v) for k, v in runs.items()}
        cpu = {k: statistics.median(r[1] for r in v) for k, v in runs.items()}
        rows.append(f"{interval:>8.3f}  {wall['alone']:>8.3f}  {wall['thread']:>8.3f}  "
                    f"{wall['process']:>9.3f}  {wall['thread'] / wall['alone']:>12.2f}  "
                    f"{wall['thread'] / wall['process']:>14.2f}  "
                    f"{cpu['alone']:.3f}, {cpu['thread']:.3f}")
    return rows


def sigint_latency(rounds):
    delays = []
    for _ in range(rounds):
        sent = []

        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(0.3, interrupt)
        timer.start()
        try:
            nuts_run(n_burnin=10**8, n_samples=1)
        except KeyboardInterrupt:
            delays.append(time.perf_counter() - sent[0])
        timer.join()
    return [f"SIGINT to KeyboardInterrupt, s: median {statistics.median(delays):.4f}, "
            f"max {max(delays):.4f} over {rounds}"]


def rwmh_ns(n_burnin, ticker):
    stop, ticks = threading.Event(), [0]

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    t = threading.Thread(target=tick) if ticker else None
    if t:
        t.start()
    s = zorvi.RWMH(x0=np.full(DIM, 0.1), n_burnin=n_burnin, n_samples=1, seed=1,
                   scale=2.4 / np.sqrt(DIM))
    before = ticks[0]
    start = time.perf_counter()
    s.sample(njit_value)
    seconds = time.perf_counter() - start
    during = ticks[0] - before
    if t:
        stop.set()
        t.join()
    return 1e9 * seconds / (n_burnin + 1), during / seconds


def turns_cost(rounds, n_burnin=300_000):
    njit_value(np.zeros(DIM))
    rows = ["switch s    ticker   ns/iter   ticks/s"]
    for ticker in (False, True):
        results = {0.005: [], 1000.0: []}
        for _ in range(rounds):
            for interval in results:
                sys.setswitchinterval(interval)
                results[interval].append(rwmh_ns(n_burnin, ticker))
        sys.setswitchinterval(0.005)
        for interval, runs in results.items():
            ns = statistics.median(r[0] for r in runs)
            rate = statistics.median(r[1] for r in runs)
            rows.append(f"{interval:>8g}  {str(ticker):>8}  {ns:>8.0f}  {rate:>8.0f}")
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="one round of short runs")
    args = parser.parse_args(argv)
    # (warm-up, kept) of the compiled NUTS runs; RWMH's iterations
    sizes, rwmh = ((200, 2000), 3000) if args.quick else ((2000, 450_000), 300_000)
    rounds = 1 if args.quick else args.rounds
    nuts_run(n_burnin=100, n_samples=100)  # compiled and warm
    print(f"# {platform_line()}")
    for line in beside_busy_thread(rounds, sizes):
        print(line, flush=True)
    print()
    for line in sigint_latency(rounds):
        print(line, flush=True)
    print()
    for line in turns_cost(rounds, rwmh):
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The cost of a leapfrog step with a diagonal metric against the identity,
and the memory a diagonal metric takes, from d = 10 to 10^5.

NUTS (multinomial) in its kept phase with a fixed step size, on the
standard Gaussian's compiled twin (benchmarks/harness: numba cfuncs given as
scipy.LowLevelCallable, so that the time is the engine's and the target's),
with three metrics:

  identity   no precond
  diag       precond given as a 1-D array (the mass matrix's diagonal,
             entries spread from 0.8 to 1.25)
  learnt     adapt_metric="diag", learnt in the warm-up

Every chain first runs a short untimed warm-up (step size adapted to
target_accept 0.8, and for "learnt" the metric too), then continues in its
kept phase (n_burnin = n_adapt = 0) at that fixed step size; rounds
interleave the metrics and each round's CPU time per leapfrog step (process
time over the sum of sample_stats["n_steps"]) is kept; the table gives
medians. "engine" takes the target's own cost off (the same
numba bodies called in a compiled loop as often as the run called them).

Memory: each metric at each size in a fresh subprocess after the untimed
run, the peak resident size of one run (VmHWM, reset through
/proc/self/clear_refs before it) minus the resident size before it, minus
the draws' bytes.

    python benchmarks/metric_cost.py [--dims 10,100,1000,10000,100000] [--rounds 5]
        [--memory-dims 10000,100000] [--out benchmarks/results/metric-cost.json]
    python benchmarks/metric_cost.py --quick     # d = 10, one round, no memory cases
"""

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time
import warnings

import harness
from harness.gaussians import StandardGaussian
from harness.measures import platform_line

import numpy as np  # noqa: E402  (after harness: one BLAS thread)

import zorvi  # noqa: E402

# The kept-phase runs continue a tuned chain, by design.
warnings.filterwarnings("ignore", "NUTS ran without a warm-up")

METRICS = ["identity", "diag", "learnt"]
DIMS = [10, 100, 1000, 10_000, 100_000]
MAX_DEPTH = 8
WARMUP = 60  # every chain's untimed warm-up


def n_iter(d):
    """About 10^6 / d iterations: a few tenths of a second per run."""
    return max(10, 1_000_000 // d)


def make_chain(metric, d, f, g):
    """A NUTS chain in its kept phase at a fixed step size, after an untimed
    warm-up."""
    x0 = np.random.default_rng(1).standard_normal(d)
    options = {"learnt": dict(adapt_metric="diag"),
               "diag": dict(precond=np.linspace(0.8, 1.25, d))}.get(metric, {})
    s = zorvi.NUTS(x0=x0, seed=3, multinomial=True, max_tree_depth=MAX_DEPTH,
                   target_accept=0.8, n_burnin=WARMUP, n_adapt=WARMUP, n_samples=1, **options)
    s.sample(f, g)
    assert s.tuned and (s.precond.size == 0 or s.precond.ndim == 1)  # identity: empty
    s.n_burnin = s.n_adapt = 0
    s.n_samples = n_iter(d)
    return s


def timed_run(s, ct):
    """CPU seconds per leapfrog step of one run, and target calls per step."""
    ct.reset()
    t0 = time.process_time()
    s.sample(*ct.callables())
    secs = time.process_time() - t0
    steps = int(s.sample_stats["n_steps"].sum())
    grads, values = ct.counts()
    return secs / steps, values / steps, grads / steps


def target_cost(ct, reps=2000):
    """CPU seconds of one value call and one value-and-gradient call of the
    loop bodies, from a compiled loop."""
    reps = max(20, reps * 1000 // ct.target.d)
    return [ct.bare_seconds(reps, 0, time.process_time) / reps,
            ct.bare_seconds(0, reps, time.process_time) / reps]


def timings(dims, rounds):
    rows = []
    for d in dims:
        ct = StandardGaussian(d).compiled()
        chains = {m: make_chain(m, d, *ct.callables()) for m in METRICS}
        per_step = {m: [] for m in METRICS}
        costs = []
        for _ in range(rounds):
            costs.append(target_cost(ct))
            for m in METRICS:
                per_step[m].append(timed_run(chains[m], ct))
        value_s, grad_s = (statistics.median(c[i] for c in costs) for i in range(2))
        row = {"d": d, "iterations": n_iter(d)}
        for m in METRICS:
            t = statistics.median(r[0] for r in per_step[m])
            values, grads = per_step[m][0][1:]
            row[m] = {"us_per_step": t * 1e6,
                      "engine_us_per_step": (t - values * value_s - grads * grad_s) * 1e6,
                      "step_size": float(chains[m].scale)}
        rows.append(row)
        print(f"{d:>7} " + "  ".join(
            f"{m} {row[m]['us_per_step']:.3f} us ({row[m]['engine_us_per_step']:.3f} engine)"
            for m in METRICS), flush=True)
    return rows


def rss_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * resource.getpagesize()


def peak_rss_bytes():
    with open("/proc/self/status") as fh:
        line = next(x for x in fh if x.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024


def memory_case(metric, d):
    """Run in a subprocess: bytes beyond the draws at the peak of one run."""
    f, g = StandardGaussian(d).compiled().callables()
    s = make_chain(metric, d, f, g)
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")  # resets the peak resident size to the current one
    before = rss_bytes()
    draws = s.sample(f, g)
    return peak_rss_bytes() - before - draws.nbytes


def memory(dims):
    out = {}
    for d in dims:
        for m in METRICS:
            res = subprocess.run([sys.executable, __file__, "--memory-case", m, str(d)],
                                 check=True, capture_output=True, text=True)
            out[f"{m}/{d}"] = int(res.stdout.split()[-1])
    return out


def table(rows, mem):
    lines = [f"{'d':>7} {'identity us':>12} {'diag us':>9} {'learnt us':>10} "
             f"{'diag/id':>8} {'learnt/id':>10} {'engine diag/id':>15} {'engine learnt/id':>17}"
             f"{'MB beyond (id, diag, learnt)':>30}"]
    for r in rows:
        us = [r[m]["us_per_step"] for m in METRICS]
        eng = [r[m]["engine_us_per_step"] for m in METRICS]
        mb = ", ".join(f"{mem[f'{m}/{r['d']}'] / 2**20:.1f}" if f"{m}/{r['d']}" in mem else "-"
                       for m in METRICS)
        lines.append(f"{r['d']:>7} {us[0]:>12.3f} {us[1]:>9.3f} {us[2]:>10.3f} "
                     f"{us[1] / us[0]:>8.2f} {us[2] / us[0]:>10.2f} {eng[1] / eng[0]:>15.2f} "
                     f"{eng[2] / eng[0]:>17.2f}{mb:>30}")
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dims", default=",".join(map(str, DIMS)))
    ap.add_argument("--memory-dims", default="10000,100000")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--memory-case", nargs=2, metavar=("METRIC", "D"), help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true",
                    help="d = 10, one round, no memory cases, into metric-cost-quick.json")
    ap.add_argument("--out", type=pathlib.Path, default=None,
                    help="default benchmarks/results/metric-cost[-quick].json")
    args = ap.parse_args(argv)
    if args.quick:
        args.dims, args.rounds, args.memory_dims = "10", 1, ""
    out = args.out or harness.RESULTS / ("metric-cost-quick.json" if args.quick
                                         else "metric-cost.json")
    if args.memory_case:
        print(memory_case(args.memory_case[0], int(args.memory_case[1])))
        return 0
    head = (f"# {platform_line()}; NUTS multinomial, max_tree_depth {MAX_DEPTH}, "
            f"step size adapted to 0.8 in {WARMUP} warm-up iterations, CPU us per leapfrog step, medians of "
            f"{args.rounds} interleaved rounds; load {os.getloadavg()[0]:.1f}")
    print(head, flush=True)
    rows = timings([int(v) for v in args.dims.split(",")], args.rounds)
    mem = memory([int(v) for v in args.memory_dims.split(",") if v])
    text = head + "\n" + table(rows, mem)
    print("\n" + text)
    out.write_text(json.dumps({"rows": rows, "memory_bytes": mem, "table": text},
                                   indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

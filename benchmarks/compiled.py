"""Compiled targets: what zorvi adds per target call when the target is a
numba cfunc, the throughput of two chains in two threads against one, and NUTS
effective draws per second against nutpie's numba route and BlackJAX.

    python benchmarks/compiled.py                       # every table
    python benchmarks/compiled.py --nuts-only --quick   # the NUTS comparison, 2 chains, 200 + 200
    python benchmarks/compiled.py --nuts-only --targets gauss10 --samplers zorvi,nutpie --repeat 5

The NUTS comparison runs the targets gauss10, gauss100, eight_schools and
logistic (and, when named with --targets, scaled50, iso100, corr100 and
scaled2000). zorvi's NUTS (efficiency.py's settings) and nutpie's NUTS call
the same numba bodies, each target's compiled twin (benchmarks/harness),
through C function pointers: zorvi through scipy.LowLevelCallable, nutpie
through the cfunc addresses its PyMC route builds (no PyMC involved).
BlackJAX runs the target's jitted JAX density. Every chain is one chain on
one core; chains run one after another from the harness's start points and
seeds. Compile times (numba, JAX) are reported apart from the sampling times.
Rows merge into benchmarks/results/compiled-nuts.json (compiled-nuts-quick.json
with --quick), and the table goes beside it with the suffix .md.
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import peers, protocol, report, runs, tables
from harness.gaussians import StandardGaussian
from harness.measures import environment, load_average, platform_line
from harness.targets import TARGETS, check_names

import numpy as np  # noqa: E402  (after harness: one BLAS thread)

DIM = 10
SETTINGS = {
    "RWMH": dict(scale=2.4 / np.sqrt(DIM)),
    "MALA": dict(scale=1.2 / DIM ** (1 / 6)),
    "HMC": dict(scale=0.5 / DIM ** 0.25, n_leap=8),
    "NUTS": dict(scale=0.5),
    "AutoMALA": dict(),
}
ITERATIONS = {"RWMH": 2_000_000, "MALA": 1_000_000, "HMC": 100_000, "NUTS": 100_000,
              "AutoMALA": 100_000}
ENGINE_BENCH = harness.BENCHMARKS.parent / "build/engine-bench/engine_bench"

NUTS_TARGETS = ["gauss10", "gauss100", "eight_schools", "logistic"]
# Targets with compiled twins beyond the default ones, run when named.
MORE_TARGETS = ["scaled50", "iso100", "corr100", "scaled2000"]
SAMPLERS = {
    "zorvi": lambda t, p: runs.run_zorvi_compiled(t, p),
    "zorvi-adapt": lambda t, p: runs.run_zorvi_compiled(t, p, adapt_metric="diag",
                                                        multinomial=True),
    "nutpie": peers.run_nutpie_compiled,
    "blackjax": peers.run_blackjax,
}
NOTES = {"zorvi": runs.NOTES["compiled"],
         "zorvi-adapt": "zorvi NUTS as above with adapt_metric='diag', multinomial=True",
         "nutpie": peers.NOTES["nutpie-compiled"], "blackjax": peers.NOTES["blackjax"]}


def per_call(ct, name, n_samples):
    """(target calls, thread seconds of the run, of the bare calls) of one run."""
    import zorvi

    f, g = ct.callables()
    s = getattr(zorvi, name)(x0=np.full(DIM, 0.1), n_samples=n_samples, seed=1,
                             **SETTINGS[name])
    s.sample(f, g, n_samples=min(1000, n_samples))  # warm-up (stores its n_samples)
    ct.reset()
    s.n_samples = n_samples
    start = time.thread_time()
    s.sample(f, g)
    seconds = time.thread_time() - start
    n_grad, n_value = ct.counts()
    return n_value + n_grad, seconds, ct.bare_seconds(n_value, n_grad)


def rwmh_outside(ct, rounds=7, n_samples=200_000):
    """RWMH at d = DIM with a compiled target: ns per iteration, the target's
    own ns per call, the engine's time for the iteration's mandated variates
    (DIM normals and a uniform, from `engine_bench variates`), and what is
    left, each the median over interleaved rounds. Runs of moderate length,
    repeated on one object, keep page faults of fresh draws out of it."""
    import zorvi

    f, _ = ct.callables()
    s = zorvi.RWMH(x0=np.full(DIM, 0.1), n_samples=n_samples, seed=1, **SETTINGS["RWMH"])
    s.sample(f)
    rows = []
    for _ in range(rounds):
        variates = float(subprocess.run([str(ENGINE_BENCH), "variates", str(DIM)], check=True,
                                        capture_output=True, text=True).stdout)
        start = time.thread_time()
        s.sample(f)
        per_iter = 1e9 * (time.thread_time() - start) / n_samples
        target = 1e9 * ct.bare_seconds(n_samples, 0) / n_samples
        rows.append((per_iter, target, variates, per_iter - target - variates))
    return [statistics.median(column) for column in zip(*rows)]


def threads(ct, n_threads, n_samples):
    """Draws per wall second and per thread CPU second of n_threads chains,
    one per thread, on one twin that counts nothing (no shared writes)."""
    import zorvi

    f, g = ct.callables()

    def chain(i):
        s = zorvi.NUTS(x0=np.full(DIM, 0.1), n_samples=n_samples, seed=i + 1)
        start = time.thread_time()
        s.sample(f, g)
        return time.thread_time() - start

    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=n_threads) as pool:
        cpu = list(pool.map(chain, range(n_threads)))
    wall = time.perf_counter() - start
    return n_threads * n_samples / wall, n_threads * n_samples / sum(cpu), wall


def call_costs(scale):
    """The per-call and thread tables; scale shortens every run (--quick)."""
    import numba

    target = StandardGaussian(DIM)
    ct = target.compiled()
    print(f"# {platform_line()}, numba {numba.__version__}, d = {DIM}, "
          f"load average {load_average()}")
    print(f"{'sampler':10} {'iterations':>10} {'target calls':>12} {'ns/iter':>8} "
          f"{'ns/call':>8} {'target ns/call':>14} {'zorvi ns/call':>13}")
    for name, n in ITERATIONS.items():
        n = max(10, int(n * scale))
        calls, seconds, bare = per_call(ct, name, n)
        print(f"{name:10} {n:>10} {calls:>12} {1e9 * seconds / n:>8.1f} "
              f"{1e9 * seconds / calls:>8.1f} {1e9 * bare / calls:>14.1f} "
              f"{1e9 * (seconds - bare) / calls:>13.1f}")
    if ENGINE_BENCH.exists():
        rounds = 7 if scale == 1 else 1
        per_iter, own, variates, rest = rwmh_outside(ct, rounds, max(10, int(200_000 * scale)))
        print(f"\nRWMH, d = {DIM}, ns per iteration (medians of {rounds} interleaved rounds)")
        print(f"{'iteration':>10} {'target':>8} {'variates':>9} {'rest':>6}")
        print(f"{per_iter:>10.1f} {own:>8.1f} {variates:>9.1f} {rest:>6.1f}")
    else:
        print(f"\n(no {ENGINE_BENCH}: `make bench` builds it; RWMH split skipped)")
    quiet = target.compiled(counting=False)
    threads(quiet, 1, 1000)
    print("\nNUTS chains  draws/s (wall)  draws/s (thread CPU)  wall s")
    for n_threads in (1, 2):
        per_wall, per_cpu, wall = threads(quiet, n_threads, max(10, int(200_000 * scale)))
        print(f"{n_threads} thread{'s' if n_threads > 1 else ' '}   {per_wall:14.0f}  "
              f"{per_cpu:20.0f}  {wall:6.2f}")


def nuts_rows(tname, samplers, proto, repeat):
    """Every sampler's row on one target. With repeat > 1, rounds interleave
    the samplers, so that drift in the machine's load touches them alike; the
    same seeds give the same draws, so only the times differ (medians kept)."""
    target = TARGETS[tname]()
    if {"zorvi", "zorvi-adapt", "nutpie"} & set(samplers):
        ct = target.compiled()
        if "nutpie" in samplers:
            ct.nutpie_cfuncs()
        diff = ct.check()
        print(f"== {target.title}: numba compile {ct.compile_s:.1f} s, compiled against numpy "
              f"{diff:.1e} relative", flush=True)
    else:
        print(f"== {target.title}", flush=True)
    load_before = load_average()
    done = {s: [] for s in samplers}
    for _ in range(repeat):
        for s in list(done):
            try:
                done[s].append(SAMPLERS[s](target, proto))
            except ImportError as e:  # a peer `make bench` installs
                print(f"{s:<9} skipped: {e}", flush=True)
                del done[s]
    rows = {}
    for s in done:
        result = done[s][0]
        times = [(r.wall, r.cpu) for r in done[s]]
        result.wall, result.cpu = (statistics.median(t[i] for t in times) for i in range(2))
        if repeat > 1:
            result.extra["wall_seconds_each"] = [round(t[0], 4) for t in times]
        rows[s] = report.row(tname, s, proto, result, target, NOTES[s], load_before)
        print(report.line(rows[s]), flush=True)
    return rows


def nuts_comparison(args, proto, targets, samplers):
    out = args.out or harness.RESULTS / ("compiled-nuts-quick.json" if args.quick
                                         else "compiled-nuts.json")
    results = report.load(out)
    results.setdefault("environment", {}).update(environment(
        ("zorvi", "nutpie", "jax", "blackjax", "arviz", "numba", "scipy")))
    print(f"\nNUTS with compiled targets, {proto.chains} chains x ({proto.warmup} + "
          f"{proto.draws}) draws, one after another", flush=True)
    for tname in targets:
        for s, r in nuts_rows(tname, samplers, proto, args.repeat).items():
            results["rows"][f"{tname}/{s}"] = r
        report.save(out, results)
    text = tables.compiled_block(results, out.name, NUTS_TARGETS + MORE_TARGETS, list(SAMPLERS))
    md = report.write_markdown(out, text, "compiled.py")
    print("\n" + text + f"\nwrote {out} and {md}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nuts-only", action="store_true",
                    help="only the NUTS comparison (not the per-call and thread tables)")
    ap.add_argument("--targets", default=",".join(NUTS_TARGETS),
                    help="NUTS comparison: comma-separated, from "
                    f"{', '.join(NUTS_TARGETS + MORE_TARGETS)}")
    ap.add_argument("--samplers", default=",".join(SAMPLERS),
                    help=f"NUTS comparison: comma-separated, from {', '.join(SAMPLERS)}")
    protocol.add_arguments(ap)
    ap.add_argument("--repeat", type=int, default=1,
                    help="run every row this many times, rounds interleaved; median times")
    ap.add_argument("--out", type=pathlib.Path, default=None,
                    help="results JSON (default benchmarks/results/compiled-nuts[-quick].json)")
    args = ap.parse_args(argv)
    proto = protocol.from_arguments(args)
    targets = check_names(ap, [t for t in args.targets.split(",") if t],
                          NUTS_TARGETS + MORE_TARGETS)
    samplers = check_names(ap, [s for s in args.samplers.split(",") if s], list(SAMPLERS))
    if not args.nuts_only:
        call_costs(1e-3 if args.quick else 1.0)
    nuts_comparison(args, proto, targets, samplers)
    return 0


if __name__ == "__main__":
    sys.exit(main())

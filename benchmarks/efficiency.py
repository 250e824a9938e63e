"""Sampling efficiency: zorvi's five samplers against the Python samplers a
user would pick instead, on targets with a known (or exactly computed) truth.

For every (target, sampler) pair: effective sample size (ArviZ bulk ESS, the
minimum over parameters) per second of wall time and per 1000 gradient
evaluations, and the error of the posterior means in posterior-sd units. Wall
time and evaluation counts cover warm-up and kept draws of all chains; chains
run one after another in one thread.

Samplers (settings in harness/runs.py and harness/peers.py, and in
benchmarks/README.md):
  zorvi RWMH, MALA, HMC, NUTS, AutoMALA, and NUTS-pair (NUTS given one
  callable returning the log density and the gradient together); emcee (ensemble, gradient-free);
  mici (dynamic multinomial HMC); nutpie (from a Python callable); BlackJAX
  NUTS on a jitted JAX density (the compiled reference; compile time apart).

Every peer that takes Python callables gets the same numpy-vectorised log
density and gradient as zorvi, wrapped in counters. On the costly target
(logistic20k) the peers that accept one function for both (mici, nutpie) get
the joint one that NUTS-pair gets. Results are merged into a
JSON file keyed by (target, sampler), so rows can be re-run selectively, and
the Markdown table is rewritten from all rows of that file.

    python benchmarks/efficiency.py                       # every row
    python benchmarks/efficiency.py --samplers NUTS,AutoMALA --targets gauss10
    python benchmarks/efficiency.py --quick               # short runs, own files
    python benchmarks/efficiency.py --table-only          # rewrite the table
"""

import argparse
import pathlib
import statistics
import sys

import harness
from harness import peers, protocol, report, runs, tables
from harness.measures import environment, load_average
from harness.targets import TARGETS, check_names

PEERS = ["emcee", "mici", "nutpie", "blackjax"]
SAMPLERS = runs.ZORVI + PEERS
TARGET_NAMES = list(TARGETS)[:11]  # the targets with a truth of their own
README_START = "<!-- efficiency table: benchmarks/efficiency.py --readme -->"
README_END = "<!-- end of efficiency table -->"


def run(sampler, target, proto):
    if sampler in runs.ZORVI:
        return runs.run_zorvi(sampler, target, proto)
    return peers.PEERS[sampler](target, proto)


def measure(tname, target, sampler, proto, repeat):
    """One row; with repeat > 1 the same seeds again, the median times kept."""
    load_before = load_average()
    try:
        result = run(sampler, target, proto)
        times = [(result.wall, result.cpu)]
        for _ in range(repeat - 1):  # same seeds: only the times differ
            again = run(sampler, target, proto)
            times.append((again.wall, again.cpu))
    except protocol.BudgetExceeded:
        return {"target": tname, "sampler": sampler, "status":
                f"stopped after {proto.budget:.0f} s budget", "date": report.now()}
    if repeat > 1:
        result.extra["wall_seconds_each"] = [round(t[0], 3) for t in times]
        result.wall, result.cpu = (statistics.median(t[i] for t in times) for i in range(2))
    notes = runs.NOTES.get(sampler) or peers.NOTES[sampler]
    return report.row(tname, sampler, proto, result, target, notes, load_before)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--targets", default=",".join(TARGET_NAMES),
                    help=f"comma-separated, from {', '.join(TARGETS)}")
    ap.add_argument("--samplers", default=",".join(SAMPLERS),
                    help=f"comma-separated, from {', '.join(SAMPLERS)}")
    protocol.add_arguments(ap)
    ap.add_argument("--repeat", type=int, default=1,
                    help="run each row this many times and take the median times")
    ap.add_argument("--budget", type=float, default=1800.0,
                    help="seconds after which a row is abandoned (checked in the callables)")
    ap.add_argument("--out", type=pathlib.Path, default=None,
                    help="results JSON (default benchmarks/results/efficiency[-quick].json); "
                    "the table goes beside it with the suffix .md")
    ap.add_argument("--table-only", action="store_true", help="rewrite the table from the JSON")
    ap.add_argument("--readme", action="store_true",
                    help="also replace the table in benchmarks/README.md (between its markers)")
    args = ap.parse_args(argv)
    proto = protocol.from_arguments(args, budget=args.budget)
    out = args.out or harness.RESULTS / ("efficiency-quick.json" if args.quick
                                         else "efficiency.json")
    results = report.load(out)
    targets = check_names(ap, [t for t in args.targets.split(",") if t], list(TARGETS))
    samplers = check_names(ap, [s for s in args.samplers.split(",") if s], SAMPLERS)

    if not args.table_only:
        results.setdefault("environment", {}).update(environment())
        for tname in targets:
            target = TARGETS[tname]()
            print(f"== {target.title} (truth: {target.truth_note})", flush=True)
            for sname in samplers:
                try:
                    r = measure(tname, target, sname, proto, args.repeat)
                except (ImportError, runs.NotTuned) as e:
                    print(f"{sname:<9} skipped: {e}", flush=True)
                    continue
                print(report.line(r) if r["status"] == "ok" else f"{sname:<9} {r['status']}",
                      flush=True)
                results["rows"][f"{tname}/{sname}"] = r
                report.save(out, results)
    text = tables.efficiency_block(results, out.name, list(TARGETS), SAMPLERS, PEERS)
    md = report.write_markdown(out, text, "efficiency.py")
    print(f"\nwrote {out} and {md}")
    if args.readme:
        readme = harness.BENCHMARKS / "README.md"
        if not report.replace_between(readme, README_START, README_END, text):
            print(f"{readme}: markers {README_START} ... {README_END} not found")
            return 1
        print(f"updated the table in {readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

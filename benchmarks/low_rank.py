"""The low-rank metric: NUTS(adapt_metric="low_rank", multinomial=True)
beside the diagonal metric and nutpie's low-rank and diagonal adaptation, on
compiled targets (each target's compiled twin: the same bodies for zorvi and
nutpie), process CPU time.

    python benchmarks/low_rank.py --part ess        # rot10: ESS per 1000 gradients
    python benchmarks/low_rank.py --part cost       # scaled100/2000/10000: CPU per gradient
    python benchmarks/low_rank.py --part stretched  # stretched200: ESS per CPU second

Targets: rot10, N(0, Q diag(lambda) Q^T) in 10 dimensions with the variances
lambda log-spaced from 1 to 100 (condition number 100) and Q a random
rotation; stretched200, N(0, S (I + U diag(c - 1) U^T) S) in 200 dimensions,
sds S log-spaced from 0.3 to 3 and three orthonormal directions U stretched
c = 1000, 300 and 100 times in variance; scaledD, the independent Gaussian
with sds log-spaced from 0.1 to 10. Every run: the harness's start points
and seeds (--seed-set moves them), 1000 warm-up + 1000 kept draws per chain,
chains one after another in one thread. Rows merge into
benchmarks/results/low-rank.json (low-rank-quick.json with --quick).
"""

import argparse
import pathlib
import sys

import harness
from harness import peers, protocol, report, runs
from harness.measures import environment, load_average
from harness.targets import TARGETS, check_names

PARTS = {"ess": ["rot10"], "stretched": ["stretched200"],
         "cost": ["scaled100", "scaled2000", "scaled10000"]}
SAMPLERS = {
    "zorvi-diag": lambda t, p: runs.run_zorvi_compiled(t, p, adapt_metric="diag",
                                                       multinomial=True),
    "zorvi-low_rank": lambda t, p: runs.run_zorvi_compiled(t, p, adapt_metric="low_rank",
                                                           multinomial=True),
    "zorvi-dense": lambda t, p: runs.run_zorvi_compiled(t, p, adapt_metric="dense",
                                                        multinomial=True),
    "nutpie-diag": lambda t, p: peers.run_nutpie_compiled(t, p),
    "nutpie-low_rank": lambda t, p: peers.run_nutpie_compiled(t, p, adaptation="low_rank"),
}


def run(tname, samplers, proto, results):
    target = TARGETS[tname]()
    ct = target.compiled()
    if any(s.startswith("nutpie") for s in samplers):
        ct.nutpie_cfuncs()
    ct.check()
    for s in samplers:
        load_before = load_average()
        result = SAMPLERS[s](target, proto)
        r = report.row(tname, s, proto, result, target, s, load_before, seed_set=proto.seed_set)
        results["rows"][f"{tname}/{s}/{proto.seed_set}"] = r
        cpu, n_grad = r["cpu_seconds"], r["grad_evals"]
        print(f"{tname:13} {s:16} set {proto.seed_set}  ESS {r['ess_min']:7.0f}  "
              f"CPU {cpu:7.3f} s  grads {n_grad:8d}  us/grad {1e6 * cpu / n_grad:7.2f}  "
              f"ESS/1000 grads {1000 * r['ess_min'] / n_grad:6.1f}  "
              f"ESS/CPU s {r['ess_min'] / cpu:8.0f}  R-hat {r['rhat_max']:.3f}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--part", choices=sorted(PARTS), required=True)
    ap.add_argument("--samplers", default=",".join(SAMPLERS))
    ap.add_argument("--targets", default=None, help="comma-separated; default: the part's")
    protocol.add_arguments(ap)
    ap.add_argument("--out", type=pathlib.Path, default=None,
                    help="results JSON (default benchmarks/results/low-rank[-quick].json)")
    args = ap.parse_args(argv)
    if args.chains is None and args.part == "cost":
        args.chains = 1
    proto = protocol.from_arguments(args)
    out = args.out or harness.RESULTS / ("low-rank-quick.json" if args.quick else "low-rank.json")
    results = report.load(out)
    results.setdefault("environment", {}).update(environment(
        ("zorvi", "nutpie", "arviz", "numba", "scipy")))
    targets = check_names(ap, args.targets.split(",") if args.targets else PARTS[args.part],
                          list(TARGETS))
    samplers = check_names(ap, args.samplers.split(","), list(SAMPLERS))
    for tname in targets:
        run(tname, samplers, proto, results)
        report.save(out, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The low-rank metric: NUTS(adapt_metric="low_rank", multinomial=True)
beside the diagonal metric and nutpie's low-rank and diagonal adaptation, on
compiled targets (compiled.py's numba cfuncs: the same bodies for zorvi and
nutpie), process CPU time.

    python benchmarks/low_rank.py --part ess        # rot10: ESS per 1000 gradients
    python benchmarks/low_rank.py --part cost       # scaled100/2000/10000: CPU per gradient
    python benchmarks/low_rank.py --part stretched  # stretched200: ESS per CPU second

Targets: rot10, N(0, Q diag(lambda) Q^T) in 10 dimensions with the variances
lambda log-spaced from 1 to 100 (condition number 100) and Q a random
rotation; stretched200, N(0, S (I + U diag(c - 1) U^T) S) in 200 dimensions,
sds S log-spaced from 0.3 to 3 and three orthonormal directions U stretched
c = 1000, 300 and 100 times in variance; scaledD, efficiency.py's independent
Gaussian with sds log-spaced from 0.1 to 10. Every run: efficiency.py's start
points and seeds (--seed-set moves them), 1000 warm-up + 1000 kept draws per
chain, chains one after another in one thread. Rows merge into
benchmarks/results/low-rank.json.
"""

import argparse
import datetime
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import compiled  # noqa: E402  (imports efficiency first: one thread everywhere)
import efficiency  # noqa: E402

import numpy as np  # noqa: E402


class RotatedGaussian(efficiency.CorrelatedGaussian):
    """N(0, C) given C; the kernels are compiled.py's dense Gaussian ones."""

    def __init__(self, name, title, cov):
        self.name, self.title, self.d = name, title, cov.shape[0]
        self.prec = np.linalg.inv(cov)
        self.prec = 0.5 * (self.prec + self.prec.T)
        self.truth_mean = np.zeros(self.d)
        self.truth_sd = np.sqrt(np.diag(cov))
        self.truth_note = "exact"


compiled.KERNELS[RotatedGaussian] = (compiled.gauss_value, compiled.gauss_value_grad)


def rot10():
    rng = np.random.default_rng(0)
    q, _ = np.linalg.qr(rng.standard_normal((10, 10)))
    cov = q @ np.diag(np.logspace(0.0, 2.0, 10)) @ q.T
    return RotatedGaussian("rot10", "10-D Gaussian, condition number 100, random rotation",
                           0.5 * (cov + cov.T))


def stretched200():
    d = 200
    rng = np.random.default_rng(0)
    s = np.logspace(np.log10(0.3), np.log10(3.0), d)
    u, _ = np.linalg.qr(rng.standard_normal((d, 3)))
    inner = np.eye(d) + u @ np.diag([1e3 - 1.0, 3e2 - 1.0, 1e2 - 1.0]) @ u.T
    cov = s[:, None] * inner * s[None, :]
    return RotatedGaussian("stretched200", "200-D Gaussian, three directions stretched "
                           "1000, 300 and 100 times", 0.5 * (cov + cov.T))


TARGETS = {"rot10": rot10, "stretched200": stretched200,
           "scaled100": lambda: efficiency.ScaledGaussian(100),
           "scaled2000": lambda: efficiency.ScaledGaussian(2000),
           "scaled10000": lambda: efficiency.ScaledGaussian(10000)}
PARTS = {"ess": ["rot10"], "stretched": ["stretched200"],
         "cost": ["scaled100", "scaled2000", "scaled10000"]}
SAMPLERS = {
    "zorvi-diag": lambda ct, t, a: compiled.run_zorvi_nuts(
        ct, t, a.chains, a.warmup, a.draws, adapt_metric="diag", multinomial=True),
    "zorvi-low_rank": lambda ct, t, a: compiled.run_zorvi_nuts(
        ct, t, a.chains, a.warmup, a.draws, adapt_metric="low_rank", multinomial=True),
    "zorvi-dense": lambda ct, t, a: compiled.run_zorvi_nuts(
        ct, t, a.chains, a.warmup, a.draws, adapt_metric="dense", multinomial=True),
    "nutpie-diag": lambda ct, t, a: compiled.run_nutpie_nuts(
        ct, t, a.chains, a.warmup, a.draws),
    "nutpie-low_rank": lambda ct, t, a: compiled.run_nutpie_nuts(
        ct, t, a.chains, a.warmup, a.draws, adaptation="low_rank"),
}


def run(tname, samplers, args, results):
    target = TARGETS[tname]()
    ct = compiled.CompiledTarget(target)
    compiled.check(ct, target)
    for s in samplers:
        draws, (wall, cpu), n_grad, n_value, extra = SAMPLERS[s](ct, target, args)
        row = {"target": tname, "sampler": s, "seed_set": args.seed_set, "chains": args.chains,
               "warmup": args.warmup, "draws": args.draws, "cpu_seconds": cpu, "seconds": wall,
               "grad_evals": int(n_grad), "density_evals": int(n_value),
               "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "extra": extra}
        row.update(efficiency.measures(draws, target))
        results["rows"][f"{tname}/{s}/{args.seed_set}"] = row
        print(f"{tname:13} {s:16} set {args.seed_set}  ESS {row['ess_min']:7.0f}  "
              f"CPU {cpu:7.3f} s  grads {n_grad:8d}  us/grad {1e6 * cpu / n_grad:7.2f}  "
              f"ESS/1000 grads {1000 * row['ess_min'] / n_grad:6.1f}  "
              f"ESS/CPU s {row['ess_min'] / cpu:8.0f}  R-hat {row['rhat_max']:.3f}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--part", choices=sorted(PARTS), required=True)
    ap.add_argument("--samplers", default=",".join(SAMPLERS))
    ap.add_argument("--targets", default=None, help="comma-separated; default: the part's")
    ap.add_argument("--chains", type=int, default=None, help="default 4 (cost: 1)")
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--draws", type=int, default=1000)
    ap.add_argument("--seed-set", type=int, default=0)
    ap.add_argument("--out", type=pathlib.Path, default=efficiency.RESULTS / "low-rank.json")
    args = ap.parse_args(argv)
    if args.chains is None:
        args.chains = 1 if args.part == "cost" else 4
    efficiency.SEED_SHIFT = 10 * args.seed_set
    results = efficiency.load(args.out)
    results.setdefault("environment", {}).update(compiled.environment())
    targets = args.targets.split(",") if args.targets else PARTS[args.part]
    for tname in targets:
        run(tname, args.samplers.split(","), args, results)
        args.out.write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

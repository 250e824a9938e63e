"""AutoMALA against a hand-tuned MALA, per gradient.

For each target of the harness named below: MALA with its step
size tuned by a grid search (pilot runs with other seeds; the step with the
best minimum bulk ESS per gradient is then run with the measured seeds), and
AutoMALA as shipped, learning a diagonal metric, given the preconditioner
MALA gets, and each with `adapt_step_size=True`. Every sampler gets the same
counted Python callables in the pair form (one callable returning the log
density and the gradient), so "grads" are calls of that callable, the form in
which zorvi asks for no point twice in a row. The harness's protocol: 4
chains, 1000 warm-up and 2000 kept draws each, chain c from N(0, I) with
seed 100 + c, sampler seed 1000 + c (pilots 5000 + c).

Preconditioners. "id": the identity for both. "true": on the Gaussians the
exact covariance (MALA's proposal covariance) and its inverse (AutoMALA's mass
matrix), dense for the correlated ones; elsewhere diag(sd^2) and
diag(1 / sd^2) from the truths' sds. AutoMALA as shipped is compared with
MALA-id, every AutoMALA with a metric (learnt or given) with MALA-true.
"warned" counts the chains whose run warned that it hardly mixed.

    python benchmarks/automala_tuned.py                   # the table
    python benchmarks/automala_tuned.py --targets gauss10 --census
    python benchmarks/automala_tuned.py --quick   # gauss10, short runs, a 3-step grid
"""

import argparse
import dataclasses
import datetime
import json
import os
import pathlib
import platform
import sys
import time
import warnings

import harness
from harness.measures import min_ess
from harness.protocol import Counted, Protocol
from harness.targets import TARGETS as ALL_TARGETS

import numpy as np  # noqa: E402  (after harness: one BLAS thread)

TARGETS = ["gauss10", "gauss100", "eight_schools", "logistic", "banana", "scaled50"]


@dataclasses.dataclass(frozen=True)
class Sizes:
    """The measured runs' protocol, the pilots' chains and draws, the grid."""

    measured: Protocol = Protocol(chains=4, warmup=1000, draws=2000)
    pilot_chains: int = 2
    pilot_draws: int = 1000
    grid: tuple = tuple(2.0 ** (np.arange(-28, 5) / 4.0))  # 0.0078 to 2.0, ratio 2^(1/4)


QUICK = Sizes(Protocol(chains=2, warmup=100, draws=100), 1, 100, (0.125, 0.25, 0.5))


class Pair:
    """The target as one counted callable returning (log density, gradient)."""

    def __init__(self, target):
        self.target, self.n = target, 0

    def __call__(self, x):
        self.n += 1
        try:
            return self.target.log_density(x), self.target.grad_log_density(x)
        except OverflowError:  # eight schools' math.exp at a far-off trial step
            return -np.inf, np.full(len(x), np.nan)


def true_metric(target):
    """(MALA's proposal covariance, AutoMALA's mass matrix, label)."""
    if hasattr(target, "prec"):
        return np.linalg.inv(target.prec), target.prec, "exact dense"
    var = np.asarray(target.truth_sd, dtype=float) ** 2
    return var, 1.0 / var, "exact diag" if target.truth_note == "exact" else "diag of true sds"


def run_chains(make, target, chains, seed0, draws):
    """Chains one after another; draws (chains, draws, d), calls, objects, CPU s."""
    pair = Pair(target)
    ld = Counted(target.log_density)
    out, objs = [], []
    t0 = time.process_time()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for c, x0 in enumerate(Protocol(chains=chains).start_points(target.d)):
            s = make(x0, seed0 + c, draws)
            out.append(s.sample(ld, pair))
            objs.append(s)
    warned = sum("hardly mixed" in str(w.message) for w in caught)
    return np.stack(out), pair.n, ld.n, objs, time.process_time() - t0, warned


def mala_maker(step, precond, warmup):
    import zorvi

    def make(x0, seed, draws):
        return zorvi.MALA(x0=x0, n_burnin=warmup, n_samples=draws, seed=seed, scale=float(step),
                          precond=precond)
    return make


def tune_mala(target, precond, sizes):
    """The grid step with the best pilot min ESS per 1000 calls."""
    best = (-1.0, None)
    for h in sizes.grid:
        draws, n, _, objs, _, _ = run_chains(mala_maker(h, precond, sizes.measured.warmup),
                                             target, sizes.pilot_chains, 5000, sizes.pilot_draws)
        acc = np.mean([o.n_accept for o in objs]) / sizes.pilot_draws
        if acc < 0.05:
            continue
        per = 1000.0 * min_ess(draws) / n
        best = max(best, (per, float(h)))
    return best[1]


def automala_maker(warmup, precond=None, **kw):
    import zorvi

    def make(x0, seed, draws):
        return zorvi.AutoMALA(x0=x0, n_burnin=warmup, n_samples=draws, seed=seed,
                              precond=precond, **kw)
    return make


def row(name, target, make, proto, ref=None):
    draws, n, n_ld, objs, cpu, warned = run_chains(make, target, proto.chains, proto.seed(),
                                                   proto.draws)
    import arviz as az

    ess = min_ess(draws)
    iters = proto.iterations
    r = {"target": target.name, "sampler": name, "ess_min": ess, "grads": n,
         "value_calls": n_ld, "grads_per_iter": n / iters,
         "ess_per_1000_grads": 1000.0 * ess / n, "cpu_s": cpu,
         "rhat_max": float(np.nanmax(np.asarray(az.rhat(draws), dtype=float))),
         "accept": float(np.mean([o.n_accept for o in objs]) / proto.draws), "ref": ref,
         "warned": warned}
    steps = [np.asarray(o.sample_stats.get("step_size", []), dtype=float) for o in objs]
    if steps[0].size:
        allst = np.concatenate(steps)
        acc_stat = np.concatenate([np.asarray(o.sample_stats["acceptance_rate"]) for o in objs])
        r["step_q10_50_90"] = [float(v) for v in np.quantile(allst, [0.1, 0.5, 0.9])]
        r["step_init_after"] = [float(o.scale) for o in objs]
        r["reversal_rejected"] = float(np.mean(acc_stat == 0.0))
    else:
        r["step"] = float(objs[0].scale)
    return r


def census(target, eps_init, mass_diag, n_iter=2000, seed=7):
    """Where a default AutoMALA iteration's leapfrog steps go, by a numpy
    replica of its transition (the same searches and test, its own random
    stream) started at the truth's mean: forward search trials, the forward
    re-step after growing, reverse trials and re-step; and how many of the
    reverse trials are the step back whose outcome is known."""
    rng = np.random.default_rng(seed)
    d = target.d
    inv_m = 1.0 / mass_diag
    x = np.asarray(target.truth_mean, dtype=float).copy()
    lp, g = target.log_density(x), target.grad_log_density(x)
    tally = dict(fwd=0, fwd_back=0, rev=0, rev_back=0, rev_known=0, mismatch=0, accept=0)

    pair = Pair(target)

    def leap(x, g, p, eps):
        ph = p + 0.5 * eps * g
        x1 = x + eps * inv_m * ph
        lp1, g1 = pair(x1)
        return x1, -(ph + 0.5 * eps * g1), lp1, g1

    def kin(p):
        return -0.5 * np.sum(p * p * inv_m)

    def search(x, g, lp, p, a, b, known_eps, phase):
        la, lb = np.log(a), np.log(b)
        k0 = kin(p)

        def trial(eps):
            tally[phase] += 1
            if eps == known_eps:
                tally["rev_known"] += 1
            x1, p1, lp1, g1 = leap(x, g, p, eps)
            ell = (lp1 - lp) + kin(p1) - k0
            return (-np.inf if np.isnan(ell) else -abs(ell)), (x1, p1, lp1, g1)

        eps = eps_init
        ell, st = trial(eps)
        delta = int(ell >= lb) - int(la >= ell)
        j = 0
        while delta != 0:
            eps2 = eps * (2.0 if delta > 0 else 0.5)
            ell, st2 = trial(eps2)
            j += delta
            if delta > 0 and ell < lb:
                tally[phase + "_back"] += 1
                return j - 1, eps, st
            if delta < 0 and (ell > la or eps2 == 0.0):
                return j, eps2, st2
            eps, st = eps2, st2
        return j, eps, st

    for _ in range(n_iter):
        p = rng.standard_normal(d) * np.sqrt(mass_diag)
        a, b = np.sort(rng.uniform(size=2))
        j, eps, (x1, p1, lp1, g1) = search(x, g, lp, p, a, b, None, "fwd")
        jr, _, _ = search(x1, g1, lp1, p1, a, b, eps, "rev")
        if j != jr:
            tally["mismatch"] += 1
            continue
        if np.log(rng.uniform()) < (lp1 - lp) + kin(p1) - kin(p):
            x, lp, g = x1, lp1, g1
            tally["accept"] += 1
    return {k: v / n_iter for k, v in tally.items()}


def study(target, sizes):
    cov, mass, label = true_metric(target)
    diag = np.diag(cov) if cov.ndim == 2 else cov
    metrics = {"id": None, "diag": diag, "true": cov}
    if np.allclose(diag, 1.0):  # unit variances: the true diagonal is the identity
        metrics["diag"] = None
    rows, refs = [], {}
    for key, precond in metrics.items():
        same = [k for k in refs if metrics[k] is precond or (
            precond is not None and metrics[k] is not None and metrics[k].shape == precond.shape
            and np.array_equal(metrics[k], precond))]
        if same:
            refs[key] = refs[same[0]]
            continue
        h = tune_mala(target, precond, sizes)
        rows.append(row(f"MALA tuned, {key}", target,
                        mala_maker(h, precond, sizes.measured.warmup), sizes.measured))
        rows[-1]["tuned_step"] = h
        refs[key] = (rows[-1]["ess_per_1000_grads"], h, rows[-1]["sampler"])
    variants = [("AutoMALA", {}, "id"),
                ("AutoMALA learnt diag", dict(adapt_metric="diag"), "diag")]
    if hasattr(target, "prec"):
        variants.append(("AutoMALA learnt dense", dict(adapt_metric="dense"), "true"))
    variants.append((f"AutoMALA given {label}", dict(precond=mass), "true"))
    for name, kw, key in variants:
        for lean in (False, True):
            label_ = name + (" +adapt_step_size" if lean else "")
            extra = dict(adapt_step_size=True) if lean else {}
            rows.append(row(label_, target,
                            automala_maker(sizes.measured.warmup, **kw, **extra),
                            sizes.measured, refs[key][0]))
            rows[-1]["tuned_step"] = refs[key][1]
            rows[-1]["ref_row"] = refs[key][2]
            rows[-1]["ratio"] = rows[-1]["ess_per_1000_grads"] / refs[key][0]
    return rows


def fmt_table(rows):
    out = ["| target | sampler | grads per iteration | min ESS | ESS per 1000 grads | ratio to "
           "tuned MALA | step (AutoMALA: 10/50/90% of chosen) | accept | reversal rejected "
           "| max R-hat | warned |",
           "|---|---|---:|---:|---:|---:|---|---:|---:|---:|---:|"]
    for r in rows:
        if "step_q10_50_90" in r:
            q = r["step_q10_50_90"]
            step = f"{q[0]:.3g} / {q[1]:.3g} / {q[2]:.3g} (tuned {r['tuned_step']:.3g})"
            rev = f"{r['reversal_rejected']:.2f}"
        else:
            step, rev = f"{r['tuned_step']:.3g}", ""
        ratio = (f"{r['ratio']:.2f} ({r['ref_row'].split(', ')[1]})" if "ratio" in r
                 else "")
        out.append(f"| {r['target']} | {r['sampler']} | {r['grads_per_iter']:.2f} | "
                   f"{r['ess_min']:.0f} | {r['ess_per_1000_grads']:.3g} | {ratio} | {step} | "
                   f"{r['accept']:.2f} | {rev} | {r['rhat_max']:.3f} | {r['warned']} |")
    return "\n".join(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--targets", default=",".join(TARGETS))
    ap.add_argument("--census", action="store_true",
                    help="also the replica's census of leapfrog steps per iteration")
    ap.add_argument("--quick", action="store_true",
                    help="gauss10, 2 chains x (100 + 100), a 3-step grid, "
                    "into automala_tuned-quick.json")
    ap.add_argument("--out", default=None,
                    help="default benchmarks/results/automala_tuned[-quick].json")
    args = ap.parse_args(argv)
    import zorvi

    sizes = QUICK if args.quick else Sizes()
    targets = "gauss10" if args.quick else args.targets
    out = args.out or str(harness.RESULTS / ("automala_tuned-quick.json" if args.quick
                                             else "automala_tuned.json"))
    rows, censuses = [], {}
    for name in targets.split(","):
        target = ALL_TARGETS[name]()
        t_rows = study(target, sizes)
        rows += t_rows
        print(fmt_table(t_rows), flush=True)
        if args.census:
            auto = [r for r in t_rows if r["sampler"] == "AutoMALA"][0]
            censuses[name] = {
                "scale 1 (default)": census(target, 1.0, np.ones(target.d),
                                            n_iter=200 if args.quick else 2000),
                "median chosen step": census(target, auto["step_q10_50_90"][1],
                                             np.ones(target.d), n_iter=200 if args.quick else 2000)}
            print(json.dumps(censuses[name], indent=1), flush=True)
    env = {"date": datetime.date.today().isoformat(), "machine": platform.machine(),
           "python": platform.python_version(), "numpy": np.__version__,
           "cpus": os.cpu_count(), "zorvi": getattr(zorvi, "__version__", "?"),
           "load": os.getloadavg()[0]}
    pathlib.Path(out).write_text(json.dumps({"env": env, "rows": rows,
                                                  "census": censuses}, indent=1))
    print(f"\n# {env}\n" + fmt_table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())

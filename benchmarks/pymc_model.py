"""A PyMC model sampled three ways, side by side in one run: zorvi's NUTS on
the log density and gradient PyMC compiles (examples/pymc_eight_schools.py,
pair form), the same on those functions as numba C functions (compiled
targets, no Python call), nutpie (`nutpie.compile_pymc_model` +
`nutpie.sample`) and `pymc.sample`. The model: the eight schools, non-centred.

Each sampler: 4 chains x (1000 warm-up + 1000 kept) iterations one after
another in one thread, target acceptance 0.8, diagonal metric. Reported:
compile and sampling CPU seconds (this process, all threads), the minimum
bulk ESS (ArviZ) over mu, tau and theta_tilde, ESS per sampling CPU second,
the largest R-hat and the divergences. A peer that is not installed is
skipped (`make bench` installs them).

    python benchmarks/pymc_model.py [--seed 1] [--out benchmarks/results/pymc-model.json]
    python benchmarks/pymc_model.py --quick --samplers zorvi   # 2 chains x (100 + 100)
"""

import argparse
import functools
import sys
import time

import harness
from harness import report
from harness.measures import min_ess
from harness.protocol import Protocol

import numpy as np  # noqa: E402  (after harness: one BLAS thread)

sys.path.insert(0, str(harness.EXAMPLES))
import pymc_eight_schools as eight  # noqa: E402

NAMES = ("mu", "tau", "theta_tilde")


def cpu():
    return time.process_time()


def run_zorvi(model, seed, proto, compiled=False):
    t0 = cpu()
    flat = eight.FlatModel(model)
    flat.logp_dlogp(flat.x0)  # a first call, in case compilation is lazy
    target = flat.compiled() if compiled else (flat.logp_dlogp,)
    t1 = cpu()
    draws, divergent = eight.sample_zorvi(flat.x0, *target, n_chains=proto.chains,
                                          n_warmup=proto.warmup, n_draws=proto.draws, seed=seed)
    t2 = cpu()
    return flat.variables(draws), t1 - t0, t2 - t1, divergent


def run_nutpie(model, seed, proto):
    import nutpie

    t0 = cpu()
    compiled = nutpie.compile_pymc_model(model)
    t1 = cpu()
    trace = nutpie.sample(compiled, draws=proto.draws, tune=proto.warmup, chains=proto.chains,
                          cores=1, seed=seed,
                          progress_bar=False, target_accept=0.8)
    t2 = cpu()
    divergent = int(np.asarray(trace.sample_stats["diverging"]).sum())
    return {n: np.asarray(trace.posterior[n]) for n in NAMES}, t1 - t0, t2 - t1, divergent


def run_pymc(model, seed, proto):
    t0 = cpu()
    idata = eight.sample_pymc(model, n_chains=proto.chains, n_warmup=proto.warmup,
                              n_draws=proto.draws, seed=seed)
    t1 = cpu()
    divergent = int(np.asarray(idata.sample_stats["diverging"]).sum())
    # pymc.sample compiles inside the call: its time is all counted as sampling.
    return {n: np.asarray(idata.posterior[n]) for n in NAMES}, float("nan"), t1 - t0, divergent


def diagnostics(variables, proto):
    """Minimum bulk ESS and largest R-hat over the scalars of NAMES, and the
    posterior means and sds of mu and tau."""
    import arviz as az

    stacked = np.concatenate([variables[n].reshape(proto.chains, proto.draws, -1)
                              for n in NAMES], axis=2)
    rhat = np.asarray(az.rhat(stacked), dtype=float)
    summary = {n: (float(variables[n].mean()), float(variables[n].std())) for n in ("mu", "tau")}
    return min_ess(stacked), float(rhat.max()), summary


RUNS = {"zorvi": ("zorvi NUTS (pair form)", run_zorvi),
        "zorvi-compiled": ("zorvi NUTS (compiled)", functools.partial(run_zorvi, compiled=True)),
        "nutpie": ("nutpie", run_nutpie), "pymc": ("pymc.sample", run_pymc)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--samplers", default=",".join(RUNS), help=", ".join(RUNS))
    parser.add_argument("--quick", action="store_true",
                        help="2 chains x (100 + 100), into pymc-model-quick.json")
    parser.add_argument("--out", default=None,
                        help="default benchmarks/results/pymc-model[-quick].json")
    args = parser.parse_args(argv)
    proto = (Protocol(chains=2, warmup=100, draws=100) if args.quick
             else Protocol(chains=4, warmup=1000, draws=1000))
    out = args.out or str(harness.RESULTS / ("pymc-model-quick.json" if args.quick
                                             else "pymc-model.json"))
    model = eight.eight_schools()
    rows = {}
    for name, run in (RUNS[s] for s in args.samplers.split(",")):
        try:
            variables, compile_s, sample_s, divergent = run(model, args.seed, proto)
        except ImportError as exc:
            print(f"{name}: skipped ({exc})")
            continue
        ess, rhat, summary = diagnostics(variables, proto)
        rows[name] = {"compile_cpu_s": compile_s, "sample_cpu_s": sample_s, "ess_min": ess,
                      "ess_per_cpu_s": ess / sample_s, "rhat_max": rhat,
                      "divergences": divergent, "mean_sd": summary}
    print(report.save_with_environment(out, rows, ("zorvi", "pymc", "pytensor", "nutpie", "numba", "arviz")))
    print("| sampler | compile CPU s | sampling CPU s | min bulk ESS | ESS / CPU s | max R-hat "
          "| divergences | mu mean (sd) | tau mean (sd) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, r in rows.items():
        (mu_m, mu_s), (tau_m, tau_s) = r["mean_sd"]["mu"], r["mean_sd"]["tau"]
        compile_s = "-" if np.isnan(r["compile_cpu_s"]) else f"{r['compile_cpu_s']:.1f}"
        print(f"| {name} | {compile_s} | {r['sample_cpu_s']:.2f} | {r['ess_min']:.0f} | "
              f"{r['ess_per_cpu_s']:.0f} | {r['rhat_max']:.3f} | {r['divergences']} | "
              f"{mu_m:.2f} ({mu_s:.2f}) | {tau_m:.2f} ({tau_s:.2f}) |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A PyMC model in one call: `zorvi.NUTS(chains=4).sample(model,
return_inferencedata=True)` against `pymc.sample(nuts_sampler="pymc")` and,
when installed, nutpie (`nutpie.compile_pymc_model` + `nutpie.sample`).

The model: radon-like varying intercepts with a floor slope, non-centred
(85 groups, 897 rows of synthetic data, a fixed numpy seed). Each sampler: 4
chains x (1000 warm-up + 1000 kept), target acceptance 0.8, a learnt
diagonal metric, each in a fresh process. zorvi: the route's defaults (its
chains on threads, cores=None); pymc.sample: cores=1 (its chains in this
process, one after another); nutpie: cores=2 (threads). Reported: compile
CPU seconds apart from sampling CPU seconds (this process, all threads;
pymc.sample compiles inside its call, so its sampling time includes that),
wall seconds of the sampling, zorvi's CPU seconds building its InferenceData
(apart too), the minimum bulk ESS (ArviZ) over every
scalar of the free variables, ESS per sampling CPU second, the largest
R-hat and the divergences.

    python benchmarks/pymc_route.py [--seed 1] [--out benchmarks/results/pymc-route.json]
    python benchmarks/pymc_route.py --quick --samplers zorvi   # a small model, short runs
"""

import argparse
import json
import subprocess
import sys
import time

import harness
from harness import report
from harness.measures import min_ess

import numpy as np  # noqa: E402  (after harness: one BLAS thread)

HERE = harness.BENCHMARKS
FREE = ("mu_a", "sigma_a", "z_a", "b", "sigma_y")
# chains, warm-up, draws, groups, rows; --quick: a small model in short runs
# (zorvi's route warms up 1000 iterations by default: it is given the quick
# warm-up only)
SIZES = {"full": (4, 1000, 1000, 85, 897), "quick": (2, 100, 100, 8, 80)}
ROUTE_WARMUP = 1000


def radon_like(n_groups, n_rows):
    import pymc as pm

    rng = np.random.default_rng(897)
    county = rng.integers(0, n_groups, n_rows)
    floor = rng.integers(0, 2, n_rows).astype(float)
    a = rng.normal(1.5, 0.3, n_groups)
    y = a[county] - 0.6 * floor + rng.normal(0.0, 0.75, n_rows)
    with pm.Model(coords={"county": np.arange(n_groups), "obs": np.arange(n_rows)}) as model:
        mu_a = pm.Normal("mu_a", 0.0, 10.0)
        sigma_a = pm.HalfNormal("sigma_a", 1.0)
        z_a = pm.Normal("z_a", 0.0, 1.0, dims="county")
        a = pm.Deterministic("a", mu_a + sigma_a * z_a, dims="county")
        b = pm.Normal("b", 0.0, 10.0)
        sigma_y = pm.HalfNormal("sigma_y", 1.0)
        pm.Normal("y", a[county] + b * floor, sigma_y, observed=y, dims="obs")
    return model


def cpu():
    return time.process_time()


def timed(module, name, seconds):
    """module.name, its CPU seconds appended to `seconds` at each call."""
    fn = getattr(module, name)

    def wrapper(*args, **kwargs):
        t = cpu()
        try:
            return fn(*args, **kwargs)
        finally:
            seconds.append(cpu() - t)

    setattr(module, name, wrapper)


def run_zorvi(model, seed, chains, warmup, draws):
    """The call's CPU time split: compiling the log density and gradient,
    building the InferenceData (its own compiled function and a call per
    draw), and the rest, the run."""
    import _zorvi.pymc_idata
    import _zorvi.pymc_model

    import zorvi

    compile_cpu, result_cpu = [], []
    timed(_zorvi.pymc_model, "compile_model", compile_cpu)
    timed(_zorvi.pymc_idata, "model_inference_data", result_cpu)
    t = cpu()
    shorter = {} if warmup == ROUTE_WARMUP else dict(n_burnin=warmup, n_adapt=warmup)
    idata = zorvi.NUTS(chains=chains, seed=seed, **shorter).sample(
        model, n_samples=draws, return_inferencedata=True)
    total = cpu() - t
    return (idata, compile_cpu[0], total - compile_cpu[0] - result_cpu[0],
            idata.posterior.attrs["sampling_time"], result_cpu[0])


def run_pymc(model, seed, chains, warmup, draws):
    import pymc as pm

    t = cpu()
    with model:
        idata = pm.sample(draws=draws, tune=warmup, chains=chains, cores=1, target_accept=0.8,
                          random_seed=seed, nuts_sampler="pymc", progressbar=False,
                          compute_convergence_checks=False)
    return idata, float("nan"), cpu() - t, idata.posterior.attrs["sampling_time"], float("nan")


def run_nutpie(model, seed, chains, warmup, draws):
    import nutpie

    t = cpu()
    compiled = nutpie.compile_pymc_model(model)
    t1 = cpu()
    wall = time.perf_counter()
    idata = nutpie.sample(compiled, draws=draws, tune=warmup, chains=chains, cores=2,
                          seed=seed, progress_bar=False, target_accept=0.8)
    return idata, t1 - t, cpu() - t1, time.perf_counter() - wall, float("nan")


RUNS = {"zorvi NUTS, one call": run_zorvi, "nutpie": run_nutpie, "pymc.sample": run_pymc}
NAMES = {"zorvi": "zorvi NUTS, one call", "nutpie": "nutpie", "pymc": "pymc.sample"}


def measure(name, seed, sizes):
    """One sampler's row, in this process."""
    import arviz as az

    chains, warmup, draws, n_groups, n_rows = sizes
    idata, compile_s, sample_s, wall_s, idata_s = RUNS[name](radon_like(n_groups, n_rows), seed,
                                                             chains, warmup, draws)
    post = idata.posterior
    ess = min(min_ess(np.asarray(post[v]).reshape(chains, draws, -1)) for v in FREE)
    rhat = max(float(np.max(az.rhat(np.asarray(post[v])))) for v in FREE)
    return {"compile_cpu_s": compile_s, "sample_cpu_s": sample_s, "sample_wall_s": wall_s,
            "inference_data_cpu_s": idata_s,
            "ess_min": ess, "ess_per_cpu_s": ess / sample_s, "rhat_max": rhat,
            "divergences": int(np.asarray(idata.sample_stats["diverging"]).sum()),
            "sigma_a": (float(post["sigma_a"].mean()), float(post["sigma_a"].std())),
            "b": (float(post["b"].mean()), float(post["b"].std()))}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--samplers", default=",".join(NAMES), help=", ".join(NAMES))
    parser.add_argument("--quick", action="store_true",
                        help="8 groups, 80 rows, 2 chains x (100 + 100), "
                        "into pymc-route-quick.json")
    parser.add_argument("--out", default=None,
                        help="default benchmarks/results/pymc-route[-quick].json")
    parser.add_argument("--one", help=argparse.SUPPRESS)  # a child process: one sampler
    args = parser.parse_args(argv)
    sizes = SIZES["quick" if args.quick else "full"]
    if args.one:
        print(json.dumps(measure(args.one, args.seed, sizes)))
        return 0
    out = args.out or str(HERE / "results" / ("pymc-route-quick.json" if args.quick
                                              else "pymc-route.json"))
    rows = {}
    for name in (NAMES[s] for s in args.samplers.split(",")):
        child = subprocess.run([sys.executable, __file__, "--one", name, "--seed", str(args.seed)]
                               + ["--quick"] * args.quick, capture_output=True, text=True)
        if child.returncode != 0:
            print(f"{name}: skipped ({child.stderr.strip().splitlines()[-1]})")
            continue
        rows[name] = json.loads(child.stdout.strip().splitlines()[-1])
    print(report.save_with_environment(out, rows, ("zorvi", "pymc", "pytensor", "nutpie", "numba", "arviz")))
    print("| sampler | compile CPU s | sampling CPU s | sampling wall s | InferenceData CPU s "
          "| min bulk ESS | ESS / CPU s | max R-hat | divergences | sigma_a mean (sd) "
          "| b mean (sd) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, r in rows.items():
        compile_s, idata_s = ("-" if np.isnan(r[k]) else f"{r[k]:.1f}"
                              for k in ("compile_cpu_s", "inference_data_cpu_s"))
        print(f"| {name} | {compile_s} | {r['sample_cpu_s']:.2f} | {r['sample_wall_s']:.2f} | "
              f"{idata_s} | "
              f"{r['ess_min']:.0f} | {r['ess_per_cpu_s']:.0f} | {r['rhat_max']:.3f} | "
              f"{r['divergences']} | {r['sigma_a'][0]:.3f} ({r['sigma_a'][1]:.3f}) | "
              f"{r['b'][0]:.3f} ({r['b'][1]:.3f}) |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""CPU time per gradient of NUTS with a learnt diagonal metric and the
multinomial transition on a compiled target, against nutpie's numba route:
what the engine's leapfrog step costs beside the target at d = 100, 1000 and
10,000, and the same for another build of zorvi run beside this one.

    python benchmarks/leapfrog_work.py [--dims 100,1000,10000] [--rounds 3]
        [--before DIR] [--out benchmarks/results/leapfrog-work.json]

One chain of 1000 warm-up + 1000 kept iterations on the independent Gaussian
with sds log-spaced from 0.1 to 10 (efficiency.ScaledGaussian), numba cfuncs
compiled.py builds: zorvi's `NUTS(adapt_metric="diag", multinomial=True,
target_accept=0.8)` takes them as scipy.LowLevelCallable, nutpie the cfunc
of its PyMC route. --before DIR: a zorvi installed with
`pip install --no-deps --no-build-isolation --target DIR .` from another
checkout, imported instead of this environment's. Every (sampler, d) runs
in a subprocess of its own, which compiles the target, runs once untimed,
then times one run on the process CPU clock; rounds interleave the
samplers, and the table gives the medians of the rounds. Per gradient: the
run's CPU seconds over the gradient calls the cfuncs counted.
"""

import argparse
import datetime
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def child(sampler, d, path):
    if path:
        sys.path.insert(0, path)
    sys.path.insert(0, str(HERE))
    import compiled  # noqa: E402
    import efficiency  # noqa: E402

    target = efficiency.ScaledGaussian(d)
    ct = compiled.CompiledTarget(target)
    name = "nutpie" if sampler == "nutpie" else "zorvi-adapt"
    out = None
    for _ in range(2):  # the first run untimed
        out = compiled.run_nuts(name, ct, target, 1, 1000, 1000)
    _, (wall, cpu), n_grad, n_value, extra = out
    print(json.dumps({"cpu": cpu, "wall": wall, "n_grad": n_grad, "n_value": n_value,
                      "step": extra["step_size_per_chain"][0]}))


def run_child(sampler, d, path):
    cmd = [sys.executable, __file__, "--child", sampler, str(d)]
    if path:
        cmd += ["--path", path]
    res = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dims", default="100,1000,10000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--before", default=None)
    ap.add_argument("--also", action="append", default=[],
                    help="NAME=DIR: another installed build, run beside the others")
    ap.add_argument("--out", default=str(HERE / "results" / "leapfrog-work.json"))
    ap.add_argument("--child", nargs=2)
    ap.add_argument("--path", default=None)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), args.path)
        return
    builds = dict(a.split("=", 1) for a in args.also)
    if args.before:
        builds = {"before": args.before, **builds}
    samplers = list(builds) + ["after", "nutpie"]
    dims = [int(x) for x in args.dims.split(",")]
    rows = {}
    for d in dims:
        runs = {s: [] for s in samplers}
        for _ in range(args.rounds):
            for s in samplers:
                runs[s].append(run_child(s, d, builds.get(s)))
        rows[d] = {}
        for s in samplers:
            per_grad = [1e6 * r["cpu"] / r["n_grad"] for r in runs[s]]
            rows[d][s] = {"us_per_grad": statistics.median(per_grad), "rounds": per_grad,
                          "n_grad": runs[s][0]["n_grad"], "n_value": runs[s][0]["n_value"],
                          "step": runs[s][0]["step"]}
        cells = "  ".join(f"{s} {rows[d][s]['us_per_grad']:8.3f} ({rows[d][s]['n_grad']} grads)"
                          for s in samplers)
        ratio = rows[d]["after"]["us_per_grad"] / rows[d]["nutpie"]["us_per_grad"]
        print(f"d = {d:6d}: {cells}  after/nutpie {ratio:.2f}", flush=True)
    record = {"date": datetime.date.today().isoformat(), "machine": platform.machine(),
              "python": platform.python_version(), "load": os.getloadavg()[0], "rows": rows}
    pathlib.Path(args.out).write_text(json.dumps(record, indent=1))


if __name__ == "__main__":
    main()

"""CPU time per gradient of NUTS with a learnt diagonal metric and the
multinomial transition on a compiled target, against nutpie's numba route:
what the engine's leapfrog step costs beside the target at d = 100, 1000 and
10,000, and the same for another build of zorvi run beside this one.

    python benchmarks/leapfrog_work.py [--dims 100,1000,10000] [--rounds 3]
        [--before DIR] [--out benchmarks/results/leapfrog-work.json]
    python benchmarks/leapfrog_work.py --quick      # d = 10, 1 round, 100 + 100, zorvi only

One chain of 1000 warm-up + 1000 kept iterations on the independent Gaussian
with sds log-spaced from 0.1 to 10 (the harness's ScaledGaussian), through its
compiled twin: zorvi's `NUTS(adapt_metric="diag", multinomial=True,
target_accept=0.8)` takes its cfuncs as scipy.LowLevelCallable, nutpie the
cfunc of its PyMC route. --before DIR: a zorvi installed with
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


def child(sampler, d, path, iterations):
    if path:
        sys.path.insert(0, path)
    from harness import peers, runs
    from harness.gaussians import ScaledGaussian
    from harness.protocol import Protocol

    target = ScaledGaussian(d)
    proto = Protocol(chains=1, warmup=iterations, draws=iterations)
    run = (peers.run_nutpie_compiled if sampler == "nutpie" else
           lambda t, p: runs.run_zorvi_compiled(t, p, adapt_metric="diag", multinomial=True))
    result = None
    for _ in range(2):  # the first run untimed
        result = run(target, proto)
    print(json.dumps({"cpu": result.cpu, "wall": result.wall, "n_grad": result.grad_evals,
                      "n_value": result.density_evals,
                      "step": result.extra["step_size_per_chain"][0]}))


def run_child(sampler, d, path, iterations):
    cmd = [sys.executable, __file__, "--child", sampler, str(d), "--iterations", str(iterations)]
    if path:
        cmd += ["--path", path]
    res = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dims", default="100,1000,10000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--before", default=None)
    ap.add_argument("--also", action="append", default=[],
                    help="NAME=DIR: another installed build, run beside the others")
    ap.add_argument("--samplers", default="after,nutpie",
                    help="this build (after) and nutpie; other builds come from --before/--also")
    ap.add_argument("--iterations", type=int, default=1000, help="warm-up and kept, each")
    ap.add_argument("--quick", action="store_true",
                    help="d = 10, one round, 100 + 100 iterations, this build only")
    ap.add_argument("--out", default=str(HERE / "results" / "leapfrog-work.json"))
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("--path", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.quick:
        args.dims, args.rounds, args.iterations, args.samplers = "10", 1, 100, "after"
    if args.child:
        child(args.child[0], int(args.child[1]), args.path, args.iterations)
        return 0
    builds = dict(a.split("=", 1) for a in args.also)
    if args.before:
        builds = {"before": args.before, **builds}
    samplers = list(builds) + args.samplers.split(",")
    dims = [int(x) for x in args.dims.split(",")]
    rows = {}
    for d in dims:
        done = {s: [] for s in samplers}
        for _ in range(args.rounds):
            for s in samplers:
                done[s].append(run_child(s, d, builds.get(s), args.iterations))
        rows[d] = {}
        for s in samplers:
            per_grad = [1e6 * r["cpu"] / r["n_grad"] for r in done[s]]
            rows[d][s] = {"us_per_grad": statistics.median(per_grad), "rounds": per_grad,
                          "n_grad": done[s][0]["n_grad"], "n_value": done[s][0]["n_value"],
                          "step": done[s][0]["step"]}
        cells = "  ".join(f"{s} {rows[d][s]['us_per_grad']:8.3f} ({rows[d][s]['n_grad']} grads)"
                          for s in samplers)
        us = {s: rows[d][s]["us_per_grad"] for s in samplers}
        ratio = (f"  after/nutpie {us['after'] / us['nutpie']:.2f}"
                 if {"after", "nutpie"} <= us.keys() else "")
        print(f"d = {d:6d}: {cells}{ratio}", flush=True)
    record = {"date": datetime.date.today().isoformat(), "machine": platform.machine(),
              "python": platform.python_version(), "load": os.getloadavg()[0], "rows": rows}
    pathlib.Path(args.out).write_text(json.dumps(record, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())

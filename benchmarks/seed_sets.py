"""The table of adapted NUTS against nutpie over several seed sets, per 1000
gradient evaluations (warm-up included), from the rows that

    python benchmarks/efficiency.py --targets T --samplers NUTS-adapt,nutpie \\
        --warmup W --seed-set S --out benchmarks/results/seeds/wW-sS.json

wrote for S = 0 .. 5 and W = 1000 and 300 (the files also hold, as
`NUTS-adapt-06da6b5`, the rows of the build before the symmetric step-size
statistic). Each cell: the mean over the seed sets of the minimum bulk ESS
per 1000 gradients.

    python benchmarks/seed_sets.py
"""

import argparse
import json
import pathlib
import sys

import numpy as np

SEEDS = pathlib.Path(__file__).resolve().parent / "results" / "seeds"
TARGETS = ["gauss10", "eight_schools", "logistic", "scaled50", "banana", "iso100"]
SAMPLERS = {"NUTS-adapt-06da6b5": "zorvi before", "NUTS-adapt": "zorvi", "nutpie": "nutpie"}


def per_gradient(row):
    return 1000.0 * row["ess_min"] / row["grad_evals"]


def main(argv=None):
    argparse.ArgumentParser(description=__doc__.split("\n\n")[0]).parse_args(argv)
    print("| target | warm-up | " + " | ".join(SAMPLERS.values())
          + " | zorvi / nutpie (before -> after) | kept accept stat, zorvi / nutpie |")
    print("|---|---:|" + "---:|" * len(SAMPLERS) + "---|---|")
    for warmup in (1000, 300):
        files = sorted(SEEDS.glob(f"w{warmup}-s*.json"))
        rows = [json.loads(f.read_text())["rows"] for f in files]
        for t in TARGETS:
            m = {s: np.mean([per_gradient(r[f"{t}/{s}"]) for r in rows]) for s in SAMPLERS}
            acc = {s: np.mean([r[f"{t}/{s}"]["extra"]["accept_stat"] for r in rows])
                   for s in ("NUTS-adapt", "nutpie")}
            cells = " | ".join(f"{m[s]:.3g}" for s in SAMPLERS)
            print(f"| {t} | {warmup} | {cells} | {m['NUTS-adapt-06da6b5'] / m['nutpie']:.2f} -> "
                  f"{m['NUTS-adapt'] / m['nutpie']:.2f} | {acc['NUTS-adapt']:.3f} / "
                  f"{acc['nutpie']:.3f} |")
    print(f"\n({len(files)} seed sets each)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

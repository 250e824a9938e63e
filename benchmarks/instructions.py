"""Instructions per evaluation that zorvi adds, counted by callgrind: a
repeatable figure for before/after comparisons on a busy machine.

    valgrind --tool=callgrind python benchmarks/instructions.py SAMPLER DIM N bare|sample
Run it through `python benchmarks/instructions.py --compare SAMPLER DIM N`.

Where they go, function by function (self instructions per iteration, the
difference of two run lengths), and the change between two builds: run each
build's own interpreter (its environment's zorvi), then compare the files:

    python benchmarks/instructions.py --functions SAMPLER DIM N OUT.json
    python benchmarks/instructions.py --diff OLD.json NEW.json
    python benchmarks/instructions.py --quick     # the workloads once, without callgrind
"""

import collections
import json
import os
import re
import subprocess
import sys
import tempfile

from harness.calls import count_calls, grad, log_density, make_sampler

import numpy as np  # noqa: E402


def run(name, d, n, mode):
    import zorvi  # noqa: F401  (imported in both modes alike)

    if mode == "sample":
        make_sampler(name, d, n).sample(log_density, grad)
        return
    n_ld, n_grad = map(int, mode.split(":"))
    arrays = [np.full(d, 0.1) for _ in range(1000)]
    for fn, k in ((log_density, n_ld), (grad, n_grad)):
        full, rest = divmod(k, 1000)
        for _ in range(full):
            collections.deque(map(fn, arrays), maxlen=0)
        collections.deque(map(fn, arrays[:rest]), maxlen=0)


def callgrind(name, d, n, mode, out_file="/dev/null"):
    # A fixed hash seed and no address randomisation: string hashing and
    # pointer-keyed caches change the interpreter's and numpy's own work, and
    # idle BLAS threads spin for as long as they like.
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
    return subprocess.run(
        ["setarch", "-R", "valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
         sys.executable, __file__, name, str(d), str(n), mode],
        capture_output=True, text=True, env=env).stderr


def count(name, d, n, mode):
    out = callgrind(name, d, n, mode)
    return int(re.search(r"refs:\s+([\d,]+)", out).group(1).replace(",", ""))


def self_costs(name, d, n):
    """Self instructions per function of one `sample` run of n iterations."""
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as f:
        callgrind(name, d, n, "sample", f.name)
        text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100",
                               f.name], capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(\S.*)$", line)
        if m and not m.group(2).startswith("PROGRAM TOTALS"):
            # zorvi's own functions are stripped: keep their library's name
            fn = re.sub(r" \[.*/([^/]*)\]$", r" [\1]", m.group(2))
            costs[fn] = costs.get(fn, 0) + int(m.group(1).replace(",", ""))
    return costs


def per_iteration_functions(name, d, n):
    """Self instructions per iteration and function: two run lengths, so
    that start-up and imports cancel."""
    small, large = self_costs(name, d, n // 2), self_costs(name, d, n)
    k = n - n // 2
    return {fn: (large.get(fn, 0) - small.get(fn, 0)) / k for fn in set(small) | set(large)}


def diff(old_path, new_path, top=25):
    old, new = (json.loads(open(p).read()) for p in (old_path, new_path))
    delta = {fn: new.get(fn, 0.0) - old.get(fn, 0.0) for fn in set(old) | set(new)}
    print(f"total per iteration: {sum(old.values()):.0f} -> {sum(new.values()):.0f} "
          f"({sum(delta.values()):+.0f})")
    for fn in sorted(delta, key=lambda f: -abs(delta[f]))[:top]:
        print(f"{old.get(fn, 0.0):>9.0f} {new.get(fn, 0.0):>9.0f} {delta[fn]:>+8.0f}  {fn[:110]}")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__)
    elif argv[0] == "--quick":
        # both workloads as callgrind would run them, once each, without it
        for name in ("RWMH", "NUTS"):
            run(name, 10, 100, "sample")
            run(name, 10, 100, "%d:%d" % count_calls(name, 10, 100))
        print("the sample and bare workloads ran (callgrind not used)")
    elif argv[0] == "--compare":
        name, d, n = argv[1], int(argv[2]), int(argv[3])
        small, large = {}, {}
        for runs, k in ((small, n // 2), (large, n)):
            runs["sample"] = count(name, d, k, "sample")
            runs["bare"] = count(name, d, k, "%d:%d" % count_calls(name, d, k))
        # The difference of two run lengths removes start-up and import costs.
        extra = (large["sample"] - small["sample"]) - (large["bare"] - small["bare"])
        print(f"{name} d={d}: {extra / (n - n // 2):.0f} instructions added per iteration")
    elif argv[0] == "--functions":
        name, d, n = argv[1], int(argv[2]), int(argv[3])
        costs = per_iteration_functions(name, d, n)
        with open(argv[4], "w") as fh:
            json.dump(costs, fh)
    elif argv[0] == "--diff":
        diff(argv[1], argv[2])
    else:
        run(argv[0], int(argv[1]), int(argv[2]), argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Instructions per evaluation that zorvi adds, counted by callgrind: a
repeatable figure for before/after comparisons on a busy machine.

    valgrind --tool=callgrind python benchmarks/instructions.py SAMPLER DIM N bare|sample
Run it through `python benchmarks/instructions.py --compare SAMPLER DIM N`.
"""

import collections
import os
import re
import subprocess
import sys

import numpy as np


def log_density(x):
    return -0.5 * (x @ x)


def grad(x):
    return -x


sys.path.insert(0, __file__.rsplit("/", 1)[0])


def make(name, d, n):
    import zorvi
    from overhead import CONFIGS

    return getattr(zorvi, name)(x0=np.full(d, 0.1), n_samples=n, seed=3, **CONFIGS[name](d))


def calls(name, d, n):
    from overhead import Counter

    ld, gr = Counter(log_density), Counter(grad)
    make(name, d, n).sample(ld, gr)
    return ld.n, gr.n


def run(name, d, n, mode):
    import zorvi  # noqa: F401  (imported in both modes alike)

    if mode == "sample":
        make(name, d, n).sample(log_density, grad)
        return
    n_ld, n_grad = map(int, mode.split(":"))
    arrays = [np.full(d, 0.1) for _ in range(1000)]
    for fn, k in ((log_density, n_ld), (grad, n_grad)):
        full, rest = divmod(k, 1000)
        for _ in range(full):
            collections.deque(map(fn, arrays), maxlen=0)
        collections.deque(map(fn, arrays[:rest]), maxlen=0)


def count(name, d, n, mode):
    # A fixed hash seed and no address randomisation: string hashing and
    # pointer-keyed caches change the interpreter's and numpy's own work, and
    # idle BLAS threads spin for as long as they like.
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
    out = subprocess.run(
        ["setarch", "-R", "valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
         __file__, name, str(d), str(n), mode], capture_output=True, text=True, env=env).stderr
    return int(re.search(r"refs:\s+([\d,]+)", out).group(1).replace(",", ""))


if __name__ == "__main__":
    if sys.argv[1] == "--compare":
        name, d, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        small, large = {}, {}
        for runs, k in ((small, n // 2), (large, n)):
            runs["sample"] = count(name, d, k, "sample")
            runs["bare"] = count(name, d, k, "%d:%d" % calls(name, d, k))
        # The difference of two run lengths removes start-up and import costs.
        extra = (large["sample"] - small["sample"]) - (large["bare"] - small["bare"])
        print(f"{name} d={d}: {extra / (n - n // 2):.0f} instructions added per iteration")
    else:
        run(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])

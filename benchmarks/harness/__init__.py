"""The benchmarks' shared harness; every study in benchmarks/ is a thin script
over it, and no study imports another.

    target, gaussians, models,     each target once: its numpy log density and
    logistic, targets              gradient, its JAX form, its truth, and beside
                                   them the loop bodies of its compiled twin;
                                   the targets by name
    compiled                       the compiled twin (numba cfuncs for zorvi's
                                   LowLevelCallable and for nutpie)
    protocol                       chains, warm-up, draws, seeds, start points,
                                   clocks, counted callables
    runs, calls                    zorvi's rows (Python callables, compiled
                                   twins) and the per-call cases
    peers                          emcee, mici, nutpie, BlackJAX, each imported
                                   only when a study runs it
    measures, report, tables       ESS and errors, environment, results files
                                   and tables

Importing it sets one thread for BLAS, XLA and Rust's thread pools before
numpy or JAX load: the machine has 2 cores shared with other work, and chains
run one after another anyway.
"""

import os
import pathlib

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "RAYON_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false "
                      "intra_op_parallelism_threads=1")
os.environ.setdefault("JAX_PLATFORMS", "cpu")

BENCHMARKS = pathlib.Path(__file__).resolve().parent.parent
RESULTS = BENCHMARKS / "results"
EXAMPLES = BENCHMARKS.parent / "examples"

"""Kept trees at the same step size and metric: nutpie's against zorvi's
multinomial NUTS on the logistic target.

nutpie runs 4 chains x (W + 1000) from the harness's start points; then zorvi runs at
each chain's final step size (`step_size_bar`: nutpie's kept draws jitter
theirs by up to 10% around it unless --no-jitter) and diagonal (its stored
`mass_matrix_inv` holds the standard deviations: squared, they are the
variances, whose inverses are zorvi's mass matrix diagonal), marked tuned:
a chain of 1000 draws from that chain's first kept draw, and one transition
from each of every second of nutpie's kept draws. The second takes the
start's law out: a tree's length depends only on its start, momentum and
directions, so from the same starts at the same step and metric two
samplers that end trees by the same rule take the same steps on average.

    python benchmarks/nuts_trees.py [--warmup W] [--no-jitter]
    python benchmarks/nuts_trees.py --quick    # 2 chains x (100 + 100)

Without nutpie (`make bench` installs it) the study says so and stops.
"""

import argparse
import sys
import warnings

from harness.logistic import LogisticRegression
from harness.protocol import Protocol
from harness.runs import mark_tuned

import numpy as np  # noqa: E402

import zorvi  # noqa: E402


def nutpie_run(target, proto, jitter=True):
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc

    starts = proto.start_points(target.d)
    asked, calls = [0], [0]

    def make_logp_fn():
        def logp(x, **_):
            calls[0] += 1
            return target.log_density(x), target.grad_log_density(x)
        return logp

    def init(_seed):
        x = starts[asked[0] % proto.chains]
        asked[0] += 1
        return x.copy()

    model = from_pyfunc(target.d, make_logp_fn, lambda *_: (lambda x, **__: {"x": np.array(x)}),
                        [np.dtype("float64")], [(target.d,)], ["x"], make_initial_point_fn=init)
    trace = nutpie.sample(model, draws=proto.draws, tune=proto.warmup, chains=proto.chains,
                          cores=1, seed=proto.seed(),
                          progress_bar=False, target_accept=0.8, store_mass_matrix=True,
                          save_warmup=True,
                          **({} if jitter else {"step_size_jitter": None}))
    steps = trace.sample_stats["n_steps"].values.sum() + trace.warmup_sample_stats["n_steps"].values.sum()
    return trace, calls[0], steps


def final_sds(trace, c):
    """The last finite diagonal nutpie stored for chain c."""
    for group in (trace.sample_stats, trace.warmup_sample_stats):
        rows = np.asarray(group["mass_matrix_inv"].values[c])
        ok = np.nonzero(np.all(np.isfinite(rows) & (rows > 0), axis=1))[0]
        if len(ok):
            return rows[ok[-1]]
    raise RuntimeError("nutpie stored no mass matrix")


def zorvi_at(target, x0, step, sds, seed, draws):
    s = zorvi.NUTS(x0=x0, n_burnin=0, n_adapt=0, n_samples=draws, seed=seed, target_accept=0.8,
                   multinomial=True, precond=1.0 / sds ** 2, scale=step)
    mark_tuned(s).sample(target.log_density, target.grad_log_density)
    return s.sample_stats


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--no-jitter", action="store_true")
    ap.add_argument("--quick", action="store_true", help="2 chains x (100 + 100)")
    args = ap.parse_args(argv)
    proto = (Protocol(chains=2, warmup=100, draws=100) if args.quick
             else Protocol(chains=4, warmup=args.warmup, draws=1000))
    jitter = not args.no_jitter
    try:
        import nutpie  # noqa: F401
    except ImportError:
        print("nutpie is not installed (`make bench` installs it): nothing to compare")
        return 0
    warnings.simplefilter("ignore")
    target = LogisticRegression()
    trace, calls, steps = nutpie_run(target, proto, jitter)
    print(f"logistic, warm-up {proto.warmup}, nutpie's step jitter {'on' if jitter else 'off'}: "
          f"nutpie made {calls} gradient calls for {steps} leapfrog steps in its statistics")
    print("                  steps per draw (acceptance statistic)")
    print("chain  step        nutpie          zorvi chain     zorvi from nutpie's draws")
    st, post = trace.sample_stats, trace.posterior["x"].values
    sums = np.zeros(3)
    for c in range(proto.chains):
        step, sds = float(st["step_size_bar"].values[c, -1]), final_sds(trace, c)
        z = zorvi_at(target, post[c, 0], step, sds, 77 + c, proto.draws)
        ones = [zorvi_at(target, x, step, sds, 10_000 * c + i, 1)["n_steps"][0]
                for i, x in enumerate(post[c, ::2])]
        n = np.array([st["n_steps"].values[c].mean(), z["n_steps"].mean(), np.mean(ones)])
        sums += n
        print(f"{c:5d}  {step:.4f}  {n[0]:6.2f} ({st['mean_tree_accept'].values[c].mean():.3f})"
              f"   {n[1]:6.2f} ({z['acceptance_rate'].mean():.3f})   {n[2]:6.2f}")
    m = sums / proto.chains
    print(f"mean           {m[0]:6.2f}           {m[1]:6.2f}           {m[2]:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

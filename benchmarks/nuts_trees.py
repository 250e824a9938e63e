"""Kept trees at the same step size and metric: nutpie's against zorvi's
multinomial NUTS on the logistic target.

nutpie runs 4 chains x (W + 1000) as in efficiency.py; then zorvi runs at
each chain's final step size (`step_size_bar`: nutpie's kept draws jitter
theirs by up to 10% around it unless --no-jitter) and diagonal (its stored
`mass_matrix_inv` holds the standard deviations: squared, they are the
variances, whose inverses are zorvi's mass matrix diagonal), marked tuned:
a chain of 1000 draws from that chain's first kept draw, and one transition
from each of every second of nutpie's kept draws. The second takes the
start's law out: a tree's length depends only on its start, momentum and
directions, so from the same starts at the same step and metric two
samplers that end trees by the same rule take the same steps on average.

    python benchmarks/nuts_trees.py [WARMUP] [--no-jitter]
"""

import pathlib
import sys
import warnings

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import efficiency as E  # noqa: E402
from overhead import NUTS_SCALE_ENTRY, NUTS_TUNED_ENTRY  # noqa: E402

import zorvi  # noqa: E402

CHAINS, DRAWS = 4, 1000


def nutpie_run(target, warmup, jitter=True):
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc

    starts = E.start_points(target.d, CHAINS)
    asked, calls = [0], [0]

    def make_logp_fn():
        def logp(x, **_):
            calls[0] += 1
            return target.log_density(x), target.grad_log_density(x)
        return logp

    def init(_seed):
        x = starts[asked[0] % CHAINS]
        asked[0] += 1
        return x.copy()

    model = from_pyfunc(target.d, make_logp_fn, lambda *_: (lambda x, **__: {"x": np.array(x)}),
                        [np.dtype("float64")], [(target.d,)], ["x"], make_initial_point_fn=init)
    trace = nutpie.sample(model, draws=DRAWS, tune=warmup, chains=CHAINS, cores=1, seed=1000,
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


def zorvi_at(target, x0, step, sds, seed, draws=DRAWS):
    s = zorvi.NUTS(x0=x0, n_burnin=0, n_adapt=0, n_samples=draws, seed=seed, target_accept=0.8,
                   multinomial=True, precond=1.0 / sds ** 2, scale=step)
    state = list(s.__getstate__())
    assert state[NUTS_SCALE_ENTRY] == s.scale
    state[NUTS_TUNED_ENTRY] = True
    s.__setstate__(tuple(state))
    s.sample(target.log_density, target.grad_log_density)
    return s.sample_stats


def main():
    warnings.simplefilter("ignore")
    args = [a for a in sys.argv[1:] if a != "--no-jitter"]
    jitter = "--no-jitter" not in sys.argv
    warmup = int(args[0]) if args else 1000
    target = E.LogisticRegression()
    trace, calls, steps = nutpie_run(target, warmup, jitter)
    print(f"logistic, warm-up {warmup}, nutpie's step jitter {'on' if jitter else 'off'}: "
          f"nutpie made {calls} gradient calls for {steps} leapfrog steps in its statistics")
    print("                  steps per draw (acceptance statistic)")
    print("chain  step        nutpie          zorvi chain     zorvi from nutpie's draws")
    st, post = trace.sample_stats, trace.posterior["x"].values
    sums = np.zeros(3)
    for c in range(CHAINS):
        step, sds = float(st["step_size_bar"].values[c, -1]), final_sds(trace, c)
        z = zorvi_at(target, post[c, 0], step, sds, seed=77 + c)
        ones = [zorvi_at(target, x, step, sds, seed=10_000 * c + i, draws=1)["n_steps"][0]
                for i, x in enumerate(post[c, ::2])]
        n = np.array([st["n_steps"].values[c].mean(), z["n_steps"].mean(), np.mean(ones)])
        sums += n
        print(f"{c:5d}  {step:.4f}  {n[0]:6.2f} ({st['mean_tree_accept'].values[c].mean():.3f})"
              f"   {n[1]:6.2f} ({z['acceptance_rate'].mean():.3f})   {n[2]:6.2f}")
    m = sums / CHAINS
    print(f"mean           {m[0]:6.2f}           {m[1]:6.2f}           {m[2]:6.2f}")


if __name__ == "__main__":
    main()

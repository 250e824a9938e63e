"""zorvi's rows: its samplers on a target's Python callables, and NUTS on the
target's compiled twin. Chains run one after another in one thread."""

import numpy as np

from .protocol import Run, clock, since

# NUTS-pair: zorvi's NUTS given one callable returning (log density, gradient).
# NUTS-adapt and NUTS-dense: NUTS-pair learning a diagonal or dense metric,
# with multinomial sampling; AutoMALA-adapt: AutoMALA learning a diagonal one.
ZORVI = ["RWMH", "MALA", "HMC", "NUTS", "NUTS-pair", "NUTS-adapt", "NUTS-dense", "AutoMALA",
         "AutoMALA-adapt"]
NUTS_ROWS = ("NUTS", "NUTS-pair", "NUTS-adapt", "NUTS-dense")
PAIR_ROWS = ("NUTS-pair", "NUTS-adapt", "NUTS-dense")
ADAPTED = {"NUTS-adapt": dict(adapt_metric="diag", multinomial=True),
           "NUTS-dense": dict(adapt_metric="dense", multinomial=True),
           "AutoMALA-adapt": dict(adapt_metric="diag")}
AUTOMALA_N_ADAPT = 10

# Hand-set settings for zorvi's fixed-step samplers (identity
# preconditioner), chosen from pilot runs with other seeds: acceptance rates
# near the usual optima (RWMH about 0.25, MALA about 0.6, HMC about 0.8) and
# HMC trajectories (scale x n_leap) of about 1.5 times the largest posterior
# standard deviation along a principal axis.
FIXED_TUNING = {
    "gauss10": {"RWMH": dict(scale=0.25), "MALA": dict(scale=0.33),
                "HMC": dict(scale=0.3, n_leap=16)},
    "gauss100": {"RWMH": dict(scale=0.07), "MALA": dict(scale=0.2),
                 "HMC": dict(scale=0.15, n_leap=40)},
    "eight_schools": {"RWMH": dict(scale=0.8), "MALA": dict(scale=0.9),
                      "HMC": dict(scale=0.4, n_leap=10)},
    "logistic": {"RWMH": dict(scale=0.12), "MALA": dict(scale=0.15),
                 "HMC": dict(scale=0.12, n_leap=4)},
}

NOTES = {
    "RWMH": "zorvi RWMH, identity proposal covariance, hand-set scale",
    "MALA": "zorvi MALA, identity preconditioner, hand-set step",
    "HMC": "zorvi HMC, identity mass matrix, hand-set step and n_leap",
    "NUTS": "zorvi NUTS, n_adapt = n_burnin, target_accept 0.8, identity mass matrix",
    "NUTS-pair": "zorvi NUTS as above, the gradient callable returning (log density, gradient)",
    "NUTS-adapt": "zorvi NUTS-pair with adapt_metric='diag', multinomial=True, target_accept 0.8",
    "NUTS-dense": "zorvi NUTS-pair with adapt_metric='dense', multinomial=True, target_accept 0.8",
    "AutoMALA-adapt": f"zorvi AutoMALA, n_adapt {AUTOMALA_N_ADAPT}, adapt_metric='diag'",
    "AutoMALA": f"zorvi AutoMALA, n_adapt {AUTOMALA_N_ADAPT}, defaults otherwise",
    "compiled": "zorvi NUTS, n_adapt = n_burnin, target_accept 0.8, identity mass matrix; "
                "numba cfuncs for the log density and the gradient",
}


class NotTuned(Exception):
    """A fixed-step sampler without hand-set settings for the target."""


def kept_phase(stats, steps, depth, accept=None):
    """Where a NUTS run's gradients went after its warm-up: leapfrog steps of
    the kept draws (one gradient each), the mean tree depth and, when given,
    the mean acceptance statistic, from per-chain dicts of statistics."""
    out = {"kept_grads": int(sum(np.sum(st[steps]) for st in stats)),
           "tree_depth_mean": float(np.mean([np.mean(st[depth]) for st in stats]))}
    if accept:
        out["accept_stat"] = float(np.mean([np.mean(st[accept]) for st in stats]))
    return out


def make_zorvi(name, target, protocol, x0, c):
    """Chain c of row `name`, starting at x0."""
    import zorvi

    seed, warmup, draws = protocol.seed(c), protocol.warmup, protocol.draws
    if name in NUTS_ROWS:
        return zorvi.NUTS(x0=x0, n_burnin=warmup, n_adapt=warmup, n_samples=draws, seed=seed,
                          target_accept=0.8, **ADAPTED.get(name, {}))
    if name.startswith("AutoMALA"):
        return zorvi.AutoMALA(x0=x0, n_burnin=warmup, n_adapt=min(AUTOMALA_N_ADAPT, warmup),
                              n_samples=draws, seed=seed, **ADAPTED.get(name, {}))
    return getattr(zorvi, name)(x0=x0, n_burnin=warmup, n_samples=draws, seed=seed,
                                **FIXED_TUNING[target.name][name])


def run_zorvi(name, target, protocol):
    """Row `name` of ZORVI on the target's counted Python callables."""
    if name in ("RWMH", "MALA", "HMC") and name not in FIXED_TUNING.get(target.name, {}):
        raise NotTuned(f"no hand-set {name} settings for {target.name}")
    ld = protocol.counted(target.log_density)
    gr = protocol.counted(target.value_and_grad if name in PAIR_ROWS
                          else target.grad_log_density)
    out, samplers = [], []
    t0 = clock()  # the objects' construction is timed too
    for c, x0 in enumerate(protocol.start_points(target.d)):
        samplers.append(make_zorvi(name, target, protocol, x0, c))
        out.append(samplers[-1].sample(ld) if name == "RWMH" else samplers[-1].sample(ld, gr))
    wall, cpu = since(t0)
    accept = [s.n_accept / protocol.draws for s in samplers]
    scales = [float(s.scale) for s in samplers]
    extra = {"accept_rate": float(np.mean(accept)),
             "accept_rate_per_chain": [float(a) for a in accept]}
    if name in NUTS_ROWS:
        extra["step_size_per_chain"] = scales
        extra["step_size"] = float(np.mean(scales))
        extra.update(kept_phase([s.sample_stats for s in samplers], "n_steps", "tree_depth",
                                "acceptance_rate"))
    elif name.startswith("AutoMALA"):
        extra["scale_after_run_per_chain"] = scales
    else:
        extra["settings"] = FIXED_TUNING[target.name][name]
    return Run(np.stack(out), wall, cpu, gr.n, ld.n, extra)


def run_zorvi_compiled(target, protocol, **options):
    """zorvi's NUTS (options added) on the target's compiled twin."""
    import zorvi

    ct = target.compiled()
    f, g = ct.callables()
    samplers = [zorvi.NUTS(x0=x0, n_burnin=protocol.warmup, n_adapt=protocol.warmup,
                           n_samples=protocol.draws, seed=protocol.seed(c), target_accept=0.8,
                           **options)
                for c, x0 in enumerate(protocol.start_points(target.d))]
    ct.reset()
    t0 = clock()
    out = [s.sample(f, g) for s in samplers]
    wall, cpu = since(t0)
    n_grad, n_value = ct.counts()
    stats = [s.sample_stats for s in samplers]
    extra = {"compile_s": ct.compile_s,
             "step_size_per_chain": [float(s.scale) for s in samplers],
             "accept_stat": float(np.mean([st["acceptance_rate"] for st in stats])),
             "divergences": int(sum(st["diverging"].sum() for st in stats))}
    extra.update(kept_phase(stats, "n_steps", "tree_depth"))
    return Run(np.stack(out), wall, cpu, n_grad, n_value, extra)


# Where NUTS's pickled state holds its step size and its tuned mark: three
# common entries (engine, seed, position), then its own slots 4 and 10.
NUTS_SCALE_ENTRY, NUTS_TUNED_ENTRY = 7, 13


def mark_tuned(s):
    """A NUTS object marked tuned through its pickled state: a run without a
    window then runs at `scale` as it is, without searching a step size."""
    state = list(s.__getstate__())
    assert state[NUTS_SCALE_ENTRY] == s.scale
    state[NUTS_TUNED_ENTRY] = True
    s.__setstate__(tuple(state))
    assert s.tuned
    return s

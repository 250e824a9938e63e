"""The samplers a user would pick instead of zorvi, each imported only when a
study runs it (`make bench` installs them). Every run takes a target and a
Protocol and returns a Run; Python callables are the target's own, counted."""

import time

import numpy as np

from .protocol import Run, clock, since
from .runs import kept_phase

NOTES = {
    "emcee": "emcee stretch move, max(32, 2d+2) walkers, walkers as chains",
    "mici": "mici DynamicMultinomialHMC, dual averaging 0.8 + diagonal metric adaptation",
    "nutpie": "nutpie NUTS from a Python callable, diag adaptation, target 0.8, cores=1",
    "nutpie-compiled": "nutpie NUTS, diag adaptation, target 0.8, chains=1, cores=1; one numba "
                       "cfunc for value and gradient (its PyMC route's signature); Arrow trace",
    "blackjax": "BlackJAX NUTS, window adaptation (diag), target 0.8, jitted JAX density",
}


def run_emcee(target, protocol):
    import emcee

    nwalkers = max(32, 2 * target.d + 2)
    ld = protocol.counted(target.log_density)
    p0 = np.random.default_rng(protocol.start_seed()).standard_normal((nwalkers, target.d))
    np.random.seed(protocol.seed())  # emcee draws from numpy's global generator
    sampler = emcee.EnsembleSampler(nwalkers, target.d, ld, vectorize=False)
    t0 = clock()
    sampler.run_mcmc(p0, protocol.warmup + protocol.draws, progress=False)
    wall, cpu = since(t0)
    chain = sampler.get_chain(discard=protocol.warmup)  # (draws, walkers, d)
    extra = {"walkers": nwalkers, "accept_rate": float(np.mean(sampler.acceptance_fraction))}
    return Run(np.transpose(chain, (1, 0, 2)), wall, cpu, 0, ld.n, extra)


def run_mici(target, protocol):
    import mici

    ld, gr = protocol.counted(target.log_density), protocol.counted(target.grad_log_density)
    grad_neg_log_dens = lambda x: -gr(x)  # noqa: E731
    if target.evaluate_jointly:  # mici takes (gradient, value) from one call
        gr = protocol.counted(target.value_and_grad)

        def grad_neg_log_dens(x):
            value, grad = gr(x)
            return -grad, -value
    system = mici.systems.EuclideanMetricSystem(
        neg_log_dens=lambda x: -ld(x), grad_neg_log_dens=grad_neg_log_dens)
    integrator = mici.integrators.LeapfrogIntegrator(system)
    sampler = mici.samplers.DynamicMultinomialHMC(system, integrator,
                                                  np.random.default_rng(protocol.seed()))
    adapters = [mici.adapters.DualAveragingStepSizeAdapter(0.8),
                mici.adapters.OnlineVarianceMetricAdapter()]
    t0 = clock()
    out = sampler.sample_chains(protocol.warmup, protocol.draws,
                                protocol.start_points(target.d), adapters=adapters,
                                n_process=1, display_progress=False,
                                trace_funcs=[lambda state: {"x": state.pos}])
    wall, cpu = since(t0)
    stats = out.statistics
    extra = {"step_size_per_chain": [float(v) for v in np.asarray(stats["step_size"])[:, -1]],
             "accept_stat": float(np.mean(stats["accept_stat"])),
             "divergences": int(np.sum(stats["diverging"]))}
    return Run(np.asarray(out.traces["x"]), wall, cpu, gr.n, ld.n, extra)


def run_nutpie(target, protocol):
    """nutpie from the target's Python callables (its pyfunc route)."""
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc

    ld, gr = protocol.counted(target.log_density), protocol.counted(target.grad_log_density)
    if target.evaluate_jointly:
        gr = protocol.counted(target.value_and_grad)
    starts = protocol.start_points(target.d)
    n_init = [0]

    def make_logp_fn():
        if target.evaluate_jointly:
            return lambda x, **_: gr(x)
        return lambda x, **_: (ld(x), gr(x))

    def make_expand_fn(seed1, seed2, chain):
        return lambda x, **_: {"x": np.array(x)}

    def init(_seed):  # nutpie asks once per chain, in chain order with cores=1
        x = starts[n_init[0] % protocol.chains]
        n_init[0] += 1
        return x.copy()

    model = from_pyfunc(target.d, make_logp_fn, make_expand_fn, [np.dtype("float64")],
                        [(target.d,)], ["x"], make_initial_point_fn=init)
    t0 = clock()
    trace = nutpie.sample(model, draws=protocol.draws, tune=protocol.warmup,
                          chains=protocol.chains, cores=1, seed=protocol.seed(),
                          progress_bar=False, target_accept=0.8)
    wall, cpu = since(t0)
    st = trace.sample_stats
    extra = {"step_size_per_chain": [float(v) for v in st["step_size"].values[:, -1]],
             "accept_stat": float(st["mean_tree_accept"].values.mean()),
             "divergences": int(st["diverging"].values.sum())}
    extra.update(kept_phase([{k: st[k].values for k in ("n_steps", "depth")}], "n_steps", "depth"))
    return Run(trace.posterior["x"].values, wall, cpu, gr.n, ld.n, extra)


def nutpie_model(ct, x0):
    """nutpie's model of a PyMC graph compiled by numba, built from the
    compiled twin's cfuncs: no PyMC graph behind it, so no shared variables
    and no pytensor functions; the one stored variable is the position."""
    from nutpie.compile_pymc import CompiledPyMCModel

    d = ct.target.d
    logp, expand = ct.nutpie_cfuncs()
    return CompiledPyMCModel(
        compiled_logp_func=logp, compiled_expand_func=expand,
        user_data=ct.data,  # nutpie hands the cfuncs user_data.ctypes.data
        initial_point_func=lambda _seed: x0.copy(),
        n_expanded=d, shape_info=(["x"], [slice(0, d)], [(d,)]),
        _n_dim=d, _shapes={"x": (d,)}, _coords={}, dims={},
        shared_data={}, shared_var_keys={}, logp_func=None, expand_func=None)


def arrow_column(batch, name):
    """One column of a nutpie Arrow batch as numpy, a row per draw, read as
    nutpie's own conversion reads it."""
    import pyarrow

    col = pyarrow.array(batch.column(name))
    if hasattr(col, "flatten"):  # a list column: one vector per draw
        return col.flatten().to_numpy(zero_copy_only=False).reshape(batch.num_rows, -1)
    return col.to_numpy(zero_copy_only=False)


def run_nutpie_compiled(target, protocol, **options):
    """One nutpie.sample call per chain on the compiled twin (options go to
    it, e.g. adaptation="low_rank"). nutpie returns its Arrow trace: the
    conversion to an ArviZ DataTree, 25 to 35 ms a call, formats output and
    is left out, as zorvi and BlackJAX hand back arrays."""
    import nutpie

    ct = target.compiled()
    models = [nutpie_model(ct, x0) for x0 in protocol.start_points(target.d)]
    progress = [[] for _ in models]  # nutpie's own clock of each chain, from its last report
    ct.reset()
    traces = []
    t0 = clock()
    for c, model in enumerate(models):
        traces.append(nutpie.sample(model, chains=1, cores=1, tune=protocol.warmup,
                                    draws=protocol.draws, seed=protocol.seed(c),
                                    target_accept=0.8, progress_bar=False,
                                    return_raw_trace=True, progress_callback=progress[c].append,
                                    **options))
    wall, cpu = since(t0)
    n_grad, _ = ct.counts()
    out, steps, accept, divergences, kept_stats = [], [], [], 0, []
    for trace in traces:
        (draw_batch,), (stat_batch,) = trace.get_arrow_trace()
        kept = ~arrow_column(stat_batch, "tuning").astype(bool)
        kept_stats.append({k: arrow_column(stat_batch, k)[kept] for k in ("n_steps", "depth")})
        out.append(arrow_column(draw_batch, "x")[kept])
        steps.append(float(arrow_column(stat_batch, "step_size")[-1]))
        accept.append(arrow_column(stat_batch, "mean_tree_accept")[kept].mean())
        divergences += int(arrow_column(stat_batch, "diverging")[kept].sum())
    extra = {"compile_s": ct.compile_s, "step_size_per_chain": steps,
             "accept_stat": float(np.mean(accept)), "divergences": divergences}
    extra.update(kept_phase(kept_stats, "n_steps", "depth"))
    if all(p for p in progress):
        extra["own_clock_s"] = sum(p[-1][0].runtime_ms for p in progress) / 1000.0
    return Run(np.stack(out), wall, cpu, n_grad, 0, extra)


def run_blackjax(target, protocol):
    """BlackJAX's NUTS on the target's jitted JAX density (compile time apart)."""
    import jax

    jax.config.update("jax_enable_x64", True)
    import blackjax
    import jax.numpy as jnp

    def logdensity(x):
        return target.logp(x, jnp)

    def run_chain(key, x0):
        k_warm, k_draw = jax.random.split(key)
        warm = blackjax.window_adaptation(blackjax.nuts, logdensity,
                                          target_acceptance_rate=0.8)
        (state, params), winfo = warm.run(k_warm, x0, num_steps=protocol.warmup)
        kernel = blackjax.nuts(logdensity, **params).step

        def one(st, k):
            st, info = kernel(k, st)
            return st, (st.position, info.num_integration_steps, info.acceptance_rate)

        _, (xs, nsteps, acc) = jax.lax.scan(one, state, jax.random.split(k_draw, protocol.draws))
        n_grad = winfo.info.num_integration_steps.sum() + nsteps.sum() + 1
        return xs, n_grad, acc.mean(), params["step_size"], nsteps.sum()

    t0 = time.perf_counter()
    compiled = jax.jit(run_chain).lower(jax.random.key(0), jnp.zeros(target.d)).compile()
    compile_s = time.perf_counter() - t0
    out, n_grad, acc, steps, kept = [], 0, [], [], 0
    t0 = clock()
    for c, x0 in enumerate(protocol.start_points(target.d)):
        xs, ng, a, ss, nk = compiled(jax.random.key(protocol.seed(c)), jnp.asarray(x0))
        out.append(np.asarray(xs))
        n_grad += int(ng)
        kept += int(nk)
        acc.append(float(a))
        steps.append(float(ss))
    wall, cpu = since(t0)
    extra = {"compile_s": compile_s, "step_size_per_chain": steps,
             "accept_stat": float(np.mean(acc)), "kept_grads": kept,
             "grad_count_from": "num_integration_steps"}
    return Run(np.stack(out), wall, cpu, n_grad, 0, extra)


PEERS = {"emcee": run_emcee, "mici": run_mici, "nutpie": run_nutpie,
         "nutpie-compiled": run_nutpie_compiled, "blackjax": run_blackjax}

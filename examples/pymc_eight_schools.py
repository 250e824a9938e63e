"""A PyMC model sampled by zorvi's NUTS: the eight schools, non-centred.

PyMC compiles the log density and its gradient over the model's
unconstrained value variables (mu, log tau, theta_tilde) as one flat vector
(`Model.logp_dlogp_function(ravel_inputs=True)`); PyMC's own ravel info
(`DictToArrayBijection`) maps that vector to the value variables and back,
and PyMC's compiled trace function maps the values to the model's variables
(tau = exp(log tau), theta = mu + tau theta_tilde). The result is compared
with `pymc.sample` on the same model. The same functions as C functions
(numba cfuncs around what PyTensor's numba backend compiled) give the same
draws from runs that call no Python.
"""

import time

import numpy as np
import pymc as pm
from pymc.blocking import DictToArrayBijection, RaveledVars

import zorvi

Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def eight_schools():
    with pm.Model() as model:
        mu = pm.Normal("mu", 0.0, 5.0)
        tau = pm.HalfCauchy("tau", 5.0)
        theta_tilde = pm.Normal("theta_tilde", 0.0, 1.0, shape=len(Y))
        theta = pm.Deterministic("theta", mu + tau * theta_tilde)
        pm.Normal("obs", theta, SIGMA, observed=Y)
    return model


class FlatModel:
    """A PyMC model seen as zorvi sees a target: `logp_dlogp(x)` returns
    (log density, gradient) at a flat vector x of the unconstrained value
    variables; `x0` is PyMC's initial point as that vector; `variables(draws)`
    maps draws to the model's variables by name (value variables, their
    constrained forms, deterministics), each of shape draws.shape[:-1] + its own."""

    def __init__(self, model, **compile_kwargs):
        self.model = model
        point = model.initial_point()
        value_vars = model.continuous_value_vars
        if len(value_vars) != len(model.value_vars):
            raise ValueError("NUTS needs every free variable continuous")
        start = DictToArrayBijection.map({v.name: point[v.name] for v in value_vars})
        self.x0, self.point_map_info = start.data, start.point_map_info
        self._fn = model.logp_dlogp_function(ravel_inputs=True, initial_point=point,
                                             **compile_kwargs)
        self._outs = model.unobserved_value_vars
        self._trace_fn = model.compile_fn(outs=self._outs, inputs=model.value_vars,
                                          point_fn=False, on_unused_input="ignore",
                                          **compile_kwargs)

    def logp_dlogp(self, x):
        value, grad = self._fn(x)
        return value, grad

    def compiled(self):
        """The same log density and gradient as C functions (zorvi's compiled
        targets): numba cfuncs around the function PyTensor's numba backend
        (its default) compiled. A run on them calls no Python and releases the
        interpreter lock; its draws are those of `logp_dlogp`, bit for bit."""
        import numba
        import scipy
        from numba import types

        jit_fn = getattr(self._fn._pytensor_function.vm, "jit_fn", None)
        if jit_fn is None:
            raise ValueError("compiled() needs the model compiled by PyTensor's numba backend")

        @numba.cfunc(types.float64(types.CPointer(types.float64), types.intp, types.voidptr))
        def log_density(x, n, _user_data):
            return jit_fn(numba.carray(x, (n,)).copy())[0].item()

        @numba.cfunc(types.float64(types.CPointer(types.float64), types.CPointer(types.float64),
                                   types.intp, types.voidptr))
        def gradient(x, grad_out, n, _user_data):
            value, grad = jit_fn(numba.carray(x, (n,)).copy())
            numba.carray(grad_out, (n,))[:] = grad
            return value.item()

        self._cfuncs = (log_density, gradient)  # alive as long as this object
        return scipy.LowLevelCallable(log_density.ctypes), scipy.LowLevelCallable(gradient.ctypes)

    def variables(self, draws):
        flat = draws.reshape(-1, draws.shape[-1])
        rows = [self._trace_fn(**DictToArrayBijection.rmap(RaveledVars(x, self.point_map_info)))
                for x in flat]
        return {v.name: np.stack([row[i] for row in rows]).reshape(draws.shape[:-1] + np.shape(rows[0][i]))
                for i, v in enumerate(self._outs)}


def sample_zorvi(x0, *target, n_chains=4, n_warmup=1000, n_draws=1000, seed=1):
    """Draws of n_chains NUTS chains of one object on target (what `sample`
    takes: the pair callable, or log density and gradient), shape
    (n_chains, n_draws, len(x0)), and the number of divergent transitions.
    Each chain starts at its own point around x0 (x0 + U(-1, 1)); chains of
    compiled functions run on threads."""
    sampler = zorvi.NUTS(x0=x0, n_burnin=n_warmup, n_adapt=n_warmup, n_samples=n_draws,
                         target_accept=0.8, adapt_metric="diag", multinomial=True, seed=seed,
                         chains=n_chains)
    draws = sampler.sample(*target)
    return draws, int(np.sum(sampler.sample_stats["diverging"]))


def sample_pymc(model, n_chains=4, n_warmup=1000, n_draws=1000, seed=1):
    with model:
        idata = pm.sample(draws=n_draws, tune=n_warmup, chains=n_chains, cores=1,
                          target_accept=0.8, random_seed=seed, progressbar=False,
                          compute_convergence_checks=False)
    return idata


def summary_rows(zorvi_vars, pymc_posterior, names=("mu", "tau", "theta")):
    """(name, zorvi mean, zorvi sd, pymc mean, pymc sd), one row a scalar."""
    rows = []
    for name in names:
        ours = zorvi_vars[name].reshape(-1, *zorvi_vars[name].shape[2:])
        theirs = np.asarray(pymc_posterior[name]).reshape(ours.shape)
        for idx in np.ndindex(ours.shape[1:]):
            label = name + (f"[{idx[0]}]" if idx else "")
            col, ref = ours[(slice(None),) + idx], theirs[(slice(None),) + idx]
            rows.append((label, col.mean(), col.std(), ref.mean(), ref.std()))
    return rows


def main(seed=1):
    model = eight_schools()
    flat = FlatModel(model)
    cpu = time.process_time()
    draws, divergent = sample_zorvi(flat.x0, flat.logp_dlogp, seed=seed)
    cpu_zorvi = time.process_time() - cpu
    compiled = flat.compiled()
    cpu = time.process_time()
    same = sample_zorvi(flat.x0, *compiled, seed=seed)[0]
    cpu_compiled = time.process_time() - cpu
    cpu = time.process_time()
    idata = sample_pymc(model, seed=seed)
    cpu_pymc = time.process_time() - cpu
    rows = summary_rows(flat.variables(draws), idata.posterior)
    print("variable       zorvi mean    sd   pymc mean    sd")
    for label, m, s, pm_m, pm_s in rows:
        print(f"{label:<12} {m:10.2f} {s:7.2f} {pm_m:10.2f} {pm_s:7.2f}")
    pymc_divergent = int(np.asarray(idata.sample_stats["diverging"]).sum())
    print(f"divergences: zorvi {divergent}, pymc {pymc_divergent}; CPU seconds (4 chains, "
          f"1000 + 1000 each): zorvi {cpu_zorvi:.2f}, zorvi on the compiled functions "
          f"{cpu_compiled:.2f} (the same draws: {np.array_equal(draws, same)}), "
          f"pymc.sample {cpu_pymc:.1f}")
    return rows


if __name__ == "__main__":
    main()

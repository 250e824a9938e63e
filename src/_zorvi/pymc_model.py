"""A PyMC model sampled in one call: `Cls.sample(model, ...)` of every zorvi
class lands here. The model is compiled (pymc_compile), the object samples
the compiled functions from the model's initial point with the settings
PyMC users expect, and the result is the draws as zorvi returns them or,
with `return_inferencedata=True`, PyMC's InferenceData of the model's own
variables (pymc_idata).

The settings of this route: each setting the object holds at its class's
constructor default takes the route's value for the call, and gets its own
back afterwards; a setting given to the constructor with another value, and
a run length given to `sample`, is used as given (and a run length given to
`sample` persists on the object, as on every call)."""

import contextlib
import time
import warnings

from .pymc_compile import compile_model

WARM_UP = 1000

# The recommended settings, per class: a warm-up of 1000 iterations, adapted
# all through (NUTS: the step size and a diagonal metric, aiming at an
# acceptance statistic of 0.8, multinomial trajectories as Stan's and
# nutpie's; AutoMALA: a diagonal metric and a learnt starting step size).
ROUTE_SETTINGS = {
    "NUTS": {"n_burnin": WARM_UP, "target_accept": 0.8, "adapt_metric": "diag",
             "multinomial": True},
    "AutoMALA": {"n_burnin": WARM_UP, "adapt_metric": "diag", "adapt_step_size": True},
    "MALA": {"n_burnin": WARM_UP},
    "HMC": {"n_burnin": WARM_UP},
    "RWMH": {"n_burnin": WARM_UP},
}


def sample(sampler, model, *, grad_log_density=None, x0=None, n_samples=None, n_burnin=None,
           n_adapt=None, progress=False, cores=None, executor=None, return_inferencedata=False,
           names=None, save_warmup=False, idata_kwargs=None):
    """`sampler.sample(model, ...)`: the arguments as `sample` checked them."""
    cls = type(sampler).__name__
    if grad_log_density is not None:
        raise ValueError(f"grad_log_density must be None with a PyMC model: {cls}.sample(model) "
                         "compiles the model's own gradient.")
    if names is not None:
        raise ValueError("names must be None with a PyMC model: the result names the model's "
                         "own variables.")
    log_likelihood = wants_log_likelihood(idata_kwargs, return_inferencedata)
    compiled = compile_model(model, gradient=cls != "RWMH", c_functions_wanted=executor is None)
    if x0 is None and sampler.x0 is None:
        x0 = compiled.x0  # a k-chain object starts each chain around it, as PyMC's jitter
    given = {"n_samples": n_samples, "n_burnin": n_burnin, "n_adapt": n_adapt}
    given = {k: v for k, v in given.items() if v is not None}
    with warnings.catch_warnings(record=True) as caught, route_settings(sampler, given) as applied:
        warnings.simplefilter("always")
        started = time.perf_counter()
        result = sampler.sample(*compiled.callables, x0=x0, **given, progress=progress,
                                cores=cores, executor=executor,
                                return_inferencedata=return_inferencedata,
                                save_warmup=save_warmup)
        sampling_time = time.perf_counter() - started
        tuning_steps = sampler.n_burnin
    warn_at_caller(caught, result)
    if not return_inferencedata:
        return result
    from .pymc_idata import model_inference_data

    attrs = {"sampling_time": sampling_time, "compile_time": compiled.compile_time,
             "tuning_steps": tuning_steps, "compiled_backend": compiled.backend,
             "route_settings": ", ".join(f"{k}={v!r}" for k, v in applied.items())}
    try:
        return model_inference_data(result, model, compiled, log_likelihood, attrs)
    except Exception as error:  # after a complete run its draws are kept, as zorvi's own are
        draws = result["posterior"]["x"].values
        error.draws = draws if sampler.chains is not None else draws[0]
        raise


def warn_at_caller(caught, result):
    """The run's warnings again, from the line that called `sample` (where
    zorvi's warnings point), under the caller's filters; one a filter makes
    an error carries the run's result as `draws`, as zorvi's own do."""
    try:
        for w in caught:
            warnings.warn(w.message, stacklevel=3)
    except Warning as error:
        error.draws = result
        raise


def wants_log_likelihood(idata_kwargs, return_inferencedata):
    """idata_kwargs as pm.sample's: {"log_likelihood": True} adds the group."""
    kwargs = dict(idata_kwargs or {})
    unknown = sorted(set(kwargs) - {"log_likelihood"})
    if unknown:
        raise ValueError(f"idata_kwargs takes 'log_likelihood' only, not {unknown}.")
    if kwargs and not return_inferencedata:
        raise ValueError("idata_kwargs needs return_inferencedata=True (it would be ignored "
                         "otherwise).")
    return bool(kwargs.get("log_likelihood", False))


def route_values(sampler, given):
    """The route's value of each setting this call leaves at its class's
    constructor default. NUTS adapts over the whole warm-up (n_adapt = the
    warm-up this call runs)."""
    cls = type(sampler)
    defaults = cls()
    values = {name: value for name, value in ROUTE_SETTINGS.get(cls.__name__, {}).items()
              if name not in given and getattr(sampler, name) == getattr(defaults, name)}
    if cls.__name__ == "NUTS" and "n_adapt" not in given and sampler.n_adapt == defaults.n_adapt:
        values["n_adapt"] = given.get("n_burnin", values.get("n_burnin", sampler.n_burnin))
    return values


@contextlib.contextmanager
def route_settings(sampler, given):
    """The route's values set on the object for the call, its own put back
    after it however it ends; yields the values applied."""
    values = route_values(sampler, given)
    kept = {}
    try:
        for name, value in values.items():
            kept[name] = getattr(sampler, name)
            setattr(sampler, name, value)
        yield values
    finally:
        for name, value in kept.items():
            setattr(sampler, name, value)

"""The InferenceData of a model run, as `pm.sample` gives it: the model's
free variables (constrained, with their shapes) and deterministics under the
model's coords and dims in `posterior` (and `warmup_posterior`), zorvi's
statistics, `observed_data` and `constant_data`, and `log_likelihood` on
request. Built from the object's own InferenceData, whose posterior holds
the raveled unconstrained draws."""

import numpy as np

GROUPS = ("posterior", "warmup_posterior")


def model_inference_data(tree, model, compiled, log_likelihood, attrs):
    """`tree` (zorvi's DataTree of the run) with the model's variables in
    place of its raw draws; `attrs` added to the posterior's."""
    import pymc
    from pymc.backends.arviz import (coords_and_dims_for_inferencedata, dict_to_dataset,
                                     find_constants, find_observations)

    coords, dims = coords_and_dims_for_inferencedata(model)
    to_variables = trace_function(model, compiled)
    for group in GROUPS:
        if group not in tree.children:
            continue
        raw = tree[group].to_dataset()
        variables = to_variables(np.asarray(raw["x"]))
        own_attrs = {**raw.attrs, **attrs} if group == "posterior" else dict(raw.attrs)
        tree[group] = dict_to_dataset(variables, inference_library=pymc, coords=coords, dims=dims,
                                      sample_dims=["chain", "draw"], attrs=own_attrs)
    for group, values in (("observed_data", find_observations(model)),
                          ("constant_data", find_constants(model))):
        if values:
            tree[group] = dict_to_dataset(values, inference_library=pymc, coords=coords,
                                          dims=dims, sample_dims=[])
    if log_likelihood:
        pymc.compute_log_likelihood(tree, model=model, extend_inferencedata=True,
                                    progressbar=False)
    return tree


def trace_function(model, compiled):
    """draws (chain, draw, d) -> {name: (chain, draw, *shape)} for the
    model's free variables, constrained, and its deterministics: the
    variables pm.sample keeps, computed draw by draw as its trace does."""
    from pymc.pytensorf import join_nonshared_inputs

    from .pymc_compile import pymc_function

    from pymc.util import get_default_varnames

    outputs = list(get_default_varnames(model.unobserved_value_vars, include_transformed=False))
    point = model.initial_point()
    joined, x = join_nonshared_inputs(point, outputs, model.value_vars)
    fn = pymc_function(model, x, joined)
    names = [v.name for v in outputs]

    shapes = [np.shape(value) for value in fn(compiled.x0)]

    def variables(draws):
        rows = [fn(row) for row in draws.reshape(-1, draws.shape[-1])]
        return {name: np.array([row[i] for row in rows]).reshape(draws.shape[:-1] + shape)
                for i, (name, shape) in enumerate(zip(names, shapes))}

    return variables

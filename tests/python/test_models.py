"""Models without hand-written gradients: examples/jax_model.py (the pair
form from jax.value_and_grad, whose value is a 0-d jax Array) and
examples/pymc_eight_schools.py (PyMC's compiled log density and gradient
over its flat unconstrained vector). Short runs, fixed seeds, loose bounds."""

import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

# JAX and PyTensor compile code of their own at run time.
pytestmark = pytest.mark.jit_compilers


def test_the_jax_pair_form_samples_the_exact_posterior():
    pytest.importorskip("jax")
    import jax_model
    model = jax_model.LinearRegression(n_obs=30, dim=2)
    value, grad = model.value_and_grad(np.zeros(2))
    assert type(value).__module__.startswith("jax") and value.ndim == 0
    draws = jax_model.sample(model, n_chains=1, n_warmup=200, n_draws=500, seed=3)[0]
    mean, cov = model.exact()
    sd = np.sqrt(np.diag(cov))
    assert np.all(np.abs(draws.mean(axis=0) - mean) < 0.3 * sd)
    assert np.all(np.abs(draws.std(axis=0) / sd - 1) < 0.25)


# The posterior of this model from long runs of pymc.sample and of the
# example (16000 draws each): mean and sd of mu and tau.
EIGHT_SCHOOLS = {"mu": (4.4, 3.3), "tau": (3.6, 3.2)}


def test_pymc_eight_schools_through_its_flat_log_density():
    pytest.importorskip("pymc")
    import pymc_eight_schools as eight
    flat = eight.FlatModel(eight.eight_schools())
    draws, _ = eight.sample_zorvi(flat.x0, flat.logp_dlogp, n_chains=2, n_warmup=300,
                                  n_draws=300, seed=7)
    assert draws.shape == (2, 300, 10) and np.all(np.isfinite(draws))
    variables = flat.variables(draws)
    np.testing.assert_allclose(variables["tau"], np.exp(draws[..., 1]))
    for name, (mean, sd) in EIGHT_SCHOOLS.items():
        assert abs(variables[name].mean() - mean) < 0.4 * sd
    # The numba backend's function as C functions: the same draws, without Python.
    compiled, _ = eight.sample_zorvi(flat.x0, *flat.compiled(), n_chains=1, n_warmup=300,
                                     n_draws=300, seed=7)
    assert compiled[0].tobytes() == draws[0].tobytes()

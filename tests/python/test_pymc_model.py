"""A PyMC model where the log density goes: `Cls.sample(model)` compiles it,
starts from its initial point with the recommended warm-up, and returns the
model's own variables. On a varying-intercept model (radon-like: groups,
two scale parameters sampled on the log scale, a deterministic, coords)."""

import logging
import subprocess
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import zorvi
from classes import CLASSES, NAMES

N_GROUPS, N_ROWS = 8, 100
FREE = {"mu_a": (), "sigma_a": (), "z_a": (N_GROUPS,), "sigma_y": ()}


def radon_like():
    import pymc as pm

    rng = np.random.default_rng(20261218)
    group = rng.integers(0, N_GROUPS, N_ROWS)
    y = rng.normal(1.0, 0.5, N_GROUPS)[group] + rng.normal(0.0, 0.7, N_ROWS)
    coords = {"group": [f"g{i}" for i in range(N_GROUPS)], "obs": np.arange(N_ROWS)}
    with pm.Model(coords=coords) as model:
        g = pm.Data("g", group, dims="obs")
        mu_a = pm.Normal("mu_a", 0.0, 5.0)
        sigma_a = pm.HalfNormal("sigma_a", 1.0)
        z_a = pm.Normal("z_a", 0.0, 1.0, dims="group")
        a = pm.Deterministic("a", mu_a + sigma_a * z_a, dims="group")
        sigma_y = pm.HalfNormal("sigma_y", 1.0)
        pm.Normal("y", a[g], sigma_y, observed=y, dims="obs")
    return model


@pytest.fixture(scope="module")
def model():
    pytest.importorskip("pymc")
    pytest.importorskip("arviz")
    return radon_like()


@pytest.fixture(scope="module")
def idata(model):
    """The one call as a PyMC user makes it (the recommended settings)."""
    with warnings.catch_warnings():  # a divergence or two on this small data set
        warnings.simplefilter("ignore", RuntimeWarning)
        return zorvi.NUTS(chains=4, seed=11).sample(model, return_inferencedata=True,
                                                     idata_kwargs={"log_likelihood": True})


def scalars(posterior, name):
    """{label: (chain, draw) array} of each scalar of a variable."""
    values = np.asarray(posterior[name])
    return {f"{name}{list(i) if i else ''}": values[(...,) + i]
            for i in np.ndindex(values.shape[2:])}


@pytest.mark.jit_compilers
def test_posterior_means_and_sds_agree_with_pymc_sample_within_monte_carlo_error(model, idata):
    import arviz as az
    import pymc as pm

    with model:
        ref = pm.sample(draws=1000, tune=1000, chains=4, cores=1, random_seed=5,
                        nuts_sampler="pymc", progressbar=False, compute_convergence_checks=False)
    for name in [*FREE, "a"]:
        ours = scalars(idata.posterior, name)
        theirs = scalars(ref.posterior, name)
        for label, x in ours.items():
            y = theirs[label]
            # Each side's Monte Carlo standard error (ArviZ's, from its ESS).
            se = {m: np.hypot(float(az.mcse(x, method=m)), float(az.mcse(y, method=m)))
                  for m in ("mean", "sd")}
            assert abs(x.mean() - y.mean()) < 4 * se["mean"], label
            assert abs(x.std() - y.std()) < 4 * se["sd"], label


@pytest.mark.jit_compilers
def test_the_posterior_holds_the_model_variables_with_coords_and_dims(idata):
    post = idata.posterior
    assert set(post.data_vars) == {*FREE, "a"}  # constrained: no sigma_a_log__
    for name, shape in FREE.items():
        assert post[name].shape == (4, 1000) + shape
    assert post["a"].dims == ("chain", "draw", "group")
    assert list(post["group"].values) == [f"g{i}" for i in range(N_GROUPS)]
    assert np.all(post["sigma_a"] > 0) and np.all(post["sigma_y"] > 0)
    np.testing.assert_allclose(post["a"], post["mu_a"] + post["sigma_a"] * post["z_a"])
    assert idata.observed_data["y"].dims == ("obs",)
    assert set(idata.sample_stats.data_vars) >= {"lp", "diverging", "step_size", "tree_depth"}


@pytest.mark.jit_compilers
def test_compile_and_sampling_times_are_reported(idata):
    attrs = idata.posterior.attrs
    assert attrs["compile_time"] > 0 and attrs["sampling_time"] > 0
    assert attrs["compiled_backend"] == "numba" and attrs["tuning_steps"] == 1000


@pytest.mark.jit_compilers
def test_posterior_predictive_samples_only_the_observed_variable(model, idata, caplog):
    import pymc as pm

    with caplog.at_level(logging.INFO, logger="pymc"):
        pred = pm.sample_posterior_predictive(idata, model=model, progressbar=False,
                                              random_seed=1)
    assert "Sampling: [y]" in caplog.text
    assert set(pred.posterior_predictive.data_vars) == {"y"}


@pytest.mark.jit_compilers
def test_loo_runs_on_the_log_likelihood(idata):
    import arviz as az

    assert idata.log_likelihood["y"].shape == (4, 1000, N_ROWS)
    loo = az.loo(idata)
    assert np.isfinite(loo.elpd) and loo.n_data_points == N_ROWS


@pytest.mark.jit_compilers
def test_the_call_is_the_hand_compiled_route_bit_for_bit_and_leaves_the_settings(model):
    """The README's hand-compiled pair (PyMC's logp_dlogp_function) with the
    recommended settings, started at the initial point, gives the one call's
    draws; so do the pair form on an executor's threads. The object's own
    settings are back after the call."""
    from pymc.blocking import DictToArrayBijection

    point = model.initial_point()
    start = DictToArrayBijection.map({v.name: point[v.name] for v in model.value_vars})
    fn = model.logp_dlogp_function(ravel_inputs=True, initial_point=point)
    by_hand = zorvi.NUTS(x0=start.data, n_burnin=1000, n_adapt=1000, target_accept=0.8,
                         adapt_metric="diag", multinomial=True, seed=3, chains=2)
    expected = by_hand.sample(lambda x: tuple(fn(x)), n_samples=100)
    s = zorvi.NUTS(seed=3, chains=2)
    np.testing.assert_array_equal(s.sample(model, n_samples=100), expected)
    assert (s.n_burnin, s.n_adapt, s.target_accept, s.adapt_metric, s.multinomial) == \
        (0, 0, 0.651, None, False)
    assert s.n_samples == 100 and all(s.tuned)
    with ThreadPoolExecutor(2) as pool:
        on_pool = zorvi.NUTS(seed=3, chains=2).sample(model, n_samples=100, executor=pool)
    np.testing.assert_array_equal(on_pool, expected)


@pytest.mark.jit_compilers
def test_settings_given_win_over_the_route(model):
    """A run length given to `sample` or a constructor value other than the
    default is used as given; NUTS adapts over the warm-up it runs."""
    s = zorvi.NUTS(n_burnin=30, seed=1)
    tree = s.sample(model, n_samples=20, return_inferencedata=True, save_warmup=True)
    assert tree.warmup_posterior["mu_a"].shape == (1, 30)
    assert tree.warmup_sample_stats["step_size"].values[0, -1] != 1.0 and s.tuned
    tree = zorvi.NUTS(seed=1).sample(model, n_samples=20, n_burnin=40,
                                     return_inferencedata=True, save_warmup=True)
    assert set(tree.warmup_posterior.data_vars) == {*FREE, "a"}
    assert tree.warmup_posterior["mu_a"].shape == (1, 40)


@pytest.mark.jit_compilers
@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # short runs of untuned scales
@pytest.mark.parametrize("name", [n for n in NAMES if n != "NUTS"])  # NUTS: the tests above
def test_every_class_samples_a_model(model, name):
    settings = {} if CLASSES[name].adapts else {"scale": 0.05}
    tree = getattr(zorvi, name)(seed=2, **settings).sample(model, n_samples=50,
                                                            return_inferencedata=True)
    assert set(tree.posterior.data_vars) == {*FREE, "a"}
    assert tree.posterior["z_a"].shape == (1, 50, N_GROUPS)


@pytest.mark.jit_compilers
def test_warnings_point_at_the_line_that_called_sample(model):
    with pytest.warns(RuntimeWarning, match="never moved") as record:
        zorvi.MALA(scale=50.0, seed=1).sample(model, n_samples=20)
    assert {w.filename for w in record if w.category is RuntimeWarning} == {__file__}


REFUSALS = [
    ({"grad_log_density": lambda x: x}, "grad_log_density must be None with a PyMC model"),
    ({"names": ["a"]}, "names must be None with a PyMC model"),
    ({"idata_kwargs": {"log_likelihood": True}}, "idata_kwargs needs return_inferencedata=True"),
    ({"return_inferencedata": True, "idata_kwargs": {"coords": {}}},
     r"idata_kwargs takes 'log_likelihood' only, not \['coords'\]"),
]


@pytest.mark.parametrize("kwargs, message", REFUSALS)
def test_what_a_model_run_refuses_before_compiling(model, kwargs, message):
    s = zorvi.NUTS(seed=1)
    with pytest.raises(ValueError, match=message):
        s.sample(model, **kwargs)
    assert s.x0 is None and s.sample_stats == {}


def test_a_discrete_variable_is_refused():
    pm = pytest.importorskip("pymc")
    with pm.Model() as model:
        pm.Poisson("k", 3.0)
    with pytest.raises(ValueError, match=r"continuous variables only; this model's \['k'\]"):
        zorvi.NUTS().sample(model)


def test_idata_kwargs_on_callables_is_refused():
    s = zorvi.NUTS(x0=np.zeros(1), n_samples=5, n_burnin=5, n_adapt=5)
    with pytest.raises(ValueError, match="idata_kwargs is taken with a PyMC model only"):
        s.sample(lambda x: -x @ x, lambda x: -2 * x, return_inferencedata=True,
                 idata_kwargs={"log_likelihood": True})
    assert s.sample_stats == {}
    s.sample(lambda x: -x @ x, lambda x: -2 * x, idata_kwargs={})  # empty: nothing asked


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("word, hint", [
    ("draws", "use n_samples"),
    ("tune", "use n_burnin{}"),
    ("random_seed", "use seed= on the constructor, {name}(seed=...)"),
    ("chains", "use chains= on the constructor, {name}(chains=...)"),
])
def test_pymc_keywords_name_zorvi_arguments(name, word, hint):
    adapts = " and n_adapt" if name == "NUTS" else ""  # AutoMALA's n_adapt is no warm-up
    with pytest.raises(TypeError) as info:
        getattr(zorvi, name)(x0=np.zeros(1)).sample(lambda x: 0.0, **{word: 1})
    assert str(info.value) == (f"{name}.sample() got an unexpected keyword argument "
                               f"'{word}'; " + hint.format(adapts, name=name))


def test_import_zorvi_imports_neither_pymc_nor_the_route():
    code = ("import sys, zorvi; "
            "print(sorted({'pymc', 'pytensor', 'arviz', '_zorvi'} & set(sys.modules)))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_the_route_is_installed_beside_the_module():
    import pathlib

    import _zorvi

    here = pathlib.Path(zorvi.__file__).parent
    assert pathlib.Path(_zorvi.__file__).parent == here / "_zorvi"

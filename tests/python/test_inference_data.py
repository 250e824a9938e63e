"""sample(..., return_inferencedata=True): ArviZ's own object (arviz.from_dict)
with the draws as named variables, the statistics and, with save_warmup, the
burn-in iterations; the draws are those of the plain call, bit for bit."""

import os
import subprocess
import sys
import types

import numpy as np
import pytest

import zorvi

arviz = pytest.importorskip("arviz")

# Runs this short warn about their warm-up; the warnings are beside the point.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

from classes import NAMES
SETTINGS = {"RWMH": {"scale": 0.8}, "MALA": {"scale": 0.5}, "HMC": {"scale": 0.3, "n_leap": 3},
            "NUTS": {"n_adapt": 5, "max_tree_depth": 4}, "AutoMALA": {"n_adapt": 3}}
X0 = np.array([0.3, -0.2, 0.5, 0.1])


def log_density(x):
    return -0.5 * float(x @ x)


def grad(x):
    return -x


def counted():
    """log_density, and the list of its calls."""
    calls = []

    def f(x):
        calls.append(1)
        return log_density(x)
    return f, calls


def make(name, n_burnin=7, n_samples=11):
    return getattr(zorvi, name)(x0=X0, n_burnin=n_burnin, n_samples=n_samples, seed=8,
                                **SETTINGS[name])


def plain_run(name, **lengths):
    s = make(name, **lengths)
    return s, s.sample(log_density, grad)


@pytest.mark.parametrize("name", NAMES)
def test_draws_stats_and_state_are_the_plain_calls(name):
    plain, draws = plain_run(name)
    s = make(name)
    idata = s.sample(log_density, grad, return_inferencedata=True)
    posterior = idata["posterior"]
    assert list(posterior.data_vars) == ["x"]
    assert posterior["x"].dims[:2] == ("chain", "draw") and posterior["x"].shape == (1, 11, 4)
    np.testing.assert_array_equal(posterior["x"].values[0], draws)
    stats = idata["sample_stats"]
    assert set(stats.data_vars) == set(plain.sample_stats)
    for key, values in plain.sample_stats.items():
        assert stats[key].dtype == values.dtype
        np.testing.assert_array_equal(stats[key].values[0], values)
    assert set(idata.children) == {"posterior", "sample_stats"}
    np.testing.assert_array_equal(s.x0, plain.x0)
    assert s.n_accept == plain.n_accept
    # The chain continues as the plain one does.
    np.testing.assert_array_equal(s.sample(log_density, grad), plain.sample(log_density, grad))


@pytest.mark.parametrize("names, shapes", [
    (None, {"x": (4,)}),
    (["a", "b", "c", "d"], {"a": (), "b": (), "c": (), "d": ()}),
    (("a", "b", "c", "d"), {"a": (), "b": (), "c": (), "d": ()}),
    ({"mu": (), "theta": (3,)}, {"mu": (), "theta": (3,)}),
    ({"theta": 3, "mu": []}, {"theta": (3,), "mu": ()}),
    ({"m": (2, np.int64(2))}, {"m": (2, 2)}),
])
def test_names_split_the_columns_in_c_order(names, shapes):
    _, draws = plain_run("RWMH")
    posterior = make("RWMH").sample(log_density, return_inferencedata=True,
                                    names=names)["posterior"]
    assert list(posterior.data_vars) == list(shapes)
    first = 0
    for var, shape in shapes.items():
        size = int(np.prod(shape))
        assert posterior[var].shape == (1, 11) + shape
        np.testing.assert_array_equal(posterior[var].values.reshape(11, size),
                                      draws[:, first:first + size])
        first += size


@pytest.mark.parametrize("name", NAMES)
def test_warm_up_groups_hold_the_burn_in_iterations(name):
    # Without a learnt metric, the split into burn-in and kept iterations
    # changes no draw: the warm-up and the draws are one run's rows.
    whole, whole_draws = plain_run(name, n_burnin=0, n_samples=18)
    s = make(name)
    idata = s.sample(log_density, grad, return_inferencedata=True, save_warmup=True,
                     names={"a": (), "b": (3,)})
    warm = idata["warmup_posterior"]
    assert warm["a"].shape == (1, 7) and warm["b"].shape == (1, 7, 3)
    np.testing.assert_array_equal(warm["a"].values[0], whole_draws[:7, 0])
    np.testing.assert_array_equal(warm["b"].values[0], whole_draws[:7, 1:])
    np.testing.assert_array_equal(idata["posterior"]["b"].values[0], whole_draws[7:, 1:])
    warm_stats = idata["warmup_sample_stats"]
    assert set(warm_stats.data_vars) == set(whole.sample_stats)
    for key, values in whole.sample_stats.items():
        np.testing.assert_array_equal(warm_stats[key].values[0], values[:7])
        np.testing.assert_array_equal(idata["sample_stats"][key].values[0], values[7:])


def test_no_burn_in_no_warm_up_groups():
    idata = make("NUTS", n_burnin=0).sample(log_density, grad, return_inferencedata=True,
                                            save_warmup=True)
    assert set(idata.children) == {"posterior", "sample_stats"}


@pytest.mark.parametrize("kwargs, error, message", [
    ({"names": ["a", "b", "c", "d"]}, ValueError, "pass return_inferencedata=True"),
    ({"save_warmup": True}, ValueError, "pass return_inferencedata=True"),
    ({"return_inferencedata": "yes"}, TypeError, "return_inferencedata must be a bool"),
    ({"return_inferencedata": True, "save_warmup": 2}, TypeError, "save_warmup must be a bool"),
    ({"return_inferencedata": True, "names": ["a", "b"]}, ValueError,
     "sum to 2, but a draw has 4 values"),
    ({"return_inferencedata": True, "names": {"mu": (), "theta": (8,)}}, ValueError,
     "sum to 9, but a draw has 4 values"),
    ({"return_inferencedata": True, "names": ["a", "b", "a", "c"]}, ValueError,
     "'a' is given twice"),
    ({"return_inferencedata": True, "names": {"a": (2, 0), "b": 4}}, ValueError,
     "shape of 'a' must be a tuple of ints"),
    ({"return_inferencedata": True, "names": {"a": 4.0}}, ValueError, "shape of 'a'"),
    ({"return_inferencedata": True, "names": {"a": (2**62, 2**62)}}, ValueError, "too large"),
    ({"return_inferencedata": True, "names": {1: (4,)}}, TypeError, "keys must be str, not int"),
    ({"return_inferencedata": True, "names": [b"a", "b", "c", "d"]}, TypeError,
     "names must be str, not bytes"),
    ({"return_inferencedata": True, "names": "abcd"}, TypeError,
     "names must be None, a list of str or a dict of str to shapes, not str"),
])
def test_refused_before_anything_runs(kwargs, error, message):
    s = make("MALA")
    f, calls = counted()
    with pytest.raises(error, match=message) as info:
        s.sample(f, grad, **kwargs)
    assert "\n" not in str(info.value) and not calls
    # The object is as it was: its next run is a fresh object's.
    np.testing.assert_array_equal(s.sample(log_density, grad), plain_run("MALA")[1])


@pytest.mark.parametrize("names, taken_by_arviz", [
    (["chain", "b", "c", "d"], "chain"),
    (["a", "draw", "c", "d"], "draw"),
    ({"draw": (), "b": (3,)}, "draw"),
    ({"x": (3,), "x_dim_0": ()}, "x_dim_0"),
    ({"x_dim_0": (), "x": (3,)}, "x_dim_0"),
    ({"m": (1, 2), "m_dim_1": ()}, "m_dim_1"),
    ({"a": (2,), "a_dim_0": (2,)}, "a_dim_0"),
    # Names near ArviZ's dimensions that name none of them.
    (["chains", "draws", "x_dim_0", "Chain"], None),
    ({"a": (3,), "a_dim_1": ()}, None),
    ({"a": (), "a_dim_0": (3,)}, None),
    ({"x_dim_0": (4,)}, None),
])
def test_names_of_arviz_dimensions_are_refused_and_no_variable_is_lost(names, taken_by_arviz):
    # ArviZ names the posterior's dimensions chain, draw and <name>_dim_<i>;
    # a variable of such a name would vanish from the posterior.
    for chains in (None, 2):
        s = zorvi.RWMH(x0=X0, n_burnin=3, n_samples=5, seed=8, scale=0.8, chains=chains)
        f, calls = counted()
        if taken_by_arviz is None:
            posterior = s.sample(f, return_inferencedata=True, names=names)["posterior"]
            assert list(posterior.data_vars) == list(names)
            continue
        with pytest.raises(ValueError, match=f"^names: '{taken_by_arviz}' names a dimension of "
                                             "ArviZ's posterior") as info:
            s.sample(f, return_inferencedata=True, names=names)
        assert "\n" not in str(info.value) and not calls


@pytest.mark.parametrize("module, message", [
    (None, "needs ArviZ 1.0 or later \\(not importable\\): pip install --upgrade arviz"),
    (types.SimpleNamespace(__version__="0.20.0"), "returns a DataTree \\(this is ArviZ 0.20.0\\)"),
])
def test_missing_or_old_arviz_refused_before_anything_runs(monkeypatch, module, message):
    monkeypatch.setitem(sys.modules, "arviz", module)
    s = make("RWMH")
    f, calls = counted()
    with pytest.raises(ImportError, match=message) as info:
        s.sample(f, return_inferencedata=True)
    assert "\n" not in str(info.value) and not calls
    # The plain call needs no ArviZ.
    assert s.sample(log_density).shape == (11, 4)


def test_an_interrupted_run_keeps_its_draws_in_the_exception_as_a_plain_one():
    # SIGINT from another process (as a terminal sends it) after the 50th call.
    s = make("RWMH", n_burnin=5, n_samples=10**6)
    calls = []

    def interrupting(x):
        calls.append(1)
        if len(calls) == 50:
            subprocess.run(["kill", "-INT", str(os.getpid())], check=True)
        return log_density(x)

    with pytest.raises(KeyboardInterrupt) as info:
        s.sample(interrupting, return_inferencedata=True, save_warmup=True, names=list("abcd"))
    draws = info.value.draws
    assert isinstance(draws, np.ndarray) and draws.ndim == 2 and draws.shape[1] == 4
    assert 0 < len(draws) < 10**6
    np.testing.assert_array_equal(s.x0, draws[-1])


def test_an_error_of_arviz_keeps_the_completed_run_in_the_exception(monkeypatch):
    def failing(*args, **kwargs):
        raise RuntimeError("from_dict failed")

    monkeypatch.setattr(arviz, "from_dict", failing)
    plain, draws = plain_run("HMC")
    s = make("HMC")
    with pytest.raises(RuntimeError, match="from_dict failed") as info:
        s.sample(log_density, grad, return_inferencedata=True)
    np.testing.assert_array_equal(info.value.draws, draws)
    assert any("state is up to date" in n for n in info.value.__notes__)
    np.testing.assert_array_equal(s.x0, plain.x0)


def test_a_run_with_the_lock_released_keeps_its_warm_up_too():
    # Compiled callables: the burn-in is recorded while the run holds no lock.
    compiled = pytest.importorskip("test_compiled")

    def nuts(n_burnin, n_samples):
        return zorvi.NUTS(x0=np.full(3, 0.2), n_burnin=n_burnin, n_adapt=4, n_samples=n_samples,
                          seed=3)

    whole = nuts(0, 15).sample(compiled.CAP_F, compiled.CAP_G)
    idata = nuts(6, 9).sample(compiled.CAP_F, compiled.CAP_G, return_inferencedata=True,
                              save_warmup=True)
    np.testing.assert_array_equal(idata["warmup_posterior"]["x"].values[0], whole[:6])
    np.testing.assert_array_equal(idata["posterior"]["x"].values[0], whole[6:])

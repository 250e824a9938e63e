"""What a run reports besides its draws: the kept iterations' statistics,
warnings about runs that went wrong, and the progress display."""

import pickle
import re
import sys
import warnings

import numpy as np
import pytest

import zorvi
from classes import CLASSES, NAMES
from conftest import GaussianTarget

TARGET = GaussianTarget(np.array([1.0, -2.0]), np.array([[1.0, 0.8], [0.8, 1.0]]))

SETTINGS = {"RWMH": dict(scale=0.8), "MALA": dict(scale=0.5), "AutoMALA": dict(n_adapt=5),
            "HMC": dict(scale=0.3, n_leap=5), "NUTS": dict(n_adapt=50)}


def make(name, **kw):
    return getattr(zorvi, name)(**{"x0": TARGET.mean, "n_burnin": 50, "n_samples": 200,
                                   "seed": 3, **SETTINGS[name], **kw})


@pytest.mark.parametrize("name", NAMES)
def test_statistics_of_the_last_run(name):
    s = make(name)
    assert s.sample_stats == {}
    draws = s.sample(TARGET.log_density, TARGET.grad)
    stats = s.sample_stats
    assert set(stats) == CLASSES[name].stats
    assert all(v.shape == (200,) for v in stats.values())
    np.testing.assert_allclose(stats["lp"], [TARGET.log_density(x) for x in draws], rtol=1e-12)
    assert ((stats["acceptance_rate"] >= 0) & (stats["acceptance_rate"] <= 1)).all()
    if "step_size" in stats:
        assert (stats["step_size"] > 0).all()
    if "diverging" in stats:
        assert stats["diverging"].dtype == bool and not stats["diverging"].any()
        assert np.isfinite(stats["energy"]).all()
    if name == "NUTS":
        assert (stats["step_size"] == s.scale).all()  # kept draws come after the window
        assert (stats["n_steps"] >= stats["tree_depth"]).all()
        assert (stats["n_steps"] < 2 ** stats["tree_depth"]).all()
    # The statistics travel with the state, and each run replaces them.
    restored = pickle.loads(pickle.dumps(s)).sample_stats
    assert restored.keys() == stats.keys()
    for k in stats:
        np.testing.assert_array_equal(restored[k], stats[k])
        assert restored[k].dtype == stats[k].dtype
    s.sample(TARGET.log_density, TARGET.grad, n_samples=7)
    assert all(v.shape == (7,) for v in s.sample_stats.values())


@pytest.mark.parametrize("name", NAMES)
def test_reports_change_no_draw(name, capsys):
    plain = make(name).sample(TARGET.log_density, TARGET.grad)
    watched = make(name)
    np.testing.assert_array_equal(watched.sample(TARGET.log_density, TARGET.grad, progress=True),
                                  plain)
    assert name in capsys.readouterr().err


def test_arviz_takes_the_statistics_as_they_are():
    az = pytest.importorskip("arviz")
    s = make("NUTS")
    draws = s.sample(TARGET.log_density, TARGET.grad)
    groups = {"posterior": {"x": draws[None]},
              "sample_stats": {k: v[None] for k, v in s.sample_stats.items()}}
    try:
        idata = az.from_dict(groups)  # ArviZ 1
    except TypeError:
        idata = az.from_dict(**groups)
    bfmi = az.bfmi(idata)
    bfmi = bfmi["energy"] if hasattr(bfmi, "data_vars") else bfmi
    assert np.isfinite(np.asarray(bfmi)).all()


def funnel(x):
    v, y = x[0], x[1:]
    return -v**2 / 18 - 0.5 * len(y) * v - 0.5 * (y @ y) * np.exp(-v)


def funnel_grad(x):
    v, y = x[0], x[1:]
    return np.concatenate([[-v / 9 - 0.5 * len(y) + 0.5 * (y @ y) * np.exp(-v)],
                           -y * np.exp(-v)])


# NUTS adapting to the funnel diverges now and then: 2000 kept draws make
# some divergences certain for any seed (10 to 450 over seeds 1 to 10), where
# 500 left none for some, so that a one-ulp difference in numpy's exp
# between CPUs decided the test.
@pytest.mark.parametrize("name, kw", [("NUTS", dict(n_adapt=300, target_accept=0.6,
                                                    n_samples=2000)),
                                      ("HMC", dict(scale=1.0, n_leap=10, n_samples=500))])
def test_a_funnel_warns_of_divergences(name, kw):
    s = getattr(zorvi, name)(x0=np.r_[-1.0, np.full(4, 0.3)], n_burnin=300, seed=1, **kw)
    kept = kw["n_samples"]
    diverged = rf"\d+ of {kept} kept iterations diverged; .*Try"
    with pytest.warns(RuntimeWarning, match=diverged) as w:
        s.sample(funnel, funnel_grad)
    n = int(str(w[0].message).split()[0])
    assert n == s.sample_stats["diverging"].sum() > 0


def test_full_depth_trees_warn():
    target = GaussianTarget(np.zeros(2), np.array([[1.0, 0.999], [0.999, 1.0]]))
    s = zorvi.NUTS(x0=np.zeros(2), n_burnin=100, n_adapt=100, n_samples=100, max_tree_depth=3)
    with pytest.warns(RuntimeWarning, match=r"reached max_tree_depth \(3\)"):
        s.sample(target.log_density, target.grad)
    assert (s.sample_stats["tree_depth"] == 3).mean() > 0.1


@pytest.mark.parametrize("n_samples, warns", [(10, True), (9, False)])
def test_a_chain_that_never_moves_warns(n_samples, warns):
    s = zorvi.RWMH(x0=np.zeros(2), n_samples=n_samples, scale=1e6)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        s.sample(TARGET.log_density)
    assert s.n_accept == 0
    assert [str(m.message).startswith("No proposal was accepted") for m in w] == ([True] if warns else [])


# A Gaussian stretched a hundredfold in four of its five directions, entered
# five standard deviations out: each sampler's steps are bound by the narrow
# direction, so the chain is still drifting in when the run ends, and its lp
# trace is worth a few draws (NUTS's trees kept short, or they would cross).
SD = np.r_[1.0, np.full(4, 100.0)]


def stretched_log_density(x):
    return -0.5 * np.sum((x / SD) ** 2)


def stretched_grad(x):
    return -x / SD ** 2


def hardly_mixed(s, log_density, grad):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        s.sample(log_density, grad if CLASSES[type(s).__name__].takes_gradient else None)
    return [str(m.message) for m in w if "hardly mixed" in str(m.message)]


# AutoMALA checks; the other classes do not (their iterations are cheaper
# than the estimate).
@pytest.mark.parametrize("name", NAMES)
def test_a_chain_that_hardly_mixed_warns_and_a_healthy_one_does_not(name):
    assert hardly_mixed(make(name), TARGET.log_density, TARGET.grad) == []
    drifting = make(name, x0=5 * SD, n_samples=500, **({"max_tree_depth": 3} if name == "NUTS" else {}))
    messages = hardly_mixed(drifting, stretched_log_density, stretched_grad)
    if name != "AutoMALA":
        assert messages == []
        return
    [message] = messages
    ess = float(re.search(r"effective sample size of lp about ([\d.]+) of 500 draws\); ", message)[1])
    assert ess < 10 and "Run it longer" in message


def test_warnings_can_be_made_errors_and_leave_the_object_defined():
    s = zorvi.RWMH(x0=np.zeros(2), n_samples=20, scale=1e6)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            s.sample(TARGET.log_density)
    np.testing.assert_array_equal(s.x0, np.zeros(2))
    assert len(s.sample_stats["lp"]) == 20


@pytest.fixture(params=["text", "tqdm"])
def progress_kind(request, monkeypatch):
    if request.param == "tqdm":
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)
        monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    return request.param


def test_progress_on_standard_error(progress_kind, capsys):
    s = zorvi.NUTS(x0=TARGET.mean, n_burnin=30, n_adapt=30, n_samples=40)
    s.sample(TARGET.log_density, TARGET.grad, progress=True)
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "70/70" in captured.err and re.search(r"sampling, \d+ divergent", captured.err)
    if progress_kind == "text":
        assert captured.err.count("\n") == 1 and captured.err.endswith("it/s\n")
    s.sample(TARGET.log_density, TARGET.grad)
    assert capsys.readouterr().err == ""  # off by default


def below_half(x):
    """A standard normal cut at x[0] = 0.5, where a trajectory that crosses
    the cut diverges (a non-finite energy): some iterations in each phase."""
    return -0.5 * x @ x if x[0] < 0.5 else -np.inf


@pytest.mark.parametrize("n_burnin", [0, 200])
def test_progress_counts_the_divergences_of_each_phase(progress_kind, capsys, n_burnin):
    s = zorvi.HMC(x0=np.zeros(2), n_burnin=n_burnin, n_samples=300, scale=0.5, n_leap=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        tree = s.sample(below_half, lambda x: -x, progress=True, return_inferencedata=True,
                        save_warmup=True)
    sampling = int(tree["sample_stats"]["diverging"].sum())
    warm_up = int(tree["warmup_sample_stats"]["diverging"].sum()) if n_burnin else 0
    assert sampling > 0 and (warm_up > 0) == (n_burnin > 0)
    err = capsys.readouterr().err
    in_warm_up = f" ({warm_up} in warm-up)" if warm_up else ""
    # the final state: tqdm's postfix ends with "]", the text line's with the rate
    assert re.search(re.escape(f"sampling, {sampling} divergent{in_warm_up}") + r"[,\]]", err)


@pytest.mark.parametrize("shown, text", [
    ((True, 0, 0), "warm-up, 0 divergent"),
    ((True, 3, 0), "warm-up, 3 divergent"),
    ((False, 0, 2), "sampling, 2 divergent"),
    ((False, 4, 0), "sampling, 0 divergent (4 in warm-up)"),
    ((False, 4, 2), "sampling, 2 divergent (4 in warm-up)"),
])
def test_progress_text_names_the_phase_its_divergences_belong_to(shown, text):
    from _zorvi.progress import postfix

    assert postfix(*shown, count_divergences=True) == text
    assert postfix(*shown, count_divergences=False) == text.split(",")[0]


def test_progress_closes_cleanly_when_a_run_fails(progress_kind, capsys):
    def failing(x):
        if failing.n == 25:
            raise ArithmeticError("broken")
        failing.n += 1
        return TARGET.log_density(x)

    failing.n = 0
    s = zorvi.RWMH(x0=TARGET.mean, n_burnin=10, n_samples=100)
    with pytest.raises(ArithmeticError):
        s.sample(failing, progress=True)
    err = capsys.readouterr().err
    assert "RWMH" in err and err.endswith("\n")
    assert s.sample_stats == {}
    np.testing.assert_array_equal(s.x0, TARGET.mean)


def test_progress_is_keyword_only():
    s = zorvi.RWMH(x0=np.zeros(1))
    with pytest.raises(TypeError):
        s.sample(TARGET.log_density, None, None, None, None, True)

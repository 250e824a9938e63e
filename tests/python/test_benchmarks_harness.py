"""Every benchmark study runs its --quick mode on zorvi alone, so that the
harness and the studies over it cannot rot between benchmark runs. The peers
(emcee, mici, nutpie, BlackJAX) are left out; a study whose subject is JAX or
PyMC runs when that is installed."""

import importlib.util
import pathlib
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("numba")
pytest.importorskip("arviz")
pytest.importorskip("scipy")

BENCHMARKS = pathlib.Path(__file__).resolve().parents[2] / "benchmarks"

# (study, arguments after --quick, a module it needs beyond numba and ArviZ,
# whether it writes its results to --out)
STUDIES = [
    ("efficiency", ["--targets", "gauss10", "--samplers", "NUTS-adapt,RWMH"], None, True),
    ("compiled", ["--targets", "gauss10", "--samplers", "zorvi"], None, True),
    ("leapfrog_work", [], None, True),
    ("low_rank", ["--part", "ess", "--samplers", "zorvi-diag,zorvi-low_rank"], None, True),
    ("metric_cost", [], None, True),
    ("automala_tuned", [], None, True),
    ("nuts_trees", [], None, False),
    ("overhead", ["--samplers", "RWMH", "NUTS"], None, False),
    ("instructions", [], None, False),
    ("large_n", ["--classes", "RWMH,NUTS"], None, False),
    ("leaks", [], None, False),
    ("chains", [], None, False),
    ("jax_calls", [], "jax", False),
    ("pymc_model", ["--samplers", "zorvi"], "pymc", True),
    ("pymc_route", ["--samplers", "zorvi"], "pymc", True),
]


def load_study(name, monkeypatch):
    """The study's module under a name of its own (its file name is generic),
    with benchmarks/ on the path for the harness."""
    monkeypatch.syspath_prepend(str(BENCHMARKS))
    found = importlib.util.spec_from_file_location(f"benchmark_{name}", BENCHMARKS / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    monkeypatch.setitem(sys.modules, found.name, module)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("name, args, needs, writes", STUDIES, ids=[s[0] for s in STUDIES])
def test_study_runs_quick(name, args, needs, writes, monkeypatch, tmp_path, capsys):
    if needs:
        pytest.importorskip(needs)
    study = load_study(name, monkeypatch)
    out = tmp_path / f"{name}.json"
    argv = ["--quick", *args] + (["--out", str(out)] if writes else [])
    assert study.main(argv) in (0, None)
    assert capsys.readouterr().out.strip()
    if writes:
        assert out.exists()


def test_threads_study_runs_quick():
    """In a process of its own: the study sends itself SIGINT."""
    res = subprocess.run([sys.executable, str(BENCHMARKS / "threads.py"), "--quick"],
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    assert "SIGINT to KeyboardInterrupt" in res.stdout


def test_seed_sets_table_reads_the_stored_rows(monkeypatch, capsys):
    assert load_study("seed_sets", monkeypatch).main([]) == 0
    assert "| gauss10 | 1000 |" in capsys.readouterr().out


def test_compiled_twins_match_their_targets(monkeypatch):
    """Each target's numba loop bodies give its numpy log density and
    gradient, through the cfuncs as the samplers call them (the correlated
    Gaussian's twin is checked by the compiled study before it runs)."""
    monkeypatch.syspath_prepend(str(BENCHMARKS))
    from harness.gaussians import ScaledGaussian
    from harness.logistic import LogisticRegression
    from harness.models import EightSchools

    rng = np.random.default_rng(3)
    for target in (ScaledGaussian(20), EightSchools(), LogisticRegression(n_obs=50)):
        points = 0.5 * rng.standard_normal((4, target.d))
        assert target.compiled().check(points) <= 1e-12


def test_rows_of_one_protocol_repeat_their_draws(monkeypatch):
    """The same protocol gives the same draws; another seed set other ones."""
    monkeypatch.syspath_prepend(str(BENCHMARKS))
    from harness.gaussians import CorrelatedGaussian
    from harness.protocol import Protocol
    from harness.runs import run_zorvi

    target = CorrelatedGaussian(4)
    quick = Protocol(chains=2, warmup=50, draws=50)
    first, again = (run_zorvi("NUTS-adapt", target, quick) for _ in range(2))
    other = run_zorvi("NUTS-adapt", target, Protocol(chains=2, warmup=50, draws=50, seed_set=1))
    np.testing.assert_array_equal(first.draws, again.draws)
    assert first.grad_evals == again.grad_evals
    assert not np.array_equal(first.draws, other.draws)

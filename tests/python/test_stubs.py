"""The installed type stub matches the module and is what type checkers use."""

import ast
import pathlib
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import zorvi

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = pathlib.Path(sysconfig.get_paths()["purelib"]) / "zorvi-stubs" / "__init__.pyi"

pytest.importorskip("mypy")


def mypy(*args, cwd=ROOT):
    return subprocess.run([sys.executable, "-m", "mypy", *args], cwd=cwd, capture_output=True,
                          text=True)


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


def test_stub_declares_exactly_the_module_classes():
    tree = ast.parse(STUB.read_text())
    stub_classes = [n.name for n in tree.body if isinstance(n, ast.ClassDef)]
    assert stub_classes == [n for n in vars(zorvi) if not n.startswith("__")]


def test_stubtest_finds_no_drift():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "zorvi", "--allowlist",
         str(ROOT / "stubs" / "allowlist.txt")],
        capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_type_checker_uses_the_stub(tmp_path):
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        import numpy as np
        import zorvi

        s = zorvi.NUTS(x0=np.zeros(2), n_adapt=100)
        draws: np.ndarray = s.sample(lambda x: float(-x @ x), lambda x: -2 * x)
        tree = s.sample(lambda x: float(-x @ x), lambda x: -2 * x, return_inferencedata=True,
                        names={"mu": (), "theta": (1,)}, save_warmup=True)
        n: int = s.n_accept
        s.scale = 0.5
    """))
    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent("""
        import zorvi

        s = zorvi.RWMH()
        s.n_samples = "many"
        s.n_accept = 3
    """))
    ok = mypy("--no-incremental", str(good), cwd=tmp_path)
    assert ok.returncode == 0, ok.stdout
    failed = mypy("--no-incremental", str(bad), cwd=tmp_path)
    assert failed.returncode == 1
    assert 'incompatible types in assignment' in failed.stdout.lower()
    assert 'n_accept' in failed.stdout

"""help() shows the type stub's docstrings: for `sample` and every
property of each class (the classes themselves keep none)."""

import ast
import inspect
import pathlib

import pytest

import zorvi

STUB = pathlib.Path(__file__).resolve().parents[2] / "stubs" / "zorvi-stubs" / "__init__.pyi"
CLASSES = [n for n in vars(zorvi) if not n.startswith("__")]


def stub_docstrings():
    """{(class, member): docstring} of the stub's documented members."""
    out = {}
    for cls in ast.parse(STUB.read_text()).body:
        if isinstance(cls, ast.ClassDef):
            for member in cls.body:
                if isinstance(member, ast.FunctionDef) and ast.get_docstring(member):
                    out[cls.name, member.name] = ast.get_docstring(member)
    return out


DOCS = stub_docstrings()
PROPERTIES = [(c, m) for c in CLASSES for m, v in vars(getattr(zorvi, c)).items()
              if isinstance(v, property)]


def test_every_class_and_property_is_covered():
    assert len(CLASSES) == 5 and len(PROPERTIES) >= 5 * 8
    assert {c for c, _ in PROPERTIES} == set(CLASSES)


@pytest.mark.parametrize("cls, name", PROPERTIES, ids=[f"{c}.{m}" for c, m in PROPERTIES])
def test_each_property_shows_the_stub_docstring(cls, name):
    assert (cls, name) in DOCS, f"the stub documents no {cls}.{name}"
    assert inspect.getattr_static(getattr(zorvi, cls), name).__doc__ == DOCS[cls, name]


@pytest.mark.parametrize("cls", CLASSES)
def test_sample_shows_its_signature_and_the_stub_docstring(cls):
    signature, blank, doc = getattr(zorvi, cls).sample.__doc__.partition("\n\n")
    assert signature.startswith("sample(self") and doc.rstrip("\n") == DOCS[cls, "sample"]
    # log_density may return the pair (value, gradient)
    log_density = signature.split("log_density: ", 1)[1].split(", grad_log_density")[0]
    assert "float | tuple[float, numpy.ndarray" in log_density


@pytest.mark.parametrize("cls", CLASSES)
def test_the_classes_keep_no_docstring_of_their_own(cls):
    assert getattr(zorvi, cls).__doc__ is None

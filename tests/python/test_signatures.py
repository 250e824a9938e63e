"""The constructor each class generates from its field table, the type stub
and the README's argument table say the same: names, order and defaults."""

import ast
import pathlib
import re
import sysconfig

import pytest

import zorvi
from classes import NAMES, module_constructor, split_top_level

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = pathlib.Path(sysconfig.get_paths()["purelib"]) / "zorvi-stubs" / "__init__.pyi"


def stub_constructor(name, method="__init__"):
    """The same from the stub (the first of overloaded definitions)."""
    tree = ast.parse(STUB.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)
    init = next(n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == method)
    args = init.args.args[1:]
    defaults = [ast.unparse(d) for d in init.args.defaults]
    defaults = [""] * (len(args) - len(defaults)) + defaults
    pairs = [(a.arg, d) for a, d in zip(args, defaults)]
    keyword_only = [(a.arg, ast.unparse(d)) for a, d in zip(init.args.kwonlyargs, init.args.kw_defaults)]
    return pairs + ([("*", "")] + keyword_only if keyword_only else [])


def readme_defaults():
    """{class: {argument: default}} from the README's argument table."""
    text = (ROOT / "README.md").read_text()
    table = text.split("## Constructor arguments", 1)[1]
    out = {name: {} for name in NAMES}
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != len(NAMES) + 2 or not cells[0].startswith("`") or cells[0] == "`argument`":
            continue
        args = [a.strip(" `") for a in cells[0].split(",")]
        for name, cell in zip(NAMES, cells[1:-1]):
            if cell:
                for arg, default in zip(args, [v.strip() for v in cell.split(",")]):
                    out[name][arg] = default
    return out


@pytest.mark.parametrize("name", NAMES)
def test_stub_constructor_matches_the_module(name):
    assert stub_constructor(name) == module_constructor(name)


@pytest.mark.parametrize("name", NAMES)
def test_stub_sample_matches_the_module(name):
    assert stub_constructor(name, "sample") == module_constructor(name, "sample")


@pytest.mark.parametrize("name", NAMES)
def test_readme_table_matches_the_module(name):
    assert readme_defaults()[name] == {a: d for a, d in module_constructor(name) if a != "*"}


@pytest.mark.parametrize("name", NAMES)
def test_every_constructor_argument_is_a_property(name):
    cls = getattr(zorvi, name)
    for arg, _ in module_constructor(name):
        if arg == "*":
            continue
        assert isinstance(vars(cls)[arg], property), arg


def test_readme_sample_line_matches_the_module():
    line = re.search(r"^`sample\((.*)\)`$", (ROOT / "README.md").read_text(), re.M).group(1)
    pairs = [(p.partition("=")[0], p.partition("=")[2]) for p in split_top_level(line)]
    assert pairs == module_constructor("RWMH", "sample")

"""The module object itself."""

import zorvi
from classes import NAMES


def test_docstring():
    assert zorvi.__doc__ == "zorvi - Light-weight MCMC sampling in Python"


def test_defines_only_the_sampler_classes_in_their_order():
    names = [n for n in vars(zorvi) if not n.startswith("__")]
    assert names == NAMES  # the classes of the tests' table, in its order


def test_classes_have_no_instance_dict():
    for name in NAMES:
        obj = getattr(zorvi, name)()
        assert not hasattr(obj, "__dict__")

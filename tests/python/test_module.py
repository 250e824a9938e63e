"""The module object itself."""

import zorvi

CLASS_ORDER = ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"]


def test_docstring():
    assert zorvi.__doc__ == "zorvi - Light-weight MCMC sampling in Python"


def test_defines_only_the_sampler_classes_in_their_order():
    names = [n for n in vars(zorvi) if not n.startswith("__")]
    assert names == [n for n in CLASS_ORDER if n in names]
    assert "RWMH" in names


def test_classes_have_no_instance_dict():
    for name in CLASS_ORDER:
        cls = getattr(zorvi, name, None)
        if cls is None:
            continue
        obj = cls()
        assert not hasattr(obj, "__dict__")

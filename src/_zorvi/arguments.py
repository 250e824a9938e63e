"""Python's own one-line TypeError for a call of a zorvi method that matched
none of its signatures: an unexpected keyword (with the zorvi name for a
PyMC keyword), a value given twice, a missing argument, too many positional
ones, or one argument of the wrong type.

The extension calls `explain` only after pybind11 refused a call. The
placement errors are CPython's own: the call is bound by a real function
with the method's signature, whose qualified name is the method's."""

import functools
import inspect

_HEAP_TYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


@functools.lru_cache(maxsize=None)
def _binder(qualname, names, n_positional, has_default):
    """A function with the method's signature (self left out) that returns
    the arguments it was given by name; its TypeErrors are CPython's."""
    kinds = [inspect.Parameter.POSITIONAL_OR_KEYWORD] * n_positional
    kinds += [inspect.Parameter.KEYWORD_ONLY] * (len(names) - n_positional)
    signature = inspect.Signature([
        inspect.Parameter(name, kind, default=None if default else inspect.Parameter.empty)
        for name, kind, default in zip(names, kinds, has_default)])
    namespace = {}
    exec(f"def bind{signature}:\n    return locals()\n", namespace)  # noqa: S102
    bind = namespace["bind"]
    bind.__qualname__ = qualname
    return bind


def _pymc_hints(cls):
    """PyMC's keywords for what zorvi's `sample` or constructor calls
    otherwise. PyMC's tune is NUTS's adaptation too; AutoMALA's n_adapt is a
    window in which its chain stands still, no warm-up."""
    return {
        "draws": "use n_samples",
        "tune": "use n_burnin and n_adapt" if cls == "NUTS" else "use n_burnin",
        "random_seed": f"use seed= on the constructor, {cls}(seed=...)",
        "chains": f"use chains= on the constructor, {cls}(chains=...)",
    }


def _hint(qualname, message, kwargs):
    """'; ' and the hint for an unexpected keyword of `sample`, or ''."""
    cls, _, method = qualname.partition(".")
    if method != "sample" or "unexpected keyword argument" not in message:
        return ""
    hints = _pymc_hints(cls)
    for keyword in kwargs:
        if f"argument '{keyword}'" in message and keyword in hints:
            return "; " + hints[keyword]
    return ""


def tp_name(t):
    """A type's name as CPython's messages give it (its tp_name): a class
    defined in Python or a builtin by its name, another by module and name."""
    if t.__flags__ & _HEAP_TYPE or t.__module__ == "builtins":
        return t.__name__
    return f"{t.__module__}.{t.__name__}"


def type_name(value):
    """What a refused value is: its type, or 'the int 5' for an int, whose
    value is what was wrong."""
    return f"the int {value}" if type(value) is int else tp_name(type(value))


def explain(shown, names, n_positional, has_default, args, kwargs, types):
    """The message for a refused call, or None when none applies.

    shown: "NUTS.sample()" or "NUTS()"; names, n_positional, has_default:
    the parameters after self; args, kwargs: the call, self left out;
    types: per parameter, (what it must be, whether a value converts)."""
    qualname = shown.removesuffix("()")
    bind = _binder(qualname, tuple(names), n_positional, tuple(has_default))
    try:
        given = bind(*args, **kwargs)
    except TypeError as e:
        message = str(e)
        return message + _hint(qualname, message, kwargs)
    positions = {name: i for i, name in enumerate(names)}
    for name, value in given.items():
        i = positions[name]
        if i < len(types) and (name in kwargs or i < len(args)):
            expected, loads = types[i]
            if not loads(value):
                return f"{shown} argument '{name}' must be {expected}, not {type_name(value)}"
    return None

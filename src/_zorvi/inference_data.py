"""`sample`'s result as ArviZ's own object, as PyMC's return_inferencedata
gives it: the draws as named variables (`posterior`), the statistics
(`sample_stats`) and, on request, the burn-in iterations
(`warmup_posterior`, `warmup_sample_stats`), built by `arviz.from_dict`
from a list of chains (chain axis first). Everything that can refuse does
so in `prepare`, before the run; ArviZ is imported only here."""

import operator

import numpy as np

from .arguments import tp_name

_TOO_LARGE = 2**63 - 1  # PY_SSIZE_T_MAX


def _is_extent(obj):
    """An int of at least 1 (numpy's ints too; not a bool)."""
    if isinstance(obj, bool) or not hasattr(type(obj), "__index__"):
        return False
    return operator.index(obj) >= 1


def _variable(name, shape):
    """A dict value of `names`: an int n, read as (n,), or a tuple or list
    of ints; (name, shape, size)."""
    sequence = isinstance(shape, (tuple, list))
    if not (all(map(_is_extent, shape)) if sequence else _is_extent(shape)):
        raise ValueError(f"names: the shape of '{name}' must be a tuple of ints of at least 1 "
                         f"(or one such int), not {shape!r}.")
    extents = tuple(operator.index(e) for e in (shape if sequence else (shape,)))
    size = 1
    for extent in extents:
        if extent > _TOO_LARGE // size:
            raise ValueError(f"names: the shape of '{name}' is too large.")
        size *= extent
    return name, extents, size


def _name(name, where):
    if not isinstance(name, str):
        raise TypeError(f"names: {where} must be str, not {tp_name(type(name))}.")
    return name


def _check_not_dimensions(variables):
    """ArviZ names the posterior's dimensions `chain`, `draw` and, for each
    variable, `<name>_dim_<i>`; a variable named as one of them is dropped
    from `posterior` without a word, so such a name is refused."""
    dims = {"chain", "draw"}
    for name, shape, _ in variables:
        dims.update(f"{name}_dim_{i}" for i in range(len(shape)))
    for name, _, _ in variables:
        if name in dims:
            raise ValueError(f"names: '{name}' names a dimension of ArviZ's posterior (chain, "
                             "draw, and <name>_dim_<i> for each variable's axes), where a "
                             "variable of that name would be lost; choose another name.")


def _variables(names, n_vals):
    """None: one variable "x" of shape (d,); a list (or tuple) of d names: d
    scalars; a dict of names to shapes: the draws' columns in its order."""
    if names is None:
        return [("x", (n_vals,), n_vals)]
    if isinstance(names, dict):
        out = [_variable(_name(name, "a dict's keys"), shape) for name, shape in names.items()]
    elif isinstance(names, (list, tuple)):
        out, seen = [], set()
        for name in names:
            out.append((_name(name, "the list's names"), (), 1))
            if name in seen:
                raise ValueError(f"names: '{name}' is given twice.")
            seen.add(name)
    else:
        raise TypeError("names must be None, a list of str or a dict of str to shapes, not "
                        f"{tp_name(type(names))}.")
    _check_not_dimensions(out)
    total = min(sum(size for _, _, size in out), _TOO_LARGE)
    if n_vals >= 0 and total != n_vals:
        raise ValueError(f"names: the variables' sizes sum to {total}, but a draw has "
                         f"{n_vals} values.")
    return out


def _arviz_from_dict():
    """arviz.from_dict of ArviZ 1.x, which returns an xarray DataTree."""
    def no_arviz(why):
        return ImportError(f"return_inferencedata=True needs ArviZ 1.0 or later{why}: "
                           "pip install --upgrade arviz")
    try:
        import arviz
    except ImportError:
        raise no_arviz(" (not importable)") from None
    version = str(arviz.__version__)
    if version.startswith("0."):
        raise no_arviz(f", which returns a DataTree (this is ArviZ {version})")
    return arviz.from_dict


def prepare(wanted, names, save_warmup, n_vals):
    """The builder of the run's result, or None when not asked for. Refuses
    with a one-line error before anything runs: names or save_warmup
    without return_inferencedata, a form of names not taken, sizes not
    summing to n_vals (unknown when negative: the run then refuses the
    missing start), and a missing or too old ArviZ (ImportError)."""
    if not wanted:
        if names is not None or save_warmup:
            raise ValueError("names and save_warmup shape ArviZ's result: pass "
                             "return_inferencedata=True too.")
        return None
    return Builder(_variables(names, n_vals), save_warmup, _arviz_from_dict())


class Builder:
    """ArviZ's object from the chains of a run."""

    def __init__(self, variables, save_warmup, from_dict):
        self.variables = variables
        self.save_warmup = save_warmup
        self.from_dict = from_dict

    def _posterior(self, draws):
        """The variables of the stacked draws (chains, n, d) as
        (chains, n, *shape)."""
        out, first = {}, 0
        for name, shape, size in self.variables:
            out[name] = draws[..., first:first + size].reshape(draws.shape[:2] + shape)
            first += size
        return out

    @staticmethod
    def _stats(per_chain):
        """Each statistic as (chains, n)."""
        return {key: np.stack([chain[key] for chain in per_chain]) for key in per_chain[0]}

    def build(self, chains):
        """`chains`: per chain, its kept draws (n, d), its statistics (a
        dict of 1-D arrays of n), and its burn-in's draws (None when not
        kept) and statistics. On a failure of ArviZ, the exception carries
        the draws as `draws`: the run is complete and its object up to date."""
        all_draws = np.stack([draws for draws, _, _, _ in chains])
        warmup = [(draws, stats) for _, _, draws, stats in chains
                  if draws is not None and len(draws) > 0]
        try:
            data = {"posterior": self._posterior(all_draws),
                    "sample_stats": self._stats([stats for _, stats, _, _ in chains])}
            # Without burn-in iterations there are no warm-up groups (ArviZ
            # takes an empty draw axis for a misnamed one).
            if self.save_warmup and len(warmup) == len(chains):
                data["warmup_posterior"] = self._posterior(np.stack([d for d, _ in warmup]))
                data["warmup_sample_stats"] = self._stats([s for _, s in warmup])
            return self.from_dict(data, save_warmup=self.save_warmup)
        except BaseException as e:
            try:
                e.draws = chains[0][0] if len(chains) == 1 else all_draws
                e.add_note("The run completed and the sampler's state is up to date; its "
                           "draws are in this exception's `draws` attribute.")
            except AttributeError:
                pass  # an exception type that takes no attributes keeps its own message
            raise

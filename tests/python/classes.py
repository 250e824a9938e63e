"""The sampler classes and their settings: the one table the tests take them
from.

What a class says of itself is read from it: its constructor's arguments
(names, order, defaults, which are keyword-only: the signature pybind11
writes into `__init__.__doc__`) and its properties (which can be assigned).
What it cannot say is written here, once: the layout of its pickled state
(states written by earlier releases hold it to that), which settings each
chain of a k-chain object holds for itself, whether `sample` calls a
gradient, whether its chain can leave a start of zero density, the
statistics of a run, and, for each kind of setting, the values it takes and
refuses."""

import ast
import re
from dataclasses import dataclass, field
from functools import cached_property

import numpy as np

import zorvi


# -- what a class says of itself ------------------------------------------------

def split_top_level(text):
    """Splits at commas outside brackets."""
    parts, depth, current = [], 0, ""
    for ch in text:
        depth += ch in "[(" and 1 or (ch in "])" and -1 or 0)
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    return parts + [current.strip()] if current.strip() else parts


def module_constructor(name, method="__init__"):
    """(name, default) pairs from the signature pybind11 writes into __doc__;
    a keyword-only part follows ("*", "")."""
    doc = getattr(getattr(zorvi, name), method).__doc__
    inner = re.match(method + r"\((.*)\) -> ", doc.splitlines()[0]).group(1)
    pairs = []
    for param in split_top_level(inner)[1:]:  # without self
        arg, _, default = param.partition(" = ")
        pairs.append((arg.split(":")[0].strip(), default.strip()))
    return pairs


# -- kinds of settings: the values each takes and refuses -----------------------

@dataclass(frozen=True, eq=False)  # each kind is itself
class Kind:
    """`reads`: the type a one-chain object's property reads back (None: an
    array or None). `taken`: (assigned, read back) pairs a setter takes.
    `refused`: (value, exception) pairs a setter refuses, keeping the old
    value; `taken_by_constructor` and `refused_by_constructor` the same for
    the constructor (by default the setter's). `positional(i)`: a value, not the default, for
    the argument at position i, distinct from its neighbours'."""
    reads: type | None
    taken: tuple = ()
    refused: tuple = ()
    refused_by_constructor: tuple | None = None
    taken_by_constructor: tuple | None = None
    positional: object = None

    @property
    def constructor_takes(self):
        return self.taken if self.taken_by_constructor is None else self.taken_by_constructor

    @property
    def constructor_refuses(self):
        return self.refused if self.refused_by_constructor is None else self.refused_by_constructor


BAD_COUNTS = ((-1, TypeError), (-3, TypeError), (-5, TypeError), (2**63, TypeError),
              (1.0, TypeError), (1.5, TypeError), (2.0, TypeError), ("3", TypeError))
COUNT = Kind(int, taken=((0, 0), (7, 7), (2**31 - 1, 2**31 - 1), (2**63 - 1, 2**63 - 1)),
             refused=BAD_COUNTS, positional=lambda i: i + 1)
# The seed and NUTS's max_tree_depth take the full unsigned 64-bit range.
UINT64 = Kind(int, taken=((0, 0), (5, 5), (8, 8), (2**64 - 1, 2**64 - 1)),
              refused=((-1, TypeError), (2**64, TypeError), (3.0, TypeError)),
              positional=lambda i: 100 + i)
REAL = Kind(float, taken=((3, 3.0), (0.125, 0.125), (0.25, 0.25), (-0.5, -0.5)),
            refused=(("x", TypeError), ("big", TypeError)), positional=lambda i: (i + 1) / 16)
# A real the constructor takes as a whole number (NUTS's t0).
WHOLE_REAL = Kind(float, taken=REAL.taken, refused=REAL.refused,
                  taken_by_constructor=((0, 0.0), (6, 6.0)),
                  refused_by_constructor=((-1, TypeError), (2.5, TypeError), ("x", TypeError)),
                  positional=lambda i: i + 1)
START = Kind(None, taken=(([1, 2, 3], np.array([1.0, 2.0, 3.0])),
                          (np.zeros(3), np.zeros(3))),
             refused=((None, TypeError), ("abc", TypeError)),
             refused_by_constructor=(("abc", TypeError),),
             positional=lambda i: np.array([1.0, 2.0]))
MATRIX = Kind(None, taken=((np.eye(3), np.eye(3)), (np.diag([2.0, 3.0]), np.diag([2.0, 3.0])),
                           (np.ones(2), np.ones(2))),  # a diagonal, read back 1-D
              refused=(("matrix", TypeError),), positional=lambda i: 2 * np.eye(2))
METRIC = Kind(None, taken=((None, None), ("diag", "diag"), ("dense", "dense")),
              refused=((3, TypeError), ("x", ValueError)), positional=lambda i: "diag")
FLAG = Kind(bool, taken=((True, True), (False, False), (1, True), (np.bool_(True), True)),
            refused=((3, TypeError), ("yes", TypeError)), positional=lambda i: True)
CHAINS = Kind(None, refused_by_constructor=(
    (True, TypeError), (-1, TypeError), (1.0, TypeError), (0, ValueError)))
# Read-only: what a run leaves.
READ_COUNT, READ_FLAG, READ_STATS = Kind(int), Kind(bool), Kind(dict)

KIND_OF = {
    "x0": START, "n_burnin": COUNT, "n_samples": COUNT, "n_adapt": COUNT, "n_leap": COUNT,
    "seed": UINT64, "max_tree_depth": UINT64, "t0": WHOLE_REAL, "scale": REAL,
    "target_accept": REAL, "gamma": REAL, "kappa": REAL, "precond": MATRIX,
    "adapt_metric": METRIC, "multinomial": FLAG, "adapt_step_size": FLAG, "chains": CHAINS,
    "n_accept": READ_COUNT, "tuned": READ_FLAG, "sample_stats": READ_STATS,
}
# What a fresh object reads where no constructor argument gives a default.
FRESH = {"n_accept": 0, "tuned": False, "sample_stats": {}}
# Chain j of a k-chain object holds the object's value plus j times this.
STEP_PER_CHAIN = {"seed": 1}


# -- the table --------------------------------------------------------------------

@dataclass(frozen=True)
class Setting:
    name: str
    kind: Kind
    default: object          # what a fresh object reads
    in_constructor: bool
    keyword_only: bool
    settable: bool
    slot: int | None          # index in __getstate__()'s tuple; None: not pickled
    per_chain: bool           # held by each chain of a k-chain object


@dataclass(frozen=True)
class SamplerClass:
    name: str
    # The pickled state's entries in order: the random engine's text, then
    # settings by name, then entries no property reads (the other chains'
    # states; NUTS's low-rank correction). AutoMALA's adapt_step_size is
    # written only when set.
    state: tuple
    per_chain: frozenset
    takes_gradient: bool
    leaves_zero_density: bool     # a start of density 0 (log -inf) is one its chain can leave
    stats: frozenset              # the keys of sample_stats
    only_when_set: frozenset = field(default=frozenset())  # trailing entries written when set

    @property
    def cls(self):
        return getattr(zorvi, self.name)

    @cached_property
    def settings(self):
        """Every setting, constructor order first, then the other properties."""
        out, keyword_only = {}, False
        for arg, default in module_constructor(self.name):
            if arg == "*":
                keyword_only = True
                continue
            out[arg] = self._setting(arg, ast.literal_eval(default), True, keyword_only)
        for name, attr in vars(self.cls).items():
            if isinstance(attr, property) and name not in out:
                out[name] = self._setting(name, FRESH[name], False, False)
        return out

    def _setting(self, name, default, in_constructor, keyword_only):
        prop = vars(self.cls)[name]
        return Setting(name, KIND_OF[name], default, in_constructor, keyword_only,
                       prop.fset is not None,
                       self.state.index(name) if name in self.state else None,
                       name in self.per_chain)

    @property
    def positional(self):
        """The settings the constructor takes by position, in order."""
        return [s for s in self.settings.values() if s.in_constructor and not s.keyword_only]

    def has(self, name):
        return name in self.settings

    @property
    def adapts(self):
        """Whether it has a warm-up that learns (an n_adapt)."""
        return self.has("n_adapt")

    def __str__(self):
        return self.name


HEAD = ("engine", "seed", "x0", "n_burnin", "n_samples")
TAIL = ("sample_stats", "other_chains")
BASE_STATS = frozenset({"lp", "acceptance_rate"})
HAMILTONIAN_STATS = BASE_STATS | {"step_size", "diverging", "energy"}

TABLE = [
    SamplerClass("RWMH", HEAD + ("scale", "precond", "n_accept") + TAIL,
                 per_chain=frozenset({"x0", "n_accept"}), takes_gradient=False,
                 leaves_zero_density=True, stats=BASE_STATS),
    SamplerClass("MALA", HEAD + ("scale", "precond", "n_accept") + TAIL,
                 per_chain=frozenset({"x0", "n_accept"}), takes_gradient=True,
                 leaves_zero_density=True, stats=BASE_STATS | {"step_size"}),
    SamplerClass("HMC", HEAD + ("n_leap", "scale", "precond", "n_accept") + TAIL,
                 per_chain=frozenset({"x0", "n_accept"}), takes_gradient=True,
                 leaves_zero_density=True, stats=HAMILTONIAN_STATS),
    SamplerClass("NUTS", HEAD + ("n_adapt", "target_accept", "scale", "gamma", "t0", "kappa",
                                 "precond", "n_accept", "tuned", "adapt_metric", "multinomial",
                                 "max_tree_depth", "low_rank_metric") + TAIL,
                 per_chain=frozenset({"x0", "n_accept", "scale", "tuned", "precond"}),
                 takes_gradient=True, leaves_zero_density=False,
                 stats=HAMILTONIAN_STATS | {"tree_depth", "n_steps"}),
    SamplerClass("AutoMALA", HEAD + ("n_adapt", "scale", "precond", "n_accept", "adapt_metric")
                 + TAIL + ("adapt_step_size",),
                 per_chain=frozenset({"x0", "n_accept", "precond"}), takes_gradient=True,
                 leaves_zero_density=False, stats=BASE_STATS | {"step_size"},
                 only_when_set=frozenset({"adapt_step_size"})),
]

CLASSES = {c.name: c for c in TABLE}
# The class names in the module's order: every test parametrized over the
# classes takes this list.
NAMES = [c.name for c in TABLE]


def having(setting):
    """The names of the classes that have this setting."""
    return [c.name for c in TABLE if c.has(setting)]


# The classes that call a gradient, and those with a warm-up that learns
# (an n_adapt).
GRADIENT_NAMES = [c.name for c in TABLE if c.takes_gradient]
ADAPTING_NAMES = [c.name for c in TABLE if c.adapts]
# The classes whose chain leaves a start of zero density, and those that
# refuse such a start.
LEAVE_ZERO_DENSITY_NAMES = [c.name for c in TABLE if c.leaves_zero_density]
REFUSE_ZERO_DENSITY_NAMES = [c.name for c in TABLE if not c.leaves_zero_density]

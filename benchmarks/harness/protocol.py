"""How every row is run: chains, warm-up and kept draws, the seeds and start
points, the clocks, and callables that count their calls."""

import dataclasses
import math
import time

import numpy as np


@dataclasses.dataclass(frozen=True)
class Protocol:
    """Chain c starts at a draw from N(0, I) with seed 100 + c and runs with
    sampler seed 1000 + c, for every sampler; a seed set S moves every seed by
    10 S (S = 0: the seeds of every table in benchmarks/README.md), to see how
    far a row moves with its seeds. `budget`: seconds after which a row's
    counted callables stop it."""

    chains: int = 4
    warmup: int = 1000
    draws: int = 1000
    seed_set: int = 0
    budget: float = math.inf

    @property
    def shift(self):
        return 10 * self.seed_set

    @property
    def iterations(self):
        return self.chains * (self.warmup + self.draws)

    def start_points(self, d):
        return [np.random.default_rng(100 + self.shift + c).standard_normal(d)
                for c in range(self.chains)]

    def seed(self, c=0):
        return 1000 + self.shift + c

    def start_seed(self, c=0):
        return 100 + self.shift + c

    def counted(self, fn):
        """fn counted, stopping the row past this protocol's budget from now."""
        return Counted(fn, time.perf_counter() + self.budget)


QUICK = dict(chains=2, warmup=200, draws=200)


def add_arguments(parser, chains=4, warmup=1000, draws=1000, quick=QUICK):
    """--chains, --warmup, --draws, --seed-set and --quick on a study's parser."""
    parser.add_argument("--chains", type=int, default=None, help=f"default {chains}")
    parser.add_argument("--warmup", type=int, default=None, help=f"default {warmup}")
    parser.add_argument("--draws", type=int, default=None, help=f"default {draws}")
    parser.add_argument("--seed-set", type=int, default=0,
                        help="every seed moved by 10 times this (0: the seeds of the tables)")
    parser.add_argument("--quick", action="store_true",
                        help=f"short runs ({', '.join(f'{k} {v}' for k, v in quick.items())}) "
                        "into *-quick files")
    parser.set_defaults(_protocol_defaults=dict(chains=chains, warmup=warmup, draws=draws),
                        _protocol_quick=quick)


def from_arguments(args, budget=math.inf):
    """The protocol the parsed arguments ask for: given values, else --quick's,
    else the study's defaults."""
    base = dict(args._protocol_defaults)
    if args.quick:
        base.update(args._protocol_quick)
    for key in base:
        if getattr(args, key) is not None:
            base[key] = getattr(args, key)
    return Protocol(seed_set=args.seed_set, budget=budget, **base)


class BudgetExceeded(Exception):
    pass


class Counted:
    """Wraps a callable; counts calls; raises BudgetExceeded past a deadline
    (checked every 1000 calls) so that a run that would take hours stops."""

    def __init__(self, fn, deadline=math.inf):
        self.fn, self.n, self.deadline = fn, 0, deadline

    def __call__(self, x):
        self.n += 1
        if not self.n % 1000 and time.perf_counter() > self.deadline:
            raise BudgetExceeded
        return self.fn(x)


def clock():
    return time.perf_counter(), time.process_time()


def since(t0):
    """Wall and CPU seconds (this process, all threads) since clock() gave t0."""
    wall, cpu = clock()
    return wall - t0[0], cpu - t0[1]


@dataclasses.dataclass
class Run:
    """One row's run: draws (chains, draws, d), wall and CPU seconds,
    gradient and value-only evaluations, and what else the sampler reports."""

    draws: np.ndarray
    wall: float
    cpu: float
    grad_evals: int
    density_evals: int
    extra: dict

"""What a k-chain object holds: a count of chains (a bool is none; memory
linear in k; a count that cannot fit is refused by name or fails with
MemoryError), and pickled states that do not fit the object they would make
(other chains that hold chains or have another dimension, statistics of
different lengths, a low-rank metric that is no correction)."""

import os
import pickle
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zorvi

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(body, timeout=300):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True,
                          text=True, timeout=timeout)


# -- the count of chains --------------------------------------------------------

@pytest.mark.parametrize("value", [True, False, np.bool_(True)], ids=repr)
def test_a_bool_is_no_count_of_chains_or_cores(value):
    with pytest.raises(TypeError, match=r"^RWMH\(\) argument 'chains' must be an int from 0 to "
                                        r"2\*\*63 - 1 or None, not (bool|numpy.bool)$"):
        zorvi.RWMH(x0=np.zeros(2), chains=value)
    s = zorvi.RWMH(x0=np.zeros(2), chains=2, n_samples=3)
    with pytest.raises(TypeError, match=r"^RWMH.sample\(\) argument 'cores' must be an int "):
        s.sample(lambda x: 0.0, cores=value)
    assert s.sample(lambda x: 0.0, cores=1).shape == (2, 3, 2)


def test_a_count_beyond_what_an_array_of_chains_can_hold_is_refused_by_name():
    with pytest.raises(ValueError, match=r"^chains must be at most \d+, the most chains") as e:
        zorvi.NUTS(chains=2**63 - 1)
    limit = int(re.match(r"chains must be at most (\d+)", str(e.value)).group(1))
    assert 2**40 < limit < 2**63 - 1
    with pytest.raises(ValueError, match="at most"):
        zorvi.RWMH(chains=limit + 1)


@pytest.mark.parametrize("x0", [None, np.zeros(2)], ids=["no start", "jittered starts"])
def test_more_chains_than_the_machine_can_hold_raise_memory_error_at_once(x0):
    with pytest.raises(MemoryError, match=r"^1000000000000000 chains of about \d+ bytes each do "
                                          r"not fit in this machine's memory \(\d+ bytes\)\.$"):
        zorvi.MALA(x0=x0, chains=10**15)


# Chains that fit the machine (3.6 GB) but not an address-space limit of
# 1 GB more than in use: the allocation that fails raises MemoryError, right
# after an object of many chains was freed (which once took 14,000 frames of
# destructors). ASan reserves its shadow memory beyond any such limit.
MEMORY_LIMIT = """
import resource
import numpy as np, zorvi
s = zorvi.NUTS(x0=np.zeros(2), chains=10**4)
del s
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
limit = in_use + 2**30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    zorvi.NUTS(x0=np.zeros(2), chains=10**6)
except MemoryError as e:
    print("MemoryError")
"""


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's shadow memory exceeds any address-space limit")
def test_chains_that_do_not_fit_under_an_address_space_limit_raise_memory_error():
    child = run_child(MEMORY_LIMIT)
    assert (child.returncode, child.stdout.split()) == (0, ["MemoryError"]), child.stderr[-2000:]


# Resident memory for 2000 chains, then for 8000 more: no chain holds the
# chains built before it, so the second costs four times the first, not
# sixteen (each chain's record is a few kilobytes).
MEMORY_GROWTH = """
import numpy as np, zorvi

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1])

base = resident()
few = zorvi.HMC(x0=np.zeros(2), chains=2000)
mid = resident()
many = zorvi.HMC(x0=np.zeros(2), chains=8000)
print((resident() - mid) / max(mid - base, 1))
"""


def test_memory_grows_linearly_in_the_count_of_chains():
    child = run_child(MEMORY_GROWTH)
    assert child.returncode == 0, child.stderr[-2000:]
    assert float(child.stdout) < 6.0


def test_pickled_size_grows_linearly_in_the_count_of_chains():
    sizes = [len(pickle.dumps(zorvi.RWMH(x0=np.zeros(2), chains=k))) for k in (500, 2000)]
    assert sizes[1] < 4.5 * sizes[0]


# -- pickled states that do not fit -------------------------------------------

D = 2
U = np.array([[0.6], [0.8]])  # one orthonormal column
MU = np.array([40.0])


def nuts_state(chains=2, d=D, low_rank=(U, MU)):
    """A NUTS state with a learnt diagonal and, optionally, its correction."""
    s = zorvi.NUTS(x0=np.zeros(d), precond=np.ones(d), chains=chains, seed=3)
    state = list(s.__getstate__())
    state[LOW_RANK] = low_rank
    return state


LOW_RANK = 17  # after engine, seed, x0 and NUTS's first 14 entries
STATS, OTHERS = 18, 19


def with_correction(vecs, vals):
    return lambda state: state.__setitem__(LOW_RANK, (np.asarray(vecs, float),
                                                      np.asarray(vals, float)))


def in_chain_1(change):
    def apply(state):
        other = list(state[OTHERS][0])
        change(other)
        state[OTHERS] = [tuple(other)]
    return apply


def set_stats(state):
    s = zorvi.NUTS(x0=np.zeros(D), n_samples=5, seed=1)
    s.sample(lambda x: -0.5 * x @ x, lambda x: -x, n_burnin=1, n_adapt=1)
    stats = dict(s.__getstate__()[STATS])
    stats["energy"] = stats["energy"][:-8]  # four entries instead of five
    state[STATS] = stats


BAD_STATES = {
    "chain 1 of another d": lambda state: state.__setitem__(
        OTHERS, [tuple(nuts_state(chains=None, d=3, low_rank=None))]),
    "chain 1 holding chains": in_chain_1(lambda other: other.__setitem__(OTHERS, [])),
    "chain 1 not a state": lambda state: state.__setitem__(OTHERS, [5]),
    "other chains not a list": lambda state: state.__setitem__(OTHERS, "chains"),
    "stats of different lengths": set_stats,
    "U * 3": with_correction(U * 3, MU),
    "U not orthogonal": with_correction([[1.0, 1.0], [0.0, 1e-3]], [40.0, 40.0]),
    "rank above d": with_correction(np.hstack([np.eye(2), U]), [40.0] * 3),
    "mu of 1e300": with_correction(U, [1e300]),
    "mu of 1e-300": with_correction(U, [1e-300]),
    "mu of inf": with_correction(U, [np.inf]),
    "mu of nan": with_correction(U, [np.nan]),
    "mu of 0": with_correction(U, [0.0]),
    "mu below 0": with_correction(U, [-40.0]),
    "chain 1's U * 3": in_chain_1(with_correction(U * 3, MU)),
}


@pytest.mark.parametrize("bad", list(BAD_STATES))
def test_a_state_that_does_not_fit_is_refused_and_stores_nothing(bad):
    state = nuts_state()
    BAD_STATES[bad](state)
    with pytest.raises(ValueError, match="state"):
        zorvi.NUTS.__new__(zorvi.NUTS).__setstate__(tuple(state))
    live = zorvi.NUTS(x0=np.ones(D), chains=3)
    before = pickle.dumps(live)
    with pytest.raises(ValueError):
        live.__setstate__(tuple(state))
    assert pickle.dumps(live) == before


def test_a_state_that_fits_loads():
    state = nuts_state()
    state[OTHERS] = [state[OTHERS][0][:LOW_RANK] + ((U, MU),) + state[OTHERS][0][LOW_RANK + 1:]]
    # Orthonormal up to rounding: a rotation computed in floating point.
    angle = 0.3
    vecs = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
    state[LOW_RANK] = (vecs, np.array([1e-20, 1e20]))
    s = zorvi.NUTS.__new__(zorvi.NUTS)
    s.__setstate__(tuple(state))
    assert s.chains == 2
    assert pickle.loads(pickle.dumps(s)).__getstate__()[OTHERS][0][LOW_RANK] is not None


# Each level of nesting once recursed in the restore: 30,000 crashed the
# interpreter. A child process, as a crash must not take the runner down.
NESTED = """
import numpy as np, zorvi
state = zorvi.RWMH(x0=np.zeros(2), chains=2).__getstate__()
nested = state
for _ in range(30_000):
    nested = state[:-1] + ([nested],)
try:
    zorvi.RWMH.__new__(zorvi.RWMH).__setstate__(nested)
except ValueError as e:
    print(e)
"""


def test_deeply_nested_chain_states_are_refused_without_recursion():
    child = run_child(NESTED)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() == ("state: chain 1's entry holds chains of its own; each "
                                    "other chain's entry is a one-chain state.")

"""Objects with several chains (`chains=k`): chain j is the one-chain object
with seed + j and its start, bit for bit; per-chain properties, pickles,
continuation, Ctrl-C and warnings."""

import copy
import pickle
import time
import warnings

import numpy as np
import pytest

import zorvi
from classes import NAMES
from conftest import Counted
from test_reentrancy import interrupt_after

SETTINGS = {
    "RWMH": {"scale": 0.8},
    "MALA": {"scale": 0.5},
    "HMC": {"scale": 0.3, "n_leap": 3},
    "NUTS": {"n_adapt": 15, "max_tree_depth": 4},
    "AutoMALA": {"n_adapt": 10},
}
RUN = {"n_burnin": 15, "n_samples": 12}
X0 = np.array([0.4, -0.3])
PREC = np.array([[2.0, 0.6], [0.6, 1.0]])
K = 3


def log_density(x):
    return -0.5 * x @ PREC @ x


def grad(x):
    return -PREC @ x


def make(name, **kw):
    return getattr(zorvi, name)(**{"x0": X0, "seed": 11, **RUN, **SETTINGS[name], **kw})


def one_chain_runs(name, starts, seed, blocks=((), ())):
    """Each chain rerun alone: a one-chain object with seed + j and its start."""
    out = []
    for j, start in enumerate(starts):
        s = make(name, x0=start, seed=(seed + j) % 2**64)
        out.append((np.stack([s.sample(log_density, grad, **dict(b)) for b in blocks], 1), s))
    return out


@pytest.fixture(autouse=True)
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


@pytest.mark.parametrize("seed", [11, 2**64 - 2])
@pytest.mark.parametrize("name", NAMES)
def test_each_chain_is_a_one_chain_object_with_seed_plus_j(name, seed):
    s = make(name, chains=K, seed=seed)
    starts = s.x0.copy()
    assert starts.shape == (K, 2) and s.chains == K and s.seed == seed
    first, second = s.sample(log_density, grad), s.sample(log_density, grad, n_burnin=0)
    assert first.shape == (K, RUN["n_samples"], 2)
    stats = s.sample_stats
    assert all(v.shape == (K, RUN["n_samples"]) for v in stats.values())
    for j, (draws, alone) in enumerate(one_chain_runs(name, starts, seed,
                                                      blocks=({}, {"n_burnin": 0}))):
        np.testing.assert_array_equal(first[j], draws[:, 0])
        np.testing.assert_array_equal(second[j], draws[:, 1])
        np.testing.assert_array_equal(s.x0[j], alone.x0)
        assert s.n_accept[j] == alone.n_accept
        for k, v in alone.sample_stats.items():
            np.testing.assert_array_equal(stats[k][j], v)
        if name == "NUTS":
            assert s.scale[j] == alone.scale and s.tuned[j] == alone.tuned


@pytest.mark.parametrize("name", NAMES)
def test_one_start_per_chain_and_chain_0_is_the_one_chain_object(name):
    starts = np.array([[0.1, 0.2], [-1.0, 0.5], [0.0, 0.0]])
    s = make(name, x0=starts, chains=K)
    np.testing.assert_array_equal(s.x0, starts)
    draws = s.sample(log_density, grad)
    np.testing.assert_array_equal(draws[0], make(name, x0=starts[0]).sample(log_density, grad))
    # A start per chain given to sample() replaces the current positions.
    again = s.sample(log_density, grad, x0=starts)
    one = make(name, x0=starts[2], seed=13)
    one.sample(log_density, grad)
    np.testing.assert_array_equal(again[2], one.sample(log_density, grad, x0=starts[2]))


def test_a_single_start_is_jittered_reproducibly_from_the_seed():
    a, b, c = (zorvi.RWMH(x0=X0, chains=4, seed=seed).x0 for seed in (5, 5, 6))
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)
    assert (np.abs(a - X0) < 1).all() and len({tuple(r) for r in a}) == 4
    # The jitter is not any chain's stream: chain 0 started from the same
    # point draws as the one-chain object does.
    one = zorvi.RWMH(x0=a[0], seed=5).sample(log_density)
    np.testing.assert_array_equal(zorvi.RWMH(x0=X0, chains=4, seed=5).sample(log_density)[0], one)


def test_one_chain_objects_are_unchanged():
    s = zorvi.NUTS(x0=X0)
    assert s.chains is None and s.x0.shape == (2,)
    with pytest.raises(TypeError, match=r"^NUTS\(\) argument 'x0' must be a 1-D array of floats or None, not numpy.ndarray$"):
        zorvi.NUTS(x0=np.zeros((2, 2)))
    with pytest.raises(TypeError, match=r"^NUTS.sample\(\) argument 'x0' must be a 1-D array"):
        s.sample(log_density, grad, x0=np.zeros((2, 2)))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"chains": 0}, ValueError, "chains must be at least 1"),
    ({"chains": 3, "x0": np.zeros((2, 2))}, ValueError, "x0 has 2 rows: one start per chain, 3"),
    ({"chains": -1}, TypeError, "chains"),
])
def test_refused_chain_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        zorvi.RWMH(**kwargs)


def test_properties_per_chain_and_shared():
    s = make("NUTS", chains=K, adapt_metric="diag", n_burnin=200, n_adapt=200)
    s.sample(log_density, grad)
    assert s.precond.shape == (K, 2) and s.tuned.tolist() == [True] * K
    assert s.scale.shape == (K,) and len(set(s.scale.tolist())) == K
    assert s.n_samples == RUN["n_samples"] and s.target_accept == 0.651
    # One value sets every chain; a leading axis of k sets each its own.
    s.scale = 0.25
    np.testing.assert_array_equal(s.scale, [0.25] * K)
    assert s.tuned.tolist() == [False] * K
    s.scale = [0.1, 0.2, 0.3]
    np.testing.assert_array_equal(s.scale, [0.1, 0.2, 0.3])
    s.precond = np.eye(2)
    assert s.precond.shape == (K, 2, 2)
    s.precond = np.ones((K, 2))
    assert s.precond.shape == (K, 2)
    s.x0 = np.zeros(2)
    np.testing.assert_array_equal(s.x0, np.zeros((K, 2)))
    s.n_samples = 4
    assert s.sample(log_density, grad, n_burnin=0, n_adapt=0).shape == (K, 4, 2)
    with pytest.raises(ValueError, match="scale has 2 rows: one per chain, 3"):
        s.scale = [0.1, 0.2]
    with pytest.raises(TypeError, match="scale must be a float, not str"):
        s.scale = "big"
    with pytest.raises(AttributeError):
        s.chains = 2


def test_assigning_the_seed_reseeds_chain_j_with_seed_plus_j():
    s = make("MALA", chains=K)
    starts = s.x0.copy()
    s.sample(log_density, grad)
    s.seed, s.x0 = 100, starts
    assert s.seed == 100
    draws = s.sample(log_density, grad)
    for j, (alone, _) in enumerate(one_chain_runs("MALA", starts, 100, blocks=({},))):
        np.testing.assert_array_equal(draws[j], alone[:, 0])


@pytest.mark.parametrize("name", NAMES)
def test_a_pickled_object_continues_exactly(name):
    s = make(name, chains=K)
    s.sample(log_density, grad)
    state = s.__getstate__()
    copies = (pickle.loads(pickle.dumps(s)), copy.deepcopy(s))
    stats = s.sample_stats
    continued = s.sample(log_density, grad, n_burnin=0)
    for restored in copies:
        assert restored.chains == K
        for k, v in stats.items():
            np.testing.assert_array_equal(restored.sample_stats[k], v)
        np.testing.assert_array_equal(restored.sample(log_density, grad, n_burnin=0), continued)
        assert pickle.dumps(restored) == pickle.dumps(s)
    assert len(state[-1]) == K - 1 and all(t[-1] is None for t in state[-1])


@pytest.mark.parametrize("name", NAMES)
def test_states_without_the_appended_entries_still_load(name):
    s = make(name)
    s.sample(log_density, grad)
    old = type(s).__new__(type(s))
    old.__setstate__(s.__getstate__()[:-2])
    assert old.sample_stats == {} and old.chains is None
    np.testing.assert_array_equal(old.sample(log_density, grad), s.sample(log_density, grad))


def test_ctrl_c_stops_every_chain_and_keeps_each_chains_draws():
    s = make("NUTS", chains=K, n_adapt=0, n_burnin=0)

    def slow(x):
        time.sleep(0.0002)
        return log_density(x)

    sender = interrupt_after(0.5)
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            s.sample(slow, grad, n_samples=10**6)
    finally:
        sender.wait()
    draws = info.value.draws
    assert isinstance(draws, list) and len(draws) == K
    lengths = [len(d) for d in draws]
    assert lengths[0] > 0 and lengths[1:] == [0] * (K - 1)  # one after another
    np.testing.assert_array_equal(s.x0[0], draws[0][-1])
    assert [len(v) for v in s.sample_stats["lp"]] == lengths
    assert "list of one array per chain" in str(info.value.__notes__)


def raise_boom(x):
    raise ZeroDivisionError("boom")


def failing_at(call, how, *fns):
    """The callables sharing one count of calls; call number `call` is
    `how`'s instead."""
    n = [0]

    def wrap(fn):
        def counted(x):
            n[0] += 1
            return (how if n[0] == call else fn)(x)
        return counted

    return [wrap(fn) for fn in fns]


# Every class, and NUTS learning a metric in its window (kept in the record).
FAILING = [(name, {}) for name in NAMES] + [
    ("NUTS", {"adapt_metric": "low_rank"}),
    ("NUTS", {"adapt_metric": "diag", "multinomial": True}),
]


# A Python exception, and a result refused as it is converted.
FAILURES = [(raise_boom, ZeroDivisionError), (lambda x: "nope", RuntimeError)]


@pytest.mark.parametrize("how, error", FAILURES, ids=["raises", "refused"])
@pytest.mark.parametrize("chains", [1, K])
@pytest.mark.parametrize("name, extra", FAILING, ids=lambda v: str(v) if v else "")
def test_an_error_in_a_later_chain_leaves_every_chain_as_it_was(name, extra, chains, how,
                                                                 error):
    """A callable fails late in a run: in chain 1 of three (chain 0 has
    completed), mostly after the NUTS window has closed. Every chain is as
    it was, stream, step size, tuned mark and metric included, and a retry
    draws what an untouched copy draws."""
    s = make(name, chains=chains, **extra)
    s.sample(log_density, grad)
    before = pickle.dumps(s)
    run = dict(n_samples=30, n_burnin=0)
    f, g = Counted(log_density), Counted(grad)
    pickle.loads(before).sample(f, g, **run)
    n_calls = f.n + g.n  # of all chains; chain 1 runs in the second share
    call = int(n_calls * (0.8 if chains == 1 else 0.6))

    with pytest.raises(error):
        s.sample(*failing_at(call, how, log_density, grad), **run)
    assert s.n_samples == 30  # the run lengths given stay stored, as one chain's do
    s.n_samples, s.n_burnin = RUN["n_samples"], RUN["n_burnin"]
    assert pickle.dumps(s) == before
    np.testing.assert_array_equal(s.sample(log_density, grad, **run),
                                  pickle.loads(before).sample(log_density, grad, **run))


def test_warnings_name_the_chain():
    s = zorvi.NUTS(x0=X0, chains=2, n_samples=5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.sample(log_density, grad)
    texts = [str(w.message) for w in caught]
    assert any(t.startswith("chain 0: NUTS ran without a warm-up") for t in texts)
    assert any(t.startswith("chain 1: NUTS ran without a warm-up") for t in texts)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        zorvi.NUTS(x0=X0, n_samples=5).sample(log_density, grad)
    texts = [str(w.message) for w in caught]
    assert any(t.startswith("NUTS ran without") for t in texts)
    assert not any(t.startswith("chain") for t in texts)


FAR_STARTS = np.array([[6.0, 6.0], [-6.0, 6.0], [0.0, -8.0]])


def chain_warnings(s, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.sample(log_density, grad, **kw)
    return [str(w.message) for w in caught if "chains disagree" in str(w.message)]


@pytest.mark.parametrize("executor", [False, True])
def test_chains_that_disagree_warn_with_their_lp_split_rhat(executor):
    """Random walks too short to leave their far-apart starts: their lp
    traces disagree, and the warning gives ArviZ's split R-hat of them."""
    import concurrent.futures
    import arviz as az

    s = zorvi.RWMH(x0=FAR_STARTS, chains=K, scale=0.05, n_burnin=0, n_samples=300, seed=3)
    if executor:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            texts = chain_warnings(s, executor=pool)
    else:
        texts = chain_warnings(s)
    rhat = float(az.rhat(np.asarray(s.sample_stats["lp"]), method="split"))
    assert rhat > 1.1
    assert texts == [texts[0]] and texts[0].startswith(f"The {K} chains disagree: the split "
                                                       f"R-hat of their lp traces is {rhat:.3g} ")


@pytest.mark.parametrize("make_chains", [
    # healthy chains of 300 draws
    lambda: zorvi.NUTS(x0=X0, chains=K, n_burnin=100, n_adapt=100, n_samples=300, seed=3),
    # the random walks above, which disagree, in a run under the 200-draw floor
    lambda: zorvi.RWMH(x0=FAR_STARTS, chains=K, scale=0.05, n_burnin=0, n_samples=199, seed=3),
], ids=["agree", "under-200-draws"])
def test_chains_that_agree_or_ran_under_200_draws_do_not(make_chains):
    assert chain_warnings(make_chains()) == []

"""Where multinomial NUTS trees end: the number of leapfrog steps a transition
takes, at a fixed step size and diagonal metric, against a plain
implementation of the no-U-turn rule on velocities with the checks across
subtree halves (Betancourt 2017, "A Conceptual Introduction to Hamiltonian
Monte Carlo", appendix A). Moments cannot see a tree that ends too early or
too late; the distribution of its length can."""

import numpy as np
import pytest

import zorvi

from conftest import GaussianTarget

RHO = 0.9
TARGET = GaussianTarget(
    np.zeros(3),
    np.array([[1.0, RHO * 2, RHO**2 * 8], [RHO * 2, 4.0, RHO * 16], [RHO**2 * 8, RHO * 16, 64.0]]),
)
INV_MASS = np.diag(TARGET.cov).copy()  # the marginal variances: correlations left to the tree
STEP = 0.3
N_STARTS = 3000
NUTS_TUNED_ENTRY = 13  # the state's "step size is tuned" flag: no search of its own


def reference_steps(q0, rng, grad, inv_mass=INV_MASS, step=STEP, max_depth=10):
    """Leapfrog steps of one transition built by the textbook rule."""
    n = 0

    def leapfrog(q, p, g, eps):
        nonlocal n
        n += 1
        p = p + 0.5 * eps * g
        q = q + eps * inv_mass * p
        g = grad(q)
        return q, p + 0.5 * eps * g, g

    def continues(p_a, p_b, rho):
        return (inv_mass * p_a) @ rho > 0 and (inv_mass * p_b) @ rho > 0

    def build(depth, state, eps):
        """(first state, last state, summed momenta) of a subtree, or None."""
        if depth == 0:
            leaf = leapfrog(*state, eps)
            return leaf, leaf, leaf[1]
        inner = build(depth - 1, state, eps)
        if inner is None:
            return None
        outer = build(depth - 1, inner[1], eps)
        if outer is None:
            return None
        return merged(inner, outer)

    def merged(a, b):
        rho = a[2] + b[2]
        whole = continues(a[0][1], b[1][1], rho)
        across = (continues(a[0][1], b[0][1], a[2] + b[0][1])
                  and continues(a[1][1], b[1][1], b[2] + a[1][1]))
        return (a[0], b[1], rho) if whole and across else None

    start = (q0, rng.standard_normal(q0.size) / np.sqrt(inv_mass), grad(q0))
    tree = (start, start, start[1])  # (backward end, forward end, summed momenta)
    for depth in range(max_depth):
        forward = rng.uniform() <= 0.5
        sub = build(depth, tree[1] if forward else tree[0], step if forward else -step)
        if sub is None:
            break
        # A subtree grown backwards, read forwards: (its last state, its first).
        tree = merged(tree, sub) if forward else merged((sub[1], sub[0], sub[2]), tree)
        if tree is None:
            break
    return n


def zorvi_steps(q0, seed):
    s = zorvi.NUTS(x0=q0, n_burnin=0, n_adapt=0, n_samples=1, seed=seed, multinomial=True,
                   precond=1.0 / INV_MASS, scale=STEP)
    state = list(s.__getstate__())
    state[NUTS_TUNED_ENTRY] = True
    s.__setstate__(tuple(state))
    s.sample(TARGET.log_density, TARGET.grad)
    return int(s.sample_stats["n_steps"][0])


def histogram(steps):
    """Counts of trees ending after 1, 2-3, 4-7, 8-15 and 16 or more steps."""
    return np.bincount(np.minimum(np.floor(np.log2(steps)).astype(int), 4), minlength=5)


@pytest.fixture(scope="module")
def starts():
    return np.random.default_rng(11).multivariate_normal(TARGET.mean, TARGET.cov, N_STARTS)


def test_multinomial_trees_end_where_the_no_u_turn_rule_says(starts):
    rng = np.random.default_rng(12)
    expected = histogram([reference_steps(q, rng, TARGET.grad) for q in starts])
    got = histogram([zorvi_steps(q, 100 + i) for i, q in enumerate(starts)])
    # Two samples of the same law: chi-square on 4 degrees of freedom, whose
    # 99.99% point is 23.5. (The rule on momenta instead of velocities gives
    # 217 here, the rule without the checks across halves 43.)
    pooled = (expected + got) / 2
    used = pooled > 0
    chi2 = (((expected - pooled) ** 2 + (got - pooled) ** 2)[used] / pooled[used]).sum()
    assert chi2 < 23.5, (expected, got)

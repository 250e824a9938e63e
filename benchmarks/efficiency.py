"""Sampling efficiency: zorvi's five samplers against the Python samplers a
user would pick instead, on targets with a known (or exactly computed) truth.

For every (target, sampler) pair: effective sample size (ArviZ bulk ESS, the
minimum over parameters) per second of wall time and per 1000 gradient
evaluations, and the error of the posterior means in posterior-sd units. Wall
time and evaluation counts cover warm-up and kept draws of all chains; chains
run one after another in one thread.

Samplers (settings in SAMPLER_NOTES below and in benchmarks/README.md):
  zorvi RWMH, MALA, HMC, NUTS, AutoMALA, and NUTS-pair (NUTS given one
  callable returning the log density and the gradient together); emcee (ensemble, gradient-free);
  mici (dynamic multinomial HMC); nutpie (from a Python callable); BlackJAX
  NUTS on a jitted JAX density (the compiled reference; compile time apart).

Every peer that takes Python callables gets the same numpy-vectorised log
density and gradient as zorvi, wrapped in counters. On the costly target
(logistic20k) the peers that accept one function for both (mici, nutpie) get
the joint one that NUTS-pair gets. Results are merged into a
JSON file keyed by (target, sampler), so rows can be re-run selectively, and
the Markdown table is rewritten from all rows of that file.

    python benchmarks/efficiency.py                       # every row
    python benchmarks/efficiency.py --samplers NUTS,AutoMALA --targets gauss10
    python benchmarks/efficiency.py --quick               # short runs, own files
    python benchmarks/efficiency.py --table-only          # rewrite the table
"""

import argparse
import datetime
import json
import math
import os
import pathlib
import platform
import sys
import time

# One thread for BLAS, XLA and Rust's thread pools: the machine has 2 cores
# and other work shares them; chains run sequentially anyway.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "RAYON_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false "
                      "intra_op_parallelism_threads=1")
os.environ.setdefault("JAX_PLATFORMS", "cpu")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"


# --------------------------------------------------------------------------
# Targets. Each log density is written once against an array module `xp`
# (numpy for the Python callables, jax.numpy for the compiled reference);
# gradients for the Python callables are written out by hand in numpy.
# --------------------------------------------------------------------------

class CorrelatedGaussian:
    """N(0, S) with S_ij = rho^|i-j| (unit variances, AR(1) correlation), or
    with equicorrelation=True S_ij = rho for i != j: one direction of
    variance 1 + (d - 1) rho beside d - 1 of variance 1 - rho, which no
    diagonal metric can undo."""

    def __init__(self, d, rho=0.9, equicorrelation=False):
        self.name = f"corr{d}" if equicorrelation else f"gauss{d}"
        kind = "equicorrelated" if equicorrelation else "correlated"
        self.title = f"{kind} Gaussian, d={d}, rho={rho}"
        self.d = d
        idx = np.arange(d)
        cov = (np.where(idx[:, None] == idx[None, :], 1.0, rho) if equicorrelation
               else rho ** np.abs(idx[:, None] - idx[None, :]))
        self.prec = np.linalg.inv(cov)
        self.prec = 0.5 * (self.prec + self.prec.T)
        self.truth_mean = np.zeros(d)
        self.truth_sd = np.sqrt(np.diag(cov))
        self.truth_note = "exact"

    def logp(self, x, xp):
        return -0.5 * (x @ (self.prec @ x))

    def log_density(self, x):
        return -0.5 * (x @ (self.prec @ x))

    def grad_log_density(self, x):
        return -(self.prec @ x)


class ScaledGaussian:
    """Independent N(0, sd_i^2) with the sds log-spaced from 0.1 to 10: a
    factor of 100 between the narrowest and the widest direction; with
    isotropic=True every sd is 1."""

    def __init__(self, d=50, isotropic=False):
        self.name = f"iso{d}" if isotropic else f"scaled{d}"
        self.title = (f"isotropic Gaussian, d={d}" if isotropic
                      else f"independent Gaussian, d={d}, sds 0.1 to 10")
        self.d = d
        self.truth_sd = np.ones(d) if isotropic else np.logspace(-1.0, 1.0, d)
        self.inv_var = 1.0 / self.truth_sd ** 2
        self.truth_mean = np.zeros(d)
        self.truth_note = "exact"

    def logp(self, x, xp):
        return -0.5 * ((x * x) @ self.inv_var)

    def log_density(self, x):
        return -0.5 * ((x * x) @ self.inv_var)

    def grad_log_density(self, x):
        return -x * self.inv_var


class Banana:
    """x0 ~ N(0, 4), x1 | x0 ~ N(x0^2 / 2, 1): a curved, Rosenbrock-like 2-D
    target; means (0, 2) and sds (2, 3) exactly."""

    name = "banana"
    title = "banana, d=2, x0 ~ N(0, 4), x1 | x0 ~ N(x0^2/2, 1)"
    d = 2
    truth_mean = np.array([0.0, 2.0])
    truth_sd = np.array([2.0, 3.0])
    truth_note = "exact"

    def logp(self, x, xp):
        r = x[1] - 0.5 * x[0] * x[0]
        return -x[0] * x[0] / 8.0 - 0.5 * r * r

    def log_density(self, x):
        return self.logp(x, np)

    def grad_log_density(self, x):
        r = x[1] - 0.5 * x[0] * x[0]
        return np.array([-x[0] / 4.0 + r * x[0], -r])


class EightSchools:
    """Non-centred eight schools: mu ~ N(0, 5^2), tau ~ half-Cauchy(0, 5),
    theta_tilde_j ~ N(0, 1), y_j ~ N(mu + tau theta_tilde_j, sigma_j^2).
    Parameters (mu, log tau, theta_tilde_1..8); the log-tau Jacobian is in the
    density. Truth: posterior means and sds by quadrature on a (mu, log tau)
    grid, the theta_tilde integrated out exactly (conditionally Gaussian)."""

    name = "eight_schools"
    title = "eight schools, non-centred, d=10"
    d = 10
    y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
    sigma = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])

    def __init__(self):
        self.inv_var = 1.0 / self.sigma ** 2
        self.truth_mean, self.truth_sd = self._quadrature()
        self.truth_note = "quadrature"

    def logp(self, x, xp):
        mu, log_tau, tt = x[0], x[1], x[2:]
        tau = xp.exp(log_tau)
        r = (self.y - mu - tau * tt) / self.sigma
        return (-mu * mu / 50.0 + log_tau - xp.log1p(tau * tau / 25.0)
                - 0.5 * (tt @ tt) - 0.5 * (r @ r))

    def log_density(self, x):
        return self.logp(x, np)

    def grad_log_density(self, x):
        mu, log_tau, tt = x[0], x[1], x[2:]
        tau = math.exp(log_tau)
        r = (self.y - mu - tau * tt) * self.inv_var
        t2 = tau * tau / 25.0
        g = np.empty(10)
        g[0] = -mu / 25.0 + r.sum()
        g[1] = tau * (r @ tt) + 1.0 - 2.0 * t2 / (1.0 + t2)
        g[2:] = -tt + tau * r
        return g

    def _quadrature(self):
        mu = np.linspace(-40.0, 50.0, 1801)
        lt = np.linspace(-14.0, 8.0, 1801)
        M, LT = np.meshgrid(mu, lt, indexing="ij")
        T2 = np.exp(2.0 * LT)
        logw = -M * M / 50.0 + LT - np.log1p(T2 / 25.0)
        s_mean = np.zeros((8,) + M.shape)
        s_sq = np.zeros((8,) + M.shape)
        for j in range(8):
            s2 = self.sigma[j] ** 2
            tot = s2 + T2
            logw = logw - 0.5 * np.log(tot) - 0.5 * (self.y[j] - M) ** 2 / tot
            # theta_tilde_j | mu, tau, y: mean (y_j - mu) tau / (s2 + tau^2),
            # variance s2 / (s2 + tau^2)
            tau = np.exp(LT)
            m = (self.y[j] - M) * tau / tot
            s_mean[j] = m
            s_sq[j] = s2 / tot + m * m
        w = np.exp(logw - logw.max())
        w /= w.sum()
        mean = np.empty(10)
        sq = np.empty(10)
        mean[0], sq[0] = (w * M).sum(), (w * M * M).sum()
        mean[1], sq[1] = (w * LT).sum(), (w * LT * LT).sum()
        for j in range(8):
            mean[2 + j] = (w * s_mean[j]).sum()
            sq[2 + j] = (w * s_sq[j]).sum()
        return mean, np.sqrt(sq - mean ** 2)


class PoissonGLMM:
    """A Poisson GLMM with random intercepts, non-centred: 22 groups of 8
    counts, y_ij ~ Poisson(exp(a + b x_ij + sigma z_j)), a ~ N(0, 2^2),
    b ~ N(0, 1), sigma ~ half-N(0, 1), z_j ~ N(0, 1); data drawn with a fixed
    seed (a = 0.5, b = 0.3, sigma = 0.7). Parameters (a, b, log sigma,
    z_1..z_22), d = 25; the log-sigma Jacobian is in the density. Truth: the
    means and sds of a long run (4 chains x 10,000 draws of zorvi's adapted
    multinomial NUTS, other seeds than the measured runs'): not exact, its
    Monte Carlo error about 1% of a posterior sd."""

    name = "glmm"
    title = "Poisson GLMM, random intercepts, non-centred, d=25"
    d = 25
    groups, per_group = 22, 8

    def __init__(self, seed=7):
        rng = np.random.default_rng(seed)
        self.g = np.repeat(np.arange(self.groups), self.per_group)
        self.x = rng.normal(size=self.g.size)
        eta = 0.5 + 0.3 * self.x + 0.7 * rng.normal(size=self.groups)[self.g]
        self.y = rng.poisson(np.exp(eta)).astype(float)
        self.truth_mean, self.truth_sd = self._long_run()
        self.truth_note = "long run, 4 x 10,000"

    def logp(self, th, xp):
        a, b, log_sigma, z = th[0], th[1], th[2], th[3:]
        sigma = xp.exp(log_sigma)
        eta = a + b * self.x + sigma * z[self.g]
        return (self.y @ eta - xp.exp(eta).sum() - a * a / 8.0 - b * b / 2.0
                - sigma * sigma / 2.0 + log_sigma - 0.5 * (z @ z))

    def log_density(self, th):
        return self.logp(th, np)

    def grad_log_density(self, th):
        a, b, log_sigma, z = th[0], th[1], th[2], th[3:]
        sigma = math.exp(log_sigma)
        r = self.y - np.exp(a + b * self.x + sigma * z[self.g])
        per_group = np.bincount(self.g, weights=r, minlength=self.groups)
        g = np.empty(self.d)
        g[0] = r.sum() - a / 4.0
        g[1] = self.x @ r - b
        g[2] = sigma * (z @ per_group) + 1.0 - sigma * sigma
        g[3:] = sigma * per_group - z
        return g

    def _long_run(self):
        import zorvi

        draws = np.concatenate([
            zorvi.NUTS(x0=np.zeros(self.d), n_burnin=1000, n_adapt=1000, n_samples=10_000,
                       seed=900 + c, adapt_metric="diag", multinomial=True, target_accept=0.8)
            .sample(self.log_density, self.grad_log_density) for c in range(4)])
        return draws.mean(axis=0), draws.std(axis=0)


class LogisticRegression:
    """Bayesian logistic regression, N(0, 5^2) prior on each coefficient
    (intercept and standard-normal covariates), rows generated with a fixed
    seed. Truth: self-normalised importance sampling with a multivariate-t
    proposal at the Laplace approximation.

    The default is the small model (5 coefficients, 500 rows, 4 x 10^5
    importance draws). The costly one (`costly=True`, 10 coefficients, 20,000
    rows, one evaluation about 0.2 ms) stands for targets whose evaluation
    dominates: there the peers that take one function for the value and the
    gradient get `value_and_grad`, and zorvi's NUTS runs in both forms."""

    name = "logistic"
    title = "logistic regression, 5 coefficients, 500 rows"
    d = 5
    evaluate_jointly = False

    def __init__(self, n_obs=500, seed=2024, costly=False):
        rng = np.random.default_rng(seed)
        n_is, n_chunks = 400_000, 10
        if costly:
            self.name, self.d, self.evaluate_jointly = "logistic20k", 10, True
            self.title = f"logistic regression, {self.d} coefficients, {n_obs} rows"
            # each draw costs a pass over the rows; chunks of 200 x 20,000 etas
            n_is, n_chunks = 8_000, 40
        self.true_beta = np.array([-0.5, 1.0, -1.5, 0.8, 0.2, 0.4, -0.3, 0.6, -0.9, 0.1])[:self.d]
        self.X = np.column_stack([np.ones(n_obs), rng.normal(size=(n_obs, self.d - 1))])
        p = 1.0 / (1.0 + np.exp(-self.X @ self.true_beta))
        self.y = (rng.uniform(size=n_obs) < p).astype(float)
        self.XT = np.ascontiguousarray(self.X.T)
        self.truth_mean, self.truth_sd, ess = self._importance(n=n_is, n_chunks=n_chunks)
        self.truth_note = f"importance sampling (ESS {ess:.0f})"

    def logp(self, beta, xp):
        eta = self.X @ beta
        return self.y @ eta - xp.logaddexp(0.0, eta).sum() - (beta @ beta) / 50.0

    def log_density(self, beta):
        eta = self.X @ beta
        return self.y @ eta - np.logaddexp(0.0, eta).sum() - (beta @ beta) / 50.0

    def grad_log_density(self, beta):
        p = np.exp(-np.logaddexp(0.0, -(self.X @ beta)))  # logistic, overflow-free
        return self.XT @ (self.y - p) - beta / 25.0

    def value_and_grad(self, beta):
        """Both from one pass over the rows: the same bits as the two methods."""
        eta = self.X @ beta
        value = self.y @ eta - np.logaddexp(0.0, eta).sum() - (beta @ beta) / 50.0
        p = np.exp(-np.logaddexp(0.0, -eta))
        return value, self.XT @ (self.y - p) - beta / 25.0

    def _importance(self, n=400_000, n_chunks=10, nu=7.0, seed=99):
        beta = np.zeros(self.d)
        for _ in range(50):  # Newton's method to the mode
            p = 1.0 / (1.0 + np.exp(-self.X @ beta))
            g = self.X.T @ (self.y - p) - beta / 25.0
            H = (self.X * (p * (1 - p))[:, None]).T @ self.X + np.eye(self.d) / 25.0
            step = np.linalg.solve(H, g)
            beta = beta + step
            if np.abs(step).max() < 1e-12:
                break
        L = np.linalg.cholesky(np.linalg.inv(H))
        rng = np.random.default_rng(seed)
        logw, draws = [], []
        for _ in range(n_chunks):
            m = n // n_chunks
            z = rng.standard_normal((m, self.d))
            u = rng.chisquare(nu, size=m) / nu
            b = beta + (z @ L.T) / np.sqrt(u)[:, None]
            eta = b @ self.X.T
            lp = eta @ self.y - np.logaddexp(0.0, eta).sum(axis=1) - (b * b).sum(axis=1) / 50.0
            zz = (z * z).sum(axis=1) / u
            lq = -0.5 * (nu + self.d) * np.log1p(zz / nu)
            logw.append(lp - lq)
            draws.append(b)
        logw = np.concatenate(logw)
        b = np.concatenate(draws)
        w = np.exp(logw - logw.max())
        w /= w.sum()
        mean = w @ b
        sd = np.sqrt(w @ (b - mean) ** 2)
        return mean, sd, 1.0 / (w @ w)


TARGETS = {
    "gauss10": lambda: CorrelatedGaussian(10),
    "gauss100": lambda: CorrelatedGaussian(100),
    "eight_schools": EightSchools,
    "logistic": LogisticRegression,
    "logistic20k": lambda: LogisticRegression(n_obs=20_000, costly=True),
    "scaled50": ScaledGaussian,
    "banana": Banana,
    "iso100": lambda: ScaledGaussian(100, isotropic=True),
    "corr100": lambda: CorrelatedGaussian(100, equicorrelation=True),
    "scaled2000": lambda: ScaledGaussian(2000),
    "glmm": PoissonGLMM,
}


# --------------------------------------------------------------------------
# Counting wrappers and the per-chain start points
# --------------------------------------------------------------------------

class BudgetExceeded(Exception):
    pass


class Counted:
    """Wraps a callable; counts calls; raises BudgetExceeded past a deadline
    (checked every 1000 calls) so that a run that would take hours stops."""

    deadline = math.inf

    def __init__(self, fn):
        self.fn, self.n = fn, 0

    def __call__(self, x):
        self.n += 1
        if not self.n % 1000 and time.perf_counter() > Counted.deadline:
            raise BudgetExceeded
        return self.fn(x)


def clock():
    return time.perf_counter(), time.process_time()


def since(t0):
    """Wall and CPU seconds (this process, all threads) since clock() gave t0."""
    wall, cpu = clock()
    return wall - t0[0], cpu - t0[1]


# --seed-set S moves every seed below by 10 S (S = 0: the seeds of every
# table in benchmarks/README.md), to see how far a row moves with its seeds.
SEED_SHIFT = 0


def start_points(d, chains):
    """Chain c starts at a draw from N(0, I) with seed 100 + c, for every
    sampler."""
    return [np.random.default_rng(100 + SEED_SHIFT + c).standard_normal(d) for c in range(chains)]


# --------------------------------------------------------------------------
# Samplers. Each returns draws (chains, draws, d), wall seconds, gradient
# and density evaluation counts, and extras.
# --------------------------------------------------------------------------

# NUTS-pair: zorvi's NUTS given one callable returning (log density, gradient).
# NUTS-adapt and NUTS-dense: NUTS-pair learning a diagonal or dense metric,
# with multinomial sampling; AutoMALA-adapt: AutoMALA learning a diagonal one.
ZORVI = ["RWMH", "MALA", "HMC", "NUTS", "NUTS-pair", "NUTS-adapt", "NUTS-dense", "AutoMALA",
         "AutoMALA-adapt"]
NUTS_ROWS = ("NUTS", "NUTS-pair", "NUTS-adapt", "NUTS-dense")
PAIR_ROWS = ("NUTS-pair", "NUTS-adapt", "NUTS-dense")
ADAPTED = {"NUTS-adapt": dict(adapt_metric="diag", multinomial=True),
           "NUTS-dense": dict(adapt_metric="dense", multinomial=True),
           "AutoMALA-adapt": dict(adapt_metric="diag")}
PEERS = ["emcee", "mici", "nutpie", "blackjax"]
ALL_SAMPLERS = ZORVI + PEERS

# Hand-set settings for zorvi's fixed-step samplers (identity
# preconditioner), chosen from pilot runs with other seeds: acceptance rates
# near the usual optima (RWMH about 0.25, MALA about 0.6, HMC about 0.8) and
# HMC trajectories (scale x n_leap) of about 1.5 times the largest posterior
# standard deviation along a principal axis.
FIXED_TUNING = {
    "gauss10": {"RWMH": dict(scale=0.25), "MALA": dict(scale=0.33),
                "HMC": dict(scale=0.3, n_leap=16)},
    "gauss100": {"RWMH": dict(scale=0.07), "MALA": dict(scale=0.2),
                 "HMC": dict(scale=0.15, n_leap=40)},
    "eight_schools": {"RWMH": dict(scale=0.8), "MALA": dict(scale=0.9),
                      "HMC": dict(scale=0.4, n_leap=10)},
    "logistic": {"RWMH": dict(scale=0.12), "MALA": dict(scale=0.15),
                 "HMC": dict(scale=0.12, n_leap=4)},
}
AUTOMALA_N_ADAPT = 10

SAMPLER_NOTES = {
    "RWMH": "zorvi RWMH, identity proposal covariance, hand-set scale",
    "MALA": "zorvi MALA, identity preconditioner, hand-set step",
    "HMC": "zorvi HMC, identity mass matrix, hand-set step and n_leap",
    "NUTS": "zorvi NUTS, n_adapt = n_burnin, target_accept 0.8, identity mass matrix",
    "NUTS-pair": "zorvi NUTS as above, the gradient callable returning (log density, gradient)",
    "NUTS-adapt": "zorvi NUTS-pair with adapt_metric='diag', multinomial=True, target_accept 0.8",
    "NUTS-dense": "zorvi NUTS-pair with adapt_metric='dense', multinomial=True, target_accept 0.8",
    "AutoMALA-adapt": f"zorvi AutoMALA, n_adapt {AUTOMALA_N_ADAPT}, adapt_metric='diag'",
    "AutoMALA": f"zorvi AutoMALA, n_adapt {AUTOMALA_N_ADAPT}, defaults otherwise",
    "emcee": "emcee stretch move, max(32, 2d+2) walkers, walkers as chains",
    "mici": "mici DynamicMultinomialHMC, dual averaging 0.8 + diagonal metric adaptation",
    "nutpie": "nutpie NUTS from a Python callable, diag adaptation, target 0.8, cores=1",
    "blackjax": "BlackJAX NUTS, window adaptation (diag), target 0.8, jitted JAX density",
}


class NotTuned(Exception):
    """A fixed-step sampler without hand-set settings for the target."""


def value_and_grad_of(target):
    """The target's own joint evaluation, else its two callables in turn."""
    if hasattr(target, "value_and_grad"):
        return target.value_and_grad
    return lambda x: (target.log_density(x), target.grad_log_density(x))


def kept_phase(stats, steps, depth, accept=None):
    """Where a NUTS run's gradients went after its warm-up: leapfrog steps of
    the kept draws (one gradient each), the mean tree depth and, when given,
    the mean acceptance statistic, from per-chain dicts of statistics."""
    out = {"kept_grads": int(sum(np.sum(st[steps]) for st in stats)),
           "tree_depth_mean": float(np.mean([np.mean(st[depth]) for st in stats]))}
    if accept:
        out["accept_stat"] = float(np.mean([np.mean(st[accept]) for st in stats]))
    return out


def run_zorvi(name, target, chains, warmup, draws):
    import zorvi

    if name in ("RWMH", "MALA", "HMC") and name not in FIXED_TUNING.get(target.name, {}):
        raise NotTuned(f"no hand-set {name} settings for {target.name}")
    ld, gr = Counted(target.log_density), Counted(target.grad_log_density)
    if name in PAIR_ROWS:
        gr = Counted(value_and_grad_of(target))
    out, accept, scales, stats = [], [], [], []
    t0 = clock()
    for c, x0 in enumerate(start_points(target.d, chains)):
        seed = 1000 + SEED_SHIFT + c
        if name in NUTS_ROWS:
            s = zorvi.NUTS(x0=x0, n_burnin=warmup, n_adapt=warmup, n_samples=draws,
                           seed=seed, target_accept=0.8, **ADAPTED.get(name, {}))
        elif name.startswith("AutoMALA"):
            s = zorvi.AutoMALA(x0=x0, n_burnin=warmup, n_adapt=min(AUTOMALA_N_ADAPT, warmup),
                               n_samples=draws, seed=seed, **ADAPTED.get(name, {}))
        else:
            s = getattr(zorvi, name)(x0=x0, n_burnin=warmup, n_samples=draws, seed=seed,
                                     **FIXED_TUNING[target.name][name])
        if name == "RWMH":
            out.append(s.sample(ld))
        else:
            out.append(s.sample(ld, gr))
        accept.append(s.n_accept / draws)
        scales.append(s.scale)
        stats.append(s.sample_stats)
    secs = since(t0)
    extra = {"accept_rate": float(np.mean(accept)),
             "accept_rate_per_chain": [float(a) for a in accept]}
    if name in NUTS_ROWS:
        extra["step_size_per_chain"] = [float(v) for v in scales]
        extra["step_size"] = float(np.mean(scales))
        extra.update(kept_phase(stats, "n_steps", "tree_depth", "acceptance_rate"))
    elif name.startswith("AutoMALA"):
        extra["scale_after_run_per_chain"] = [float(v) for v in scales]
    else:
        extra["settings"] = FIXED_TUNING[target.name][name]
    return np.stack(out), secs, gr.n, ld.n, extra


def run_emcee(target, chains, warmup, draws):
    import emcee

    nwalkers = max(32, 2 * target.d + 2)
    ld = Counted(target.log_density)
    rng = np.random.default_rng(100 + SEED_SHIFT)
    p0 = rng.standard_normal((nwalkers, target.d))
    np.random.seed(1000 + SEED_SHIFT)  # emcee draws from numpy's global generator
    sampler = emcee.EnsembleSampler(nwalkers, target.d, ld, vectorize=False)
    t0 = clock()
    sampler.run_mcmc(p0, warmup + draws, progress=False)
    secs = since(t0)
    chain = sampler.get_chain(discard=warmup)  # (draws, walkers, d)
    extra = {"walkers": nwalkers,
             "accept_rate": float(np.mean(sampler.acceptance_fraction))}
    return np.transpose(chain, (1, 0, 2)), secs, 0, ld.n, extra


def run_mici(target, chains, warmup, draws):
    import mici

    ld, gr = Counted(target.log_density), Counted(target.grad_log_density)
    grad_neg_log_dens = lambda x: -gr(x)  # noqa: E731
    # mici takes (gradient, value) from one call
    if getattr(target, "evaluate_jointly", False):
        gr = Counted(target.value_and_grad)

        def grad_neg_log_dens(x):
            value, grad = gr(x)
            return -grad, -value
    system = mici.systems.EuclideanMetricSystem(
        neg_log_dens=lambda x: -ld(x), grad_neg_log_dens=grad_neg_log_dens)
    integrator = mici.integrators.LeapfrogIntegrator(system)
    sampler = mici.samplers.DynamicMultinomialHMC(system, integrator,
                                                  np.random.default_rng(1000 + SEED_SHIFT))
    adapters = [mici.adapters.DualAveragingStepSizeAdapter(0.8),
                mici.adapters.OnlineVarianceMetricAdapter()]
    t0 = clock()
    out = sampler.sample_chains(warmup, draws, start_points(target.d, chains),
                                adapters=adapters, n_process=1, display_progress=False,
                                trace_funcs=[lambda state: {"x": state.pos}])
    secs = since(t0)
    stats = out.statistics
    extra = {"step_size_per_chain": [float(v) for v in np.asarray(stats["step_size"])[:, -1]],
             "accept_stat": float(np.mean(stats["accept_stat"])),
             "divergences": int(np.sum(stats["diverging"]))}
    return np.asarray(out.traces["x"]), secs, gr.n, ld.n, extra


def run_nutpie(target, chains, warmup, draws):
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc

    ld, gr = Counted(target.log_density), Counted(target.grad_log_density)
    if getattr(target, "evaluate_jointly", False):
        joint = gr = Counted(target.value_and_grad)
    starts = start_points(target.d, chains)
    n_init = [0]

    def make_logp_fn():
        if getattr(target, "evaluate_jointly", False):
            return lambda x, **_: joint(x)

        def logp(x, **_):
            return ld(x), gr(x)
        return logp

    def make_expand_fn(seed1, seed2, chain):
        def expand(x, **_):
            return {"x": np.array(x)}
        return expand

    def init(_seed):  # nutpie asks once per chain, in chain order with cores=1
        x = starts[n_init[0] % chains]
        n_init[0] += 1
        return x.copy()

    model = from_pyfunc(target.d, make_logp_fn, make_expand_fn, [np.dtype("float64")],
                        [(target.d,)], ["x"], make_initial_point_fn=init)
    t0 = clock()
    trace = nutpie.sample(model, draws=draws, tune=warmup, chains=chains, cores=1,
                          seed=1000 + SEED_SHIFT, progress_bar=False, target_accept=0.8)
    secs = since(t0)
    st = trace.sample_stats
    extra = {"step_size_per_chain": [float(v) for v in st["step_size"].values[:, -1]],
             "accept_stat": float(st["mean_tree_accept"].values.mean()),
             "divergences": int(st["diverging"].values.sum())}
    extra.update(kept_phase([{k: st[k].values for k in ("n_steps", "depth")}], "n_steps", "depth"))
    return trace.posterior["x"].values, secs, gr.n, ld.n, extra


def run_blackjax(target, chains, warmup, draws):
    import jax

    jax.config.update("jax_enable_x64", True)
    import blackjax
    import jax.numpy as jnp

    def logdensity(x):
        return target.logp(x, jnp)

    def run_chain(key, x0):
        k_warm, k_draw = jax.random.split(key)
        warm = blackjax.window_adaptation(blackjax.nuts, logdensity,
                                          target_acceptance_rate=0.8)
        (state, params), winfo = warm.run(k_warm, x0, num_steps=warmup)
        kernel = blackjax.nuts(logdensity, **params).step

        def one(st, k):
            st, info = kernel(k, st)
            return st, (st.position, info.num_integration_steps, info.acceptance_rate)

        _, (xs, nsteps, acc) = jax.lax.scan(one, state, jax.random.split(k_draw, draws))
        n_grad = winfo.info.num_integration_steps.sum() + nsteps.sum() + 1
        return xs, n_grad, acc.mean(), params["step_size"], nsteps.sum()

    t0 = time.perf_counter()
    compiled = jax.jit(run_chain).lower(jax.random.key(0), jnp.zeros(target.d)).compile()
    compile_s = time.perf_counter() - t0
    out, n_grad, acc, steps, kept = [], 0, [], [], 0
    t0 = clock()
    for c, x0 in enumerate(start_points(target.d, chains)):
        xs, ng, a, ss, nk = compiled(jax.random.key(1000 + SEED_SHIFT + c), jnp.asarray(x0))
        out.append(np.asarray(xs))
        n_grad += int(ng)
        kept += int(nk)
        acc.append(float(a))
        steps.append(float(ss))
    secs = since(t0)
    extra = {"compile_s": compile_s, "step_size_per_chain": steps,
             "accept_stat": float(np.mean(acc)), "kept_grads": kept,
             "grad_count_from": "num_integration_steps"}
    return np.stack(out), secs, n_grad, 0, extra


def run(sampler, target, chains, warmup, draws):
    if sampler in ZORVI:
        return run_zorvi(sampler, target, chains, warmup, draws)
    return {"emcee": run_emcee, "mici": run_mici, "nutpie": run_nutpie,
            "blackjax": run_blackjax}[sampler](target, chains, warmup, draws)


# --------------------------------------------------------------------------
# Measures, results file and table
# --------------------------------------------------------------------------

def measures(draws, target):
    import arviz as az

    ess = np.asarray(az.ess(draws, method="bulk"), dtype=float)
    rhat = np.asarray(az.rhat(draws), dtype=float)
    flat = draws.reshape(-1, draws.shape[-1])
    err = np.abs(flat.mean(axis=0) - target.truth_mean) / target.truth_sd
    z = err * np.sqrt(np.maximum(ess, 1.0))  # error in Monte Carlo standard errors
    return {"ess_min": float(np.nanmin(ess)), "ess_per_param": [float(v) for v in ess],
            "rhat_max": float(np.nanmax(rhat)), "mean_err_max_sd": float(np.nanmax(err)),
            "mean_err_max_mcse": float(np.nanmax(z))}


def environment():
    import numpy
    versions = {"python": platform.python_version(), "numpy": numpy.__version__}
    for mod in ("zorvi", "emcee", "mici", "nutpie", "jax", "blackjax", "arviz"):
        try:
            m = __import__(mod)
            versions[mod] = getattr(m, "__version__", None) or _dist_version(mod)
        except Exception:  # noqa: BLE001 - a missing peer just has no version
            versions[mod] = None
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), "")
    except OSError:
        pass
    system = platform.system()
    try:
        system = platform.freedesktop_os_release().get("PRETTY_NAME", system)
    except OSError:
        pass
    return {"machine": f"{platform.machine()}, {os.cpu_count()} cores, {cpu}, {system}".replace(", ,", ","),
            "versions": versions}


def _dist_version(mod):
    from importlib.metadata import version
    try:
        return version(mod)
    except Exception:  # noqa: BLE001
        return None


def load(path):
    if path.exists():
        return json.loads(path.read_text())
    return {"rows": {}}


def fmt(v, format_spec):
    return "" if v is None or (isinstance(v, float) and not math.isfinite(v)) else format(v, format_spec)


def sig(v):
    """Three significant figures, at most one decimal above 10, no exponent
    below 1e6."""
    if v is None or not math.isfinite(v):
        return ""
    if v >= 1e6:
        return f"{v:.2e}"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def table(results, targets=None):
    rows = results["rows"]
    order_t = list(TARGETS)
    lines = ["| target | sampler | ESS min | seconds | ESS/s | ESS per CPU s | ESS per 1000 grads | "
             "grads per iteration | max mean error (sd) | max R-hat | notes |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    keys = sorted(rows, key=lambda k: (order_t.index(rows[k]["target"]),
                                       ALL_SAMPLERS.index(rows[k]["sampler"])))
    for k in keys:
        r = rows[k]
        if targets and r["target"] not in targets:
            continue
        label = r["sampler"] if r["sampler"] in PEERS else f"zorvi {r['sampler']}"
        if r.get("status") != "ok":
            lines.append(f"| {r['target']} | {label} | | {fmt(r.get('seconds'), '.1f')} | | | | | | | "
                         f"{r.get('status')} |")
            continue
        iters = r["chains"] * (r["warmup"] + r["draws"])
        ex = r["extra"]
        notes = []
        if r["grad_evals"]:
            per1000 = sig(1000 * r["ess_min"] / r["grad_evals"])
            per_iter = fmt(r["grad_evals"] / iters, ".1f")
        else:  # gradient-free: per 1000 log-density evaluations
            per1000 = sig(1000 * r["ess_min"] / r["density_evals"]) + " (density)"
            per_iter = ""
        if "accept_rate" in ex:
            notes.append(f"accept {ex['accept_rate']:.2f}")
        if "accept_stat" in ex:
            notes.append(f"accept stat {ex['accept_stat']:.2f}")
        if "step_size_per_chain" in ex:
            s = ex["step_size_per_chain"]
            notes.append(f"step {min(s):.3g}" if min(s) == max(s) else f"step {min(s):.3g}-{max(s):.3g}")
        if ex.get("divergences"):
            notes.append(f"{ex['divergences']} divergent")
        if "compile_s" in ex:
            notes.append(f"compile {ex['compile_s']:.1f} s")
        if "walkers" in ex:
            notes.append(f"{ex['walkers']} walkers")
        lines.append(
            f"| {r['target']} | {label} | {r['ess_min']:.0f} | {r['seconds']:.2f} | "
            f"{sig(r['ess_min'] / r['seconds'])} | {sig(r['ess_min'] / r['cpu_seconds']) if r.get('cpu_seconds') else ''} | "
            f"{per1000} | {per_iter} | "
            f"{r['mean_err_max_sd']:.3f} | {sig(r['rhat_max']) if r['rhat_max'] > 10 else fmt(r['rhat_max'], '.3f')} | "
            f"{', '.join(notes)} |")
    return "\n".join(lines) + "\n"


def phase_table(results):
    """Where the gradients of the NUTS rows went: warm-up (with the set-up)
    against the kept phase, mean tree depth and acceptance statistic of the
    kept draws, final step sizes; rows that recorded their kept phase only."""
    lines = ["| target | sampler | warm-up | grads | in warm-up | kept per draw | mean tree depth "
             "| accept stat | step size | ESS per 1000 grads |",
             "|---|---|---:|---:|---:|---:|---:|---:|---|---:|"]
    order_t = list(TARGETS)
    rows = sorted((r for r in results["rows"].values() if "kept_grads" in r.get("extra", {})),
                  key=lambda r: (order_t.index(r["target"]), ALL_SAMPLERS.index(r["sampler"])))
    for r in rows:
        ex, n = r["extra"], r["grad_evals"]
        steps = ex["step_size_per_chain"]
        depth = ex.get("tree_depth_mean")
        lines.append(
            f"| {r['target']} | {r['sampler']} | {r['warmup']} | {n} | "
            f"{(n - ex['kept_grads']) / n:.0%} | {ex['kept_grads'] / (r['chains'] * r['draws']):.1f} | "
            f"{'' if depth is None else f'{depth:.2f}'} | {ex['accept_stat']:.3f} | "
            f"{min(steps):.3g}-{max(steps):.3g} | {sig(1000 * r['ess_min'] / n)} |")
    return "\n".join(lines) + "\n" if rows else ""


README_START = "<!-- efficiency table: benchmarks/efficiency.py --readme -->"
README_END = "<!-- end of efficiency table -->"


def block(results, out_name):
    """The table with a line on where and when its rows were measured."""
    env = results.get("environment", {})
    rows = [r for r in results["rows"].values() if r.get("status") == "ok"]
    dates = sorted(r["date"][:10] for r in rows)
    loads = [x for r in rows for x in r.get("load", [])]
    when = dates[0] if dates and dates[0] == dates[-1] else (f"{dates[0]} to {dates[-1]}" if dates else "?")
    lines = [f"Measured {when} on {env.get('machine', '?')}; "
             + ", ".join(f"{k} {v}" for k, v in env.get("versions", {}).items() if v) + "."]
    if loads:
        lines.append(f"1-minute load average during the rows {min(loads):.1f} to {max(loads):.1f} "
                     f"(other work on the same 2 cores). Rows from `{out_name}`.")
    phases = phase_table(results)
    return ("\n".join(lines) + "\n\n" + table(results)
            + (f"\nWhere the gradients went:\n\n{phases}" if phases else ""))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--targets", default=",".join(TARGETS),
                    help=f"comma-separated, from {', '.join(TARGETS)}")
    ap.add_argument("--samplers", default=",".join(ALL_SAMPLERS),
                    help=f"comma-separated, from {', '.join(ALL_SAMPLERS)}")
    ap.add_argument("--chains", type=int, default=4)
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--draws", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=1,
                    help="run each row this many times and take the median times")
    ap.add_argument("--quick", action="store_true",
                    help="2 chains, 200 warm-up, 200 draws, results in *-quick files")
    ap.add_argument("--budget", type=float, default=1800.0,
                    help="seconds after which a row is abandoned (checked in the callables)")
    ap.add_argument("--out", type=pathlib.Path, default=None,
                    help="results JSON (default benchmarks/results/efficiency[-quick].json); "
                    "the table goes beside it with the suffix .md")
    ap.add_argument("--table-only", action="store_true", help="rewrite the table from the JSON")
    ap.add_argument("--seed-set", type=int, default=0,
                    help="every seed moved by 10 times this (0: the seeds of the tables)")
    ap.add_argument("--readme", action="store_true",
                    help="also replace the table in benchmarks/README.md (between its markers)")
    args = ap.parse_args(argv)
    global SEED_SHIFT
    SEED_SHIFT = 10 * args.seed_set
    if args.quick:
        args.chains, args.warmup, args.draws = 2, 200, 200
    out = args.out or RESULTS / ("efficiency-quick.json" if args.quick else "efficiency.json")
    out.parent.mkdir(parents=True, exist_ok=True)
    results = load(out)
    targets = [t for t in args.targets.split(",") if t]
    samplers = [s for s in args.samplers.split(",") if s]
    for t in targets:
        if t not in TARGETS:
            ap.error(f"unknown target {t}")
    for s in samplers:
        if s not in ALL_SAMPLERS:
            ap.error(f"unknown sampler {s}")

    if not args.table_only:
        results.setdefault("environment", {}).update(environment())
        for tname in targets:
            target = TARGETS[tname]()
            print(f"== {target.title} (truth: {target.truth_note})", flush=True)
            for sname in samplers:
                Counted.deadline = time.perf_counter() + args.budget
                row = {"target": tname, "sampler": sname, "chains": args.chains,
                       "warmup": args.warmup, "draws": args.draws,
                       "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                       "settings": SAMPLER_NOTES[sname], "truth": target.truth_note}
                load_before = os.getloadavg()[0]
                t0 = time.perf_counter()
                try:
                    draws, secs, n_grad, n_ld, extra = run(sname, target, args.chains,
                                                            args.warmup, args.draws)
                    times = [secs]
                    for _ in range(args.repeat - 1):  # same seeds: only the times differ
                        Counted.deadline = time.perf_counter() + args.budget
                        times.append(run(sname, target, args.chains, args.warmup,
                                         args.draws)[1])
                    secs = tuple(float(np.median([t[i] for t in times])) for i in range(2))
                    if args.repeat > 1:
                        extra["wall_seconds_each"] = [round(t[0], 3) for t in times]
                except BudgetExceeded:
                    row.update(status=f"stopped after {args.budget:.0f} s budget",
                               seconds=time.perf_counter() - t0)
                    print(f"{sname:<9} {row['status']}", flush=True)
                except (ImportError, NotTuned) as e:
                    print(f"{sname:<9} skipped: {e}", flush=True)
                    continue
                else:
                    secs, cpu = secs
                    row.update(status="ok", seconds=secs, cpu_seconds=cpu, grad_evals=int(n_grad),
                               density_evals=int(n_ld), extra=extra)
                    row.update(measures(draws, target))
                    print(f"{sname:<9} ESS min {row['ess_min']:8.0f}  {secs:8.2f} s ({cpu:.2f} CPU)  "
                          f"ESS/s {row['ess_min'] / secs:9.1f}  grads {n_grad:9d}  "
                          f"err {row['mean_err_max_sd']:.3f} sd  R-hat {row['rhat_max']:.3f}  "
                          f"{ {k: v for k, v in extra.items() if not k.endswith('per_chain')} }",
                          flush=True)
                finally:
                    Counted.deadline = math.inf
                # 1-minute load averages before and after: other work on the
                # machine's 2 cores inflates the wall times
                row["load"] = [round(load_before, 2), round(os.getloadavg()[0], 2)]
                results["rows"][f"{tname}/{sname}"] = row
                out.write_text(json.dumps(results, indent=1) + "\n")
    md = out.with_suffix(".md")
    md.write_text(f"<!-- written by benchmarks/efficiency.py from {out.name} -->\n"
                  + block(results, out.name))
    print(f"\nwrote {out} and {md}")
    if args.readme:
        readme = HERE / "README.md"
        text = readme.read_text()
        a, b = text.find(README_START), text.find(README_END)
        if a < 0 or b < a:
            print(f"{readme}: markers {README_START} ... {README_END} not found")
            return 1
        readme.write_text(text[:a + len(README_START)] + "\n" + block(results, out.name)
                          + text[b:])
        print(f"updated the table in {readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Bayesian logistic regression as a target, with its compiled twin's loop
bodies and its truth by importance sampling."""

import functools

import numpy as np

from .target import Target


class LogisticRegression(Target):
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

    def __init__(self, n_obs=500, seed=2024, costly=False):
        rng = np.random.default_rng(seed)
        self.n_is, self.n_chunks = 400_000, 10
        if costly:
            self.name, self.d, self.evaluate_jointly = "logistic20k", 10, True
            self.title = f"logistic regression, {self.d} coefficients, {n_obs} rows"
            # each draw costs a pass over the rows; chunks of 200 x 20,000 etas
            self.n_is, self.n_chunks = 8_000, 40
        self.true_beta = np.array([-0.5, 1.0, -1.5, 0.8, 0.2, 0.4, -0.3, 0.6, -0.9, 0.1])[:self.d]
        self.X = np.column_stack([np.ones(n_obs), rng.normal(size=(n_obs, self.d - 1))])
        p = 1.0 / (1.0 + np.exp(-self.X @ self.true_beta))
        self.y = (rng.uniform(size=n_obs) < p).astype(float)
        self.XT = np.ascontiguousarray(self.X.T)

    @functools.cached_property
    def truth(self):
        mean, sd, ess = self._importance(n=self.n_is, n_chunks=self.n_chunks)
        return mean, sd, f"importance sampling (ESS {ess:.0f})"

    def logp(self, beta, xp):
        eta = self.X @ beta
        return self.y @ eta - xp.logaddexp(0.0, eta).sum() - (beta @ beta) / 50.0

    def grad_log_density(self, beta):
        p = np.exp(-np.logaddexp(0.0, -(self.X @ beta)))  # logistic, overflow-free
        return self.XT @ (self.y - p) - beta / 25.0

    def value_and_grad(self, beta):
        """Both from one pass over the rows: the same bits as the two methods."""
        eta = self.X @ beta
        value = self.y @ eta - np.logaddexp(0.0, eta).sum() - (beta @ beta) / 50.0
        p = np.exp(-np.logaddexp(0.0, -eta))
        return value, self.XT @ (self.y - p) - beta / 25.0

    def kernel_data(self):
        return np.concatenate([[self.X.shape[0]], self.X.ravel(), self.y])

    @staticmethod
    def value(beta, data):
        """data: the row count, X row by row, y. log(1 + e^eta) is taken as
        max(eta, 0) + log1p(e^-|eta|), which cannot overflow (numpy's logaddexp)."""
        d, n = beta.size, int(data[0])
        X, y = data[1:1 + n * d], data[1 + n * d:1 + n * d + n]
        lp = 0.0
        for j in range(d):
            lp -= beta[j] * beta[j] / 50.0
        for i in range(n):
            eta = 0.0
            for j in range(d):
                eta += X[i * d + j] * beta[j]
            lp += y[i] * eta - max(eta, 0.0) - np.log1p(np.exp(-abs(eta)))
        return lp

    @staticmethod
    def value_grad(beta, grad, data):
        """As value; the success probability comes from the same exponential,
        one exp and one log1p per row."""
        d, n = beta.size, int(data[0])
        X, y = data[1:1 + n * d], data[1 + n * d:1 + n * d + n]
        lp = 0.0
        for j in range(d):
            lp -= beta[j] * beta[j] / 50.0
            grad[j] = -beta[j] / 25.0
        for i in range(n):
            eta = 0.0
            for j in range(d):
                eta += X[i * d + j] * beta[j]
            u = np.exp(-abs(eta))
            lp += y[i] * eta - max(eta, 0.0) - np.log1p(u)
            p = 1.0 / (1.0 + u) if eta >= 0.0 else u / (1.0 + u)
            for j in range(d):
                grad[j] += (y[i] - p) * X[i * d + j]
        return lp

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

"""Targets a scientist recognises, as plain Python callables."""

import numpy as np


class Banana:
    """x0 ~ N(0, 2^2) and x1 | x0 ~ N(b (x0^2 - 4), 1): a curved, banana-shaped
    density whose exact means are 0 and whose sd of x1 is sqrt(1 + 32 b^2)."""

    name = "banana"
    params = ["x0", "x1"]

    def __init__(self, b=0.25):
        self.b = b
        self.x0 = np.array([0.5, 0.5])

    def log_density(self, x):
        u = x[1] - self.b * (x[0] ** 2 - 4.0)
        return -0.125 * x[0] ** 2 - 0.5 * u * u

    def grad_log_density(self, x):
        u = x[1] - self.b * (x[0] ** 2 - 4.0)
        return np.array([-0.25 * x[0] + 2.0 * self.b * x[0] * u, -u])


class LogisticRegression:
    """Bayesian logistic regression with an N(0, 5^2) prior on each
    coefficient, on a data set generated with a fixed seed."""

    name = "logistic regression"

    def __init__(self, n_obs=200, seed=7):
        rng = np.random.default_rng(seed)
        self.true_beta = np.array([-0.5, 1.2, -2.0])
        self.X = np.column_stack([np.ones(n_obs), rng.normal(size=(n_obs, 2))])
        p = 1.0 / (1.0 + np.exp(-self.X @ self.true_beta))
        self.y = (rng.uniform(size=n_obs) < p).astype(float)
        self.params = ["intercept", "beta1", "beta2"]
        self.x0 = np.zeros(3)

    def log_density(self, beta):
        eta = self.X @ beta
        return self.y @ eta - np.logaddexp(0.0, eta).sum() - beta @ beta / 50.0

    def grad_log_density(self, beta):
        p = np.exp(-np.logaddexp(0.0, -(self.X @ beta)))  # the logistic function, overflow-free
        return self.X.T @ (self.y - p) - beta / 25.0

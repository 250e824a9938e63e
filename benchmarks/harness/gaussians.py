"""Gaussian targets and the banana, each with its compiled twin's loop bodies
where a study runs it compiled."""

import numpy as np

from .target import Target


class CorrelatedGaussian(Target):
    """N(0, S) with S_ij = rho^|i-j| (unit variances, AR(1) correlation), or
    with equicorrelation=True S_ij = rho for i != j: one direction of
    variance 1 + (d - 1) rho beside d - 1 of variance 1 - rho, which no
    diagonal metric can undo. Given `cov`, N(0, cov) under `name`."""

    def __init__(self, d=10, rho=0.9, equicorrelation=False, cov=None, name=None, title=None):
        if cov is None:
            idx = np.arange(d)
            cov = (np.where(idx[:, None] == idx[None, :], 1.0, rho) if equicorrelation
                   else rho ** np.abs(idx[:, None] - idx[None, :]))
            kind = "equicorrelated" if equicorrelation else "correlated"
            name = f"corr{d}" if equicorrelation else f"gauss{d}"
            title = f"{kind} Gaussian, d={d}, rho={rho}"
        self.name, self.title, self.d = name, title, cov.shape[0]
        self.prec = np.linalg.inv(cov)
        self.prec = 0.5 * (self.prec + self.prec.T)
        self.truth = (np.zeros(self.d), np.sqrt(np.diag(cov)), "exact")

    def logp(self, x, xp):
        return -0.5 * (x @ (self.prec @ x))

    def grad_log_density(self, x):
        return -(self.prec @ x)

    def kernel_data(self):
        return self.prec.ravel()

    @staticmethod
    def value(x, prec):
        """-x'Px / 2, P (d x d) flattened row by row."""
        d = x.size
        s = 0.0
        for i in range(d):
            row = 0.0
            for j in range(d):
                row += prec[i * d + j] * x[j]
            s += x[i] * row
        return -0.5 * s

    @staticmethod
    def value_grad(x, grad, prec):
        d = x.size
        s = 0.0
        for i in range(d):
            row = 0.0
            for j in range(d):
                row += prec[i * d + j] * x[j]
            grad[i] = -row
            s += x[i] * row
        return -0.5 * s


def rotated10():
    """N(0, Q diag(lambda) Q^T) in 10 dimensions, the variances lambda
    log-spaced from 1 to 100 (condition number 100), Q a random rotation."""
    rng = np.random.default_rng(0)
    q, _ = np.linalg.qr(rng.standard_normal((10, 10)))
    cov = q @ np.diag(np.logspace(0.0, 2.0, 10)) @ q.T
    return CorrelatedGaussian(cov=0.5 * (cov + cov.T), name="rot10",
                              title="10-D Gaussian, condition number 100, random rotation")


def stretched200():
    """N(0, S (I + U diag(c - 1) U^T) S) in 200 dimensions: sds S log-spaced
    from 0.3 to 3 and three orthonormal directions U stretched c = 1000, 300
    and 100 times in variance."""
    d = 200
    rng = np.random.default_rng(0)
    s = np.logspace(np.log10(0.3), np.log10(3.0), d)
    u, _ = np.linalg.qr(rng.standard_normal((d, 3)))
    inner = np.eye(d) + u @ np.diag([1e3 - 1.0, 3e2 - 1.0, 1e2 - 1.0]) @ u.T
    cov = s[:, None] * inner * s[None, :]
    return CorrelatedGaussian(cov=0.5 * (cov + cov.T), name="stretched200",
                              title="200-D Gaussian, three directions stretched "
                              "1000, 300 and 100 times")


class ScaledGaussian(Target):
    """Independent N(0, sd_i^2) with the sds log-spaced from 0.1 to 10: a
    factor of 100 between the narrowest and the widest direction; with
    isotropic=True every sd is 1."""

    def __init__(self, d=50, isotropic=False):
        self.name = f"iso{d}" if isotropic else f"scaled{d}"
        self.title = (f"isotropic Gaussian, d={d}" if isotropic
                      else f"independent Gaussian, d={d}, sds 0.1 to 10")
        self.d = d
        sd = np.ones(d) if isotropic else np.logspace(-1.0, 1.0, d)
        self.inv_var = 1.0 / sd ** 2
        self.truth = (np.zeros(d), sd, "exact")

    def logp(self, x, xp):
        return -0.5 * ((x * x) @ self.inv_var)

    def grad_log_density(self, x):
        return -x * self.inv_var

    def kernel_data(self):
        return self.inv_var

    @staticmethod
    def value(x, inv_var):
        """-sum(x_i^2 / sd_i^2) / 2; data: 1 / sd^2."""
        s = 0.0
        for i in range(x.size):
            s += x[i] * x[i] * inv_var[i]
        return -0.5 * s

    @staticmethod
    def value_grad(x, grad, inv_var):
        s = 0.0
        for i in range(x.size):
            w = x[i] * inv_var[i]
            grad[i] = -w
            s += x[i] * w
        return -0.5 * s


class StandardGaussian(Target):
    """N(0, I): the cheapest target, for what zorvi adds per call."""

    def __init__(self, d=10):
        self.name, self.title, self.d = f"std{d}", f"standard Gaussian, d={d}", d
        self.truth = (np.zeros(d), np.ones(d), "exact")

    def logp(self, x, xp):
        return -0.5 * (x @ x)

    # Plain functions, no bound method between the sampler and the work:
    # what zorvi adds per call is measured against exactly these.
    @staticmethod
    def log_density(x):
        return -0.5 * (x @ x)

    @staticmethod
    def grad_log_density(x):
        return -x

    @staticmethod
    def value_and_grad(x):
        return -0.5 * (x @ x), -x

    def kernel_data(self):
        return np.zeros(0)

    @staticmethod
    def value(x, _data):
        s = 0.0
        for i in range(x.size):
            s += x[i] * x[i]
        return -0.5 * s

    @staticmethod
    def value_grad(x, grad, _data):
        s = 0.0
        for i in range(x.size):
            s += x[i] * x[i]
            grad[i] = -x[i]
        return -0.5 * s


class Banana(Target):
    """x0 ~ N(0, 4), x1 | x0 ~ N(x0^2 / 2, 1): a curved, Rosenbrock-like 2-D
    target; means (0, 2) and sds (2, 3) exactly."""

    name = "banana"
    title = "banana, d=2, x0 ~ N(0, 4), x1 | x0 ~ N(x0^2/2, 1)"
    d = 2
    truth = (np.array([0.0, 2.0]), np.array([2.0, 3.0]), "exact")

    def logp(self, x, xp):
        r = x[1] - 0.5 * x[0] * x[0]
        return -x[0] * x[0] / 8.0 - 0.5 * r * r

    def grad_log_density(self, x):
        r = x[1] - 0.5 * x[0] * x[0]
        return np.array([-x[0] / 4.0 + r * x[0], -r])

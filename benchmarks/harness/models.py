"""Statistical models as targets: the eight schools, a Poisson GLMM and a
logistic regression, each with its truth and, where a study runs it compiled,
its compiled twin's loop bodies."""

import functools
import math

import numpy as np

from .target import Target


class EightSchools(Target):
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

    @functools.cached_property
    def truth(self):
        return (*self._quadrature(), "quadrature")

    def logp(self, x, xp):
        mu, log_tau, tt = x[0], x[1], x[2:]
        tau = xp.exp(log_tau)
        r = (self.y - mu - tau * tt) / self.sigma
        return (-mu * mu / 50.0 + log_tau - xp.log1p(tau * tau / 25.0)
                - 0.5 * (tt @ tt) - 0.5 * (r @ r))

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

    def kernel_data(self):
        return np.concatenate([self.y, self.sigma, self.inv_var])

    @staticmethod
    def value(x, data):
        """data: y, sigma, 1 / sigma^2."""
        y, sigma = data[:8], data[8:16]
        mu, log_tau = x[0], x[1]
        tau = np.exp(log_tau)
        rr = tt = 0.0
        for j in range(8):
            r = (y[j] - mu - tau * x[2 + j]) / sigma[j]
            rr += r * r
            tt += x[2 + j] * x[2 + j]
        return -mu * mu / 50.0 + log_tau - np.log1p(tau * tau / 25.0) - 0.5 * tt - 0.5 * rr

    @staticmethod
    def value_grad(x, grad, data):
        y, sigma, inv_var = data[:8], data[8:16], data[16:24]
        mu, log_tau = x[0], x[1]
        tau = np.exp(log_tau)
        t2 = tau * tau / 25.0
        rr = tt = r_sum = r_tt = 0.0
        for j in range(8):
            theta = x[2 + j]
            resid = y[j] - mu - tau * theta
            r = resid / sigma[j]
            w = resid * inv_var[j]
            rr += r * r
            tt += theta * theta
            r_sum += w
            r_tt += w * theta
            grad[2 + j] = -theta + tau * w
        grad[0] = -mu / 25.0 + r_sum
        grad[1] = tau * r_tt + 1.0 - 2.0 * t2 / (1.0 + t2)
        return -mu * mu / 50.0 + log_tau - np.log1p(t2) - 0.5 * tt - 0.5 * rr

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


class PoissonGLMM(Target):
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

    @functools.cached_property
    def truth(self):
        return (*self._long_run(), "long run, 4 x 10,000")

    def logp(self, th, xp):
        a, b, log_sigma, z = th[0], th[1], th[2], th[3:]
        sigma = xp.exp(log_sigma)
        eta = a + b * self.x + sigma * z[self.g]
        return (self.y @ eta - xp.exp(eta).sum() - a * a / 8.0 - b * b / 2.0
                - sigma * sigma / 2.0 + log_sigma - 0.5 * (z @ z))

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

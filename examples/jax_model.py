"""A model written in JAX, its gradient from jax.value_and_grad: no gradient
written by hand. A Bayesian linear regression with known noise and a
Gaussian prior, whose posterior is Gaussian and known exactly, sampled by
four NUTS chains in the pair form (one callable returning the log density
and the gradient) and compared with the exact posterior.

JAX's value is a 0-d jax Array; zorvi reads it as a number, as it reads a
0-d numpy array.
"""

import jax

jax.config.update("jax_enable_x64", True)  # float64, as zorvi's positions are

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import zorvi  # noqa: E402


class LinearRegression:
    """y ~ N(X beta, noise_sd^2), beta ~ N(0, prior_sd^2 I), on data generated
    with a fixed seed; `value_and_grad` is the jitted (log density, gradient)."""

    def __init__(self, n_obs=100, dim=4, noise_sd=1.0, prior_sd=10.0, seed=0):
        rng = np.random.default_rng(seed)
        self.X = rng.normal(size=(n_obs, dim))
        self.y = self.X @ np.linspace(-1.0, 2.0, dim) + noise_sd * rng.normal(size=n_obs)
        self.dim, self.noise_sd, self.prior_sd = dim, noise_sd, prior_sd
        X, y = jnp.asarray(self.X), jnp.asarray(self.y)

        def log_posterior(beta):
            resid = y - X @ beta
            return (-0.5 * jnp.sum(resid ** 2) / noise_sd ** 2
                    - 0.5 * jnp.sum(beta ** 2) / prior_sd ** 2)

        self.value_and_grad = jax.jit(jax.value_and_grad(log_posterior))

    def exact(self):
        """The posterior's mean and covariance."""
        prec = self.X.T @ self.X / self.noise_sd ** 2 + np.eye(self.dim) / self.prior_sd ** 2
        cov = np.linalg.inv(prec)
        return cov @ self.X.T @ self.y / self.noise_sd ** 2, cov


def sample(model, n_chains=4, n_warmup=1000, n_draws=1000, seed=1):
    """Draws of n_chains NUTS chains of one object, shape (n_chains, n_draws, dim)."""
    sampler = zorvi.NUTS(x0=np.zeros(model.dim), n_burnin=n_warmup, n_adapt=n_warmup,
                         n_samples=n_draws, target_accept=0.8, adapt_metric="diag",
                         multinomial=True, seed=seed, chains=n_chains)
    return sampler.sample(model.value_and_grad)


def main():
    model = LinearRegression()
    draws = sample(model).reshape(-1, model.dim)
    mean, cov = model.exact()
    print("coefficient   mean (exact)        sd (exact)")
    for i in range(model.dim):
        print(f"beta[{i}]     {draws[:, i].mean():8.4f} ({mean[i]:8.4f})   "
              f"{draws[:, i].std():7.4f} ({np.sqrt(cov[i, i]):7.4f})")
    return draws, mean, cov


if __name__ == "__main__":
    main()

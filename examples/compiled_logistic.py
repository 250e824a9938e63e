"""A compiled target: a Bayesian logistic regression written as numba C
functions that read their data through user_data, sampled by four NUTS
chains in four threads. The runs call no Python code, so zorvi releases the
interpreter lock and the chains run in parallel."""

import ctypes
import time
from concurrent.futures import ThreadPoolExecutor

import numba
import numpy as np
import scipy
from numba import types

import zorvi

rng = np.random.default_rng(0)
n_obs, dim = 1000, 5
X = rng.normal(size=(n_obs, dim))
beta_true = np.linspace(-1.0, 1.0, dim)
y = (rng.random(n_obs) < 1.0 / (1.0 + np.exp(-X @ beta_true))).astype(np.float64)

# Everything the density reads, in one float64 array: n_obs, X by rows, y.
data = np.concatenate([[n_obs], X.ravel(), y])


@numba.njit
def log_posterior(beta, grad, data):
    """log p(beta | X, y) up to a constant, with a N(0, 1) prior; the
    gradient goes into grad."""
    dim = beta.size
    n_obs = int(data[0])
    X = data[1 : 1 + n_obs * dim].reshape((n_obs, dim))
    y = data[1 + n_obs * dim :]
    lp = 0.0
    for j in range(dim):
        lp -= 0.5 * beta[j] * beta[j]
        grad[j] = -beta[j]
    for i in range(n_obs):
        eta = 0.0
        for j in range(dim):
            eta += X[i, j] * beta[j]
        # log sigmoid(eta) = -log1p(exp(-eta)), computed stably
        if eta > 0.0:
            log_p, p = -np.log1p(np.exp(-eta)), 1.0 / (1.0 + np.exp(-eta))
        else:
            log_p, p = eta - np.log1p(np.exp(eta)), np.exp(eta) / (1.0 + np.exp(eta))
        lp += y[i] * log_p + (1.0 - y[i]) * (log_p - eta)
        for j in range(dim):
            grad[j] += (y[i] - p) * X[i, j]
    return lp


@numba.cfunc(types.float64(types.CPointer(types.float64), types.intp, types.voidptr))
def log_density(x, n, user_data):
    n_data = 1 + int(numba.carray(user_data, 1, dtype=np.float64)[0]) * (n + 1)
    data = numba.carray(user_data, n_data, dtype=np.float64)
    return log_posterior(numba.carray(x, n), np.empty(n), data)


@numba.cfunc(types.float64(types.CPointer(types.float64), types.CPointer(types.float64),
                           types.intp, types.voidptr))
def gradient(x, grad_out, n, user_data):
    n_data = 1 + int(numba.carray(user_data, 1, dtype=np.float64)[0]) * (n + 1)
    data = numba.carray(user_data, n_data, dtype=np.float64)
    return log_posterior(numba.carray(x, n), numba.carray(grad_out, n), data)


# user_data points at `data`, which must stay alive while the chains run.
user_data = ctypes.c_void_p(data.ctypes.data)
f = scipy.LowLevelCallable(log_density.ctypes, user_data)
g = scipy.LowLevelCallable(gradient.ctypes, user_data)


def chain(seed):
    s = zorvi.NUTS(x0=np.zeros(dim), n_burnin=1000, n_adapt=1000, n_samples=2000, seed=seed,
                   target_accept=0.8)
    return s.sample(f, g)


if __name__ == "__main__":
    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=4) as pool:
        chains = list(pool.map(chain, [1, 2, 3, 4]))
    seconds = time.perf_counter() - start
    draws = np.concatenate(chains)
    print(f"4 chains of 2000 draws in {seconds:.2f} s")
    print("posterior mean", np.round(draws.mean(axis=0), 3))
    print("posterior sd  ", np.round(draws.std(axis=0), 3))
    print("true beta     ", beta_true)

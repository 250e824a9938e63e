"""A short tour: sample a banana-shaped density with each of zorvi's samplers
and print what came out."""

import time

import numpy as np

import zorvi

# Banana-shaped density: x0 ~ N(0, 2^2), x1 | x0 ~ N(b (x0^2 - 4), 1).
B = 0.25


def log_density(x):
    u = x[1] - B * (x[0] ** 2 - 4.0)
    return -0.125 * x[0] ** 2 - 0.5 * u * u


def grad_log_density(x):
    u = x[1] - B * (x[0] ** 2 - 4.0)
    return np.array([-0.25 * x[0] + 2.0 * B * x[0] * u, -u])


# The exact moments: E[x0] = E[x1] = 0, sd(x0) = 2, sd(x1) = sqrt(1 + 2 b^2 16).
EXACT_SD = np.array([2.0, np.sqrt(1.0 + 32.0 * B * B)])

SAMPLERS = [
    ("RWMH", dict(scale=1.5)),
    ("MALA", dict(scale=0.6)),
    ("HMC", dict(scale=0.3, n_leap=10)),
    ("NUTS", dict()),
    ("AutoMALA", dict()),
]


def run(name, kwargs, n_samples=20000, n_burnin=2000):
    cls = getattr(zorvi, name)
    sampler = cls(x0=np.array([0.5, 0.5]), n_burnin=n_burnin, n_samples=n_samples, seed=2026,
                  **kwargs)
    extra = {"n_adapt": n_burnin} if name == "NUTS" else {}
    start = time.perf_counter()
    draws = sampler.sample(log_density, grad_log_density, **extra)
    elapsed = time.perf_counter() - start
    return draws, sampler.n_accept / n_samples, elapsed


def main():
    print("Target: banana-shaped 2-D density, exact mean (0, 0), exact sd "
          f"({EXACT_SD[0]:.3f}, {EXACT_SD[1]:.3f})\n")
    header = f"{'sampler':<9} {'accept':>7} {'mean x0':>8} {'mean x1':>8} {'sd x0':>7} {'sd x1':>7} {'time':>8}"
    print(header)
    print("-" * len(header))
    for name, kwargs in SAMPLERS:
        if not hasattr(zorvi, name):
            continue
        draws, rate, elapsed = run(name, kwargs)
        mean, sd = draws.mean(axis=0), draws.std(axis=0)
        print(f"{name:<9} {rate:>7.3f} {mean[0]:>8.3f} {mean[1]:>8.3f} {sd[0]:>7.3f} "
              f"{sd[1]:>7.3f} {elapsed:>7.2f}s")


if __name__ == "__main__":
    main()

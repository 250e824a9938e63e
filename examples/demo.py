"""A tour of zorvi: each of the five samplers on two targets, four chains
of one object each, returned as ArviZ's object with its convergence
diagnostics, the samplers' own statistics (divergences, BFMI), and trace,
pair and energy plots. NUTS runs twice: as
it comes, and learning a diagonal metric with multinomial sampling
(NUTS+diag)."""

import os
import pathlib
import time
import warnings

import numpy as np

import zorvi
from targets import Banana, LogisticRegression

os.environ.setdefault("MPLBACKEND", "Agg")

N_CHAINS = 4
N_SAMPLES = 2000
N_BURNIN = 1000
OUTPUT = pathlib.Path("demo-output")

# Hand tuning for the fixed-step samplers, per target; NUTS and AutoMALA
# choose their step sizes themselves. NUTS aims at target_accept=0.8, as
# recommended for real models; the banana's curvature changes along it, and
# at 0.8 a few dozen of its 8000 kept iterations still diverge, so there it
# aims at 0.95 (no divergence; about 1.6 times the gradients), as a user
# seeing the divergence warning should.
NUTS_TUNING = {"banana": dict(target_accept=0.95), "logistic regression": dict(target_accept=0.8)}
TUNING = {
    "banana": {"RWMH": dict(scale=1.6), "MALA": dict(scale=0.7), "HMC": dict(scale=0.3, n_leap=10),
               "NUTS": NUTS_TUNING["banana"], "NUTS+diag": NUTS_TUNING["banana"]},
    # AutoMALA's initial step size matters here: from a step of 1 the first
    # trajectories overflow, and a non-finite ratio keeps the initial step.
    "logistic regression": {"RWMH": dict(scale=0.25), "MALA": dict(scale=0.15),
                            "HMC": dict(scale=0.08, n_leap=10), "AutoMALA": dict(scale=0.3),
                            "NUTS": NUTS_TUNING["logistic regression"],
                            "NUTS+diag": NUTS_TUNING["logistic regression"]},
}
SAMPLERS = {
    "RWMH": lambda tune: zorvi.RWMH(**tune),
    "MALA": lambda tune: zorvi.MALA(**tune),
    "HMC": lambda tune: zorvi.HMC(**tune),
    "NUTS": lambda tune: zorvi.NUTS(n_adapt=N_BURNIN, **tune),
    "NUTS+diag": lambda tune: zorvi.NUTS(n_adapt=N_BURNIN, adapt_metric="diag",
                                         multinomial=True, **tune),
    "AutoMALA": lambda tune: zorvi.AutoMALA(n_adapt=100, **tune),
}


def run_chains(name, target):
    """Four chains of one object, each from its own start around the
    target's x0; returns ArviZ's result with the parameters named, the
    acceptance rate and the time taken."""
    sampler = SAMPLERS[name](dict(TUNING[target.name].get(name, {}), seed=1000,
                                  chains=N_CHAINS))
    start = time.perf_counter()
    with warnings.catch_warnings():
        # The table below reports divergences itself.
        warnings.simplefilter("ignore", RuntimeWarning)
        data = sampler.sample(target.log_density, target.grad_log_density, x0=target.x0,
                              n_samples=N_SAMPLES, n_burnin=N_BURNIN,
                              return_inferencedata=True, names=list(target.params))
    elapsed = time.perf_counter() - start
    return data, float(np.sum(sampler.n_accept)) / (N_CHAINS * N_SAMPLES), elapsed


def diagnostics(data, params):
    import arviz as az

    ess = az.ess(data)
    rhat = az.rhat(data)
    return ({p: float(ess[p].values) for p in params}, {p: float(rhat[p].values) for p in params})


def bfmi(data):
    """The smallest E-BFMI over the chains: below 0.3 the momentum resampling
    explores the energy poorly (Betancourt 2016)."""
    import arviz as az

    value = az.bfmi(data)
    value = value["energy"] if hasattr(value, "data_vars") else value
    return float(np.min(np.asarray(value)))


def plot_energy(data, path_stem):
    import arviz as az

    import matplotlib.pyplot as plt

    plotted = az.plot_energy(data, backend="matplotlib")
    if hasattr(plotted, "savefig"):  # ArviZ 1: a plot collection
        plotted.savefig(f"{path_stem}_energy.png")
    else:  # earlier ArviZ: matplotlib axes
        plt.gcf().savefig(f"{path_stem}_energy.png", dpi=90)
    plt.close("all")


def plot(chains, params, path_stem):
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(params), 1, figsize=(8, 1.8 * len(params)), sharex=True)
    for ax, i in zip(np.atleast_1d(axes), range(len(params))):
        for c in range(chains.shape[0]):
            ax.plot(chains[c, :, i], lw=0.4, alpha=0.8)
        ax.set_ylabel(params[i])
    np.atleast_1d(axes)[-1].set_xlabel("iteration")
    fig.tight_layout()
    fig.savefig(f"{path_stem}_trace.png", dpi=90)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(4.5, 4.5))
    flat = chains.reshape(-1, chains.shape[-1])
    ax.scatter(flat[:, 0], flat[:, 1], s=1, alpha=0.2)
    ax.set_xlabel(params[0])
    ax.set_ylabel(params[1])
    fig.tight_layout()
    fig.savefig(f"{path_stem}_pair.png", dpi=90)
    plt.close(fig)


def main():
    OUTPUT.mkdir(exist_ok=True)
    for target in (Banana(), LogisticRegression()):
        print(f"\n== {target.name}: {N_CHAINS} chains x {N_SAMPLES} draws "
              f"after {N_BURNIN} burn-in ==")
        header = (f"{'sampler':<9} {'accept':>6} {'time':>7} {'div':>4} {'bfmi':>5}  "
                  f"{'param':<10} {'mean':>8} {'sd':>7} {'ess':>7} {'r_hat':>6}")
        print(header)
        print("-" * len(header))
        for name in SAMPLERS:
            if not hasattr(zorvi, name.split("+")[0]):
                continue
            data, rate, elapsed = run_chains(name, target)
            chains = np.stack([np.asarray(data["posterior"][p]) for p in target.params], axis=-1)
            stats = {k: np.asarray(v) for k, v in data["sample_stats"].data_vars.items()}
            ess, rhat = diagnostics(data, target.params)
            stem = OUTPUT / f"{target.name.replace(' ', '_')}_{name}"
            # Divergences and energy exist for the Hamiltonian samplers only.
            div, energy_fmi = "-", "-"
            if "energy" in stats:
                div = str(int(stats["diverging"].sum()))
                energy_fmi = f"{bfmi(data):.2f}"
                plot_energy(data, stem)
            flat = chains.reshape(-1, chains.shape[-1])
            for i, p in enumerate(target.params):
                lead = (f"{name:<9} {rate:>6.3f} {elapsed:>6.2f}s {div:>4} {energy_fmi:>5}"
                        if i == 0 else " " * 35)
                print(f"{lead}  {p:<10} {flat[:, i].mean():>8.3f} {flat[:, i].std():>7.3f} "
                      f"{ess[p]:>7.0f} {rhat[p]:>6.3f}")
            plot(chains, target.params, stem)
    if isinstance(target, LogisticRegression):
        print(f"\n(logistic regression data were generated with beta = {target.true_beta})")
    print("\ndiv: divergent kept iterations over all chains; bfmi: the smallest E-BFMI")
    print(f"Trace, pair and energy plots: {OUTPUT.resolve()}/*_trace.png, *_pair.png, "
          "*_energy.png")


if __name__ == "__main__":
    main()

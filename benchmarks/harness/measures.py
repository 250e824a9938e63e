"""What a row measures beside its clocks: effective sample size (ArviZ bulk
ESS), R-hat and the error of the posterior means; and where it was measured."""

import os
import platform

import numpy as np

PACKAGES = ("zorvi", "emcee", "mici", "nutpie", "jax", "blackjax", "arviz")


def min_ess(draws):
    """The minimum bulk ESS over the parameters of draws (chains, draws, d)."""
    import arviz as az

    return float(np.nanmin(np.asarray(az.ess(draws, method="bulk"), dtype=float)))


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


def dist_version(name):
    """An installed distribution's version, or None."""
    from importlib import metadata

    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return None


def versions(names=PACKAGES):
    """Python, numpy and the named packages' versions (None: not installed).
    Only installed distributions are asked: no peer is imported for this."""
    out = {"python": platform.python_version(), "numpy": np.__version__}
    out.update({name: dist_version(name) for name in names})
    return out


def environment(names=PACKAGES):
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
            "versions": versions(names)}


def load_average():
    return round(os.getloadavg()[0], 2)


def platform_line():
    """The machine, Python, numpy and the date, for a study's first line."""
    import datetime

    return (f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}, "
            f"numpy {np.__version__}, {datetime.date.today()}")

"""Every target by name; a study names the ones it runs."""

from .gaussians import Banana, CorrelatedGaussian, ScaledGaussian, rotated10, stretched200
from .logistic import LogisticRegression
from .models import EightSchools, PoissonGLMM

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
    "rot10": rotated10,
    "stretched200": stretched200,
    "scaled100": lambda: ScaledGaussian(100),
    "scaled10000": lambda: ScaledGaussian(10000),
}


def target(name):
    return TARGETS[name]()


def check_names(parser, names, known):
    """Exits through the parser on a name not in `known`."""
    for n in names:
        if n not in known:
            parser.error(f"unknown name {n} (from {', '.join(known)})")
    return names

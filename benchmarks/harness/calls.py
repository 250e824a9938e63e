"""What zorvi adds per call of the user's callables: every class on the
standard Gaussian's plain numpy functions at dimension d, with settings fixed
per class, and the calls each run makes."""

import numpy as np

from .gaussians import StandardGaussian
from .protocol import Counted
from .runs import mark_tuned

log_density = StandardGaussian.log_density
grad = StandardGaussian.grad_log_density
value_and_grad = StandardGaussian.value_and_grad

# The step NUTS's dual averaging reaches on the isotropic Gaussian at d = 10
# (target_accept 0.651, 1000 warm-up iterations: 1.15 to 1.18 for seeds 1 to 4).
NUTS_STEP_AT_10 = 1.15

SETTINGS = {
    "RWMH": lambda d: dict(scale=2.4 / np.sqrt(d)),
    "MALA": lambda d: dict(scale=1.2 / d ** (1 / 6)),
    "HMC": lambda d: dict(scale=0.5 / d ** 0.25, n_leap=8),
    # NUTS runs at this step from its first kept iteration in every build
    # (see make_sampler): about the step its dual averaging reaches here.
    "NUTS": lambda d: dict(scale=NUTS_STEP_AT_10 * (10 / d) ** 0.25, n_adapt=0),
    "AutoMALA": lambda d: dict(),
}


def make_sampler(name, d, n_samples):
    import zorvi

    s = getattr(zorvi, name)(x0=np.full(d, 0.1), n_samples=n_samples, seed=3,
                             **SETTINGS[name](d))
    if name == "NUTS" and hasattr(s, "tuned"):
        # An untuned NUTS searches its step size before a run without a
        # window; marked tuned, it runs at `scale` as it is, as builds before
        # the mark did after their first iteration.
        mark_tuned(s)
    return s


def count_calls(name, d, n_samples):
    """(log density, gradient) calls of one run in the two-callable form."""
    ld, gr = Counted(log_density), Counted(grad)
    make_sampler(name, d, n_samples).sample(ld, gr)
    return ld.n, gr.n


def calls_per_iteration(name, d, n_samples=2000):
    """(gradient, log density) calls per iteration of the two-callable form,
    then (pair, log density) calls of the pair form, set-up included."""
    two = count_calls(name, d, n_samples)
    ld, pair = Counted(log_density), Counted(value_and_grad)
    make_sampler(name, d, n_samples).sample(ld, pair)
    return [n / n_samples for n in (*reversed(two), pair.n, ld.n)]

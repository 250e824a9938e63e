"""What every target offers the studies.

A target holds its numbers (`d`, data, and `truth`: the posterior means,
sds and how they were found; a costly truth is a cached property, computed
when a study first measures against it) and defines once:
  logp(x, xp)               the log density against an array module (numpy
                            for the Python callables, jax.numpy for BlackJAX)
  grad_log_density(x)       its gradient, written out in numpy
  value(x, data),           the loop bodies of the compiled twin: plain Python
  value_grad(x, grad, data) over float64 arrays, compiled by numba only when
                            a study asks for `compiled()`; `kernel_data()`
                            gives `data`. A target without them has no twin.
"""

import numpy as np


class Target:
    name = title = ""
    d = 0
    truth = (None, None, "")
    truth_mean = property(lambda self: self.truth[0])
    truth_sd = property(lambda self: self.truth[1])
    truth_note = property(lambda self: self.truth[2])
    # The peers that take one function for both (mici, nutpie) get
    # value_and_grad on targets whose evaluation dominates.
    evaluate_jointly = False
    value = value_grad = None

    def logp(self, x, xp):
        raise NotImplementedError

    def log_density(self, x):
        return self.logp(x, np)

    def grad_log_density(self, x):
        raise NotImplementedError

    def value_and_grad(self, x):
        return self.log_density(x), self.grad_log_density(x)

    def kernel_data(self):
        raise NotImplementedError(f"{self.name} has no compiled twin")

    @property
    def has_twin(self):
        return type(self).value is not None

    def compiled(self, counting=True):
        """The compiled twin (numba cfuncs), built once per target."""
        key = f"_compiled_{counting}"
        if key not in self.__dict__:
            from .compiled import CompiledTarget

            self.__dict__[key] = CompiledTarget(self, counting=counting)
        return self.__dict__[key]

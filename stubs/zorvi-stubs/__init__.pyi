"""zorvi - Light-weight MCMC sampling in Python

Five samplers, one class each: ``RWMH``, ``MALA``, ``HMC``, ``NUTS`` and
``AutoMALA``. A target is a Python callable returning its log density (up to
an additive constant) and, for the gradient samplers, a callable returning its
gradient. ``sample`` returns the kept draws as an ``(n_samples, d)`` float64
array. Every random number comes from one MT19937-64 engine in a fixed order,
so runs are exactly reproducible, and objects pickle with their exact engine
state.
"""

from collections.abc import Callable
from concurrent.futures import Executor
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt
# A PyMC model, sampled in one call (Any to a type checker without PyMC).
from pymc import Model as _PyMCModel  # type: ignore

_Vector = npt.NDArray[np.float64]
_Matrix = npt.NDArray[np.float64]
_ArrayLike = npt.ArrayLike
# A compiled function: a scipy.LowLevelCallable (a tuple subclass). A bare
# PyCapsule is accepted too, but its type has no public name before 3.13.
_Compiled = tuple[Any, ...]
_LogDensity = Callable[[_Vector], float] | _Compiled | _PyMCModel
# A gradient, or the pair (log density, gradient), or a compiled function.
_GradLogDensity = Callable[[_Vector], _ArrayLike | tuple[float, _ArrayLike]] | _Compiled
# Without a gradient callable, the log density returns the pair.
_LogDensityOrPair = Callable[[_Vector], float | tuple[float, _ArrayLike]] | _Compiled | _PyMCModel
# The posterior's variables: d names of scalars, or names and shapes.
_Names = list[str] | tuple[str, ...] | dict[str, int | tuple[int, ...] | list[int]] | None

class RWMH:
    """Random-walk Metropolis-Hastings.

    Each iteration proposes ``x' = x + scale * L @ z``, with ``z`` standard
    normal and ``L`` the lower Cholesky factor of ``precond`` (the identity
    when ``precond`` is None; a 1-D ``precond`` is a diagonal),
    and accepts it with probability ``min(1, p(x') / p(x))``. Only the log
    density is called; the gradient is accepted for a uniform signature and
    never called. Suited to small dimensions and targets without a gradient;
    aim ``scale`` at an acceptance rate of about 0.23 (0.44 in one dimension).

    Every ``sample`` call continues the chain and its random stream where the
    last run left them, so runs in blocks give exactly the draws of one run.
    Assigning ``seed`` restarts the stream.

    References:
        N. Metropolis, A. W. Rosenbluth, M. N. Rosenbluth, A. H. Teller and
        E. Teller (1953). Equation of state calculations by fast computing
        machines. Journal of Chemical Physics 21(6), 1087-1092.

        W. K. Hastings (1970). Monte Carlo sampling methods using Markov
        chains and their applications. Biometrika 57(1), 97-109.
    """
    def __init__(
        self,
        x0: _ArrayLike | None = None,
        n_burnin: int = 0,
        n_samples: int = 1000,
        seed: int = 42,
        scale: float = 1.0,
        precond: _ArrayLike | None = None,
        *,
        chains: int | None = None,
    ) -> None:
        """Makes a sampler; nothing is called or drawn until ``sample``.

        Called again on an object, it initialises the object afresh, as a new
        one with these arguments (a refused call leaves it as it was).

        Args:
            x0: starting point, a 1-D array of floats (copied); None to give it
                to ``sample`` instead.
            n_burnin: iterations discarded before the kept draws.
            n_samples: kept draws per run (rows of the result).
            seed: seed of the MT19937-64 engine, 0 to 2^64 - 1.
            scale: factor on the proposal's Cholesky factor (the proposal's
                standard deviation, in units of x, with the identity ``precond``).
            precond: the proposal covariance, d x d symmetric positive definite,
                ideally near the target's covariance; the identity when None; a 1-D
                array of d entries is a diagonal; another size is refused.

            chains: keyword-only. None (one chain, the object as it always
                was) or k >= 1: k chains in one object. Chain j is the
                one-chain object with seed ``seed + j`` (mod 2^64) and its own
                start: ``x0`` may then be (k, d), one start per chain; a (d,)
                start is dispersed around it as PyMC does, x0 + U(-1, 1) per
                coordinate, from a stream derived from the seed (none of the
                chains' streams). ``sample`` returns (k, n_samples, d) and
                per-chain properties get a leading axis of k.
        Raises:
            TypeError: a count outside 0 to 2^63 - 1, a seed outside 0 to
                2^64 - 1, or an argument of the wrong type.
            RuntimeError: called again while a run of the object is under way.
        """
    @property
    def x0(self) -> _Vector | None:
        """The starting point of the next run: after each run, its last draw.

        A 1-D float64 array (a copy), None before one is given. Assigning
        converts any sequence of floats; a wrong type raises TypeError.
        """
    @x0.setter
    def x0(self, value: _ArrayLike) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Iterations discarded at the start of each run, default 0.

        Integers from 0 to 2^63 - 1 (TypeError otherwise).
        """
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws per run (rows of ``sample``'s result), default 1000.

        Integers from 0 to 2^63 - 1 (TypeError otherwise); ``sample`` refuses 0
        (ValueError).
        """
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """Factor on the proposal's Cholesky factor, default 1.0.

        With the identity ``precond`` it is the proposal's standard deviation in
        the units of x. Any float is stored; ``sample`` refuses one that is not
        finite or is zero (ValueError); a negative one is allowed.
        """
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> _Matrix:
        """The proposal covariance (a 2-D float64 array, 0 x 0 when never set; 1-D for a diagonal).

        A d x d matrix must be symmetric and positive definite, a 1-D array of d
        entries (a diagonal) finite and positive, else ``sample`` raises
        ValueError; any other size is refused (by the constructor when given x0). Ideally near the
        target's covariance, from a pilot run.
        """
    @precond.setter
    def precond(self, value: _ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Read-only: the number of accepted proposals among the kept draws of the
        last run (0 before any run); ``n_accept / n_samples`` is the acceptance
        rate.
        """
    @property
    def seed(self) -> int:
        """Seed of the MT19937-64 random engine, default 42.

        Assigning it reseeds the engine at once (0 to 2^64 - 1; TypeError
        otherwise).
        """
    @seed.setter
    def seed(self, value: int) -> None: ...
    @property
    def chains(self) -> int | None:
        """Read-only: None for a one-chain object, else the number of chains k."""
    @property
    def sample_stats(self) -> dict[str, npt.NDArray[Any]]:
        """Read-only: the statistics of the last run's kept iterations.

        A dict of 1-D numpy arrays, one entry per kept draw, named as ArviZ
        names them (give each a leading chain axis for
        ``arviz.from_dict(sample_stats=...)``). Keys:
        ``lp`` and ``acceptance_rate``.

        ``lp`` is the log density of the kept draw; ``acceptance_rate`` the
        iteration's Metropolis acceptance probability, min(1, exp(log ratio)).

        An empty dict before any run. Not pickled: a restored object has an
        empty dict until it runs. Collecting them calls no callable and draws
        no random number.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensity | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: Literal[False] = False,
        names: None = None,
        save_warmup: Literal[False] = False,
        idata_kwargs: None = None,
    ) -> _Matrix:
        """Runs one chain: ``n_burnin`` discarded iterations, then ``n_samples``
        kept ones.

        Continues the chain from ``x0`` (the last draw of the previous run)
        and the random stream where the last run left it.
        Run lengths given here are stored on the object once the run is
        accepted (a refused call stores nothing). When the run ends, ``x0``,
        ``n_accept`` and ``sample_stats`` are set.

        Args:
            log_density: log density of the target up to an additive constant,
                called with a fresh 1-D float64 array (a copy); returns a float.
                A ``pymc.Model`` in its place is compiled (C functions where
                PyTensor's numba backend compiles it) and sampled from its
                initial point (unless ``x0`` is given or the object holds a
                position) with the recommended settings (``n_burnin=1000``;
                NUTS: ``n_adapt`` the warm-up, ``target_accept=0.8``,
                ``adapt_metric="diag"``, ``multinomial=True``): each setting
                the object holds at its constructor default takes the
                recommended value for this call only; one given to the
                constructor with another value, or a run length given here,
                wins. ``return_inferencedata=True`` then gives the model's own
                variables, coords and dims (the README's PyMC section).
            grad_log_density: accepted and never called (None is fine).
            x0: starting point of this run; None continues from the object's.
            n_samples: kept draws of this run; None keeps the object's.
            n_burnin: discarded iterations of this run; None keeps the object's.
            progress: show a progress bar on standard error (tqdm's when it is
                importable, else a plain text line rewritten in place), updated
                at most 10 times a second. Draws, callable calls and pickles are
                the same with and without it. A bool (or the int 0 or 1);
                anything else raises TypeError.
            return_inferencedata: return ArviZ's own object in place of the
                draws, built by ``arviz.from_dict`` (ArviZ 1.x: an
                ``xarray.DataTree``), with the groups ``posterior`` (the draws as
                ``names`` says, dims ``chain`` (of length 1) and ``draw`` first),
                ``sample_stats`` (``sample_stats``'s arrays) and, with
                ``save_warmup``, ``warmup_posterior`` and ``warmup_sample_stats``.
                ArviZ is imported only then. The draws are the same either way.
            names: the posterior's variables: None, one variable ``x`` of shape
                (d,); a list of d names, one scalar each; or a dict of names to
                shapes (``{"mu": (), "theta": (8,)}``), filled from the draw's
                columns in order, C order within each, sizes summing to d.
            save_warmup: keep the ``n_burnin`` iterations (none when it is 0)
                as the warm-up groups.
            idata_kwargs: keyword-only, with a PyMC model and
                ``return_inferencedata=True``: ``{"log_likelihood": True}``
                adds the ``log_likelihood`` group, as ``pm.sample``'s does.
                Another key, or any with callables, raises ValueError.

            cores: keyword-only, k-chain objects: threads for the chains when
                every callable is compiled (the runs release the lock); None:
                the machine's cores, at most k. Python callables run the
                chains one after another.
            executor: keyword-only, k-chain objects: a
                ``concurrent.futures.Executor`` (a ProcessPoolExecutor, Dask's
                ``Client.get_executor()``) that runs one task per chain; the
                object then stands as if it had run them. A callable the
                executor cannot pickle raises TypeError before any task is sent.
        Returns:
            The kept draws, a float64 array of shape (n_samples, d), one draw
            per row; (k, n_samples, d) for a k-chain object; with
            ``return_inferencedata``, ArviZ's object.

        Raises:
            ValueError: refused before anything is stored or called: no
                starting point; ``n_samples`` 0; ``n_burnin + n_samples`` above
                2^63 - 1; a starting point that is not finite; a ``scale`` that
                is not finite or is zero;
                a ``precond`` of another size than (d, d) or (d,), or one
                that is not symmetric positive definite (finite positive entries
                for a 1-D one).
                During the run: a gradient of the wrong length.
                As the run starts, before any draw is kept (the object stays
                as it was): a log density at ``x0`` that is NaN or +inf
                (-inf is allowed: the first finite proposal is accepted).
            TypeError: a count outside 0 to 2^63 - 1, or an argument of the
                wrong type (an unexpected keyword, a missing or repeated
                argument, in Python's own words); any call on an object whose initialisation did not
                complete.
            ImportError: ``return_inferencedata=True`` without ArviZ 1.0 or
                later. Refused before anything runs, as are ``names`` or
                ``save_warmup`` without ``return_inferencedata=True`` and
                ``names`` whose sizes do not sum to d (ValueError), or of a
                form not taken (TypeError).
            MemoryError: the n_samples x d draws cannot be allocated.
            RuntimeError: a callable returned something that is not a float
                (log density) or a vector of floats (gradient), or a callable
                the run needs is None; refused at once: a run of this object
                is under way in another thread.
            Exception: whatever a callable raises reaches the caller
                unchanged, and the object stays as it was.
            KeyboardInterrupt: Ctrl-C (or any exception a signal handler
                raises) keeps the run so far: the exception's ``draws`` holds
                the draws kept until then (an array, also with
                ``return_inferencedata``), and ``x0``, ``n_accept``,
                ``sample_stats`` and the random stream continue from them.

        Warns:
            RuntimeWarning: after a run in which
                no proposal was accepted in, or every draw equals the first
                of, 10 or more kept draws (the
                chain never moved: check that the log density is finite at
                ``x0`` and that the gradient is right, or try a smaller ``scale``).
                A gradient sampler's warning about a symptom of a wrong
                gradient (never moved; most iterations divergent or at the
                maximum depth; a mean acceptance rate below 0.01, which warns
                too) ends with a verdict on the gradient at the last draw,
                against central finite differences of ``log_density`` (2d
                extra calls, on such runs only): its relative error and
                whether the sign looks flipped.
                A warnings filter that turns a warning into an error raises
                it with the run complete and its draws as ``draws``.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensity | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: bool,
        names: _Names = None,
        save_warmup: bool = False,
        idata_kwargs: dict[str, Any] | None = None,
    ) -> Any: ...
    def __getstate__(self) -> tuple[object, ...]:
        """The pickled state, a tuple of the
        engine state, seed, position, n_burnin, n_samples, scale, precond
        and n_accept.

        Restoring it gives an object that continues exactly where this one
        stood. ``sample_stats`` is not part of it.
        """
    def __setstate__(self, state: tuple[object, ...], /) -> None:
        """Restores a pickled state, validating what it reads.

        The whole tuple is read before anything is stored: a failed restore
        leaves the object as it was. On an object in use it replaces the whole
        state, as unpickling would (``sample_stats`` empties). Every pickle
        protocol works. Unpickle only data you trust.

        Raises:
            ValueError: a malformed engine state (not 313 unsigned decimal
                numbers below 2^64, an index above 312, or the all-zero state).
            IndexError: a tuple that is too short.
            RuntimeError: elements of the wrong type, or counts outside 0 to
                2^63 - 1; a run of the object is under way.
        """

class MALA:
    """The Metropolis-adjusted Langevin algorithm.

    Each iteration proposes a Gaussian step from
    ``x + (scale^2 / 2) * precond @ grad log p(x)`` with covariance
    ``scale^2 * precond`` (``precond`` the identity when None; a 1-D ``precond`` is
    a diagonal), and accepts it with the
    Metropolis-Hastings probability, which includes the reverse proposal's
    density. Needs the gradient; ``scale`` is used as given (aim at an
    acceptance rate of about 0.57).

    Every ``sample`` call continues the chain and its random stream where the
    last run left them, so runs in blocks give exactly the draws of one run.
    Assigning ``seed`` restarts the stream.

    Reference:
        G. O. Roberts and R. L. Tweedie (1996). Exponential convergence of
        Langevin distributions and their discrete approximations. Bernoulli
        2(4), 341-363.
    """
    def __init__(
        self,
        x0: _ArrayLike | None = None,
        n_burnin: int = 0,
        n_samples: int = 1000,
        seed: int = 42,
        scale: float = 1.0,
        precond: _ArrayLike | None = None,
        *,
        chains: int | None = None,
    ) -> None:
        """Makes a sampler; nothing is called or drawn until ``sample``.

        Called again on an object, it initialises the object afresh, as a new
        one with these arguments (a refused call leaves it as it was).

        Args:
            x0: starting point, a 1-D array of floats (copied); None to give it
                to ``sample`` instead.
            n_burnin: iterations discarded before the kept draws.
            n_samples: kept draws per run (rows of the result).
            seed: seed of the MT19937-64 engine, 0 to 2^64 - 1.
            scale: the step size, in units of x, used as given.
            precond: the proposal covariance (preconditioner), d x d symmetric
                positive definite, ideally near the target's covariance; the
                identity when None; a 1-D array of d entries is a diagonal; another
                size is refused.

            chains: keyword-only. None (one chain, the object as it always
                was) or k >= 1: k chains in one object. Chain j is the
                one-chain object with seed ``seed + j`` (mod 2^64) and its own
                start: ``x0`` may then be (k, d), one start per chain; a (d,)
                start is dispersed around it as PyMC does, x0 + U(-1, 1) per
                coordinate, from a stream derived from the seed (none of the
                chains' streams). ``sample`` returns (k, n_samples, d) and
                per-chain properties get a leading axis of k.
        Raises:
            TypeError: a count outside 0 to 2^63 - 1, a seed outside 0 to
                2^64 - 1, or an argument of the wrong type.
            RuntimeError: called again while a run of the object is under way.
        """
    @property
    def x0(self) -> _Vector | None:
        """The starting point of the next run: after each run, its last draw.

        A 1-D float64 array (a copy), None before one is given. Assigning
        converts any sequence of floats; a wrong type raises TypeError.
        """
    @x0.setter
    def x0(self, value: _ArrayLike) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Iterations discarded at the start of each run, default 0.

        Integers from 0 to 2^63 - 1 (TypeError otherwise).
        """
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws per run (rows of ``sample``'s result), default 1000.

        Integers from 0 to 2^63 - 1 (TypeError otherwise); ``sample`` refuses 0
        (ValueError).
        """
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """The step size, default 1.0, used as given in every iteration.

        The proposal's drift is ``scale^2 / 2`` times the preconditioned gradient
        and its standard deviation ``scale`` (units of x with the identity
        ``precond``). Any float is stored; ``sample`` refuses one that is not
        finite or is zero (ValueError).
        """
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> _Matrix:
        """The proposal covariance (a 2-D float64 array, 0 x 0 when never set; 1-D for a diagonal).

        A d x d matrix must be symmetric and positive definite, a 1-D array of d
        entries (a diagonal) finite and positive, else ``sample`` raises
        ValueError; any other size is refused (by the constructor when given x0). Ideally near the
        target's covariance.
        """
    @precond.setter
    def precond(self, value: _ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Read-only: the number of accepted proposals among the kept draws of the
        last run (0 before any run); ``n_accept / n_samples`` is the acceptance
        rate.
        """
    @property
    def seed(self) -> int:
        """Seed of the MT19937-64 random engine, default 42.

        Assigning it reseeds the engine at once (0 to 2^64 - 1; TypeError
        otherwise).
        """
    @seed.setter
    def seed(self, value: int) -> None: ...
    @property
    def chains(self) -> int | None:
        """Read-only: None for a one-chain object, else the number of chains k."""
    @property
    def sample_stats(self) -> dict[str, npt.NDArray[Any]]:
        """Read-only: the statistics of the last run's kept iterations.

        A dict of 1-D numpy arrays, one entry per kept draw, named as ArviZ
        names them (give each a leading chain axis for
        ``arviz.from_dict(sample_stats=...)``). Keys:
        ``lp``, ``acceptance_rate`` and
        ``step_size``.

        ``lp`` is the log density of the kept draw; ``acceptance_rate`` the
        iteration's Metropolis acceptance probability, min(1, exp(log ratio)).

        An empty dict before any run. Not pickled: a restored object has an
        empty dict until it runs. Collecting them calls no callable and draws
        no random number.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensityOrPair | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: Literal[False] = False,
        names: None = None,
        save_warmup: Literal[False] = False,
        idata_kwargs: None = None,
    ) -> _Matrix:
        """Runs one chain: ``n_burnin`` discarded iterations, then ``n_samples``
        kept ones.

        Continues the chain from ``x0`` (the last draw of the previous run)
        and the random stream where the last run left it.
        Run lengths given here are stored on the object once the run is
        accepted (a refused call stores nothing). When the run ends, ``x0``,
        ``n_accept`` and ``sample_stats`` are set.

        Args:
            log_density: log density of the target up to an additive constant,
                called with a fresh 1-D float64 array (a copy); returns a float.
                Without ``grad_log_density`` it returns the pair (log
                density, gradient) instead, as nutpie's callables do: a run
                then draws exactly what it would with the pair's first
                element as ``log_density`` and the pair as
                ``grad_log_density``.
                A ``pymc.Model`` in its place is compiled (C functions where
                PyTensor's numba backend compiles it) and sampled from its
                initial point (unless ``x0`` is given or the object holds a
                position) with the recommended settings (``n_burnin=1000``;
                NUTS: ``n_adapt`` the warm-up, ``target_accept=0.8``,
                ``adapt_metric="diag"``, ``multinomial=True``): each setting
                the object holds at its constructor default takes the
                recommended value for this call only; one given to the
                constructor with another value, or a run length given here,
                wins. ``return_inferencedata=True`` then gives the model's own
                variables, coords and dims (the README's PyMC section).
            grad_log_density: gradient of the log density, called with a 1-D
                float64 array; returns d floats (1-D or d x 1), or the pair
                (log density, gradient). None (the default): ``log_density``
                returns the pair.
            x0: starting point of this run; None continues from the object's.
            n_samples: kept draws of this run; None keeps the object's.
            n_burnin: discarded iterations of this run; None keeps the object's.
            progress: show a progress bar on standard error (tqdm's when it is
                importable, else a plain text line rewritten in place), updated
                at most 10 times a second. Draws, callable calls and pickles are
                the same with and without it. A bool (or the int 0 or 1);
                anything else raises TypeError.
            return_inferencedata: return ArviZ's own object in place of the
                draws, built by ``arviz.from_dict`` (ArviZ 1.x: an
                ``xarray.DataTree``), with the groups ``posterior`` (the draws as
                ``names`` says, dims ``chain`` (of length 1) and ``draw`` first),
                ``sample_stats`` (``sample_stats``'s arrays) and, with
                ``save_warmup``, ``warmup_posterior`` and ``warmup_sample_stats``.
                ArviZ is imported only then. The draws are the same either way.
            names: the posterior's variables: None, one variable ``x`` of shape
                (d,); a list of d names, one scalar each; or a dict of names to
                shapes (``{"mu": (), "theta": (8,)}``), filled from the draw's
                columns in order, C order within each, sizes summing to d.
            save_warmup: keep the ``n_burnin`` iterations (none when it is 0)
                as the warm-up groups.
            idata_kwargs: keyword-only, with a PyMC model and
                ``return_inferencedata=True``: ``{"log_likelihood": True}``
                adds the ``log_likelihood`` group, as ``pm.sample``'s does.
                Another key, or any with callables, raises ValueError.

            cores: keyword-only, k-chain objects: threads for the chains when
                every callable is compiled (the runs release the lock); None:
                the machine's cores, at most k. Python callables run the
                chains one after another.
            executor: keyword-only, k-chain objects: a
                ``concurrent.futures.Executor`` (a ProcessPoolExecutor, Dask's
                ``Client.get_executor()``) that runs one task per chain; the
                object then stands as if it had run them. A callable the
                executor cannot pickle raises TypeError before any task is sent.
        Returns:
            The kept draws, a float64 array of shape (n_samples, d), one draw
            per row; (k, n_samples, d) for a k-chain object; with
            ``return_inferencedata``, ArviZ's object.

        Raises:
            ValueError: refused before anything is stored or called: no
                starting point; ``n_samples`` 0; ``n_burnin + n_samples`` above
                2^63 - 1; a starting point that is not finite; a ``scale`` that
                is not finite or is zero;
                a ``precond`` of another size than (d, d) or (d,), or one
                that is not symmetric positive definite (finite positive entries
                for a 1-D one).
                During the run: a gradient of the wrong length; a log density
                returned with a gradient (a pair's, a compiled gradient's) that
                differs from ``log_density``'s at the same point (checked once,
                at the start).
                As the run starts, before any draw is kept (the object stays
                as it was): a log density at ``x0`` that is NaN or +inf (or
                -inf, where the sampler cannot leave it: NUTS and AutoMALA),
                or a gradient there with an element that is not finite.
            TypeError: a count outside 0 to 2^63 - 1, or an argument of the
                wrong type (an unexpected keyword, a missing or repeated
                argument, in Python's own words); no ``grad_log_density`` and
                a ``log_density`` that does not return the pair; any call on an object whose initialisation did not
                complete.
            ImportError: ``return_inferencedata=True`` without ArviZ 1.0 or
                later. Refused before anything runs, as are ``names`` or
                ``save_warmup`` without ``return_inferencedata=True`` and
                ``names`` whose sizes do not sum to d (ValueError), or of a
                form not taken (TypeError).
            MemoryError: the n_samples x d draws cannot be allocated.
            RuntimeError: a callable returned something that is not a float
                (log density) or a vector of floats (gradient), or a callable
                the run needs is None; refused at once: a run of this object
                is under way in another thread.
            Exception: whatever a callable raises reaches the caller
                unchanged, and the object stays as it was.
            KeyboardInterrupt: Ctrl-C (or any exception a signal handler
                raises) keeps the run so far: the exception's ``draws`` holds
                the draws kept until then (an array, also with
                ``return_inferencedata``), and ``x0``, ``n_accept``,
                ``sample_stats`` and the random stream continue from them.

        Warns:
            RuntimeWarning: after a run in which
                no proposal was accepted in, or every draw equals the first
                of, 10 or more kept draws (the
                chain never moved: check that the log density is finite at
                ``x0`` and that the gradient is right, or try a smaller ``scale``).
                A gradient sampler's warning about a symptom of a wrong
                gradient (never moved; most iterations divergent or at the
                maximum depth; a mean acceptance rate below 0.01, which warns
                too) ends with a verdict on the gradient at the last draw,
                against central finite differences of ``log_density`` (2d
                extra calls, on such runs only): its relative error and
                whether the sign looks flipped.
                A warnings filter that turns a warning into an error raises
                it with the run complete and its draws as ``draws``.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensityOrPair | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: bool,
        names: _Names = None,
        save_warmup: bool = False,
        idata_kwargs: dict[str, Any] | None = None,
    ) -> Any: ...
    def __getstate__(self) -> tuple[object, ...]:
        """The pickled state, a tuple of the
        engine state, seed, position, n_burnin, n_samples, scale, precond
        and n_accept.

        Restoring it gives an object that continues exactly where this one
        stood. ``sample_stats`` is not part of it.
        """
    def __setstate__(self, state: tuple[object, ...], /) -> None:
        """Restores a pickled state, validating what it reads.

        The whole tuple is read before anything is stored: a failed restore
        leaves the object as it was. On an object in use it replaces the whole
        state, as unpickling would (``sample_stats`` empties). Every pickle
        protocol works. Unpickle only data you trust.

        Raises:
            ValueError: a malformed engine state (not 313 unsigned decimal
                numbers below 2^64, an index above 312, or the all-zero state).
            IndexError: a tuple that is too short.
            RuntimeError: elements of the wrong type, or counts outside 0 to
                2^63 - 1; a run of the object is under way.
        """

class HMC:
    """Hamiltonian Monte Carlo with a fixed number of leapfrog steps.

    Each iteration draws a momentum with covariance ``precond`` (the mass
    matrix; the identity when None; a 1-D ``precond`` is a
    diagonal), takes ``n_leap`` leapfrog steps of size ``scale``
    and accepts the end point with probability ``min(1, exp(-dH))``, dH the
    change of the Hamiltonian. Both settings are used as given: tune
    ``scale`` to an acceptance rate of about 0.65 to 0.8, and ``n_leap`` so
    that ``scale * n_leap`` is about the target's longest scale.

    Every ``sample`` call continues the chain and its random stream where the
    last run left them, so runs in blocks give exactly the draws of one run.
    Assigning ``seed`` restarts the stream.

    References:
        S. Duane, A. D. Kennedy, B. J. Pendleton and D. Roweth (1987).
        Hybrid Monte Carlo. Physics Letters B 195(2), 216-222.

        R. M. Neal (2011). MCMC using Hamiltonian dynamics. In Handbook of
        Markov Chain Monte Carlo, chapter 5. Chapman & Hall/CRC.
    """
    def __init__(
        self,
        x0: _ArrayLike | None = None,
        n_burnin: int = 0,
        n_samples: int = 1000,
        seed: int = 42,
        n_leap: int = 32,
        scale: float = 1.0,
        precond: _ArrayLike | None = None,
        *,
        chains: int | None = None,
    ) -> None:
        """Makes a sampler; nothing is called or drawn until ``sample``.

        Called again on an object, it initialises the object afresh, as a new
        one with these arguments (a refused call leaves it as it was).

        Args:
            x0: starting point, a 1-D array of floats (copied); None to give it
                to ``sample`` instead.
            n_burnin: iterations discarded before the kept draws.
            n_samples: kept draws per run (rows of the result).
            seed: seed of the MT19937-64 engine, 0 to 2^64 - 1.
            n_leap: leapfrog steps per iteration (gradient calls per iteration).
            scale: the leapfrog step size, used as given.
            precond: the mass matrix, the momentum's covariance, d x d
                symmetric positive definite, ideally near the inverse of the
                target's covariance; the identity when None; a 1-D array of
                d entries is a diagonal; another size is refused.

            chains: keyword-only. None (one chain, the object as it always
                was) or k >= 1: k chains in one object. Chain j is the
                one-chain object with seed ``seed + j`` (mod 2^64) and its own
                start: ``x0`` may then be (k, d), one start per chain; a (d,)
                start is dispersed around it as PyMC does, x0 + U(-1, 1) per
                coordinate, from a stream derived from the seed (none of the
                chains' streams). ``sample`` returns (k, n_samples, d) and
                per-chain properties get a leading axis of k.
        Raises:
            TypeError: a count outside 0 to 2^63 - 1, a seed outside 0 to
                2^64 - 1, or an argument of the wrong type.
            RuntimeError: called again while a run of the object is under way.
        """
    @property
    def x0(self) -> _Vector | None:
        """The starting point of the next run: after each run, its last draw.

        A 1-D float64 array (a copy), None before one is given. Assigning
        converts any sequence of floats; a wrong type raises TypeError.
        """
    @x0.setter
    def x0(self, value: _ArrayLike) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Iterations discarded at the start of each run, default 0.

        Integers from 0 to 2^63 - 1 (TypeError otherwise).
        """
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws per run (rows of ``sample``'s result), default 1000.

        Integers from 0 to 2^63 - 1 (TypeError otherwise); ``sample`` refuses 0
        (ValueError).
        """
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """The leapfrog step size, default 1.0, used as given.

        Any float is stored; ``sample`` refuses one that is not finite or is zero
        (ValueError).
        """
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def n_leap(self) -> int:
        """Leapfrog steps per iteration, default 32.

        Each step costs one gradient call. Integers from 0 to 2^63 - 1 (TypeError
        otherwise); ``sample`` refuses more than 2^32 - 1 (ValueError).
        """
    @n_leap.setter
    def n_leap(self, value: int) -> None: ...
    @property
    def precond(self) -> _Matrix:
        """The mass matrix, the momentum's covariance (a 2-D float64 array, 0 x 0
        when never set; 1-D for a diagonal).

        A d x d matrix must be symmetric and positive definite, a 1-D array of d
        entries (a diagonal) finite and positive, else ``sample`` raises
        ValueError; any other size is refused (by the constructor when given x0). Ideally near the inverse
        of the target's covariance.
        """
    @precond.setter
    def precond(self, value: _ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Read-only: the number of accepted proposals among the kept draws of the
        last run (0 before any run); ``n_accept / n_samples`` is the acceptance
        rate.
        """
    @property
    def seed(self) -> int:
        """Seed of the MT19937-64 random engine, default 42.

        Assigning it reseeds the engine at once (0 to 2^64 - 1; TypeError
        otherwise).
        """
    @seed.setter
    def seed(self, value: int) -> None: ...
    @property
    def chains(self) -> int | None:
        """Read-only: None for a one-chain object, else the number of chains k."""
    @property
    def sample_stats(self) -> dict[str, npt.NDArray[Any]]:
        """Read-only: the statistics of the last run's kept iterations.

        A dict of 1-D numpy arrays, one entry per kept draw, named as ArviZ
        names them (give each a leading chain axis for
        ``arviz.from_dict(sample_stats=...)``). Keys:
        ``lp``, ``acceptance_rate``,
        ``step_size``, ``diverging`` and ``energy``.

        ``lp`` is the log density of the kept draw; ``acceptance_rate`` the
        iteration's Metropolis acceptance probability, min(1, exp(log ratio)).
        ``diverging`` (bool) marks iterations in which some leapfrog step's
        energy error exceeded 1000 or was not finite; ``energy`` is the
        Hamiltonian at the iteration's draw (what ArviZ's BFMI reads).

        An empty dict before any run. Not pickled: a restored object has an
        empty dict until it runs. Collecting them calls no callable and draws
        no random number.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensityOrPair | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: Literal[False] = False,
        names: None = None,
        save_warmup: Literal[False] = False,
        idata_kwargs: None = None,
    ) -> _Matrix:
        """Runs one chain: ``n_burnin`` discarded iterations, then ``n_samples``
        kept ones.

        Continues the chain from ``x0`` (the last draw of the previous run)
        and the random stream where the last run left it.
        Run lengths given here are stored on the object once the run is
        accepted (a refused call stores nothing). When the run ends, ``x0``,
        ``n_accept`` and ``sample_stats`` are set.

        Args:
            log_density: log density of the target up to an additive constant,
                called with a fresh 1-D float64 array (a copy); returns a float.
                Without ``grad_log_density`` it returns the pair (log
                density, gradient) instead, as nutpie's callables do: a run
                then draws exactly what it would with the pair's first
                element as ``log_density`` and the pair as
                ``grad_log_density``.
                A ``pymc.Model`` in its place is compiled (C functions where
                PyTensor's numba backend compiles it) and sampled from its
                initial point (unless ``x0`` is given or the object holds a
                position) with the recommended settings (``n_burnin=1000``;
                NUTS: ``n_adapt`` the warm-up, ``target_accept=0.8``,
                ``adapt_metric="diag"``, ``multinomial=True``): each setting
                the object holds at its constructor default takes the
                recommended value for this call only; one given to the
                constructor with another value, or a run length given here,
                wins. ``return_inferencedata=True`` then gives the model's own
                variables, coords and dims (the README's PyMC section).
            grad_log_density: gradient of the log density, called with a 1-D
                float64 array; returns d floats (1-D or d x 1), or the pair
                (log density, gradient). None (the default): ``log_density``
                returns the pair.
            x0: starting point of this run; None continues from the object's.
            n_samples: kept draws of this run; None keeps the object's.
            n_burnin: discarded iterations of this run; None keeps the object's.
            progress: show a progress bar on standard error (tqdm's when it is
                importable, else a plain text line rewritten in place), updated
                at most 10 times a second. Draws, callable calls and pickles are
                the same with and without it. A bool (or the int 0 or 1);
                anything else raises TypeError.
            return_inferencedata: return ArviZ's own object in place of the
                draws, built by ``arviz.from_dict`` (ArviZ 1.x: an
                ``xarray.DataTree``), with the groups ``posterior`` (the draws as
                ``names`` says, dims ``chain`` (of length 1) and ``draw`` first),
                ``sample_stats`` (``sample_stats``'s arrays) and, with
                ``save_warmup``, ``warmup_posterior`` and ``warmup_sample_stats``.
                ArviZ is imported only then. The draws are the same either way.
            names: the posterior's variables: None, one variable ``x`` of shape
                (d,); a list of d names, one scalar each; or a dict of names to
                shapes (``{"mu": (), "theta": (8,)}``), filled from the draw's
                columns in order, C order within each, sizes summing to d.
            save_warmup: keep the ``n_burnin`` iterations (none when it is 0)
                as the warm-up groups.
            idata_kwargs: keyword-only, with a PyMC model and
                ``return_inferencedata=True``: ``{"log_likelihood": True}``
                adds the ``log_likelihood`` group, as ``pm.sample``'s does.
                Another key, or any with callables, raises ValueError.

            cores: keyword-only, k-chain objects: threads for the chains when
                every callable is compiled (the runs release the lock); None:
                the machine's cores, at most k. Python callables run the
                chains one after another.
            executor: keyword-only, k-chain objects: a
                ``concurrent.futures.Executor`` (a ProcessPoolExecutor, Dask's
                ``Client.get_executor()``) that runs one task per chain; the
                object then stands as if it had run them. A callable the
                executor cannot pickle raises TypeError before any task is sent.
        Returns:
            The kept draws, a float64 array of shape (n_samples, d), one draw
            per row; (k, n_samples, d) for a k-chain object; with
            ``return_inferencedata``, ArviZ's object.

        Raises:
            ValueError: refused before anything is stored or called: no
                starting point; ``n_samples`` 0; ``n_burnin + n_samples`` above
                2^63 - 1; a starting point that is not finite; a ``scale`` that
                is not finite or is zero;
                ``n_leap`` above 2^32 - 1;
                a ``precond`` of another size than (d, d) or (d,), or one
                that is not symmetric positive definite (finite positive entries
                for a 1-D one).
                During the run: a gradient of the wrong length; a log density
                returned with a gradient (a pair's, a compiled gradient's) that
                differs from ``log_density``'s at the same point (checked once,
                at the start).
                As the run starts, before any draw is kept (the object stays
                as it was): a log density at ``x0`` that is NaN or +inf (or
                -inf, where the sampler cannot leave it: NUTS and AutoMALA),
                or a gradient there with an element that is not finite.
            TypeError: a count outside 0 to 2^63 - 1, or an argument of the
                wrong type (an unexpected keyword, a missing or repeated
                argument, in Python's own words); no ``grad_log_density`` and
                a ``log_density`` that does not return the pair; any call on an object whose initialisation did not
                complete.
            ImportError: ``return_inferencedata=True`` without ArviZ 1.0 or
                later. Refused before anything runs, as are ``names`` or
                ``save_warmup`` without ``return_inferencedata=True`` and
                ``names`` whose sizes do not sum to d (ValueError), or of a
                form not taken (TypeError).
            MemoryError: the n_samples x d draws cannot be allocated.
            RuntimeError: a callable returned something that is not a float
                (log density) or a vector of floats (gradient), or a callable
                the run needs is None; refused at once: a run of this object
                is under way in another thread.
            Exception: whatever a callable raises reaches the caller
                unchanged, and the object stays as it was.
            KeyboardInterrupt: Ctrl-C (or any exception a signal handler
                raises) keeps the run so far: the exception's ``draws`` holds
                the draws kept until then (an array, also with
                ``return_inferencedata``), and ``x0``, ``n_accept``,
                ``sample_stats`` and the random stream continue from them.

        Warns:
            RuntimeWarning: after a run in which
                kept iterations diverged (try a smaller ``scale``, a
                ``precond`` closer to the inverse posterior covariance, or a
                reparameterisation), or in which no proposal was accepted in
                10 or more kept draws (the chain never moved: check that the log
                density is finite at ``x0`` and that the gradient is right, or
                try a smaller ``scale``).
                A gradient sampler's warning about a symptom of a wrong
                gradient (never moved; most iterations divergent or at the
                maximum depth; a mean acceptance rate below 0.01, which warns
                too) ends with a verdict on the gradient at the last draw,
                against central finite differences of ``log_density`` (2d
                extra calls, on such runs only): its relative error and
                whether the sign looks flipped.
                A warnings filter that turns a warning into an error raises
                it with the run complete and its draws as ``draws``.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensityOrPair | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: bool,
        names: _Names = None,
        save_warmup: bool = False,
        idata_kwargs: dict[str, Any] | None = None,
    ) -> Any: ...
    def __getstate__(self) -> tuple[object, ...]:
        """The pickled state, a tuple of the
        engine state, seed, position, n_burnin, n_samples, n_leap, scale,
        precond and n_accept.

        Restoring it gives an object that continues exactly where this one
        stood. ``sample_stats`` is not part of it.
        """
    def __setstate__(self, state: tuple[object, ...], /) -> None:
        """Restores a pickled state, validating what it reads.

        The whole tuple is read before anything is stored: a failed restore
        leaves the object as it was. On an object in use it replaces the whole
        state, as unpickling would (``sample_stats`` empties). Every pickle
        protocol works. Unpickle only data you trust.

        Raises:
            ValueError: a malformed engine state (not 313 unsigned decimal
                numbers below 2^64, an index above 312, or the all-zero state).
            IndexError: a tuple that is too short.
            RuntimeError: elements of the wrong type, or counts outside 0 to
                2^63 - 1; a run of the object is under way.
        """

class NUTS:
    """The No-U-Turn sampler with step-size adaptation by dual averaging.

    Hamiltonian Monte Carlo whose trajectory doubles (forwards or backwards
    in time, at random) until it turns back on itself or reaches
    ``max_tree_depth`` doublings; the next draw is taken from the trajectory.
    Before its first iteration a run searches a workable step size from
    ``scale`` (doubling or halving it until one leapfrog step's acceptance
    ratio crosses one half); over the first ``n_adapt`` iterations dual
    averaging tunes it towards ``target_accept``, and the averaged step size
    is kept afterwards and left in ``scale``. Needs no hand tuning: set
    ``n_adapt`` equal to ``n_burnin``.

    A run whose adaptation window completes marks its step size ``tuned``; a
    later run without a window (``n_adapt=0``) keeps that step size as it is,
    so a tuned chain continued in blocks draws exactly what one run would.
    Assigning ``scale`` or ``precond`` clears the mark.

    Reference:
        M. D. Hoffman and A. Gelman (2014). The No-U-Turn sampler:
        adaptively setting path lengths in Hamiltonian Monte Carlo. Journal
        of Machine Learning Research 15, 1593-1623.
    """
    def __init__(
        self,
        x0: _ArrayLike | None = None,
        n_burnin: int = 0,
        n_samples: int = 1000,
        n_adapt: int = 0,
        seed: int = 42,
        target_accept: float = 0.651,
        max_tree_depth: int = 10,
        gamma: float = 0.05,
        t0: int = 10,
        kappa: float = 0.75,
        scale: float = 1.0,
        precond: _ArrayLike | None = None,
        *,
        adapt_metric: Literal["diag", "dense"] | None = None,
        multinomial: bool = False,
        chains: int | None = None,
    ) -> None:
        """Makes a sampler; nothing is called or drawn until ``sample``.

        Called again on an object, it initialises the object afresh, as a new
        one with these arguments (a refused call leaves it as it was).

        Args:
            x0: starting point, a 1-D array of floats (copied); None to give it
                to ``sample`` instead.
            n_burnin: iterations discarded before the kept draws.
            n_samples: kept draws per run (rows of the result).
            n_adapt: iterations, counted from the run's start, over which the
                step size is adapted; usually equal to ``n_burnin``.
            seed: seed of the MT19937-64 engine, 0 to 2^64 - 1.
            target_accept: the mean acceptance statistic the adaptation aims
                at, in (0, 1); 0.8 suits most targets, 0.9 to 0.99 difficult
                curvature.
            max_tree_depth: largest number of trajectory doublings (at most
                2^depth leapfrog steps per iteration), 0 to 2^64 - 1.
            gamma: dual-averaging shrinkage, finite and positive.
            t0: dual-averaging offset that damps the first iterations (an
                integer here, a float property).
            kappa: dual-averaging decay of the averaged step size, in (0, 1].
            scale: initial step size; the run's search starts from it.
            precond: the mass matrix, the momentum's covariance, d x d
                symmetric positive definite, ideally near the inverse of the
                target's covariance; the identity when None; a 1-D array of
                d entries is a diagonal; another size is refused.
            adapt_metric: keyword-only. None, or "diag" or "dense": the
                adaptation window also learns a diagonal or dense mass matrix
                from the draws, left in ``precond`` at its end.
            multinomial: keyword-only. True for the multinomial transition
                (Betancourt 2017): the draw is taken from the whole trajectory
                in proportion to exp(-H), and the acceptance statistic is the
                mean over every leapfrog step. A bool (numpy's too, or the int
                0 or 1); anything else raises TypeError, here, as a property
                and in a restored state.

            chains: keyword-only. None (one chain, the object as it always
                was) or k >= 1: k chains in one object. Chain j is the
                one-chain object with seed ``seed + j`` (mod 2^64) and its own
                start: ``x0`` may then be (k, d), one start per chain; a (d,)
                start is dispersed around it as PyMC does, x0 + U(-1, 1) per
                coordinate, from a stream derived from the seed (none of the
                chains' streams). ``sample`` returns (k, n_samples, d) and
                per-chain properties get a leading axis of k.
        Raises:
            TypeError: a count outside 0 to 2^63 - 1, a seed, ``t0`` or
                ``max_tree_depth`` outside 0 to 2^64 - 1, or an argument of the
                wrong type.
        """
    @property
    def x0(self) -> _Vector | None:
        """The starting point of the next run: after each run, its last draw.

        A 1-D float64 array (a copy), None before one is given. Assigning
        converts any sequence of floats; a wrong type raises TypeError.
        """
    @x0.setter
    def x0(self, value: _ArrayLike) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Iterations discarded at the start of each run, default 0.

        Integers from 0 to 2^63 - 1 (TypeError otherwise).
        """
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws per run (rows of ``sample``'s result), default 1000.

        Integers from 0 to 2^63 - 1 (TypeError otherwise); ``sample`` refuses 0
        (ValueError).
        """
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def n_adapt(self) -> int:
        """Step-size adaptation window, default 0: the first ``n_adapt`` iterations
        of a run, counted from its start, tune the step size by dual averaging.

        Usually equal to ``n_burnin``, so that the kept draws, with the averaged
        step size fixed, are a proper Markov chain; with 0 the searched step size
        is kept for the whole run; a window reaching into the kept draws adapts
        during them, which is not a valid chain there. Integers from 0 to
        2^63 - 1 (TypeError otherwise).
        """
    @n_adapt.setter
    def n_adapt(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """The step size, default 1.0: where a run's step-size search starts, and
        after each run the step size it ended with: the averaged one when the
        adaptation window ended within the run, the searched one when
        ``n_adapt`` is 0.

        Any float is stored; ``sample`` refuses one that is not finite or is zero
        (ValueError). Assigning it during a run (from a callback) reaches the run
        at once.
        """
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> _Matrix:
        """The mass matrix, the momentum's covariance (a 2-D float64 array, 0 x 0
        when never set; 1-D for a diagonal).

        A d x d matrix must be symmetric and positive definite, a 1-D array of d
        entries (a diagonal) finite and positive, else ``sample`` raises
        ValueError; any other size is refused (by the constructor when given x0). Ideally near the inverse
        of the target's covariance, from a pilot run.
        """
    @precond.setter
    def precond(self, value: _ArrayLike) -> None: ...
    @property
    def target_accept(self) -> float:
        """The mean acceptance statistic the adaptation aims at, default 0.651.

        Higher values give smaller steps and longer trajectories: more gradient
        calls per draw, fewer divergences. ``sample`` refuses a value outside
        (0, 1) (ValueError).
        """
    @target_accept.setter
    def target_accept(self, value: float) -> None: ...
    @property
    def max_tree_depth(self) -> int:
        """Largest number of trajectory doublings per iteration, default 10 (at
        most 2^10 leapfrog steps).

        Integers from 0 to 2^64 - 1 (TypeError otherwise). Not pickled: a
        restored object has 10.
        """
    @max_tree_depth.setter
    def max_tree_depth(self, value: int) -> None: ...
    @property
    def gamma(self) -> float:
        """Dual-averaging shrinkage of the log step size towards the log of ten
        times the run's searched step size, default 0.05. ``sample`` refuses one
        that is not finite and positive (ValueError).
        """
    @gamma.setter
    def gamma(self, value: float) -> None: ...
    @property
    def t0(self) -> float:
        """Dual-averaging offset that damps the adaptation's first iterations,
        default 10.
        """
    @t0.setter
    def t0(self, value: float) -> None: ...
    @property
    def kappa(self) -> float:
        """Dual-averaging decay: iteration m weighs m^-kappa in the averaged log
        step size, default 0.75. ``sample`` refuses a value outside (0, 1]
        (ValueError).
        """
    @kappa.setter
    def kappa(self, value: float) -> None: ...
    @property
    def n_accept(self) -> int:
        """Read-only: the number of accepted proposals among the kept draws of the
        last run (0 before any run); ``n_accept / n_samples`` is the acceptance
        rate.
        """
    @property
    def adapt_metric(self) -> Literal["diag", "dense"] | None:
        """The mass matrix the warm-up learns, default None (none).

        "diag" or "dense": over the adaptation window the run estimates the
        target's covariance in windows, takes its inverse as the mass matrix
        and searches the step size afresh; at the window's end the mass
        matrix is left in ``precond`` and the step size in ``scale``, marked
        ``tuned``. Other values raise ValueError. Pickled.
        """
    @adapt_metric.setter
    def adapt_metric(self, value: Literal["diag", "dense"] | None) -> None: ...
    @property
    def multinomial(self) -> bool:
        """Multinomial trajectory sampling, default False (slice sampling).

        True: every state of a trajectory is weighted by exp(-H); the draw is
        taken uniformly within a subtree and biased towards the newer half
        across doublings; the no-U-turn criterion uses velocities M^-1 p with
        extra checks across subtrees; and the acceptance statistic the
        step-size adaptation sees is the mean over every leapfrog step.
        Pickled.
        """
    @multinomial.setter
    def multinomial(self, value: bool) -> None: ...
    @property
    def tuned(self) -> bool:
        """Read-only: whether ``scale`` is the result of a completed adaptation
        window. A run without a window then uses it as it is, with no
        step-size search. Cleared by assigning ``scale`` or ``precond``;
        pickled.
        """
    @property
    def seed(self) -> int:
        """Seed of the MT19937-64 random engine, default 42.

        Assigning it reseeds the engine at once (0 to 2^64 - 1; TypeError
        otherwise).
        """
    @seed.setter
    def seed(self, value: int) -> None: ...
    @property
    def chains(self) -> int | None:
        """Read-only: None for a one-chain object, else the number of chains k."""
    @property
    def sample_stats(self) -> dict[str, npt.NDArray[Any]]:
        """Read-only: the statistics of the last run's kept iterations.

        A dict of 1-D numpy arrays, one entry per kept draw, named as ArviZ
        names them (give each a leading chain axis for
        ``arviz.from_dict(sample_stats=...)``). Keys:
        ``lp``, ``acceptance_rate`` (the mean over
        the last subtree, as the adaptation uses it), ``step_size``,
        ``diverging``, ``energy``, ``tree_depth`` and ``n_steps``.

        ``lp`` is the log density of the kept draw; ``acceptance_rate`` the
        iteration's Metropolis acceptance probability, min(1, exp(log ratio)).
        ``diverging`` (bool) marks iterations in which some leapfrog step's
        energy error exceeded 1000 or was not finite; ``energy`` is the
        Hamiltonian at the iteration's draw (what ArviZ's BFMI reads).
        ``tree_depth`` and ``n_steps`` (int) are the iteration's trajectory
        doublings and leapfrog steps.

        An empty dict before any run. Not pickled: a restored object has an
        empty dict until it runs. Collecting them calls no callable and draws
        no random number.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensityOrPair | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        n_adapt: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: Literal[False] = False,
        names: None = None,
        save_warmup: Literal[False] = False,
        idata_kwargs: None = None,
    ) -> _Matrix:
        """Runs one chain: ``n_burnin`` discarded iterations, then ``n_samples``
        kept ones.

        Continues the chain from ``x0`` (the last draw of the previous run)
        and the random stream where the last run left it.
        Run lengths given here are stored on the object once the run is
        accepted (a refused call stores nothing). When the run ends, ``x0``,
        ``n_accept`` and ``sample_stats`` are set.

        Args:
            log_density: log density of the target up to an additive constant,
                called with a fresh 1-D float64 array (a copy); returns a float.
                Without ``grad_log_density`` it returns the pair (log
                density, gradient) instead, as nutpie's callables do: a run
                then draws exactly what it would with the pair's first
                element as ``log_density`` and the pair as
                ``grad_log_density``.
                A ``pymc.Model`` in its place is compiled (C functions where
                PyTensor's numba backend compiles it) and sampled from its
                initial point (unless ``x0`` is given or the object holds a
                position) with the recommended settings (``n_burnin=1000``;
                NUTS: ``n_adapt`` the warm-up, ``target_accept=0.8``,
                ``adapt_metric="diag"``, ``multinomial=True``): each setting
                the object holds at its constructor default takes the
                recommended value for this call only; one given to the
                constructor with another value, or a run length given here,
                wins. ``return_inferencedata=True`` then gives the model's own
                variables, coords and dims (the README's PyMC section).
            grad_log_density: gradient of the log density, called with a 1-D
                float64 array; returns d floats (1-D or d x 1), or the pair
                (log density, gradient). None (the default): ``log_density``
                returns the pair.
            x0: starting point of this run; None continues from the object's.
            n_samples: kept draws of this run; None keeps the object's.
            n_burnin: discarded iterations of this run; None keeps the object's.
            n_adapt: adaptation window of this run; None keeps the
                object's.
            progress: show a progress bar on standard error (tqdm's when it is
                importable, else a plain text line rewritten in place), updated
                at most 10 times a second. Draws, callable calls and pickles are
                the same with and without it. A bool (or the int 0 or 1);
                anything else raises TypeError.
            return_inferencedata: return ArviZ's own object in place of the
                draws, built by ``arviz.from_dict`` (ArviZ 1.x: an
                ``xarray.DataTree``), with the groups ``posterior`` (the draws as
                ``names`` says, dims ``chain`` (of length 1) and ``draw`` first),
                ``sample_stats`` (``sample_stats``'s arrays) and, with
                ``save_warmup``, ``warmup_posterior`` and ``warmup_sample_stats``.
                ArviZ is imported only then. The draws are the same either way.
            names: the posterior's variables: None, one variable ``x`` of shape
                (d,); a list of d names, one scalar each; or a dict of names to
                shapes (``{"mu": (), "theta": (8,)}``), filled from the draw's
                columns in order, C order within each, sizes summing to d.
            save_warmup: keep the ``n_burnin`` iterations (none when it is 0)
                as the warm-up groups.
            idata_kwargs: keyword-only, with a PyMC model and
                ``return_inferencedata=True``: ``{"log_likelihood": True}``
                adds the ``log_likelihood`` group, as ``pm.sample``'s does.
                Another key, or any with callables, raises ValueError.

            cores: keyword-only, k-chain objects: threads for the chains when
                every callable is compiled (the runs release the lock); None:
                the machine's cores, at most k. Python callables run the
                chains one after another.
            executor: keyword-only, k-chain objects: a
                ``concurrent.futures.Executor`` (a ProcessPoolExecutor, Dask's
                ``Client.get_executor()``) that runs one task per chain; the
                object then stands as if it had run them. A callable the
                executor cannot pickle raises TypeError before any task is sent.
        Returns:
            The kept draws, a float64 array of shape (n_samples, d), one draw
            per row; (k, n_samples, d) for a k-chain object; with
            ``return_inferencedata``, ArviZ's object.

        Raises:
            ValueError: refused before anything is stored or called: no
                starting point; ``n_samples`` 0; ``n_burnin + n_samples`` above
                2^63 - 1; a starting point that is not finite; a ``scale`` that
                is not finite or is zero;
                ``target_accept`` outside (0, 1);
                ``gamma`` not finite and positive; ``kappa`` outside (0, 1];
                a ``precond`` of another size than (d, d) or (d,), or one
                that is not symmetric positive definite (finite positive entries
                for a 1-D one).
                During the run: a gradient of the wrong length; a log density
                returned with a gradient (a pair's, a compiled gradient's) that
                differs from ``log_density``'s at the same point (checked once,
                at the start).
                As the run starts, before any draw is kept (the object stays
                as it was): a log density at ``x0`` that is NaN or +inf (or
                -inf, where the sampler cannot leave it: NUTS and AutoMALA),
                or a gradient there with an element that is not finite.
            TypeError: a count outside 0 to 2^63 - 1, or an argument of the
                wrong type (an unexpected keyword, a missing or repeated
                argument, in Python's own words); no ``grad_log_density`` and
                a ``log_density`` that does not return the pair; any call on an object whose initialisation did not
                complete.
            ImportError: ``return_inferencedata=True`` without ArviZ 1.0 or
                later. Refused before anything runs, as are ``names`` or
                ``save_warmup`` without ``return_inferencedata=True`` and
                ``names`` whose sizes do not sum to d (ValueError), or of a
                form not taken (TypeError).
            MemoryError: the n_samples x d draws cannot be allocated.
            RuntimeError: a callable returned something that is not a float
                (log density) or a vector of floats (gradient), or a callable
                the run needs is None; refused at once: a run of this object
                is under way in another thread.
            Exception: whatever a callable raises reaches the caller
                unchanged, and the object stays as it was.
            KeyboardInterrupt: Ctrl-C (or any exception a signal handler
                raises) keeps the run so far: the exception's ``draws`` holds
                the draws kept until then (an array, also with
                ``return_inferencedata``), and ``x0``, ``n_accept``,
                ``sample_stats`` and the random stream continue from them.

        Warns:
            RuntimeWarning: after a run in which
                kept iterations diverged (try a ``target_accept`` closer
                to 1, a ``precond`` closer to the inverse posterior covariance,
                or a reparameterisation), more than 10% of them reached
                ``max_tree_depth`` (try a better ``precond``, a larger
                ``max_tree_depth`` or a smaller ``target_accept``), or in which
                no proposal was accepted in, or every draw equals the first
                of, 10 or more kept draws (the chain
                never moved: check that the log density is finite at ``x0`` and
                that the gradient is right).
                A gradient sampler's warning about a symptom of a wrong
                gradient (never moved; most iterations divergent or at the
                maximum depth; a mean acceptance rate below 0.01, which warns
                too) ends with a verdict on the gradient at the last draw,
                against central finite differences of ``log_density`` (2d
                extra calls, on such runs only): its relative error and
                whether the sign looks flipped.
                A warnings filter that turns a warning into an error raises
                it with the run complete and its draws as ``draws``.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensityOrPair | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        n_adapt: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: bool,
        names: _Names = None,
        save_warmup: bool = False,
        idata_kwargs: dict[str, Any] | None = None,
    ) -> Any: ...
    def __getstate__(self) -> tuple[object, ...]:
        """The pickled state, a tuple of the
        engine state, seed, position, n_burnin, n_samples, n_adapt,
        target_accept, scale, gamma, t0, kappa, precond, n_accept, tuned,
        adapt_metric, multinomial and max_tree_depth. States that end before
        one of the last four entries load with its default (not tuned, None,
        False, 10).

        Restoring it gives an object that continues exactly where this one
        stood. ``sample_stats`` is not part of it.
        """
    def __setstate__(self, state: tuple[object, ...], /) -> None:
        """Restores a pickled state, validating what it reads.

        The whole tuple is read before anything is stored: a failed restore
        leaves the object as it was. On an object in use it replaces the whole
        state, as unpickling would (``sample_stats`` empties). Every pickle
        protocol works. Unpickle only data you trust.

        Raises:
            ValueError: a malformed engine state (not 313 unsigned decimal
                numbers below 2^64, an index above 312, or the all-zero state).
            IndexError: a tuple that is too short.
            RuntimeError: elements of the wrong type, or counts outside 0 to
                2^63 - 1; a run of the object is under way.
        """

class AutoMALA:
    """autoMALA: a Metropolis-adjusted Langevin sampler that chooses its step
    size afresh in every iteration.

    Each iteration draws a momentum (covariance ``precond``) and two
    thresholds, and a search from ``scale`` doubles or halves the step size
    until one leapfrog step's acceptance ratio lies between the thresholds.
    The proposal is accepted only if the same search from it, with the
    momentum reversed, selects the same step size, and then with the
    Metropolis-Hastings probability: the chain stays reversible with no
    tuning. Suited to targets whose local scale varies from place to place.
    The first ``n_adapt`` iterations of a run only search (an opening window
    in which the chain stays put).

    Every ``sample`` call continues the chain and its random stream where the
    last run left them, so runs in blocks give exactly the draws of one run.
    Assigning ``seed`` restarts the stream.

    Reference:
        M. Biron-Lattes, N. Surjanovic, S. Syed, T. Campbell and
        A. Bouchard-Cote (2024). autoMALA: locally adaptive
        Metropolis-adjusted Langevin algorithm. Proceedings of the 27th
        International Conference on Artificial Intelligence and Statistics
        (AISTATS), PMLR 238.
    """
    def __init__(
        self,
        x0: _ArrayLike | None = None,
        n_burnin: int = 0,
        n_samples: int = 1000,
        n_adapt: int = 0,
        seed: int = 42,
        scale: float = 1.0,
        precond: _ArrayLike | None = None,
        *,
        adapt_metric: Literal["diag", "dense"] | None = None,
        adapt_step_size: bool = False,
        chains: int | None = None,
    ) -> None:
        """Makes a sampler; nothing is called or drawn until ``sample``.

        Called again on an object, it initialises the object afresh, as a new
        one with these arguments (a refused call leaves it as it was).

        Args:
            x0: starting point, a 1-D array of floats (copied); None to give it
                to ``sample`` instead.
            n_burnin: iterations discarded before the kept draws.
            n_samples: kept draws per run (rows of the result).
            n_adapt: opening window: the first ``n_adapt`` iterations of a run
                keep the chain where it is.
            seed: seed of the MT19937-64 engine, 0 to 2^64 - 1.
            scale: the step size every iteration's search starts from.
            precond: the mass matrix, the momentum's covariance, d x d
                symmetric positive definite, ideally near the inverse of the
                target's covariance; the identity when None; a 1-D array of
                d entries is a diagonal; another size is refused.
            adapt_metric: keyword-only. None, or "diag" or "dense": the
                burn-in after the opening window learns a diagonal or dense mass
                matrix from the draws, left in ``precond`` at its end.
            adapt_step_size: keyword-only. True: the burn-in learns the
                step size the searches start from (left in ``scale``), the
                thresholds favour wide intervals, so that most searches end
                after their first step, and the searches take no step whose
                outcome is already known (fewer gradients per iteration;
                draws differ from False's).

            chains: keyword-only. None (one chain, the object as it always
                was) or k >= 1: k chains in one object. Chain j is the
                one-chain object with seed ``seed + j`` (mod 2^64) and its own
                start: ``x0`` may then be (k, d), one start per chain; a (d,)
                start is dispersed around it as PyMC does, x0 + U(-1, 1) per
                coordinate, from a stream derived from the seed (none of the
                chains' streams). ``sample`` returns (k, n_samples, d) and
                per-chain properties get a leading axis of k.
        Raises:
            TypeError: a count outside 0 to 2^63 - 1, a seed outside 0 to
                2^64 - 1, or an argument of the wrong type.
            RuntimeError: called again while a run of the object is under way.
        """
    @property
    def x0(self) -> _Vector | None:
        """The starting point of the next run: after each run, its last draw.

        A 1-D float64 array (a copy), None before one is given. Assigning
        converts any sequence of floats; a wrong type raises TypeError.
        """
    @x0.setter
    def x0(self, value: _ArrayLike) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Iterations discarded at the start of each run, default 0.

        Integers from 0 to 2^63 - 1 (TypeError otherwise).
        """
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws per run (rows of ``sample``'s result), default 1000.

        Integers from 0 to 2^63 - 1 (TypeError otherwise); ``sample`` refuses 0
        (ValueError).
        """
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def n_adapt(self) -> int:
        """Opening window, default 0: the first ``n_adapt`` iterations of a run
        search a step size but keep the chain where it is.

        Integers from 0 to 2^63 - 1 (TypeError otherwise).
        """
    @n_adapt.setter
    def n_adapt(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """The step size every iteration's search starts from, default 1.0.

        A run changes it only with ``adapt_step_size`` and a burn-in, which
        leave the learnt step size here; the step sizes selected are in
        ``sample_stats["step_size"]``. Any float is stored; ``sample`` refuses one
        that is not finite or is zero (ValueError).
        """
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> _Matrix:
        """The mass matrix, the momentum's covariance (a 2-D float64 array, 0 x 0
        when never set; 1-D for a diagonal).

        A d x d matrix must be symmetric and positive definite, a 1-D array of d
        entries (a diagonal) finite and positive, else ``sample`` raises
        ValueError; any other size is refused (by the constructor when given x0). Ideally near the inverse
        of the target's covariance.
        """
    @precond.setter
    def precond(self, value: _ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Read-only: the number of accepted proposals among the kept draws of the
        last run (0 before any run); ``n_accept / n_samples`` is the acceptance
        rate.
        """
    @property
    def seed(self) -> int:
        """Seed of the MT19937-64 random engine, default 42.

        Assigning it reseeds the engine at once (0 to 2^64 - 1; TypeError
        otherwise).
        """
    @seed.setter
    def seed(self, value: int) -> None: ...
    @property
    def adapt_metric(self) -> Literal["diag", "dense"] | None:
        """The mass matrix the burn-in learns, default None (none).

        "diag" or "dense": the burn-in iterations after the opening window
        estimate the target's covariance in windows and take its inverse as
        the mass matrix, left in ``precond`` at the end of the burn-in. Other
        values raise ValueError. Pickled.
        """
    @adapt_metric.setter
    def adapt_metric(self, value: Literal["diag", "dense"] | None) -> None: ...
    @property
    def adapt_step_size(self) -> bool:
        """Whether the burn-in learns the searches' starting step size, default
        False.

        True: over the burn-in, ``scale`` is learnt by dual averaging (as
        NUTS's step size) towards a mean acceptance probability of 0.6 for
        the step at that size, and is left in ``scale``; the kept draws use
        it unchanged. Each iteration's thresholds are (a^4, 1 - (1 - b)^4)
        for the uniform pair a < b: wide intervals, so that at the learnt
        step most searches end after their first step, while a step far off
        still moves the search (the chain stays exact for any threshold
        distribution drawn apart from the state). The searches also take no
        step whose outcome is known: the gradient at the chain's point is
        carried over, a grown search returns to its previous step without
        taking it again, and the reverse search's step back to the start is
        not taken. Pickled (states written before it load with False).
        """
    @adapt_step_size.setter
    def adapt_step_size(self, value: bool) -> None: ...
    @property
    def chains(self) -> int | None:
        """Read-only: None for a one-chain object, else the number of chains k."""
    @property
    def sample_stats(self) -> dict[str, npt.NDArray[Any]]:
        """Read-only: the statistics of the last run's kept iterations.

        A dict of 1-D numpy arrays, one entry per kept draw, named as ArviZ
        names them (give each a leading chain axis for
        ``arviz.from_dict(sample_stats=...)``). Keys:
        ``lp``, ``acceptance_rate`` and
        ``step_size`` (the one the search selected).

        ``lp`` is the log density of the kept draw; ``acceptance_rate`` the
        iteration's Metropolis acceptance probability, min(1, exp(log ratio)).

        An empty dict before any run. Not pickled: a restored object has an
        empty dict until it runs. Collecting them calls no callable and draws
        no random number.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensityOrPair | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        n_adapt: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: Literal[False] = False,
        names: None = None,
        save_warmup: Literal[False] = False,
        idata_kwargs: None = None,
    ) -> _Matrix:
        """Runs one chain: ``n_burnin`` discarded iterations, then ``n_samples``
        kept ones.

        Continues the chain from ``x0`` (the last draw of the previous run)
        and the random stream where the last run left it.
        Run lengths given here are stored on the object once the run is
        accepted (a refused call stores nothing). When the run ends, ``x0``,
        ``n_accept`` and ``sample_stats`` are set.

        Args:
            log_density: log density of the target up to an additive constant,
                called with a fresh 1-D float64 array (a copy); returns a float.
                Without ``grad_log_density`` it returns the pair (log
                density, gradient) instead, as nutpie's callables do: a run
                then draws exactly what it would with the pair's first
                element as ``log_density`` and the pair as
                ``grad_log_density``.
                A ``pymc.Model`` in its place is compiled (C functions where
                PyTensor's numba backend compiles it) and sampled from its
                initial point (unless ``x0`` is given or the object holds a
                position) with the recommended settings (``n_burnin=1000``;
                NUTS: ``n_adapt`` the warm-up, ``target_accept=0.8``,
                ``adapt_metric="diag"``, ``multinomial=True``): each setting
                the object holds at its constructor default takes the
                recommended value for this call only; one given to the
                constructor with another value, or a run length given here,
                wins. ``return_inferencedata=True`` then gives the model's own
                variables, coords and dims (the README's PyMC section).
            grad_log_density: gradient of the log density, called with a 1-D
                float64 array; returns d floats (1-D or d x 1), or the pair
                (log density, gradient). None (the default): ``log_density``
                returns the pair.
            x0: starting point of this run; None continues from the object's.
            n_samples: kept draws of this run; None keeps the object's.
            n_burnin: discarded iterations of this run; None keeps the object's.
            n_adapt: opening window of this run; None keeps the
                object's.
            progress: show a progress bar on standard error (tqdm's when it is
                importable, else a plain text line rewritten in place), updated
                at most 10 times a second. Draws, callable calls and pickles are
                the same with and without it. A bool (or the int 0 or 1);
                anything else raises TypeError.
            return_inferencedata: return ArviZ's own object in place of the
                draws, built by ``arviz.from_dict`` (ArviZ 1.x: an
                ``xarray.DataTree``), with the groups ``posterior`` (the draws as
                ``names`` says, dims ``chain`` (of length 1) and ``draw`` first),
                ``sample_stats`` (``sample_stats``'s arrays) and, with
                ``save_warmup``, ``warmup_posterior`` and ``warmup_sample_stats``.
                ArviZ is imported only then. The draws are the same either way.
            names: the posterior's variables: None, one variable ``x`` of shape
                (d,); a list of d names, one scalar each; or a dict of names to
                shapes (``{"mu": (), "theta": (8,)}``), filled from the draw's
                columns in order, C order within each, sizes summing to d.
            save_warmup: keep the ``n_burnin`` iterations (none when it is 0)
                as the warm-up groups.
            idata_kwargs: keyword-only, with a PyMC model and
                ``return_inferencedata=True``: ``{"log_likelihood": True}``
                adds the ``log_likelihood`` group, as ``pm.sample``'s does.
                Another key, or any with callables, raises ValueError.

            cores: keyword-only, k-chain objects: threads for the chains when
                every callable is compiled (the runs release the lock); None:
                the machine's cores, at most k. Python callables run the
                chains one after another.
            executor: keyword-only, k-chain objects: a
                ``concurrent.futures.Executor`` (a ProcessPoolExecutor, Dask's
                ``Client.get_executor()``) that runs one task per chain; the
                object then stands as if it had run them. A callable the
                executor cannot pickle raises TypeError before any task is sent.
        Returns:
            The kept draws, a float64 array of shape (n_samples, d), one draw
            per row; (k, n_samples, d) for a k-chain object; with
            ``return_inferencedata``, ArviZ's object.

        Raises:
            ValueError: refused before anything is stored or called: no
                starting point; ``n_samples`` 0; ``n_burnin + n_samples`` above
                2^63 - 1; a starting point that is not finite; a ``scale`` that
                is not finite or is zero;
                a ``precond`` of another size than (d, d) or (d,), or one
                that is not symmetric positive definite (finite positive entries
                for a 1-D one).
                During the run: a gradient of the wrong length; a log density
                returned with a gradient (a pair's, a compiled gradient's) that
                differs from ``log_density``'s at the same point (checked once,
                at the start).
                As the run starts, before any draw is kept (the object stays
                as it was): a log density at ``x0`` that is NaN or +inf (or
                -inf, where the sampler cannot leave it: NUTS and AutoMALA),
                or a gradient there with an element that is not finite.
            TypeError: a count outside 0 to 2^63 - 1, or an argument of the
                wrong type (an unexpected keyword, a missing or repeated
                argument, in Python's own words); no ``grad_log_density`` and
                a ``log_density`` that does not return the pair; any call on an object whose initialisation did not
                complete.
            ImportError: ``return_inferencedata=True`` without ArviZ 1.0 or
                later. Refused before anything runs, as are ``names`` or
                ``save_warmup`` without ``return_inferencedata=True`` and
                ``names`` whose sizes do not sum to d (ValueError), or of a
                form not taken (TypeError).
            MemoryError: the n_samples x d draws cannot be allocated.
            RuntimeError: a callable returned something that is not a float
                (log density) or a vector of floats (gradient), or a callable
                the run needs is None; refused at once: a run of this object
                is under way in another thread.
            Exception: whatever a callable raises reaches the caller
                unchanged, and the object stays as it was.
            KeyboardInterrupt: Ctrl-C (or any exception a signal handler
                raises) keeps the run so far: the exception's ``draws`` holds
                the draws kept until then (an array, also with
                ``return_inferencedata``), and ``x0``, ``n_accept``,
                ``sample_stats`` and the random stream continue from them.

        Warns:
            RuntimeWarning: after a run in which
                no proposal was accepted in, or every draw equals the first
                of, 10 or more kept draws (the
                chain never moved: check that the log density is finite at
                ``x0`` and that the gradient is right, or try a smaller ``scale``).
                A gradient sampler's warning about a symptom of a wrong
                gradient (never moved; most iterations divergent or at the
                maximum depth; a mean acceptance rate below 0.01, which warns
                too) ends with a verdict on the gradient at the last draw,
                against central finite differences of ``log_density`` (2d
                extra calls, on such runs only): its relative error and
                whether the sign looks flipped.
                A warnings filter that turns a warning into an error raises
                it with the run complete and its draws as ``draws``.
        """
    @overload
    def sample(
        self,
        log_density: _LogDensityOrPair | None,
        grad_log_density: _GradLogDensity | None = None,
        x0: _ArrayLike | None = None,
        n_samples: int | None = None,
        n_burnin: int | None = None,
        n_adapt: int | None = None,
        *,
        progress: bool = False,
        cores: int | None = None,
        executor: Executor | None = None,
        return_inferencedata: bool,
        names: _Names = None,
        save_warmup: bool = False,
        idata_kwargs: dict[str, Any] | None = None,
    ) -> Any: ...
    def __getstate__(self) -> tuple[object, ...]:
        """The pickled state, a tuple of the
        engine state, seed, position, n_burnin, n_samples, n_adapt, scale,
        precond and n_accept.

        Restoring it gives an object that continues exactly where this one
        stood. ``sample_stats`` is not part of it.
        """
    def __setstate__(self, state: tuple[object, ...], /) -> None:
        """Restores a pickled state, validating what it reads.

        The whole tuple is read before anything is stored: a failed restore
        leaves the object as it was. On an object in use it replaces the whole
        state, as unpickling would (``sample_stats`` empties). Every pickle
        protocol works. Unpickle only data you trust.

        Raises:
            ValueError: a malformed engine state (not 313 unsigned decimal
                numbers below 2^64, an index above 312, or the all-zero state).
            IndexError: a tuple that is too short.
            RuntimeError: elements of the wrong type, or counts outside 0 to
                2^63 - 1; a run of the object is under way.
        """

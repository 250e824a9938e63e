"""A run's progress on standard error: tqdm's auto bar when tqdm can be
imported, otherwise a text line rewritten in place. The extension counts
the iterations and divergences and decides when to show them (at most ten
times a second, and once at the end); this module only draws.

The display never ends a run: when showing fails in any way (standard error
missing, closed or failing, tqdm failing) it turns itself off for the rest
of the run; only a KeyboardInterrupt raised meanwhile goes on."""

import sys
import time

INTERVAL = 0.1  # seconds between updates, for tqdm and the text line alike


def postfix(warm_up, n_divergent_warm_up, n_divergent_sampling, count_divergences):
    """The phase, and the divergent iterations of each phase so far: during
    the warm-up its own; while sampling the kept iterations', then the
    warm-up's when there were any ("sampling, 0 divergent (4 in warm-up)")."""
    if warm_up:
        text = "warm-up"
        if count_divergences:
            text += f", {n_divergent_warm_up} divergent"
        return text
    text = "sampling"
    if count_divergences:
        text += f", {n_divergent_sampling} divergent"
        if n_divergent_warm_up:
            text += f" ({n_divergent_warm_up} in warm-up)"
    return text


class Progress:
    """One run's display. `chain`: the index of a k-chain object's chain,
    which is named and has a line of its own (tqdm's position)."""

    def __init__(self, name, n_burnin, n_total, count_divergences, chain=None):
        self.name = name if chain is None else f"{name} chain {chain}"
        self.n_burnin = n_burnin
        self.n_total = n_total
        self.count_divergences = count_divergences
        self.start = time.monotonic()
        self.n_shown = 0
        self.off = False
        try:
            from tqdm.auto import tqdm

            self.bar = tqdm(total=n_total, desc=self.name, file=sys.stderr, mininterval=INTERVAL,
                            unit="it", dynamic_ncols=True,
                            **({} if chain is None else {"position": chain}))
        except Exception:  # tqdm failing to import or to start leaves the text line
            self.bar = None

    def show(self, n_done, n_divergent_warm_up, n_divergent_sampling, final):
        """Shows n_done iterations of n_total; `final` closes the display."""
        if self.off:
            return
        warm_up = 0 < self.n_burnin and n_done <= self.n_burnin
        text = postfix(warm_up, n_divergent_warm_up, n_divergent_sampling,
                       self.count_divergences)
        try:
            self._draw(n_done, text, final)
        except Exception:
            self.off = True

    def _draw(self, n_done, text, final):
        if self.bar is not None:
            self.bar.set_postfix_str(text, refresh=False)
            self.bar.update(n_done - self.n_shown)
            self.n_shown = n_done
            if final:
                self.bar.close()
            return
        seconds = time.monotonic() - self.start
        rate = n_done / seconds if seconds > 0 else 0.0
        line = f"\r{self.name}: {n_done}/{self.n_total} iterations, {text}, {rate:.1f} it/s"
        sys.stderr.write(line + ("\n" if final else ""))
        sys.stderr.flush()

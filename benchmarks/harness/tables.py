"""The Markdown tables of the row files: efficiency (every sampler on Python
callables), where the gradients went (the NUTS rows' phases), and NUTS on
compiled targets."""

from .report import fmt, header, sig


def _ordered(rows, targets, samplers):
    known = [r for r in rows if r["target"] in targets and r["sampler"] in samplers]
    return sorted(known, key=lambda r: (targets.index(r["target"]), samplers.index(r["sampler"])))


def _notes(r):
    ex, notes = r["extra"], []
    if "accept_rate" in ex:
        notes.append(f"accept {ex['accept_rate']:.2f}")
    if "accept_stat" in ex:
        notes.append(f"accept stat {ex['accept_stat']:.2f}")
    if "step_size_per_chain" in ex:
        s = ex["step_size_per_chain"]
        notes.append(f"step {min(s):.3g}" if min(s) == max(s) else f"step {min(s):.3g}-{max(s):.3g}")
    if ex.get("divergences"):
        notes.append(f"{ex['divergences']} divergent")
    if "compile_s" in ex:
        notes.append(f"compile {ex['compile_s']:.1f} s")
    if "walkers" in ex:
        notes.append(f"{ex['walkers']} walkers")
    return notes


def efficiency(results, targets, samplers, peers):
    lines = ["| target | sampler | ESS min | seconds | ESS/s | ESS per CPU s | ESS per 1000 grads | "
             "grads per iteration | max mean error (sd) | max R-hat | notes |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in _ordered(results["rows"].values(), targets, samplers):
        label = r["sampler"] if r["sampler"] in peers else f"zorvi {r['sampler']}"
        if r.get("status") != "ok":
            lines.append(f"| {r['target']} | {label} | | {fmt(r.get('seconds'), '.1f')} | | | | | | | "
                         f"{r.get('status')} |")
            continue
        iters = r["chains"] * (r["warmup"] + r["draws"])
        if r["grad_evals"]:
            per1000 = sig(1000 * r["ess_min"] / r["grad_evals"])
            per_iter = fmt(r["grad_evals"] / iters, ".1f")
        else:  # gradient-free: per 1000 log-density evaluations
            per1000 = sig(1000 * r["ess_min"] / r["density_evals"]) + " (density)"
            per_iter = ""
        per_cpu = sig(r["ess_min"] / r["cpu_seconds"]) if r.get("cpu_seconds") else ""
        rhat = sig(r["rhat_max"]) if r["rhat_max"] > 10 else fmt(r["rhat_max"], ".3f")
        lines.append(
            f"| {r['target']} | {label} | {r['ess_min']:.0f} | {r['seconds']:.2f} | "
            f"{sig(r['ess_min'] / r['seconds'])} | {per_cpu} | {per1000} | {per_iter} | "
            f"{r['mean_err_max_sd']:.3f} | {rhat} | {', '.join(_notes(r))} |")
    return "\n".join(lines) + "\n"


def phases(results, targets, samplers):
    """Where the gradients of the NUTS rows went: warm-up (with the set-up)
    against the kept phase, mean tree depth and acceptance statistic of the
    kept draws, final step sizes; rows that recorded their kept phase only."""
    lines = ["| target | sampler | warm-up | grads | in warm-up | kept per draw | mean tree depth "
             "| accept stat | step size | ESS per 1000 grads |",
             "|---|---|---:|---:|---:|---:|---:|---:|---|---:|"]
    rows = [r for r in _ordered(results["rows"].values(), targets, samplers)
            if "kept_grads" in r.get("extra", {})]
    for r in rows:
        ex, n = r["extra"], r["grad_evals"]
        steps = ex["step_size_per_chain"]
        depth = ex.get("tree_depth_mean")
        lines.append(
            f"| {r['target']} | {r['sampler']} | {r['warmup']} | {n} | "
            f"{(n - ex['kept_grads']) / n:.0%} | {ex['kept_grads'] / (r['chains'] * r['draws']):.1f} | "
            f"{'' if depth is None else f'{depth:.2f}'} | {ex['accept_stat']:.3f} | "
            f"{min(steps):.3g}-{max(steps):.3g} | {sig(1000 * r['ess_min'] / n)} |")
    return "\n".join(lines) + "\n" if rows else ""


def efficiency_block(results, out_name, targets, samplers, peers):
    """The efficiency table under a line on where and when its rows were
    measured, and the NUTS rows' phases below it."""
    where = phases(results, targets, samplers)
    return (header(results, out_name) + "\n\n" + efficiency(results, targets, samplers, peers)
            + (f"\nWhere the gradients went:\n\n{where}" if where else ""))


def compiled_nuts(results, targets, samplers):
    lines = ["| target | sampler | ESS min | seconds | ESS/s | ESS per CPU s | grads per iteration "
             "| max mean error (sd) | max R-hat | step size | compile s | notes |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---|"]
    for r in _ordered(results["rows"].values(), targets, samplers):
        ex, iters = r["extra"], r["chains"] * (r["warmup"] + r["draws"])
        lo, hi = min(ex["step_size_per_chain"]), max(ex["step_size_per_chain"])
        notes = [f"accept stat {ex['accept_stat']:.2f}"]
        if ex.get("divergences"):
            notes.append(f"{ex['divergences']} divergent")
        if r["density_evals"]:
            notes.append(f"{r['density_evals'] / iters:.1f} value-only calls per iteration")
        if "own_clock_s" in ex:
            notes.append(f"nutpie's own clock {ex['own_clock_s']:.3f} s")
        lines.append(
            f"| {r['target']} | {r['sampler']} | {r['ess_min']:.0f} | {r['seconds']:.3f} | "
            f"{sig(r['ess_min'] / r['seconds'])} | {sig(r['ess_min'] / r['cpu_seconds'])} | "
            f"{r['grad_evals'] / iters:.1f} | {r['mean_err_max_sd']:.3f} | {r['rhat_max']:.3f} | "
            f"{lo:.3g}" + ("" if lo == hi else f"-{hi:.3g}") + f" | {ex.get('compile_s', 0.0):.1f} | "
            f"{', '.join(notes)} |")
    return "\n".join(lines) + "\n"


def compiled_block(results, out_name, targets, samplers):
    return header(results, out_name, sizes=True) + "\n\n" + compiled_nuts(results, targets, samplers)

"""Results files and tables: rows merge into a JSON file keyed by (target,
sampler), so rows can be re-run selectively, and the Markdown table beside it
is rewritten from all rows of that file."""

import datetime
import json
import math

from .measures import load_average, measures, platform_line, versions


def load(path):
    if path.exists():
        return json.loads(path.read_text())
    return {"rows": {}}


def save(path, results):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(results, indent=1) + "\n")


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def row(tname, sampler, protocol, run, target, settings, load_before, **more):
    """A measured row: protocol, run, measures and load averages."""
    r = {"target": tname, "sampler": sampler, "chains": protocol.chains,
         "warmup": protocol.warmup, "draws": protocol.draws, "date": now(),
         "settings": settings, "truth": target.truth_note, "status": "ok",
         "seconds": run.wall, "cpu_seconds": run.cpu, "grad_evals": int(run.grad_evals),
         "density_evals": int(run.density_evals), "extra": run.extra,
         # 1-minute load averages before and after: other work on the
         # machine's 2 cores inflates the wall times
         "load": [load_before, load_average()], **more}
    r.update(measures(run.draws, target))
    return r


def line(r):
    """A row on one line of the console."""
    return (f"{r['sampler']:<9} ESS min {r['ess_min']:8.0f}  {r['seconds']:8.3f} s "
            f"({r['cpu_seconds']:.3f} CPU)  ESS/s {r['ess_min'] / r['seconds']:9.1f}  "
            f"grads {r['grad_evals']:9d}  err {r['mean_err_max_sd']:.3f} sd  "
            f"R-hat {r['rhat_max']:.3f}")


def fmt(v, format_spec):
    return "" if v is None or (isinstance(v, float) and not math.isfinite(v)) else format(v, format_spec)


def sig(v):
    """Three significant figures, at most one decimal above 10, no exponent
    below 1e6."""
    if v is None or not math.isfinite(v):
        return ""
    if v >= 1e6:
        return f"{v:.2e}"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def header(results, out_name, sizes=False):
    """Where and when the rows were measured, under which load."""
    env = results.get("environment", {})
    rows = [r for r in results["rows"].values() if r.get("status") == "ok"]
    dates = sorted(r["date"][:10] for r in rows)
    loads = [x for r in rows for x in r.get("load", [])]
    when = dates[0] if dates and dates[0] == dates[-1] else (f"{dates[0]} to {dates[-1]}" if dates else "?")
    lines = [f"Measured {when} on {env.get('machine', '?')}; "
             + ", ".join(f"{k} {v}" for k, v in env.get("versions", {}).items() if v) + "."]
    if sizes:
        runs = sorted({f"{r['chains']} chains x ({r['warmup']} + {r['draws']})" for r in rows})
        lines.append(f"{' and '.join(runs)} draws, chains one after another, one core each.")
    if loads:
        lines.append(f"1-minute load average during the rows {min(loads):.1f} to {max(loads):.1f} "
                     f"(other work on the same 2 cores). Rows from `{out_name}`.")
    return "\n".join(lines)


def write_markdown(out, text, script):
    md = out.with_suffix(".md")
    md.write_text(f"<!-- written by benchmarks/{script} from {out.name} -->\n" + text)
    return md


def replace_between(path, start, end, text):
    """Replaces what lies between two marker lines of a file; False when
    they are not found."""
    content = path.read_text()
    a, b = content.find(start), content.find(end)
    if a < 0 or b < a:
        return False
    path.write_text(content[:a + len(start)] + "\n" + text + content[b:])
    return True


def save_with_environment(path, rows, packages):
    """rows written to path beside the machine, load and package versions;
    returns that environment's one-line heading."""
    env = {"date": datetime.date.today().isoformat(), "machine": platform_line(),
           "load_average": load_average(), "versions": versions(packages)}
    with open(path, "w") as f:
        json.dump({"environment": env, "rows": rows}, f, indent=1)
    return (f"# {env['machine']}, load {env['load_average']:.1f}, "
            + ", ".join(f"{k} {v}" for k, v in env["versions"].items() if v))


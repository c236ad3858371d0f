"""Run every benchmark of bench/ and gather their comparisons into one table and one chart.

    python3 bench/run.py            # 10,000,000 rows (a few minutes on a quiet machine)
    python3 bench/run.py --quick    # 100,000 rows, for a laptop
    python3 bench/run.py --only boll,equity
    python3 bench/run.py --all      # also the pattern rules, whose anchors take minutes

Each benchmark runs in its own process (so one benchmark's memory and compiled loops do not weigh
on the next), checks that the two sides agree before it times them, and times them alternately;
run.py collects what they record (bench/_record.py) and writes docs/benchmarks.md and
docs/benchmarks.png: the ratio kestrel / other per expression, below 1 where kestrel is faster,
in the order of the library's table of expressions, and names the expressions no benchmark
compared. A benchmark that fails is reported and the others still run; so is a comparison
recorded under a name the library does not export.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DOCS = HERE.parent / "docs"

# name -> how the script takes its size
BENCHMARKS = {
    "rolling_zscore": lambda rows: ["bench_rolling_zscore.py", str(rows)],
    "rolling_stats": lambda rows: ["bench_rolling_stats.py", "--rows", str(rows)],
    "utilities": lambda rows: ["bench_utilities.py", str(rows)],
    "boll": lambda rows: ["bench_boll.py", str(rows)],
    "band_strategies": lambda rows: ["bench_band_strategies.py", str(rows)],
    "sizing_strategies": lambda rows: ["bench_sizing_strategies.py", str(rows)],
    "equity": lambda rows: ["bench_equity.py", "--rows", str(rows)],
    "round_trips": lambda rows: ["bench_round_trips.py", "--rows", str(rows)],
    "tick_returns": lambda rows: ["bench_tick_returns.py", "--rows", str(rows)],
    "stats": lambda rows: ["bench_stats.py", "--rows", str(rows)],
    # 1,000 combinations over 10^5 rows whatever the size: the numba anchors are slow at 10^6
    # (run bench_sweep.py --rows 1000000 for those; docs/benchmarks.md notes how slow)
    "sweep": lambda rows: ["bench_sweep.py", "--repeat", "2", "--rows", "100000"],
    # walk_forward and overfitting of the same grid over 10^5 rows whatever the size, against the
    # sweep and the NumPy analyses of the returns matrix (run bench_out_of_sample.py for 10^6)
    "out_of_sample": lambda rows: ["bench_out_of_sample.py", "--repeat", "2", "--rows", "100000"],
    # tick_up_prob's anchors take minutes whatever the size: run it with --all or --only patterns
    "patterns": lambda rows: ["bench_patterns.py", str(max(rows // 10, 10_000))],
}
SLOW = {"patterns"}


def run(names: list[str], rows: int, record_path: Path) -> list[tuple[str, str]]:
    failures = []
    env = dict(os.environ, KESTREL_BENCH_RECORD=str(record_path))
    # The scripts run in bench/: a relative PYTHONPATH would no longer find the build it names,
    # and they would time whatever kestrel is installed instead.
    paths = [str(Path(p).resolve()) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    if paths:
        env["PYTHONPATH"] = os.pathsep.join(paths)
    for name in names:
        command = [sys.executable, *BENCHMARKS[name](rows)]
        command[1] = str(HERE / command[1])
        print(f"== {name}: {' '.join(command[1:])}", flush=True)
        began = time.perf_counter()
        done = subprocess.run(command, env=env, cwd=HERE, capture_output=True, text=True)
        sys.stdout.write(done.stdout)
        if done.returncode != 0:
            sys.stdout.write(done.stderr)
            failures.append((name, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"))
        print(f"   ({time.perf_counter() - began:.0f} s)", flush=True)
    return failures


def ratio(line: dict) -> float:
    """Wall time, as a user sees it (both sides may use several cores)."""
    return line["ours_wall"] / line["theirs_wall"]


def cpu_ratio(line: dict) -> float | None:
    """CPU time of all threads, where both sides have it: the steadier figure on a loaded machine."""
    if line["ours_cpu"] is not None and line["theirs_cpu"] is not None and line["theirs_cpu"] > 0:
        return line["ours_cpu"] / line["theirs_cpu"]
    return None


def statistics() -> list[str]:
    """The functions of kestrel.stats, which build plain Polars expressions and so are in no table."""
    from kestrel import stats

    return list(stats.__all__)


def expression_table() -> dict:
    """The library's own list of expressions: name -> family, output, keyword names."""
    from kestrel.kestrel import EXPRESSIONS

    return EXPRESSIONS


def arrange(lines: list[dict], table: dict) -> tuple[list[dict], list[str], list[str]]:
    """The comparisons in the table's order (each labelled by its expression's name, then what
    varies: "rolling_zscore w=20"), then those of the statistics module's functions ("stats.summary
    lazy") and of the sweep ("sweep boll ..."), the labels naming none of these, and the expressions
    that no comparison covers."""
    order = {name: k for k, name in enumerate(table)}
    order.update((f"stats.{name}", len(table)) for name in statistics())
    order["sweep"] = len(table) + 1
    order["walk_forward"] = order["overfitting"] = len(table) + 2
    known = [line for line in lines if line["expression"].split()[0] in order]
    unknown = [line["expression"] for line in lines if line["expression"].split()[0] not in order]
    known.sort(key=lambda line: order[line["expression"].split()[0]])  # stable: a script's own order within
    covered = {line["expression"].split()[0] for line in known}
    return known, unknown, [name for name in table if name not in covered]


NOTES = "## Notes"


def kept_notes(path: Path) -> list[str]:
    """The notes section of the table already at ``path`` (measurements written by hand beside the
    table: what a choice in the code rests on), carried over when the table is written again."""
    if not path.exists():
        return []
    text = path.read_text(encoding="utf-8")
    at = text.find("\n" + NOTES + "\n")
    return text[at + 1:].rstrip("\n").split("\n") if at >= 0 else []


def write_table(lines: list[dict], failures, rows: int, path: Path, uncovered: list[str] = ()) -> None:
    notes = kept_notes(path)
    out = [
        "# Benchmarks",
        "",
        f"Made by `python3 bench/run.py{' --quick' if rows < 10_000_000 else ''}` "
        f"({rows:,} rows; {time.strftime('%Y-%m-%d')}). Ratio = kestrel / other: below 1, kestrel is faster. "
        "Both sides are checked to agree before they are timed; the time is the best of several alternating "
        "runs. The ratio is of wall time, as a user sees it; the CPU-time ratio (all threads) beside it is the "
        "steadier figure on a busy machine, and the load is the machine's 1-minute load average when the row "
        "was measured (wall times taken under a load above the core count are noisy).",
        "",
        "| expression | compared with | rows | kestrel ms | other ms | ratio | CPU ratio | load |",
        "|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    for line in lines:
        cpu = cpu_ratio(line)
        load = line.get("load")
        out.append(f"| {line['expression']} | {line['anchor']} | {line['rows']:,} | {line['ours_wall'] * 1e3:.2f} | "
                   f"{line['theirs_wall'] * 1e3:.2f} | {ratio(line):.2f} | {'' if cpu is None else f'{cpu:.2f}'} | "
                   f"{'' if load is None else f'{load:.1f}'} |")
    if uncovered:
        out += ["", f"Not compared in this run: {', '.join(uncovered)}."]
    if failures:
        out += ["", "Failed:", ""] + [f"- {name}: {why}" for name, why in failures]
    out.append("")
    out.append("![ratio per expression](benchmarks.png)")
    if notes:
        out += ["", *notes]
    path.write_text("\n".join(out) + "\n", encoding="utf-8")


def write_chart(lines: list[dict], rows: int, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{line['expression']}  vs {line['anchor']}" for line in lines]
    ratios = [ratio(line) for line in lines]
    fig, ax = plt.subplots(figsize=(9, 0.28 * len(lines) + 1.2))
    colors = ["tab:green" if r <= 1 else "tab:red" for r in ratios]
    ax.barh(range(len(lines)), ratios, color=colors)
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(range(len(lines)), labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("kestrel wall time / other wall time (log scale; below 1: kestrel faster)")
    ax.set_title(f"kestrel against its anchors, {rows:,} rows", fontsize=10)
    fig.tight_layout()
    # tight_layout leaves the longest tick labels' first letters outside the figure; the tight
    # bounding box takes the whole of every label.
    fig.savefig(path, dpi=110, bbox_inches="tight", pad_inches=0.1)
    plt.close(fig)


def read_table(path: Path) -> tuple[list[dict], int]:
    """The comparisons and the row count of a table that write_table wrote, for redrawing its chart."""
    lines, rows = [], 0
    for text in path.read_text(encoding="utf-8").splitlines():
        cells = [cell.strip() for cell in text.strip().strip("|").split("|")]
        if len(cells) != 8 or cells[0] == "expression" or set(cells[0]) <= set("-:"):
            continue
        expression, anchor, count, ours, theirs, _, _, _ = cells
        rows = max(rows, int(count.replace(",", "")))
        lines.append({"expression": expression, "anchor": anchor, "rows": int(count.replace(",", "")),
                      "ours_wall": float(ours) / 1e3, "theirs_wall": float(theirs) / 1e3,
                      "ours_cpu": None, "theirs_cpu": None})
    return lines, rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100,000 rows instead of 10,000,000")
    parser.add_argument("--rows", type=int, help="any other size")
    parser.add_argument("--only", help=f"comma-separated subset of: {', '.join(BENCHMARKS)}")
    parser.add_argument("--all", action="store_true", help=f"also the slow ones: {', '.join(sorted(SLOW))}")
    parser.add_argument("--out", type=Path, default=DOCS, help="where the table and chart go (default: docs/)")
    parser.add_argument("--redraw", action="store_true",
                        help="only redraw the chart from the table already in --out, without running anything")
    args = parser.parse_args()
    if args.redraw:
        lines, rows = read_table(args.out / "benchmarks.md")
        if not lines:
            sys.exit(f"no comparisons in {args.out / 'benchmarks.md'}")
        write_chart(lines, rows, args.out / "benchmarks.png")
        print(f"redrew {args.out / 'benchmarks.png'} ({len(lines)} comparisons)")
        return
    rows = args.rows or (100_000 if args.quick else 10_000_000)
    names = args.only.split(",") if args.only else [n for n in BENCHMARKS if args.all or n not in SLOW]
    unknown = [n for n in names if n not in BENCHMARKS]
    if unknown:
        parser.error(f"unknown benchmark(s): {', '.join(unknown)}")

    with tempfile.TemporaryDirectory() as tmp:
        record_path = Path(tmp) / "record.jsonl"
        record_path.touch()
        failures = run(names, rows, record_path)
        lines = [json.loads(line) for line in record_path.read_text().splitlines() if line.strip()]
    lines, unknown, uncovered = arrange(lines, expression_table())
    failures += [(label, "recorded under a name that is not an expression of the library") for label in unknown]

    args.out.mkdir(parents=True, exist_ok=True)
    # Which expressions went uncompared says something only when no benchmark was left out by name.
    write_table(lines, failures, rows, args.out / "benchmarks.md", [] if args.only else uncovered)
    if lines:
        write_chart(lines, rows, args.out / "benchmarks.png")
    print(f"wrote {args.out / 'benchmarks.md'} and {args.out / 'benchmarks.png'} ({len(lines)} comparisons)")
    if failures:
        sys.exit(f"failed: {', '.join(name for name, _ in failures)}")


if __name__ == "__main__":
    main()

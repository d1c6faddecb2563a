"""Benchmarks: each hot operation against a pure-Python reference of the same
algorithm and against a bare C call, as median ratios in one run.

Each file bench/bench_<module>.py defines ``benches()`` returning a list of
``Bench`` entries; a file may also record checks of its own (a time budget) with
``record_check``, printed below the table. Run through ``./dev bench [-k SUBSTRING]
[--quick] [--repeat N] [--json FILE] [--strict]``: ``--quick`` takes smaller sizes,
shorter timings and fewer repeats (about a minute for everything), ``--json``
also writes the table as data, ``--strict`` exits with status 1 when any target
or check is missed.

Columns: the native operation's time per call; that time over the bare C
call's (a bound ``[].clear()``: the cost of calling any C method at all); the
reference's time per call; the reference over the native time (how many times
faster the native operation is). Targets, where an entry gives them, are
checked on the ratios and marked ok or MISS.
"""

import argparse
import dataclasses
import importlib.util
import json
import pathlib
import statistics
import sys
import timeit
from typing import Callable, Optional

HERE = pathlib.Path(__file__).resolve().parent


@dataclasses.dataclass
class Bench:
    name: str
    native: str  # statement timed for the native operation
    setup: Callable[[], dict]  # builds the namespace the statements run in
    reference: Optional[str] = None  # statement for the pure-Python reference
    max_x_bare: Optional[float] = None  # target: native at most this × the bare call
    min_speedup: Optional[float] = None  # target: reference / native at least this
    number: int = 0  # calls per timing (0: calibrated)


# Checks that a benchmark file makes itself, beside the table's targets (for example
# a wall-clock budget measured in fresh processes): one dict per check, printed as
# one line each below the table ("detail": what the line adds, such as the spread).
CHECKS = []


def record_check(name, value, limit, ok, unit="ms", detail=""):
    CHECKS.append({"name": name, "value": value, "limit": limit, "unit": unit, "ok": bool(ok),
                   "detail": detail})


# How long one timing of a statement runs at least, in seconds: timeit's own choice,
# or a tenth of it for --quick.
TIMING_S = 0.2
QUICK_TIMING_S = 0.02


def calls_per_timing(timer, seconds):
    """The first of 1, 2, 5, 10, 20, 50, ... calls that take at least `seconds` (timeit's autorange)."""
    base = 1
    while True:
        for number in (base, 2 * base, 5 * base):
            if timer.timeit(number) >= seconds:
                return number
        base *= 10


def per_call(stmt, ns, number, repeat, seconds=TIMING_S):
    timer = timeit.Timer(stmt, globals=ns)
    if number == 0:
        number = max(calls_per_timing(timer, seconds), 10)
    runs = timer.repeat(repeat=repeat, number=number)
    return statistics.median(runs) / number * 1e9, number


def run(benches, repeat, seconds=TIMING_S):
    rows = []
    widths = column_widths(benches)
    print_header(widths)
    for b in benches:
        ns = b.setup()
        bare_ns = {"clear": [].clear}
        # interleave the three so that machine noise hits them alike
        nat, number = per_call(b.native, ns, b.number, 1, seconds)
        bare, bare_number = per_call("clear()", bare_ns, 0, 1, seconds)
        ref = None
        ref_number = 0
        if b.reference:
            ref, ref_number = per_call(b.reference, ns, b.number, 1, seconds)
        nats, bares, refs = [], [], []
        for _ in range(repeat):
            nats.append(per_call(b.native, ns, number, 1)[0])
            bares.append(per_call("clear()", bare_ns, bare_number, 1)[0])
            if b.reference:
                refs.append(per_call(b.reference, ns, ref_number, 1)[0])
        nat = statistics.median(nats)
        bare = statistics.median(bares)
        ref = statistics.median(refs) if refs else None
        rows.append((b, nat, bare, ref))
        print_row(b, nat, bare, ref, widths)
    return rows


def meets(value, limit, larger_is_better):
    return value >= limit if larger_is_better else value <= limit


def verdict(value, limit, larger_is_better):
    if limit is None:
        return ""
    ok = meets(value, limit, larger_is_better)
    return f" ({'ok' if ok else 'MISS'} {'>=' if larger_is_better else '<='}{limit:g})"


def row_data(b, nat, bare, ref):
    """One row of the table as data; "missed" names the targets it misses."""
    row = {"name": b.name, "native_ns": nat, "bare_ns": bare, "x_bare": nat / bare, "max_x_bare": b.max_x_bare,
           "reference_ns": ref, "ref_over_native": ref / nat if ref is not None else None,
           "min_speedup": b.min_speedup, "missed": []}
    if b.max_x_bare is not None and not meets(row["x_bare"], b.max_x_bare, False):
        row["missed"].append("max_x_bare")
    if b.min_speedup is not None and ref is not None and not meets(row["ref_over_native"], b.min_speedup, True):
        row["missed"].append("min_speedup")
    return row


# The table's headings. Rows are printed as they are measured, so the widths are
# fixed beforehand from the benchmarks: the longest name, and for the two ratio
# columns a ratio of up to eight characters with the longest target text; every
# row then has its bars in the same places as the heading.
HEADINGS = ("operation", "native ns", "x bare C", "reference ns", "ref/native")


def column_widths(benches):
    def ratio(limits, op):
        texts = [f"{' (MISS ' + op}{limit:g})" for limit in limits if limit is not None]
        return 8 + max(map(len, texts), default=0)
    return [max(len(HEADINGS[0]), *(len(b.name) for b in benches)), 10,
            max(16, ratio([b.max_x_bare for b in benches], "<=")), 12,
            max(16, ratio([b.min_speedup for b in benches], ">="))]


def table_line(cells, widths):
    return "| " + " | ".join([f"{cells[0]:{widths[0]}}", *(f"{c:>{w}}" for c, w in zip(cells[1:], widths[1:]))]) + " |"


def print_header(widths):
    print(table_line(HEADINGS, widths))
    print("|" + "|".join(["-" * (widths[0] + 2), *("-" * (w + 1) + ":" for w in widths[1:])]) + "|")


def print_row(b, nat, bare, ref, widths):
    xb = f"{nat / bare:.2f}{verdict(nat / bare, b.max_x_bare, False)}"
    if ref is not None:
        speed = f"{ref / nat:.2f}{verdict(ref / nat, b.min_speedup, True)}"
        refs = f"{ref:.1f}"
    else:
        speed, refs = "", ""
    print(table_line([b.name, f"{nat:.1f}", xb, refs, speed], widths), flush=True)


def print_checks(checks):
    """The budget checks, one aligned line each, below the table."""
    if not checks:
        return
    width = max(len(c["name"]) for c in checks)
    print()
    for c in checks:
        value = f"{c['value']:.4g} {c['unit']}"
        limit = f"budget {c['limit']:g} {c['unit']}"
        line = f"{c['name']:{width}}  {value:>12}  {limit:>16}  {'ok' if c['ok'] else 'MISS':4}"
        print(f"{line}  {c['detail']}".rstrip())


def load(selected, quick, directory=HERE):
    sys.path.insert(0, str(HERE))
    for path in sorted(pathlib.Path(directory).glob("bench_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        for b in mod.benches(quick=quick) if "quick" in mod.benches.__code__.co_varnames else mod.benches():
            if not selected or any(s in b.name for s in selected):
                yield b


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("-k", action="append", default=[], help="only benchmarks whose name contains this")
    ap.add_argument("--repeat", type=int, default=None, metavar="N",
                    help="timings per statement, of which the median counts (default 7; 3 with --quick)")
    ap.add_argument("--quick", action="store_true",
                    help="smaller sizes, shorter timings and fewer repeats: about a minute for everything")
    ap.add_argument("--json", metavar="FILE", help="also write the table and the checks to FILE as JSON")
    ap.add_argument("--strict", action="store_true", help="exit with status 1 when a target or check is missed")
    ap.add_argument("--bench-dir", default=str(HERE), help="where the bench_*.py files are (default: here)")
    opts = ap.parse_args(argv)
    repeat = opts.repeat or (3 if opts.quick else 7)
    print(f"Python {sys.version.split()[0]}; bare C call = bound [].clear(); medians of {repeat} runs")
    seconds = QUICK_TIMING_S if opts.quick else TIMING_S
    rows = [row_data(*r) for r in run(list(load(opts.k, opts.quick, opts.bench_dir)), repeat, seconds)]
    print_checks(CHECKS)
    row_misses = sum(1 for r in rows if r["missed"])
    check_misses = sum(1 for c in CHECKS if not c["ok"])
    summary = f"{len(rows)} benchmarks, {row_misses} missing a target"
    if CHECKS:
        summary += f"; {len(CHECKS)} budget checks, {check_misses} missed"
    print(summary)
    if opts.json:
        doc = {"python": sys.version.split()[0], "repeat": repeat, "quick": opts.quick, "rows": rows,
               "checks": CHECKS, "missed": row_misses + check_misses}
        with open(opts.json, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=1)
            f.write("\n")
    if opts.strict and row_misses + check_misses:
        print(f"bench: {row_misses + check_misses} target(s) missed (--strict)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    # the benchmark files import this module as `run`: let them share this copy
    sys.modules.setdefault("run", sys.modules["__main__"])
    sys.exit(main())

"""Benchmarks: each hot operation against a pure-Python reference of the same
algorithm and against a bare C call, as median ratios in one run.

Each file bench/bench_<module>.py defines ``benches()`` returning a list of
``Bench`` entries; a file may also record checks of its own (a time budget) with
``record_check``. Run through ``./dev bench [-k SUBSTRING] [--quick] [--json FILE]
[--strict]``: ``--json`` also writes the table as data, ``--strict`` exits with
status 1 when any target or check is missed.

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
# a wall-clock budget measured in fresh processes): one dict per check.
CHECKS = []


def record_check(name, value, limit, ok, unit="ms"):
    CHECKS.append({"name": name, "value": value, "limit": limit, "unit": unit, "ok": bool(ok)})


def per_call(stmt, ns, number, repeat):
    timer = timeit.Timer(stmt, globals=ns)
    if number == 0:
        number, _ = timer.autorange()
        number = max(number, 10)
    runs = timer.repeat(repeat=repeat, number=number)
    return statistics.median(runs) / number * 1e9, number


def run(benches, repeat):
    rows = []
    for b in benches:
        ns = b.setup()
        bare_ns = {"clear": [].clear}
        # interleave the three so that machine noise hits them alike
        nat, number = per_call(b.native, ns, b.number, 1)
        bare, bare_number = per_call("clear()", bare_ns, 0, 1)
        ref = None
        ref_number = 0
        if b.reference:
            ref, ref_number = per_call(b.reference, ns, b.number, 1)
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
        print_row(b, nat, bare, ref)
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


def print_header():
    print(f"| {'operation':52} | {'native ns':>9} | {'x bare C':>16} | {'reference ns':>12} | {'ref/native':>16} |")
    print(f"|{'-' * 54}|{'-' * 11}:|{'-' * 18}:|{'-' * 14}:|{'-' * 18}:|")


def print_row(b, nat, bare, ref):
    xb = f"{nat / bare:.2f}{verdict(nat / bare, b.max_x_bare, False)}"
    if ref is not None:
        speed = f"{ref / nat:.2f}{verdict(ref / nat, b.min_speedup, True)}"
        refs = f"{ref:.1f}"
    else:
        speed, refs = "", ""
    print(f"| {b.name:52} | {nat:9.1f} | {xb:>16} | {refs:>12} | {speed:>16} |", flush=True)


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
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--quick", action="store_true", help="smaller sizes and fewer repeats")
    ap.add_argument("--json", metavar="FILE", help="also write the table and the checks to FILE as JSON")
    ap.add_argument("--strict", action="store_true", help="exit with status 1 when a target or check is missed")
    ap.add_argument("--bench-dir", default=str(HERE), help="where the bench_*.py files are (default: here)")
    opts = ap.parse_args(argv)
    repeat = 3 if opts.quick else opts.repeat
    print(f"Python {sys.version.split()[0]}; bare C call = bound [].clear(); medians of {repeat} runs")
    print_header()
    rows = [row_data(*r) for r in run(list(load(opts.k, opts.quick, opts.bench_dir)), repeat)]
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

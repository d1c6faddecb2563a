"""Benchmarks: each hot operation against a pure-Python reference of the same
algorithm and against a bare C call, as median ratios in one run.

Each file bench/bench_<module>.py defines ``benches()`` returning a list of
``Bench`` entries. Run through ``./dev bench [-k SUBSTRING] [--quick]``.

Columns: the native operation's time per call; that time over the bare C
call's (a bound ``[].clear()``: the cost of calling any C method at all); the
reference's time per call; the reference over the native time (how many times
faster the native operation is). Targets, where an entry gives them, are
checked on the ratios and marked ok or MISS.
"""

import argparse
import dataclasses
import importlib.util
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


def verdict(value, limit, larger_is_better):
    if limit is None:
        return ""
    ok = value >= limit if larger_is_better else value <= limit
    return f" ({'ok' if ok else 'MISS'} {'>=' if larger_is_better else '<='}{limit:g})"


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


def load(selected, quick):
    sys.path.insert(0, str(HERE))
    for path in sorted(HERE.glob("bench_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        for b in mod.benches(quick=quick) if "quick" in mod.benches.__code__.co_varnames else mod.benches():
            if not selected or any(s in b.name for s in selected):
                yield b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-k", action="append", default=[], help="only benchmarks whose name contains this")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--quick", action="store_true", help="smaller sizes and fewer repeats")
    opts = ap.parse_args()
    repeat = 3 if opts.quick else opts.repeat
    print(f"Python {sys.version.split()[0]}; bare C call = bound [].clear(); medians of {repeat} runs")
    print_header()
    rows = run(list(load(opts.k, opts.quick)), repeat)
    misses = sum("MISS" in (verdict(n / b_, b.max_x_bare, False) + (verdict(r / n, b.min_speedup, True) if r else ""))
                 for b, n, b_, r in rows)
    print(f"{len(rows)} benchmarks, {misses} missing a target")
    return 0


if __name__ == "__main__":
    sys.exit(main())

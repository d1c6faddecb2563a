"""Reference-leak check for the extension modules, run on the debug interpreter.

Each file tools/leak/<module>.py defines ``cases()``, yielding
``(name, thunk)`` pairs: a thunk runs one public operation (or one error
path, see ``expect``) of the installed package. For every case the thunk is
warmed up, then run in several rounds; after each round the garbage
collector runs and ``sys.gettotalrefcount()`` and ``sys.getallocatedblocks()``
are compared with the previous round. A case leaks when every round grew.

    python3.14-dbg tools/leakcheck.py [-k SUBSTRING] [--rounds N] [--number N]
"""

import argparse
import gc
import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent


def expect(exc_type, fn, *args, **kwargs):
    """A thunk calling fn(*args, **kwargs), which must raise exc_type."""

    def thunk():
        try:
            fn(*args, **kwargs)
        except exc_type:
            return
        raise AssertionError(f"{getattr(fn, '__qualname__', fn)} did not raise {exc_type.__name__}")

    return thunk


def load_cases(selected):
    sys.path.insert(0, str(HERE))
    for path in sorted((HERE / "leak").glob("*.py")):
        if path.name.startswith("_"):
            continue
        spec = importlib.util.spec_from_file_location(f"leak_{path.stem}", path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        for name, thunk in mod.cases():
            full = f"{path.stem}: {name}"
            if not selected or any(s in full for s in selected):
                yield full, thunk


def measure(thunk, rounds, number):
    for _ in range(max(10, number // 10)):
        thunk()
    gc.collect()
    refs, blocks = [], []
    last_r, last_b = sys.gettotalrefcount(), sys.getallocatedblocks()
    for _ in range(rounds):
        for _ in range(number):
            thunk()
        gc.collect()
        r, b = sys.gettotalrefcount(), sys.getallocatedblocks()
        refs.append(r - last_r)
        blocks.append(b - last_b)
        last_r, last_b = r, b
    return refs, blocks


def main():
    if not hasattr(sys, "gettotalrefcount"):
        print("leakcheck: needs a debug interpreter (python3.14-dbg)", file=sys.stderr)
        return 2
    ap = argparse.ArgumentParser()
    ap.add_argument("-k", action="append", default=[], help="only cases whose name contains this")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--number", type=int, default=200)
    opts = ap.parse_args()
    leaks = 0
    count = 0
    for name, thunk in load_cases(opts.k):
        count += 1
        try:
            refs, blocks = measure(thunk, opts.rounds, opts.number)
        except Exception as exc:
            leaks += 1
            print(f"ERROR {name}: {type(exc).__name__}: {exc}")
            continue
        # a leak grows in every round; one-off caches do not
        leaked = all(d > 2 for d in refs) or all(d > 2 for d in blocks)
        if leaked:
            leaks += 1
            print(f"LEAK  {name}: refs {refs} blocks {blocks}")
    print(f"leakcheck: {count} cases, {leaks} leaking or failing")
    return 1 if leaks or not count else 0


if __name__ == "__main__":
    sys.exit(main())

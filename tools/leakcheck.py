"""Reference-leak check for the extension modules, run on the debug interpreter.

Each file tools/leak/<module>.py defines ``cases()``, yielding
``(name, thunk)`` pairs: a thunk runs one public operation (or one error
path, see ``expect``) of the installed package. For every case the thunk is
warmed up, then run in several rounds; after each round the garbage
collector runs and ``sys.gettotalrefcount()`` and ``sys.getallocatedblocks()``
are compared with the previous round. A case leaks when every round grew.

A case can only see a lost reference to an object that is counted: small
ints, one-character and interned strings, None, True, False and the empty
tuple are immortal, and a reference lost on them changes no count. So each
case is first run with a planted leak: one extra reference, per call, to
each object it hands the modules (what its thunk carries: arguments,
receivers, the values its stand-ins hold and return, see ``inputs``) and to
what it got back. A case for which the measure does not report that planted
leak is refused: it could not see a real one either.

    python3.14-dbg tools/leakcheck.py [-k SUBSTRING] [--rounds N] [--number N] [--no-refusal]
"""

import argparse
import ctypes
import gc
import importlib.util
import pathlib
import sys
import types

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


# ---------------------------------------------------------------- cases that cannot see a leak

_OPAQUE = (type, types.ModuleType, types.CodeType, types.BuiltinFunctionType, types.FrameType, type(len.__call__),
           types.WrapperDescriptorType, types.MethodDescriptorType, types.GetSetDescriptorType,
           types.MemberDescriptorType, property, staticmethod, classmethod)
_CONTAINERS = (tuple, list, set, frozenset)


def inputs(thunk, depth=6):
    """The objects a case hands the modules: what its thunk reaches through
    closures, defaults, constants, bound receivers, partial arguments and the
    attributes of plain objects (stand-ins, namespaces), with containers
    opened up. Functions, types, modules, tuples and objects with attributes
    are not inputs themselves (what they hold is); the modules' own instances,
    lists, sets, stand-in modules and objects without attributes are."""
    found, seen = [], set()

    def code_consts(code):
        for c in code.co_consts:
            if isinstance(c, types.CodeType):
                yield from code_consts(c)
            else:
                yield c

    def visit(o, d):
        if id(o) in seen or d < 0:
            return
        seen.add(id(o))
        if isinstance(o, types.FunctionType):
            for cell in o.__closure__ or ():
                try:
                    visit(cell.cell_contents, d - 1)
                except ValueError:  # an empty cell
                    pass
            for v in (o.__defaults__ or ()) + tuple((o.__kwdefaults__ or {}).values()):
                visit(v, d - 1)
            # the constants of this tool's own thunks (expect) are not the case's; the case
            # files import this file as `leakcheck`, next to `__main__`: compare the file
            if pathlib.Path(o.__code__.co_filename).resolve() != pathlib.Path(__file__).resolve():
                for c in code_consts(o.__code__):
                    if c is not None:  # the constant of every code object without a docstring
                        visit(c, d - 1)
                # the data globals its code names (functions, types and modules are skipped above)
                g = o.__globals__
                for name in o.__code__.co_names:
                    if name in g and not isinstance(g[name], (types.FunctionType, type, types.ModuleType)):
                        visit(g[name], d - 1)
            return
        if isinstance(o, types.MethodType):
            visit(o.__self__, d - 1)
            visit(o.__func__, d - 1)
            return
        if isinstance(o, types.BuiltinFunctionType) or type(o).__name__ in ("native_function", "native_method"):
            owner = getattr(o, "__self__", None)
            if owner is not None and not isinstance(owner, (types.ModuleType, type)):
                visit(owner, d - 1)
            return
        if type(o).__name__ == "partial" and hasattr(o, "func"):
            visit(o.func, d - 1)
            for v in o.args + tuple(o.keywords.values()):
                visit(v, d - 1)
            return
        if isinstance(o, _OPAQUE) or callable(o) and not hasattr(o, "__dict__"):
            return
        if isinstance(o, (list, set)):  # made afresh, and may be what a module keeps
            found.append(o)
        if isinstance(o, types.ModuleType) and sys.modules.get(o.__name__) is not o:
            found.append(o)  # a stand-in module the case puts in place
            return
        if isinstance(o, _CONTAINERS):
            for v in o:
                visit(v, d - 1)
            return
        if isinstance(o, dict):
            for k, v in o.items():
                visit(k, d - 1)
                visit(v, d - 1)
            return
        attrs = getattr(o, "__dict__", None)
        if type(o).__module__.startswith("orvane."):  # the modules' own instances: the subjects
            found.append(o)
            return
        if isinstance(attrs, dict) and attrs:
            for v in attrs.values():
                visit(v, d - 1)
            return
        found.append(o)

    visit(thunk, depth)
    return found


def _is_module_callable(fn):
    if isinstance(fn, types.MethodType):
        fn = fn.__func__
    if isinstance(fn, type):
        return fn.__module__.startswith("orvane.")
    return type(fn).__module__ == "orvane"


def traced_inputs(thunk):
    """(objects, result) of one run of the thunk: the first argument of every
    call it makes into the modules, and the local variables of the frame
    making that call (objects the case builds as it runs)."""
    found = []
    mon = sys.monitoring
    tool = next((t for t in (mon.DEBUGGER_ID, mon.COVERAGE_ID, mon.PROFILER_ID, mon.OPTIMIZER_ID)
                 if mon.get_tool(t) is None), None)
    if tool is None:
        return found, thunk()

    here = str(HERE)

    def on_call(code, offset, fn, arg0):
        # calls made by the case's own code only (not by the modules' Python dependencies)
        if not code.co_filename.startswith(here) or code.co_name == "<module>" or not _is_module_callable(fn):
            return
        if arg0 is not mon.MISSING:
            found.append(arg0)
        found.extend(sys._getframe(1).f_locals.values())

    mon.use_tool_id(tool, "leakcheck")
    try:
        mon.register_callback(tool, mon.events.CALL, on_call)
        mon.set_events(tool, mon.events.CALL)
        try:
            result = thunk()
        finally:
            mon.set_events(tool, 0)
            mon.register_callback(tool, mon.events.CALL, None)
    finally:
        mon.free_tool_id(tool)
    return found, result


def planted(thunk):
    """The thunk, with one extra reference per call planted on each object
    the case hands the modules (its inputs; for a case without any, the
    leaves of what it returned); undo() takes them back."""
    incref = ctypes.pythonapi.Py_IncRef
    incref.argtypes = [ctypes.py_object]
    decref = ctypes.pythonapi.Py_DecRef
    decref.argtypes = [ctypes.py_object]
    dynamic, result = traced_inputs(thunk)
    objs = inputs(thunk)
    known = {id(o) for o in objs}
    for d in dynamic:
        for o in inputs(d, depth=4):
            if id(o) not in known:
                known.add(id(o))
                objs.append(o)
    if not objs and result is not None:
        objs = inputs(result, depth=3)
    given = []

    def run():
        thunk()
        for o in objs:
            incref(o)
        given.extend(objs)

    def undo():
        for o in given:
            decref(o)
        given.clear()

    return run, undo, objs


def refused(thunk, rounds=3, number=20):
    """None when the measure sees a leak planted on the case's objects (one
    reference per call, well above what the case's own runs change);
    otherwise why the case is refused. A case whose own counts move by more
    than that at this size is measured again, five times longer."""
    run, undo, objs = planted(thunk)
    try:
        for n in (number, 5 * number):
            base, _ = measure(thunk, rounds, n)
            refs, _ = measure(run, rounds, n)
            if all(r - b >= n // 2 for r, b in zip(refs, base)):
                return None
    finally:
        undo()
    shown = ", ".join(repr(o)[:30] for o in objs[:6]) or "none"
    return f"a leak planted on its objects went unseen (refs {refs}, unplanted {base}); its objects: {shown}"


def refusal_works():
    """The refusal itself, on cases of known kind: two that cannot see a
    leak (a small int; a foreign config whose one attribute is a small int)
    must be refused, the same calls with counted objects must not be."""
    from orvane.jit import hotgate
    from orvane.monitoring import statfold

    def config(value):
        return types.SimpleNamespace(initial_threshold=value)

    small, large = config(50), config(500)
    shapes = [
        (True, lambda: statfold.CounterAggregator(3)),
        (True, lambda: hotgate.Hotgate(small)),
        (False, lambda: statfold.CounterAggregator(300)),
        (False, lambda: hotgate.Hotgate(large)),
    ]
    return all(bool(refused(thunk)) is blind for blind, thunk in shapes)


def main():
    if not hasattr(sys, "gettotalrefcount"):
        print("leakcheck: needs a debug interpreter (python3.14-dbg)", file=sys.stderr)
        return 2
    ap = argparse.ArgumentParser()
    ap.add_argument("-k", action="append", default=[], help="only cases whose name contains this")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--number", type=int, default=200)
    ap.add_argument("--no-refusal", action="store_true", help="skip the planted-leak check of each case")
    ap.add_argument("--refusal-only", action="store_true", help="only the planted-leak check of each case")
    opts = ap.parse_args()
    leaks = 0
    count = 0
    blind = 0
    if not opts.no_refusal and not refusal_works():
        print("leakcheck: the planted-leak check does not tell blind cases from seeing ones")
        return 1
    for name, thunk in load_cases(opts.k):
        count += 1
        if not opts.no_refusal:
            try:
                why = refused(thunk)
            except Exception as exc:
                why = f"{type(exc).__name__}: {exc}"
            if why:
                blind += 1
                print(f"BLIND {name}: {why}")
                continue
        if opts.refusal_only:
            continue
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
    print(f"leakcheck: {count} cases, {leaks} leaking or failing, {blind} refused as unable to see a leak")
    return 1 if leaks or blind or not count else 0


if __name__ == "__main__":
    sys.exit(main())

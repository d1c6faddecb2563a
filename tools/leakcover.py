"""Lists the public callables of the installed extension modules that no
leak case exercises.

Every case of tools/leak/*.py is run once with call monitoring on; a function,
method or constructor counts as covered when some case's thunk calls it
(directly, or through repr(), len(), bool() for the matching slot methods).
Calls made while a case file sets up its objects do not count: only what the
leak check repeats is covered.

    python tools/leakcover.py       # prints the uncovered callables; exit 1 if any
"""

import copy
import importlib
import pathlib
import pickle
import sys

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import orvane  # noqa: E402

NOT_METHODS = {"__new__", "__init_subclass__", "__subclasshook__", "__class_getitem__", "__doc__", "__module__",
               "__dict__", "__weakref__", "__annotations__", "__qualname__", "__firstlineno__",
               "__static_attributes__", "__parameters__", "__orig_bases__", "__slots__"}

# builtins that reach a type's slot method
SLOT_CALLERS = {repr: "__repr__", len: "__len__", bool: "__bool__", str: "__repr__", pickle.dumps: "__reduce__",
                copy.copy: "__reduce__", copy.deepcopy: "__reduce__"}


def installed_modules():
    mods = []
    for name in orvane.EXTENSION_MODULES:
        try:
            mods.append(importlib.import_module(name))
        except ImportError:
            continue
    return mods


def public_callables(mods):
    """{key: (kind, obj, owner)} for every function, type and method the modules define."""
    out = {}
    for mod in mods:
        short = mod.__name__.rsplit(".", 1)[1]
        for name, obj in vars(mod).items():
            if name.startswith("__") or getattr(obj, "__module__", None) != mod.__name__:
                continue
            if isinstance(obj, type):
                out[f"{short}.{name}"] = ("type", obj, None)
                for attr, desc in vars(obj).items():
                    if attr in NOT_METHODS or hasattr(desc, "__set__") or isinstance(desc, property):
                        continue
                    if callable(desc) or isinstance(desc, (staticmethod, classmethod)):
                        out[f"{short}.{name}.{attr}"] = ("method", desc, obj)
            elif callable(obj):
                out[f"{short}.{name}"] = ("function", obj, None)
    return out


def _index(everything):
    by_id, by_owner_name = {}, {}
    for key, (kind, obj, owner) in everything.items():
        # aliases (py_load = load) share one object: a call covers every name
        by_id.setdefault(id(obj), []).append(key)
        if isinstance(obj, (staticmethod, classmethod)):
            by_id.setdefault(id(obj.__func__), []).append(key)
        if owner is not None:
            by_owner_name[(owner, key.rsplit(".", 1)[1])] = [key]
    return by_id, by_owner_name


def _method_key(by_owner_name, tp, name):
    for klass in tp.__mro__:
        key = by_owner_name.get((klass, name))
        if key:
            return key
    return None


def covered(mods, cases=None):
    """(set of covered keys, errors of cases) after running every case once."""
    import leakcheck

    everything = public_callables(mods)
    by_id, by_owner_name = _index(everything)
    hit = set()
    mon = sys.monitoring
    tool = mon.DEBUGGER_ID
    for candidate in (mon.DEBUGGER_ID, mon.COVERAGE_ID, mon.PROFILER_ID, mon.OPTIMIZER_ID):
        if mon.get_tool(candidate) is None:
            tool = candidate
            break

    def on_call(code, offset, fn, arg0):
        key = by_id.get(id(fn))
        if key is None:
            func = getattr(fn, "__func__", None)
            if func is not None:
                key = by_id.get(id(func))
        if key is None:
            owner = getattr(fn, "__self__", None)
            name = getattr(fn, "__name__", None)
            if owner is not None and name and not isinstance(owner, type(sys)):
                key = _method_key(by_owner_name, type(owner) if not isinstance(owner, type) else owner, name)
        if key is None and arg0 is not mon.MISSING:
            try:
                slot = SLOT_CALLERS.get(fn)
            except TypeError:
                slot = None
            if slot:
                key = _method_key(by_owner_name, type(arg0), slot)
        if key:
            hit.update(key)
        if isinstance(fn, type):
            # a constructor call also runs the type's own __init__
            init = _method_key(by_owner_name, fn, "__init__")
            if init:
                hit.update(init)

    if cases is None:
        cases = list(leakcheck.load_cases([]))  # the case files set up their objects here
    errors = []
    mon.use_tool_id(tool, "leakcover")
    try:
        mon.register_callback(tool, mon.events.CALL, on_call)
        for name, thunk in cases:
            mon.set_events(tool, mon.events.CALL)
            try:
                thunk()
            except Exception as exc:
                errors.append(f"{name}: {type(exc).__name__}: {exc}")
            finally:
                mon.set_events(tool, 0)
    finally:
        mon.register_callback(tool, mon.events.CALL, None)
        mon.free_tool_id(tool)
    return hit, errors


def uncovered(mods=None):
    mods = installed_modules() if mods is None else mods
    everything = public_callables(mods)
    hit, errors = covered(mods)
    return sorted(k for k in everything if k not in hit), errors


def main():
    missing, errors = uncovered()
    for e in errors:
        print(f"ERROR in case {e}")
    for key in missing:
        print(f"no leak case: {key}")
    print(f"leakcover: {len(missing)} public callables without a leak case")
    return 1 if missing or errors else 0


if __name__ == "__main__":
    sys.exit(main())

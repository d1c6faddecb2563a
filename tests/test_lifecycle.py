"""Objects that Python code reaches before their constructor has finished, or
after it failed: a subclass's __del__, gc.get_objects() from an argument's
conversion. Every method of such an object raises RuntimeError
"<type name> object is not initialised"; nothing crashes. Each case runs in a
child interpreter, so that a crash is a failure and not a dead test run."""

import gc
import json
import pathlib

import pytest

from lifecycle_harness import all_refused, default_args, extension_types

TESTS = str(pathlib.Path(__file__).resolve().parent)
TYPES = extension_types()
BASETYPE = 1 << 10


def child(python, key, body):
    prelude = f"""
import gc, json, sys, types
sys.path.insert(0, {TESTS!r})
from lifecycle_harness import *
mod, cls = extension_types()[{key!r}]
"""
    proc = python(prelude + body)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def tracked(cls):
    return gc.is_tracked(cls(*default_args(cls)))


# ------------------------------------------------------------------ a subclass's __del__

DEL_BODY = """
reports = []

class Sub(cls):
    def __del__(self):
        reports.append(exercise(self))

def attempt(args, threading=None):
    saved = getattr(mod, "threading", None)
    if threading is not None:
        mod.threading = threading
    try:
        Sub(*args)
        failed = False
    except Exception:
        failed = True
    finally:
        if threading is not None:
            mod.threading = saved
    gc.collect()
    return failed

cases = [(f"argument {i} fails", default_args(cls, i) + [Boom()]) for i in range(len(ctor_params(cls)))]
cases.append(("one argument too many", default_args(cls) + [1]))
out = []
for name, args in cases:
    out.append((name, attempt(args)))
if hasattr(mod, "threading"):
    out.append(("threading.Lock() fails", attempt(default_args(cls), failing_lock_module())))
print(json.dumps([(name, failed, report) for (name, failed), report in zip(out, reports, strict=True)]))
"""


@pytest.mark.parametrize("key", sorted(TYPES))
def test_subclass_del_after_each_failing_argument(python, key):
    cls = TYPES[key][1]
    if not cls.__flags__ & BASETYPE:
        pytest.skip("not subclassable")
    results = child(python, key, DEL_BODY)
    for name, failed, report in results:
        # a failed constructor leaves an object whose every method refuses;
        # a successful one leaves a usable object
        assert all_refused(report) == failed, (name, report)


# ------------------------------------------------------------------ gc.get_objects() from a conversion

GRAB_BODY = """
import threading
results = []

before = []  # the instances themselves: a freed id may come back

def attempt(mode, make_args, threading_ns=None):
    grabbed, during = [], []
    gc.collect()
    before.clear()
    before.extend(o for o in gc.get_objects() if type(o) is cls)
    saved = getattr(mod, "threading", None)
    if threading_ns is not None:
        mod.threading = threading_ns(grabbed, during)
    try:
        made = cls(*make_args(grabbed, during))
        failed = False
    except Exception:
        made, failed = None, True
    finally:
        if threading_ns is not None:
            mod.threading = saved
    after = [exercise(o) for o in grabbed]
    results.append(dict(mode=mode, failed=failed, grabbed=len(grabbed), during=during, after=after,
                        same=[o is made for o in grabbed]))

def grab(grabbed, during, reenter):
    new = [o for o in gc.get_objects() if type(o) is cls and not any(o is b for b in before)]
    grabbed.extend(new)
    if reenter:
        during.extend(exercise(o) for o in new)

def hostile(dunder, reenter, grabbed, during):
    def convert(self):
        grab(grabbed, during, reenter)
        if reenter:
            return 8.0 if dunder == "__float__" else 8
        raise ValueError("grabbed")
    def attr(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return type(self)()
    return type("Hostile", (), {dunder: convert, "__getattr__": attr})()

def lock_module(reenter):
    def make(grabbed, during):
        def lock():
            grab(grabbed, during, reenter)
            if reenter:
                return threading.Lock()
            raise OSError("grabbed")
        return types.SimpleNamespace(Lock=lock)
    return make

n = len(ctor_params(cls))
for reenter in (False, True):
    for i in range(n):
        for dunder in ("__index__", "__int__", "__float__"):
            attempt(f"argument {i} {dunder} reenter={reenter}",
                    lambda g, d: default_args(cls, i) + [hostile(dunder, reenter, g, d)])
    if hasattr(mod, "threading"):
        attempt(f"threading.Lock() reenter={reenter}", lambda g, d: default_args(cls), lock_module(reenter))
print(json.dumps(results))
"""


@pytest.mark.parametrize("key", sorted(k for k, (_, cls) in TYPES.items() if tracked(cls)))
def test_instance_grabbed_while_constructed(python, key):
    """Only instances the collector tracks can be found by gc.get_objects()."""
    results = child(python, key, GRAB_BODY)
    assert sum(r["grabbed"] for r in results) > 0
    for r in results:
        # a method called while the constructor is still running refuses
        for report in r["during"]:
            assert all_refused(report), (r["mode"], report)
        for report, same in zip(r["after"], r["same"]):
            if r["failed"]:
                assert all_refused(report), (r["mode"], report)
            else:  # the very object the constructor returned, now usable
                assert same and not all_refused(report), (r["mode"], report)


# ------------------------------------------------------------------ construction runs once

REINIT = [
    ("blockfit.FastRedBlackTree", lambda t: t.insert(64, "a"), (5,), lambda t: t.find_all_exact(64) == ["a"]),
    ("lockstep.AtomicPointer", lambda p: p.store("x"), (None,), lambda p: (p.load(), p.get_version()) == ("x", 1)),
    ("lockstep.AtomicCounter", lambda c: c.store(5), (9,), lambda c: c.load() == 5),
    ("lockstep.LockFreeStack", lambda s: s.push(1), (), lambda s: s.size() == 1),
    ("slabkit.FastBucketAllocator", lambda a: a.add_to_bucket(0, 8), (16,), lambda a: a.remove_from_bucket(8) == 0),
    ("statfold.CounterAggregator", lambda a: a.update(0, 2.0), (5,), lambda a: a.get_stats(0)["count"] == 1),
]


@pytest.mark.parametrize("key, fill, args, check", REINIT, ids=[r[0] for r in REINIT])
def test_init_again_does_not_reconstruct(key, fill, args, check):
    """Construction happens once, in __new__: calling __init__ again (directly
    or from a subclass's __init__) neither resets nor re-runs it."""
    cls = TYPES[key][1]

    class Sub(cls):
        def __init__(self):
            super().__init__()
            fill(self)
            super().__init__()

    obj = cls()
    fill(obj)
    obj.__init__(*args)
    assert check(obj)
    assert check(Sub())


# ------------------------------------------------------------------ attributes assigned while constructed

import threading  # noqa: E402
import types  # noqa: E402
import weakref  # noqa: E402

from lifecycle_harness import properties  # noqa: E402

WITH_PROPERTIES = sorted(k for k, (mod, cls) in TYPES.items()
                         if properties(cls) and hasattr(mod, "threading") and tracked(cls))


@pytest.mark.parametrize("key", WITH_PROPERTIES)
def test_attribute_assigned_while_constructed_is_released(monkeypatch, key):
    """Python code run by the constructor (here threading.Lock()) may assign
    the attributes of the half-built object; whatever the constructor then
    stores in their place, the values assigned are not kept alive."""
    mod, cls = TYPES[key]
    names = properties(cls)
    before = [o for o in gc.get_objects() if type(o) is cls]
    assigned = []

    class Value:
        pass

    def lock():
        for o in gc.get_objects():
            if type(o) is cls and not any(o is b for b in before):
                for name in names:
                    v = Value()
                    try:
                        setattr(o, name, v)
                    except Exception:  # noqa: BLE001 - a refusal is fine too
                        continue
                    assigned.append(weakref.ref(v))
        return threading.Lock()

    monkeypatch.setattr(mod, "threading", types.SimpleNamespace(Lock=lock))
    obj = cls(*default_args(cls))
    monkeypatch.undo()
    if not assigned:
        pytest.skip("no attribute is writable")
    del obj
    gc.collect()
    assert [r for r in assigned if r() is not None] == []


# ------------------------------------------------------------------ a failed subclass hook

def test_allocator_kept_by_a_failing_init_buckets_is_not_initialised():
    """FastBucketAllocator lets a subclass's _init_buckets use the object during
    construction; when that hook fails, an object it kept refuses like any
    other failed one."""
    from lifecycle_harness import exercise
    from orvane.memory import slabkit

    kept = []

    class Sub(slabkit.FastBucketAllocator):
        def _init_buckets(self):
            kept.append(self)
            super()._init_buckets()
            assert self.add_to_bucket(0, 16) is True  # usable while it runs
            raise ValueError("hook failed")

    with pytest.raises(ValueError, match="hook failed"):
        Sub()
    del Sub._init_buckets  # exercise the native methods only
    assert all_refused(exercise(kept[0]))

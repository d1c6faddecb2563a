"""The collector sees every Python reference an extension object holds, so a
cycle through any of them is collected, and an object the collector has
cleared stays safe to use."""

import gc
import json
import pathlib
import types
import weakref

import pytest

from lifecycle_harness import default_args, extension_types

TESTS = str(pathlib.Path(__file__).resolve().parent)
TYPES = extension_types()


class Holder:
    """Something held by an extension object that refers back to it."""

    back = None

    def increment(self, *a):  # enough of a counter for the tree's sampling
        return 1

    def load(self):
        return 0


def tree_counter(monkeypatch, h):
    from orvane.memory import blockfit
    monkeypatch.setattr(blockfit, "AtomicCounter", lambda value: h)
    return blockfit.FastRedBlackTree()


def config_subclass(h):
    from orvane.jit import hotgate

    class Config(hotgate.PolicyConfig):
        pass

    cfg = Config()
    cfg.h = h
    return hotgate.Hotgate(cfg), cfg


def _m(name):
    return TYPES[name][0]


HELD = [
    ("AtomicPointer initial value", lambda mp, h: (_m("lockstep.AtomicPointer").AtomicPointer(h), h)),
    ("AtomicPointer stored value", lambda mp, h: (_stored(h), h)),
    ("LockFreeStack item", lambda mp, h: (_pushed(h), h)),
    ("LockFreeStatistics public counter", lambda mp, h: (_stat_attr(h), h)),
    ("FastRedBlackTree block in a tree node", lambda mp, h: (_tree_with(h, 1), h)),
    ("FastRedBlackTree block in a chain", lambda mp, h: (_tree_with(h, 3), h)),
    ("FastRedBlackTree counter", lambda mp, h: (tree_counter(mp, h), h)),
    ("Hotgate config", lambda mp, h: config_subclass(h)),
]


def _stored(h):
    p = _m("lockstep.AtomicPointer").AtomicPointer()
    p.store(h)
    return p


def _pushed(h):
    s = _m("lockstep.LockFreeStack").LockFreeStack()
    s.push(1)
    s.push(h)
    s.push(2)
    return s


def _stat_attr(h):
    s = _m("lockstep.LockFreeStatistics").LockFreeStatistics()
    s.bytes_reserved = h
    return s


def _tree_with(h, position):
    """A tree holding h among other blocks of its size: first (the tree node)
    or later (on the chain)."""
    t = _m("blockfit.FastRedBlackTree").FastRedBlackTree()
    for size in (32, 128):
        t.insert(size, object())
    for i in range(1, 4):
        t.insert(64, h if i == position else object())
    return t


@pytest.mark.parametrize("make", [c[1] for c in HELD], ids=[c[0] for c in HELD])
def test_cycle_through_held_reference_is_collected(monkeypatch, make):
    container, held = make(monkeypatch, Holder())
    monkeypatch.undo()
    assert any(r is held for r in gc.get_referents(container)), "the collector does not see a held reference"
    held.back = container
    dead = weakref.ref(held)
    del container, held
    gc.collect()
    assert dead() is None, "a cycle through a held reference was not collected"


class Lock:
    """A replaced threading.Lock: a Python object that can refer back."""

    back = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


@pytest.mark.parametrize("key", sorted(TYPES))
def test_locks_are_visited_and_cycles_through_them_collected(monkeypatch, key):
    mod, cls = TYPES[key]
    made = []

    def lock():
        made.append(Lock())
        return made[-1]

    if hasattr(mod, "threading"):
        monkeypatch.setattr(mod, "threading", types.SimpleNamespace(Lock=lock))
    obj = cls(*default_args(cls))
    monkeypatch.undo()
    if not made:  # it holds no lock: then it holds no Python object at all
        assert not gc.is_tracked(obj)
        return
    referents = gc.get_referents(obj)
    assert all(any(r is lk for r in referents) for lk in made)
    for lk in made:
        lk.back = obj
    dead = [weakref.ref(lk) for lk in made]
    del obj, made, lk, referents
    gc.collect()
    assert all(d() is None for d in dead)


def test_every_lock_is_reported_with_the_interpreter_lock():
    """Also the interpreter's own lock, when threading.Lock is not replaced."""
    from orvane.memory import blockfit, lockstep
    lock_type = type(lockstep.threading.Lock())
    for obj, n in ((blockfit.FastRedBlackTree(), 2), (lockstep.AtomicPointer(), 1), (lockstep.LockFreeStack(), 1),
                   (lockstep.LockFreeStatistics(), 1)):
        assert sum(type(r) is lock_type for r in gc.get_referents(obj)) == n, obj


# ------------------------------------------------------------------ after the collector's clear

CLEARED_BODY = """
import ctypes, gc, json, sys
sys.path.insert(0, {tests!r})
from lifecycle_harness import *
mod, cls = extension_types()[{key!r}]
get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype = ctypes.c_void_p
get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(cls, 51))  # Py_tp_clear
obj = cls(*default_args(cls))
for _ in range(3):
    exercise(obj)  # fill it through its own methods
tp_clear(obj)
left = [type(r).__name__ for r in gc.get_referents(obj) if r is not None and r is not cls]
first = exercise(obj)
tp_clear(obj)
exercise(obj)
del obj
gc.collect()
print(json.dumps(dict(left=left, results=first)))
"""


@pytest.mark.parametrize("key", sorted(k for k, (_, cls) in TYPES.items() if gc.is_tracked(cls(*default_args(cls)))))
def test_cleared_object_stays_safe(python, key):
    """What the collector's clear leaves behind holds nothing, and every
    method on it raises or works; none crashes (checked in a child)."""
    proc = python(CLEARED_BODY.format(tests=TESTS, key=key))
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["left"] == []
    assert out["results"]

"""Leak cases for orvane.memory.lockstep that tools/leakcover.py found
missing: the pickling refusal of every extension type; attributes assigned
on a half-built statistics object."""

import gc
import threading
import types

from leakrefusal import pickling_cases
from orvane.memory import lockstep as m

TYPES = ("AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics", "PerformanceTimer")


def _assigned_while_constructed():
    """LockFreeStatistics() whose threading.Lock() assigns an attribute of the
    half-built object, which the constructor then replaces."""
    before = [o for o in gc.get_objects() if type(o) is m.LockFreeStatistics]

    def lock():
        for o in gc.get_objects():
            if type(o) is m.LockFreeStatistics and not any(o is b for b in before):
                o.bytes_reserved = [1]
        return threading.Lock()

    saved = m.threading
    m.threading = types.SimpleNamespace(Lock=lock)
    try:
        m.LockFreeStatistics()
    finally:
        m.threading = saved


def cases():
    yield from pickling_cases({name: getattr(m, name)() for name in TYPES if hasattr(m, name)})
    yield "LockFreeStatistics attribute assigned while constructed", _assigned_while_constructed

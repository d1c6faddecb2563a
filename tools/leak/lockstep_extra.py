"""Leak cases for orvane.memory.lockstep that tools/leakcover.py found
missing: the pickling refusal of every extension type, with its binding errors."""

from leakcheck import expect
from orvane.memory import lockstep as m

TYPES = ("AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics", "PerformanceTimer")


def cases():
    for name in TYPES:
        tp = getattr(m, name, None)
        if tp is None:
            continue
        obj = tp()
        yield f"{name}.__reduce__", expect(TypeError, obj.__reduce__)
        yield f"{name}.__reduce__ extra", expect(TypeError, obj.__reduce__, 1)
        yield f"{name}.__setstate__", expect(TypeError, obj.__setstate__, {"x": [1]})
        yield f"{name}.__setstate__ missing", expect(TypeError, obj.__setstate__)
        yield f"{name}.__setstate__ keyword", expect(TypeError, obj.__setstate__, state=None, x=1)

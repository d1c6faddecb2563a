"""Leak cases for orvane.memory.lockstep that tools/leakcover.py found
missing: the pickling refusal of every extension type."""

from leakrefusal import pickling_cases
from orvane.memory import lockstep as m

TYPES = ("AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics", "PerformanceTimer")


def cases():
    yield from pickling_cases({name: getattr(m, name)() for name in TYPES if hasattr(m, name)})

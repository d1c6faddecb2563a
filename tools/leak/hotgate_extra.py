"""Leak cases for orvane.jit.hotgate that tools/leakcover.py found missing:
the pickling refusal of every extension type."""

from leakrefusal import pickling_cases
from orvane.jit import hotgate as m


def cases():
    yield from pickling_cases({"PolicyConfig": m.PolicyConfig(), "FunctionMetrics": m.FunctionMetrics(),
                               "Hotgate": m.Hotgate()})

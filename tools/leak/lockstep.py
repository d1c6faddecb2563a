"""Leak cases for orvane.memory.lockstep."""

import pickle

from leakcheck import expect
from orvane.memory import lockstep as m


def cases():
    c = m.AtomicCounter(5)
    yield "AtomicCounter()", lambda: m.AtomicCounter()
    yield "AtomicCounter(initial_value=)", lambda: m.AtomicCounter(initial_value=3)
    yield "AtomicCounter(float)", lambda: m.AtomicCounter(7.9)
    yield "AtomicCounter too many", expect(TypeError, m.AtomicCounter, 1, 2)
    yield "AtomicCounter overflow", expect(OverflowError, m.AtomicCounter, 2**63)
    yield "AtomicCounter bad keyword", expect(TypeError, m.AtomicCounter, x=1)
    yield "AtomicCounter bad type", expect(TypeError, m.AtomicCounter, "1")
    yield "load", c.load
    yield "store", lambda: c.store(3)
    yield "increment", c.increment
    yield "increment(delta=)", lambda: c.increment(delta=2)
    yield "decrement", lambda: c.decrement(2)
    yield "compare_and_swap", lambda: c.compare_and_swap(1, 2)
    yield "fetch_and_add", lambda: c.fetch_and_add(1)
    yield "py_increment", c.py_increment
    yield "load extra arg", expect(TypeError, c.load, 1)
    yield "load keyword", expect(TypeError, c.load, x=1)
    yield "store missing", expect(TypeError, c.store)
    yield "store twice", expect(TypeError, c.store, 1, value=2)
    yield "store non-int", expect(TypeError, c.store, "x")
    yield "store overflow", expect(OverflowError, c.store, 2**64)
    yield "store bad __int__", expect(TypeError, c.store, BadInt())
    yield "pickle", expect(TypeError, pickle.dumps, c)
    yield "__setstate__", expect(TypeError, c.__setstate__, None)
    yield "repr", lambda: repr(c)
    w = m.AtomicCounterWrapper(1)
    yield "Wrapper()", lambda: m.AtomicCounterWrapper(2)
    yield "Wrapper bad type", expect(TypeError, m.AtomicCounterWrapper, "x")
    yield "Wrapper.load", w.load
    yield "Wrapper.store", lambda: w.store(4)
    yield "Wrapper.increment", lambda: w.increment(2.5)
    yield "Wrapper.decrement", w.decrement
    yield "Wrapper.compare_and_swap", lambda: w.compare_and_swap(4, 5)
    yield "Wrapper.fetch_and_add", lambda: w.fetch_and_add(1)
    yield "Wrapper.store bad", expect(TypeError, w.store, None)
    fake = m.AtomicCounterWrapper(0)
    fake._counter = FakeCounter()
    yield "Wrapper over fake counter", lambda: (fake.load(), fake.increment())
    bad = m.AtomicCounterWrapper(0)
    bad._counter = FakeCounter(result="x")
    yield "Wrapper bad result", expect(TypeError, bad.load)


class BadInt:
    def __int__(self):
        return "x"


class FakeCounter:
    def __init__(self, result=1.5):
        self.result = result

    def py_load(self):
        return self.result

    def py_increment(self, delta):
        return self.result

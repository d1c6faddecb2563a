"""Leak cases for orvane.monitoring.statfold."""

import math
import pickle

from leakcheck import expect
from orvane.monitoring import statfold as m


class Override(m.CounterAggregator):
    def get_stats(self, counter_id):
        return {"id": counter_id}


class BadOverride(m.CounterAggregator):
    def get_stats(self, counter_id):
        return 1


class FakeThreading:
    class Lock:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return None


def with_fake_lock():
    real = m.threading
    m.threading = FakeThreading
    try:
        a = m.CounterAggregator(2)
    finally:
        m.threading = real
    a.update(0, 1.0)
    a.get_stats(0)
    a.reset(0)
    a.reset_all()
    a.get_all_stats()


def cases():
    a = m.CounterAggregator(8)
    for i in (1, 5):
        a.update(i, 2.0)
    sub = Override(4)
    sub.update(2, 1.0)
    bad = BadOverride(2)
    bad.update(0, 1.0)
    yield "CounterAggregator()", lambda: m.CounterAggregator()
    yield "CounterAggregator(num_counters=)", lambda: m.CounterAggregator(num_counters=300)
    yield "CounterAggregator(0)", lambda: m.CounterAggregator(0.5)
    yield "CounterAggregator negative", expect(MemoryError, m.CounterAggregator, -1000)
    yield "CounterAggregator overflow", expect(OverflowError, m.CounterAggregator, 2**31)
    yield "CounterAggregator huge", expect(OverflowError, m.CounterAggregator, 2**70)
    yield "CounterAggregator bad type", expect(TypeError, m.CounterAggregator, "1 0")
    yield "CounterAggregator too many", expect(TypeError, m.CounterAggregator, 1000, 2000)
    yield "CounterAggregator bad keyword", expect(TypeError, m.CounterAggregator, x=1.5)
    yield "create_aggregator", lambda: m.create_aggregator(400)
    yield "create_aggregator()", m.create_aggregator
    yield "create_aggregator negative", expect(MemoryError, m.create_aggregator, -5000)
    yield "update", lambda: a.update(3, 1.5)
    yield "update keywords", lambda: a.update(value=1.0, counter_id=2)
    yield "update nan", lambda: a.update(4, math.nan)
    yield "update out of range", expect(IndexError, a.update, 8, 1.0)
    yield "update negative id", expect(IndexError, a.update, -1, 1.0)
    yield "update bad value", expect(TypeError, a.update, 0, "x")
    yield "update bad id", expect(TypeError, a.update, None, 1.0)
    yield "update id overflow", expect(OverflowError, a.update, 2**40, 1.0)
    yield "update missing", expect(TypeError, a.update, 1)
    yield "update twice", expect(TypeError, a.update, 1, 2.0, counter_id=1)
    yield "get_stats", lambda: a.get_stats(1)
    yield "get_stats empty", lambda: a.get_stats(0)
    yield "get_stats out of range", expect(IndexError, a.get_stats, 99)
    yield "reset", lambda: a.reset(6)
    yield "reset out of range", expect(IndexError, a.reset, -3)
    yield "reset_all", m.CounterAggregator(3).reset_all
    yield "reset_all keyword", expect(TypeError, a.reset_all, x=1)
    yield "get_all_stats", a.get_all_stats
    yield "get_all_stats override", sub.get_all_stats
    yield "get_all_stats bad override", expect(TypeError, bad.get_all_stats)
    yield "fake lock", with_fake_lock
    yield "pickle", expect(TypeError, pickle.dumps, a)
    yield "__setstate__", expect(TypeError, a.__setstate__, None)
    yield "repr", lambda: repr(a)

"""Leak cases for orvane.memory.lockstep."""

import pickle

from leakcheck import expect
from orvane.memory import lockstep as m


def cases():
    c = m.AtomicCounter(5)
    yield "AtomicCounter()", lambda: m.AtomicCounter()
    yield "AtomicCounter(initial_value=)", lambda: m.AtomicCounter(initial_value=3000)
    yield "AtomicCounter(float)", lambda: m.AtomicCounter(7.9)
    yield "AtomicCounter too many", expect(TypeError, m.AtomicCounter, 1000, 2000)
    yield "AtomicCounter overflow", expect(OverflowError, m.AtomicCounter, 2**63)
    yield "AtomicCounter bad keyword", expect(TypeError, m.AtomicCounter, x=1.5)
    yield "AtomicCounter bad type", expect(TypeError, m.AtomicCounter, "1 0")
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
    yield "Wrapper()", lambda: m.AtomicCounterWrapper(2000)
    yield "Wrapper bad type", expect(TypeError, m.AtomicCounterWrapper, "x y")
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


# ---------------------------------------------------------------- AtomicPointer, LockFreeStack,
# LockFreeStatistics, PerformanceTimer

import types  # noqa: E402

_counter_cases = cases


def cases():  # noqa: F811
    yield from _counter_cases()
    yield from _type_cases()


class Holder:
    pass


class RaisingLock:
    def __enter__(self):
        raise RuntimeError("enter")

    def __exit__(self, *exc):
        return False


class PlainLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def with_threading(lock_cls, fn):
    """Run fn() while the module's threading.Lock() makes lock_cls instances."""

    def thunk():
        saved = m.threading
        m.threading = types.SimpleNamespace(Lock=lock_cls)
        try:
            fn()
        finally:
            m.threading = saved

    return thunk


def with_clock(values, fn):
    """Run fn() with the module's time.perf_counter_ns answering `values` in turn."""

    def thunk():
        saved = m.time
        it = iter(values)
        m.time = types.SimpleNamespace(perf_counter_ns=lambda: next(it))
        try:
            fn()
        finally:
            m.time = saved

    return thunk


class Rec:
    def __init__(self, value=0):
        self.value = value

    def increment(self, *a):
        return None

    decrement = increment

    def load(self):
        return self.value

    def store(self, v):
        self.value = v

    def compare_and_swap(self, expected, new):
        self.value = new
        return True


def _stack_cycle():
    h = Holder()
    h.s = m.LockFreeStack()
    h.s.push(h)


def _pointer_cycle():
    h = Holder()
    h.p = m.AtomicPointer(h)
    h.p.store(h)


def _stats_cycle():
    h = Holder()
    h.st = m.LockFreeStatistics()
    h.st.bytes_reserved = h


def _filled_stack():
    s = m.LockFreeStack()
    for i in range(20):
        s.push([i])


def _alloc_failure():
    try:
        import _testcapi
    except ImportError:
        return
    s = m.LockFreeStack()
    item = [1]
    _testcapi.set_nomemory(0, 1)
    try:
        s.push(item)
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()


def _fake_stats(**values):
    st = m.LockFreeStatistics()
    for name in ("total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
                 "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
                 "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns",
                 "total_deallocation_time_ns"):
        setattr(st, name, Rec(values.get(name, 0)))
    return st


class PeaksStats(m.LockFreeStatistics):
    def _update_peaks(self, current_allocs, current_bytes):
        return None


class SubTimer(m.PerformanceTimer):
    def elapsed_ns(self):
        return 1500


def _type_cases():
    x = [1]
    p = m.AtomicPointer(x)
    yield "AtomicPointer()", lambda: m.AtomicPointer()
    yield "AtomicPointer(x)", lambda: m.AtomicPointer(x)
    yield "AtomicPointer(initial_value=)", lambda: m.AtomicPointer(initial_value=[2])
    yield "AtomicPointer too many", expect(TypeError, m.AtomicPointer, 1.5, 2.5)
    yield "AtomicPointer bad keyword", expect(TypeError, m.AtomicPointer, value=1.5)
    yield "AtomicPointer.load", p.load
    yield "AtomicPointer.store", lambda: p.store([3])
    yield "AtomicPointer.store None", lambda: (p.store(None), p.store(x))
    yield "AtomicPointer.compare_and_swap hit", lambda: p.compare_and_swap(p.load(), [4])
    yield "AtomicPointer.compare_and_swap miss", lambda: p.compare_and_swap(object(), [5])
    yield "AtomicPointer.compare_and_swap None", lambda: (p.store(None), p.compare_and_swap(None, [6]))
    yield "AtomicPointer.get_version", p.get_version
    yield "AtomicPointer.store missing", expect(TypeError, p.store)
    yield "AtomicPointer.load extra", expect(TypeError, p.load, 1)
    yield "AtomicPointer pickle", expect(TypeError, pickle.dumps, p)
    yield "AtomicPointer repr", lambda: (repr(p), repr(m.AtomicPointer()))
    yield "AtomicPointer cycle", _pointer_cycle
    yield "AtomicPointer custom lock", with_threading(PlainLock, lambda: m.AtomicPointer([1]).store([2]))
    yield "AtomicPointer lock enter error", with_threading(
        RaisingLock, expect(RuntimeError, lambda: m.AtomicPointer([1]).store([2])))

    s = m.LockFreeStack()
    yield "LockFreeStack()", lambda: m.LockFreeStack()
    yield "LockFreeStack(args ignored)", lambda: m.LockFreeStack(5, [1], k=2.5)
    yield "LockFreeStack push/pop", lambda: (s.push([1]), s.pop())
    yield "LockFreeStack push None", lambda: (s.push(None), s.pop())
    yield "LockFreeStack pop empty", s.pop
    yield "LockFreeStack is_empty", s.is_empty
    yield "LockFreeStack size", s.size
    yield "LockFreeStack destroyed full", _filled_stack
    yield "LockFreeStack push missing", expect(TypeError, s.push)
    yield "LockFreeStack pop keyword", expect(TypeError, s.pop, x=1)
    yield "LockFreeStack pickle", expect(TypeError, pickle.dumps, s)
    yield "LockFreeStack repr", lambda: repr(s)
    yield "LockFreeStack cycle", _stack_cycle
    yield "LockFreeStack node allocation failure", _alloc_failure
    yield "LockFreeStack custom lock", with_threading(
        PlainLock, lambda: (lambda st: (st.push([1]), st.is_empty(), st.pop()))(m.LockFreeStack()))
    yield "LockFreeStack pop, lock exit error", _pop_exit_raises
    yield "LockFreeStack lock enter error", with_threading(
        RaisingLock, expect(RuntimeError, lambda: m.LockFreeStack().push([1])))

    st = m.LockFreeStatistics()
    yield "LockFreeStatistics()", lambda: m.LockFreeStatistics(1.5, x=2.5)
    yield "record_allocation", lambda: st.record_allocation(100)
    yield "record_allocation all", lambda: st.record_allocation(50.5, False, 8, 1000)
    yield "record_allocation keywords", lambda: st.record_allocation(size=2**40, padding=True, time_ns=3)
    yield "record_deallocation", lambda: st.record_deallocation(10, 5)
    yield "_update_peaks", lambda: st._update_peaks(10**6, 2**62)
    yield "_update_peaks big", expect(OverflowError, st._update_peaks, 2**64, 0)
    yield "_update_peaks below", lambda: st._update_peaks(-(2**70), -1)
    yield "py_record_allocation", lambda: st.py_record_allocation(64, True, 4, 9)
    yield "py_record_allocation fallback", lambda: st.py_record_allocation(64.5, 0)
    yield "py_record_deallocation", lambda: st.py_record_deallocation(64, 2)
    yield "get_snapshot", st.get_snapshot
    yield "reset", st.reset
    yield "record_allocation bad size", expect(TypeError, st.record_allocation, "1")
    yield "record_allocation bad padding", expect(TypeError, st.record_allocation, 1, True, "8")
    yield "record_allocation bad truth", expect(ZeroDivisionError, st.record_allocation, 1,
                                                BadBool())
    yield "record_deallocation bad time", expect(TypeError, st.record_deallocation, 1, None)
    yield "_update_peaks bad", expect(TypeError, st._update_peaks, 1, "x")
    yield "py_record_allocation overflow", expect(OverflowError, st.py_record_allocation, 2**63, True)
    yield "py_record_allocation missing", expect(TypeError, st.py_record_allocation, 1)
    yield "py_record_deallocation bad", expect(TypeError, st.py_record_deallocation, None)
    yield "get_snapshot extra", expect(TypeError, st.get_snapshot, 1)
    yield "LockFreeStatistics pickle", expect(TypeError, pickle.dumps, st)
    yield "LockFreeStatistics attributes", lambda: _attributes(m.LockFreeStatistics())
    yield "LockFreeStatistics cycle", _stats_cycle
    fake = _fake_stats(current_allocations=3, bytes_allocated=2**70, total_allocations=2**62 + 1,
                       bucketed_allocations=7.5, total_deallocations=2, total_deallocation_time_ns=3)
    yield "fake counters record", lambda: (fake.record_allocation(1, False, 1, 1), fake.record_deallocation(1, 1))
    yield "fake counters py_record", lambda: (fake.py_record_allocation(1, True), fake.py_record_deallocation(1))
    yield "fake counters snapshot", fake.get_snapshot
    yield "fake counters reset", fake.reset
    yield "int subclass counters snapshot", _int_subclass_stats().get_snapshot
    broken = m.LockFreeStatistics()
    broken.bytes_allocated = None
    yield "missing counter record", expect(AttributeError, broken.record_allocation, 1)
    yield "missing counter reset", expect(AttributeError, broken.reset)
    yield "missing counter snapshot", expect(AttributeError, broken.get_snapshot)
    bad_load = _fake_stats(current_allocations="x")
    yield "bad loaded value", expect(TypeError, bad_load.record_allocation, 1)
    yield "bad snapshot value", expect(TypeError, _fake_stats(total_allocations="3").get_snapshot)
    sub = PeaksStats()
    yield "overridden _update_peaks", lambda: sub.record_allocation(5)
    yield "reset error under custom lock", with_threading(
        PlainLock, expect(AttributeError, lambda: _broken_reset()))

    t = m.PerformanceTimer()
    yield "PerformanceTimer()", lambda: m.PerformanceTimer(1.5, x=2.5)
    yield "PerformanceTimer.start", t.start
    yield "PerformanceTimer.elapsed_ns", t.elapsed_ns
    yield "PerformanceTimer.elapsed_us", t.elapsed_us
    yield "PerformanceTimer.elapsed_ms", t.elapsed_ms
    yield "PerformanceTimer repr", lambda: repr(t)
    yield "PerformanceTimer pickle", expect(TypeError, pickle.dumps, t)
    yield "PerformanceTimer extra", expect(TypeError, t.start, 1)
    sub_t = SubTimer()
    yield "PerformanceTimer subclass", lambda: (sub_t.elapsed_us(), sub_t.elapsed_ms())
    yield "PerformanceTimer fake clock", with_clock(
        [10.5, 2**63 - 1, 2**64, 7], lambda: (t.start(), t.elapsed_ns(), t.elapsed_us(), t.elapsed_ms()))
    yield "PerformanceTimer clock overflow", with_clock([2**64], expect(OverflowError, t.start))
    yield "PerformanceTimer clock bad", with_clock(["x"], expect(TypeError, t.elapsed_ns))


class ExitRaises:
    armed = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.armed:
            self.armed = False
            raise KeyError("exit")
        return False


def _pop_exit_raises():
    """pop() whose lock's __exit__ raises after the node was taken."""
    lock = ExitRaises()
    saved = m.threading
    m.threading = types.SimpleNamespace(Lock=lambda: lock)
    try:
        s = m.LockFreeStack()
    finally:
        m.threading = saved
    s.push([1.5])
    s.push(Holder())
    lock.armed = True
    try:
        s.pop()
    except KeyError:
        pass


class Float64(float):
    def __mul__(self, other):
        return Float64(float(self) * other)

    def __format__(self, spec):
        return "~" + float.__format__(self, spec)


class Int64(int):
    def __truediv__(self, other):
        return Float64(int(self) / int(other))


def _int_subclass_stats():
    st = m.LockFreeStatistics()
    for name, value in (("total_allocations", 3), ("bucketed_allocations", 2), ("total_allocation_time_ns", 1000),
                        ("total_deallocations", 4), ("total_deallocation_time_ns", 10)):
        setattr(st, name, types.SimpleNamespace(load=lambda v=Int64(value): v))
    return st


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError


def _attributes(st):
    st.total_allocations = [1]
    del st.bytes_reserved
    return st.total_allocations, st.bytes_reserved


def _broken_reset():
    st = m.LockFreeStatistics()
    st.peak_allocations = object()
    st.reset()

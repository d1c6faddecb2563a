"""AtomicCounter against a pure-Python counter guarded by a threading.Lock."""

import threading

from run import Bench


class LockedCounter:
    """The reference: the same operations, made atomic by a lock."""

    def __init__(self, value=0):
        self._value = value
        self._lock = threading.Lock()

    def load(self):
        with self._lock:
            return self._value

    def increment(self, delta=1):
        with self._lock:
            self._value += delta
            return self._value

    def compare_and_swap(self, expected, new_value):
        with self._lock:
            if self._value == expected:
                self._value = new_value
                return True
            return False


def setup():
    from orvane.memory.lockstep import AtomicCounter, AtomicCounterWrapper

    return {"c": AtomicCounter(0), "r": LockedCounter(0), "w": AtomicCounterWrapper(0)}


def benches():
    return [
        Bench("AtomicCounter.load", "c.load()", setup, "r.load()", max_x_bare=5, min_speedup=2),
        Bench("AtomicCounter.increment", "c.increment()", setup, "r.increment()", max_x_bare=5, min_speedup=2),
        Bench("AtomicCounter.compare_and_swap", "c.compare_and_swap(0, 0)", setup, "r.compare_and_swap(0, 0)",
              max_x_bare=5, min_speedup=2),
        Bench("AtomicCounterWrapper.increment", "w.increment()", setup, "r.increment()"),
    ]


# ---------------------------------------------------------------- AtomicPointer, LockFreeStack, LockFreeStatistics

import collections  # noqa: E402


class LockedStack:
    """Reference: a list guarded by a threading.Lock."""

    def __init__(self):
        self._items = []
        self._lock = threading.Lock()

    def push(self, item):
        with self._lock:
            self._items.append(item)

    def pop(self):
        with self._lock:
            return self._items.pop() if self._items else None


class LockedSlot:
    """Reference: a versioned slot guarded by a threading.Lock."""

    def __init__(self, value=None):
        self._value = value
        self._version = 0
        self._lock = threading.Lock()

    def compare_and_swap(self, expected, new_value):
        with self._lock:
            if self._value is expected:
                self._value = new_value
                self._version += 1
                return True
            return False


class PyStatistics:
    """Reference: the statistics algorithm in Python, over the same AtomicCounter
    objects; the private atomics are plain ints under a lock."""

    def __init__(self):
        from orvane.memory.lockstep import AtomicCounter

        for name in ("total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
                     "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
                     "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns",
                     "total_deallocation_time_ns"):
            setattr(self, name, AtomicCounter(0))
        self._private = [0] * 12
        self._private_lock = threading.Lock()

    def record_allocation(self, size, is_bucketed=True, padding=0, time_ns=0):
        self.total_allocations.increment()
        self.current_allocations.increment()
        self.bytes_allocated.increment(size)
        if is_bucketed:
            self.bucketed_allocations.increment()
        else:
            self.fallback_allocations.increment()
        if padding > 0:
            self.alignment_padding_bytes.increment(padding)
        if time_ns > 0:
            self.total_allocation_time_ns.increment(time_ns)
        self._update_peaks(self.current_allocations.load(), self.bytes_allocated.load())

    def _update_peaks(self, current_allocs, current_bytes):
        while True:
            peak = self.peak_allocations.load()
            if current_allocs <= peak or self.peak_allocations.compare_and_swap(peak, current_allocs):
                break
        while True:
            peak = self.peak_bytes_allocated.load()
            if current_bytes <= peak or self.peak_bytes_allocated.compare_and_swap(peak, current_bytes):
                break

    def py_record_allocation(self, size, is_bucketed, padding=0, time_ns=0):
        p = self._private
        with self._private_lock:
            p[0] += 1
            old_allocs = p[2]
            p[2] += 1
            old_bytes = p[3]
            p[3] += size
            p[7 if is_bucketed else 8] += 1
            if padding > 0:
                p[9] += padding
            if time_ns > 0:
                p[10] += time_ns
            if p[5] < old_allocs + 1:
                p[5] = old_allocs + 1
            if p[6] < old_bytes + size:
                p[6] = old_bytes + size
        self.total_allocations.increment()
        self.current_allocations.increment()
        self.bytes_allocated.increment(size)


def setup_types():
    from orvane.memory.lockstep import AtomicPointer, LockFreeStack, LockFreeStatistics

    item = object()
    return {
        "s": LockFreeStack(), "rs": LockedStack(), "d": collections.deque(),
        "item": item, "p": AtomicPointer(item), "rp": LockedSlot(item),
        "st": LockFreeStatistics(), "rst": PyStatistics(),
    }


_counter_benches = benches


def benches():  # noqa: F811
    return _counter_benches() + [
        Bench("LockFreeStack.push+pop vs locked list", "s.push(item); s.pop()", setup_types,
              "rs.push(item); rs.pop()", min_speedup=2),
        Bench("LockFreeStack.push+pop vs deque (no lock)", "s.push(item); s.pop()", setup_types,
              "d.append(item); d.pop()"),
        Bench("LockFreeStatistics.record_allocation", "st.record_allocation(64, True, 8, 100)", setup_types,
              "rst.record_allocation(64, True, 8, 100)", min_speedup=2),
        Bench("LockFreeStatistics.py_record_allocation", "st.py_record_allocation(64, True, 8, 100)", setup_types,
              "rst.py_record_allocation(64, True, 8, 100)", min_speedup=2),
        Bench("AtomicPointer.compare_and_swap", "p.compare_and_swap(item, item)", setup_types,
              "rp.compare_and_swap(item, item)", min_speedup=2),
    ]

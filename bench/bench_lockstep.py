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
